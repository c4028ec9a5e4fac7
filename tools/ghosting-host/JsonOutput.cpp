// The JSON form of a run: one document, with keys in a fixed order and
// nothing in it that changes from run to run (no addresses, no times), so
// that two runs of the same input give the same text. It is written as the
// run goes, each part as soon as it is known (a command's entry after the
// command), so that a run of millions of commands keeps none of them; the
// text is the same as that of the whole document written at once.
#include <nlohmann/json.hpp>
#include <ostream>

#include "Output.h"
#include "Rows.h"
#include "Text.h"

namespace ghostinghost {
namespace {

using Json = nlohmann::ordered_json;

// Writes the document piece by piece, tracking what has gone out so that commas, brackets and the
// fixed key order hold whichever steps a run goes through. The calls must come in order: Start,
// Before, AfterCommand per command, Final, End. Before, the commands and Final may be missing, and
// their keys then get null or an empty list. Json keeps keys in the order they were assigned, so
// moving an assignment below changes the output.
class JsonOutput : public Output {
 public:
  JsonOutput(std::ostream& out, const velhost::Scene& scene, const Structure& structure, int rows)
      : _out(out), _scene(scene), _structure(structure), _rows(rows) {}

  // Must come first: it opens the document and sets _traced, which decides whether later command
  // entries carry a trace.
  void Start(const RunInfo& info) override {
    _out << "{";
    Member("format", "ghosting-host 1");
    Member("module", info.modulePath);
    Member("mode", info.legacy ? "legacy" : "render-map");
    // An absent text is given as null, so a reader need not tell it from an empty string.
    const auto textOrNull = [](const std::string& text) {
      return text.empty() ? Json(nullptr) : Json(text);
    };
    Member("scene", Json{{"title", info.sceneTitle},
                         {"path", textOrNull(info.scenePath)},
                         {"description", textOrNull(info.sceneDescription)},
                         {"occurrences", info.occurrences},
                         {"shuffleSeed", info.shuffleSeed}});
    Member("fault", info.fault.empty() ? Json(nullptr) : Json(info.fault));
    Member("defaultScenario", info.defaultScenario);
    _traced = info.trace;
    if (_traced) Member("serviceCreationTrace", info.creationTrace);
  }

  // With no earlier looks to compare to, the rows have no "changed" key and the table's own is
  // null.
  void Before(const Looks& looks) override {
    Member("before", Table(looks, nullptr));
    _before = true;
  }

  // `now` is null when there is no table to show after the command; the entry then has a null
  // table.
  void AfterCommand(const Command& command, const Outcome& outcome, const Looks* now,
                    const Looks& previous) override {
    OpenCommands();
    Json entry;
    entry["command"] = command.text;
    entry["origin"] = command.origin;
    Json calls = Json::array();
    const std::size_t shown = ShownCalls(outcome.calls.size(), _rows);
    for (std::size_t i = 0; i < outcome.calls.size(); ++i) {
      // The exception belongs to the last call made. That call is listed even past the limit: with
      // 50 calls, 20 shown and the last one throwing, the list has 21 entries and callsOmitted is
      // 29.
      const bool threw = outcome.threw && i + 1 == outcome.calls.size();
      if (i >= shown && !threw) continue;
      calls.push_back(CallEntry(outcome.calls[i], threw, outcome.exception));
    }
    Json tally = Json::object();
    for (const auto& [what, count] : CallTally(outcome, 0)) tally[what] = count;
    // Has to be worked out before `calls` is moved into the entry, which leaves it without its
    // elements.
    const std::size_t omitted = outcome.calls.size() - calls.size();
    entry["calls"] = std::move(calls);
    entry["callsOmitted"] = omitted;
    entry["callTally"] = std::move(tally);
    if (_traced) {
      entry["trace"] = outcome.trace;
      entry["traceOmitted"] = outcome.traceOmitted;
    }
    entry["table"] = now ? Table(*now, &previous) : Json(nullptr);
    // The comma goes before an entry rather than after it, because it is not known yet whether
    // another will follow. The dump is shifted by 4 spaces, the depth of an element in the list.
    _out << (_commands++ ? ",\n    " : "\n    ") << Text(entry, 4);
  }

  // The commands' list must be closed first, or "final" would land inside it.
  void Final(const Looks& looks, bool, const Looks*) override {
    CloseCommands();
    Member("final", Table(looks, nullptr));
  }

  // Completes the document whatever came before. After Final the list is already closed and the
  // call does nothing; without Final, "final" is still written as null, ahead of "result".
  void End(const EndInfo& info) override {
    CloseCommands();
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
    if (!_final) Member("final", nullptr);
    Member("result", result);
    _out << "\n}\n";
    _out.flush();
  }

 private:
  // A value as the whole document would show it at `indent` spaces in.
  static std::string Text(const Json& value, std::size_t indent) {
    const std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string shifted;
    shifted.reserve(text.size());
    for (const char c : text) {
      shifted += c;
      if (c == '\n') shifted.append(indent, ' ');
    }
    return shifted;
  }

  // A member of the document itself; "final" once written is remembered.
  void Member(const char* key, const Json& value) {
    if (std::string_view(key) == "final") _final = true;
    _out << (_members++ ? ",\n  \"" : "\n  \"") << key << "\": " << Text(value, 2);
  }

  // Opens the list at the first command and does nothing afterwards. A missing "before" is put in
  // first, to keep its place ahead of "commands".
  void OpenCommands() {
    if (_commandsOpen || _commandsClosed) return;
    if (!_before) Member("before", nullptr);
    _before = true;
    // Written by hand, since the list's contents are not known yet and Member needs a whole value.
    // The comma is right because other members have already gone out.
    _out << ",\n  \"commands\": [";
    _commandsOpen = true;
  }
  // Both Final and End call this, and only the first call has an effect.
  void CloseCommands() {
    if (_commandsClosed) return;
    if (!_commandsOpen) {
      if (!_before) Member("before", nullptr);
      _before = true;
      // A run without commands gets "[]" on one line, just as a dump of the whole document would
      // show an empty array.
      _out << ",\n  \"commands\": []";
    } else {
      _out << (_commands ? "\n  ]" : "]");
    }
    _commandsClosed = true;
  }

 private:
  // A call has one of three forms: one that threw has the exception and no status, one that ran
  // has its status as hex, name and number, and one not made has a note saying why.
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

  // `node` indexes the scene, the structure and both sets of looks alike. "changed" appears only
  // when there are earlier looks to compare with.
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

  // SelectRows picks which rows appear, given the row limit and the earlier looks. The "parts"
  // summary is taken from all the looks, so it does not depend on that choice.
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

  // These are held by reference, so the stream, scene and structure must outlive this object.
  std::ostream& _out;
  const velhost::Scene& _scene;
  const Structure& _structure;
  int _rows;
  bool _traced = false;
  std::size_t _members = 0;   // of the document
  std::size_t _commands = 0;  // entries written
  // This and the three flags below go from false to true once and are not reset, so one object
  // writes one document.
  bool _before = false;
  bool _commandsOpen = false;
  bool _commandsClosed = false;
  bool _final = false;
};

}  // namespace

// The caller owns the result, but must keep the stream, scene and structure alive as long as it is
// used.
std::unique_ptr<Output> MakeJsonOutput(std::ostream& out, const velhost::Scene& scene,
                                       const Structure& structure, int rows) {
  return std::make_unique<JsonOutput>(out, scene, structure, rows);
}

}  // namespace ghostinghost
