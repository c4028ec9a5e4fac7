// The text form of a run, for a person reading a terminal.
#include <algorithm>
#include <ostream>
#include <string_view>
#include <unordered_set>

#include "Output.h"
#include "Rows.h"
#include "Text.h"

namespace ghostinghost {
namespace {

// Deeper occurrences are not indented further: a chain stays readable.
constexpr int kMaxIndent = 12;
// The widest the name column grows: a longer name is cut and ends in "…",
// so that one huge name does not pad every row to its width.
constexpr std::size_t kMaxNameColumn = 80;

class TextOutput : public Output {
 public:
  // Names read from files may hold control characters: they are written
  // escaped, never raw to a terminal.
  TextOutput(std::ostream& out, const velhost::Scene& scene, const Structure& structure, int rows)
      : _printable(out), _out(_printable), _scene(scene), _structure(structure), _rows(rows) {}

  void Start(const RunInfo& info) override {
    _out << "module:  " << OneLine(info.modulePath) << "\n";
    _out << "mode:    "
         << (info.legacy ? "legacy (KEPMRL_OLD_GHOSTING defined when the plug-in loaded)"
                         : "render-map (KEPMRL_OLD_GHOSTING not defined when the plug-in loaded)")
         << "\n";
    _out << "scene:   " << OneLine(info.sceneTitle) << ", " << info.occurrences
         << (info.occurrences == 1 ? " occurrence" : " occurrences");
    if (info.shuffleSeed) _out << ", addresses shuffled with seed " << info.shuffleSeed;
    _out << "\n";
    if (!info.fault.empty())
      _out << "fault:   " << OneLine(info.fault) << " (counted from the first command)\n";
    if (info.defaultScenario)
      _out << "no command given: the sample scenario (ghost all except a sub-assembly, then "
              "undo all)\n";
    if (info.trace && !info.creationTrace.empty()) {
      _out << "service created by name; host calls:\n";
      Trace(info.creationTrace);
    }
  }

  void Before(const Looks& looks) override {
    _out << "\nbefore the first command:\n";
    Table(looks, nullptr);
  }

  void AfterCommand(const Command& command, const Outcome& outcome, const Looks* now,
                    const Looks& previous) override {
    _out << "\n> " << OneLine(command.text) << "\n";
    const std::size_t shown = ShownCalls(outcome.calls.size(), _rows);
    for (std::size_t i = 0; i < shown; ++i) Line(outcome, i);
    if (shown < outcome.calls.size()) {
      // The last call is the one an exception escaped from: always show it.
      _out << "  ... and " << outcome.calls.size() - shown << " more calls:";
      for (const auto& [status, count] : CallTally(outcome, shown))
        _out << " " << status << " x" << count;
      _out << "\n";
      if (outcome.threw) Line(outcome, outcome.calls.size() - 1);
    }
    if (!outcome.trace.empty()) {
      const bool cast = command.kind == CommandKind::SemiTransparent ||
                        command.kind == CommandKind::Restore ||
                        command.kind == CommandKind::SaveState;
      _out << (cast ? "  host calls, from ghosting-host's cast to each extension on:\n"
                    : "  host calls:\n");
      Trace(outcome.trace);
      if (outcome.traceOmitted)
        _out << "    ... and " << outcome.traceOmitted << " more host calls\n";
    }
    if (now) Table(*now, &previous);
  }

  void Final(const Looks& looks, bool sameAsLast, const Looks* start) override {
    if (sameAsLast) return;
    // A large scene lists the rows changed since the start, wherever they
    // are, rather than its first rows.
    const bool changes = start && _rows > 0 && _structure.order.size() > std::size_t(_rows);
    _out << (changes ? "\nat the end, against the start:\n" : "\nat the end:\n");
    Table(looks, changes ? start : nullptr);
  }

  void End(const EndInfo& info) override {
    _out << "\n";
    if (info.exception)
      _out << "stopped: an exception escaped the plug-in in '" << OneLine(info.exceptionCommand)
           << "': " << OneLine(info.exceptionWhat) << " (" << info.commandsRun << " of "
           << info.commandsGiven << " commands run)\n";
    if (info.faultArmed)
      _out << "fault:   " << (info.faultReached ? "reached" : "never reached") << ", "
           << info.faultCounted << (info.faultCounted == 1 ? " call" : " calls") << " counted\n";
    _out << "after teardown, still alive: " << OneLine(info.alive) << "\n";
    for (const auto& leftover : info.leftovers)
      _out << "  still referenced: " << OneLine(leftover) << "\n";
    if (info.exitStatus != 0) _out << "exit status " << info.exitStatus << "\n";
  }

 private:
  void Line(const Outcome& outcome, std::size_t i) {
    const Call& call = outcome.calls[i];
    const bool threw = outcome.threw && i + 1 == outcome.calls.size();
    _out << "  " << OneLine(call.what) << " -> ";
    if (threw)
      _out << "exception: " << OneLine(outcome.exception);
    else if (call.ran)
      _out << DescribeStatus(call.status);
    else
      _out << "not called: " << OneLine(call.note);
    _out << "\n";
  }

