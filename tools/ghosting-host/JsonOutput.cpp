// The JSON form of a run: one document, written at the end, with keys in a
// fixed order and nothing in it that changes from run to run (no addresses,
// no times), so that two runs of the same input give the same text.
#include <nlohmann/json.hpp>
#include <ostream>

#include "Output.h"
#include "Rows.h"
#include "Text.h"

namespace ghostinghost {
namespace {

using Json = nlohmann::ordered_json;

class JsonOutput : public Output {
 public:
  JsonOutput(std::ostream& out, const velhost::Scene& scene, const Structure& structure, int rows)
      : _out(out), _scene(scene), _structure(structure), _rows(rows) {}

  void Start(const RunInfo& info) override {
    _document["format"] = "ghosting-host 1";
    _document["module"] = info.modulePath;
    _document["mode"] = info.legacy ? "legacy" : "render-map";
    const auto textOrNull = [](const std::string& text) {
      return text.empty() ? Json(nullptr) : Json(text);
    };
    _document["scene"] = Json{{"title", info.sceneTitle},
                              {"path", textOrNull(info.scenePath)},
                              {"description", textOrNull(info.sceneDescription)},
                              {"occurrences", info.occurrences},
                              {"shuffleSeed", info.shuffleSeed}};
    _document["fault"] = info.fault.empty() ? Json(nullptr) : Json(info.fault);
    _document["defaultScenario"] = info.defaultScenario;
    _traced = info.trace;
    if (_traced) _document["serviceCreationTrace"] = info.creationTrace;
    _document["before"] = nullptr;
    _document["commands"] = Json::array();
  }

  void Before(const Looks& looks) override { _document["before"] = Table(looks, nullptr); }

  void AfterCommand(const Command& command, const Outcome& outcome, const Looks* now,
                    const Looks& previous) override {
    Json entry;
    entry["command"] = command.text;
    entry["origin"] = command.origin;
    Json calls = Json::array();
    const std::size_t shown = ShownCalls(outcome.calls.size(), _rows);
    for (std::size_t i = 0; i < outcome.calls.size(); ++i) {
      const bool threw = outcome.threw && i + 1 == outcome.calls.size();
      if (i >= shown && !threw) continue;
      calls.push_back(CallEntry(outcome.calls[i], threw, outcome.exception));
    }
    Json tally = Json::object();
    for (const auto& [what, count] : CallTally(outcome, 0)) tally[what] = count;
    const std::size_t omitted = outcome.calls.size() - calls.size();
    entry["calls"] = std::move(calls);
    entry["callsOmitted"] = omitted;
    entry["callTally"] = std::move(tally);
    if (_traced) {
      entry["trace"] = outcome.trace;
      entry["traceOmitted"] = outcome.traceOmitted;
    }
    entry["table"] = now ? Table(*now, &previous) : Json(nullptr);
    _document["commands"].push_back(std::move(entry));
  }

  void Final(const Looks& looks, bool, const Looks*) override {
    _document["final"] = Table(looks, nullptr);
  }

  void End(const EndInfo& info) override {
    Json result;
    result["exception"] =
        info.exception ? Json{{"command", info.exceptionCommand}, {"what", info.exceptionWhat}}
                       : Json(nullptr);
    result["commandsRun"] = info.commandsRun;
    result["commandsGiven"] = info.commandsGiven;
    result["fault"] = info.faultArmed
                          ? Json{{"reached", info.faultReached}, {"counted", info.faultCounted}}
                          : Json(nullptr);
    result["clean"] = info.clean;
    result["alive"] = info.alive;
    result["leftovers"] = info.leftovers;
    result["exitStatus"] = info.exitStatus;
    _document["result"] = std::move(result);
    _out << _document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }

 private:
  static Json CallEntry(const Call& call, bool threw, const std::string& exception) {
    Json item;
    item["call"] = call.what;
    item["called"] = call.ran;
    if (threw) {
      item["exception"] = exception;
    } else if (call.ran) {
      item["status"] = HexStatus(call.status);
      item["statusName"] = StatusName(call.status);
      item["value"] = call.status;
    } else {
      item["note"] = call.note;
    }
    return item;
  }

  Json Row(int node, const Looks& now, const Looks* previous) const {
    const velhost::Look& look = now[node];
    const int parent = _structure.parent[node];
    Json row;
    row["name"] = _scene.Name(node);
    row["depth"] = _structure.depth[node];
    row["parent"] = parent < 0 ? Json(nullptr) : Json(_scene.Name(parent));
    row["kind"] = _structure.Part(_scene, node) ? "part" : "assembly";
    row["opacity"] = look.opacity;
    row["pickable"] = look.pickable;
    row["colour"] = HexColour(look.colour);
    row["colourName"] = ColourWord(look.colour);
    row["renderMap"] = look.renderMap;
    row["shown"] = look.shown;
    if (previous) row["changed"] = !(look == (*previous)[node]);
    return row;
  }

  Json Table(const Looks& now, const Looks* previous) const {
    const RowSelection selection = SelectRows(_structure, now, previous, _rows);
    Json table;
    Json rows = Json::array();
    for (int node : selection.nodes) rows.push_back(Row(node, now, previous));
    table["rows"] = std::move(rows);
    table["changesOnly"] = selection.changesOnly;
    table["changed"] = previous ? Json(selection.changed) : Json(nullptr);
    table["omitted"] = selection.omitted;
    const PartSummary parts = Summarise(_scene, now);
    table["parts"] = Json{{"parts", parts.parts},
                          {"solid", parts.solid},
                          {"seeThrough", parts.seeThrough},
                          {"renderMap", parts.renderMap},
                          {"hidden", parts.hidden}};
    return table;
  }

  std::ostream& _out;
  const velhost::Scene& _scene;
  const Structure& _structure;
  int _rows;
  bool _traced = false;
  Json _document;
};

}  // namespace

std::unique_ptr<Output> MakeJsonOutput(std::ostream& out, const velhost::Scene& scene,
                                       const Structure& structure, int rows) {
  return std::make_unique<JsonOutput>(out, scene, structure, rows);
}

}  // namespace ghostinghost