  void Trace(const std::vector<std::string>& lines) {
    for (const auto& line : lines) _out << "    " << OneLine(line) << "\n";
  }

  // With `parentShown`, a name that is its parent's path and one more step
  // (a STEP occurrence's, "as1/rod-assembly_1/nut_1") is shown as that step
  // ("nut_1"): the indent says the rest, and the column stays narrow.
  std::string Indented(int node, bool parentShown) const {
    const int depth = _structure.depth[node];
    std::string text(static_cast<std::size_t>(std::min(depth, kMaxIndent)) * 2, ' ');
    if (depth > kMaxIndent) text += "[" + std::to_string(depth) + "] ";
    std::string_view name = _scene.Name(node);
    const int parent = _structure.parent[node];
    if (parentShown && parent >= 0) {
      const std::string& path = _scene.Name(parent);
      if (name.size() > path.size() + 1 && name.substr(0, path.size()) == path &&
          name[path.size()] == '/')
        name.remove_prefix(path.size() + 1);
    }
    return text + OneLine(name);
  }

  void Table(const Looks& now, const Looks* previous) {
    const RowSelection rows = SelectRows(_structure, now, previous, _rows);
    if (rows.changesOnly)
      _out << "  " << rows.changed << " of " << _structure.order.size() << " occurrences changed"
           << (rows.changed ? ":" : "") << "\n";
    if (!rows.nodes.empty()) Rows(rows, now, previous);
    if (rows.omitted)
      _out << "  ... and " << rows.omitted << " more" << (rows.changesOnly ? " changed" : "")
           << " (--rows 0 lists all)\n";
    const PartSummary parts = Summarise(_scene, now);
    _out << "  parts: " << parts.parts << ", solid " << parts.solid << ", see-through "
         << parts.seeThrough << ", drawn by the render map " << parts.renderMap;
    if (parts.hidden) _out << ", hidden " << parts.hidden;
    if (previous && !rows.changesOnly)
      _out << "; " << rows.changed << (rows.changed == 1 ? " occurrence" : " occurrences")
           << " changed (*)";
    _out << "\n";
  }

  void Rows(const RowSelection& rows, const Looks& now, const Looks* previous) {
    // A row names its occurrence by the last step of its path when the row
    // just above it in the tree, its parent, is listed too.
    std::vector<std::string> names;
    names.reserve(rows.nodes.size());
    std::unordered_set<int> listed;
    for (int node : rows.nodes) {
      names.push_back(Indented(node, listed.count(_structure.parent[node]) > 0));
      listed.insert(node);
    }
    std::size_t width = 10;
    // As wide as the longest name shown (the rows are bounded), so that the
    // columns stay in line, up to its bound.
    for (const std::string& name : names)
      width = std::min(kMaxNameColumn, std::max(width, CodePoints(name)));
    _out << "    " << Pad("occurrence", width) << "  kind  opacity  pick  colour          drawn\n";
    for (std::size_t i = 0; i < rows.nodes.size(); ++i) {
      const int node = rows.nodes[i];
      const velhost::Look& look = now[node];
      const bool changed = previous && !(look == (*previous)[node]);
      _out << "  " << (changed ? '*' : ' ') << " " << Pad(names[i], width) << "  "
           << (_structure.Part(_scene, node) ? "part" : "asm ") << "  " << Right(look.opacity, 7)
           << "  " << (look.pickable ? "yes " : "no  ") << "  " << HexColour(look.colour) << " "
           << Pad(ColourWord(look.colour), 6) << "  ";
      std::string drawn = look.renderMap ? "render map" : "own";
      if (!look.shown) drawn += ", hidden";
      _out << drawn << "\n";
    }
  }

  // Text from a name, a file or the plug-in: a line break in it is written
  // "\x0a" as any control character is, so that each row stays one line.
  static std::string OneLine(std::string_view text) { return Printable(text); }

  static std::string Pad(const std::string& text, std::size_t width) {
    const std::size_t chars = CodePoints(text);
    if (chars > width) return std::string(FirstCodePoints(text, width - 1)) + "\u2026";
    if (chars == width) return text;
    return text + std::string(width - chars, ' ');
  }
  static std::string Right(unsigned value, std::size_t width) {
    std::string text = std::to_string(value);
    if (text.size() >= width) return text;
    return std::string(width - text.size(), ' ') + text;
  }

  PrintableStream _printable;
  std::ostream& _out;
  const velhost::Scene& _scene;
  const Structure& _structure;
  int _rows;
};

}  // namespace

std::unique_ptr<Output> MakeTextOutput(std::ostream& out, const velhost::Scene& scene,
                                       const Structure& structure, int rows) {
  return std::make_unique<TextOutput>(out, scene, structure, rows);
}

}  // namespace ghostinghost
