#include "Commands.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "InputError.h"
#include "KEPIProductShadingAndColors.h"
#include "NamePattern.h"
#include "Structure.h"
#include "Text.h"
#include "velhost/Faults.h"
#include "velhost/Record.h"

namespace ghostinghost {
namespace {

struct Word {
  const char* word;
  CommandKind kind;
};
constexpr Word kWords[] = {
    {"ghost", CommandKind::Ghost},
    {"ghost-color", CommandKind::GhostWithColor},
    {"ghost-colour", CommandKind::GhostWithColor},
    {"unghost", CommandKind::Unghost},
    {"ghost-all-except", CommandKind::GhostAllExcept},
    {"unghost-all", CommandKind::UnghostAll},
    {"semi-transparent", CommandKind::SemiTransparent},
    {"restore", CommandKind::Restore},
    {"save-state", CommandKind::SaveState},
    {"set-color", CommandKind::SetColour},
    {"set-colour", CommandKind::SetColour},
    {"set-opacity", CommandKind::SetOpacity},
    {"set-pick", CommandKind::SetPick},
};

struct ColourWord {
  const char* word;
  std::int32_t colorType;
};
// The plug-in's colour types; anything else is black, 4 is the first such.
constexpr ColourWord kColours[] = {
    {"red", 0}, {"green", 1}, {"blue", 2}, {"yellow", 3}, {"black", 4},
};

bool IsPattern(const std::string& text) { return text.find_first_of("*?[") != std::string::npos; }

// Each product's node by its name, made once for all the commands of a run:
// a name is then found in constant time however large the scene.
using NameIndex = std::unordered_map<std::string_view, int>;

class CommandParser {
 public:
  // `following` are the commands written after this one, for the message
  // when the ones given as arguments of their own were meant as one.
  CommandParser(const CommandText& text, const velhost::SceneDescription& description,
                const OccurrencesOf& occurrencesOf, const NameIndex* names = nullptr,
                const CommandText* following = nullptr, const CommandText* end = nullptr)
      : _text(text),
        _description(description),
        _occurrencesOf(occurrencesOf),
        _names(names),
        _following(following),
        _end(end),
        _words(SplitWords(text.text)) {}

  Command Parse() {
    if (_words.empty()) Fail("empty command");
    Command command;
    command.text = _text.text;
    command.origin = _text.origin;
    command.kind = Kind(_words[0]);
    std::vector<std::string> rest(_words.begin() + 1, _words.end());

    switch (command.kind) {
      case CommandKind::UnghostAll:
        if (!rest.empty()) Fail("unghost-all takes nothing, got '" + Echoed(rest[0]) + "'");
        return command;
      case CommandKind::Ghost:
        command.pickFlag = TakePickFlag(rest);
        break;
      case CommandKind::GhostWithColor:
        if (rest.empty())
          FailIncomplete("ghost-color needs a colour and a selection", "COLOUR NAME");
        command.colorType = Colour(rest.front());
        rest.erase(rest.begin());
        break;
      case CommandKind::SetColour:
        if (rest.empty()) FailIncomplete("set-color needs a colour and a selection", "RGB NAME");
        command.colour = HostColour(rest.front());
        rest.erase(rest.begin());
        break;
      case CommandKind::SetOpacity: {
        if (rest.empty()) FailIncomplete("set-opacity needs an opacity and a selection", "N NAME");
        const auto opacity = ParseInteger(rest.front(), 0, 100);
        if (!opacity)
          Fail("opacity '" + Echoed(rest.front()) + "' is not a whole number from 0 to 100");
        command.opacity = static_cast<unsigned>(*opacity);
        rest.erase(rest.begin());
        break;
      }
      case CommandKind::SetPick:
        if (rest.empty())
          FailIncomplete("set-pick needs pick or nopick, then a selection", "nopick NAME");
        if (rest.front() != "pick" && rest.front() != "nopick")
          Fail("set-pick needs pick or nopick, then a selection");
        command.pickFlag = rest.front() == "pick" ? 1 : 0;
        rest.erase(rest.begin());
        break;
      case CommandKind::GhostAllExcept: {
        command.pickFlag = TakePickFlag(rest);
        if (rest.empty())
          FailIncomplete("ghost-all-except needs a root and a selection", "ROOT NAME");
        const std::vector<int> roots = Resolve(rest.front());
        if (roots.size() != 1)
          Fail("the root '" + Echoed(rest.front()) + "' must be one product, it " +
               (_occurrencesOf ? "stands for " : "matches ") + std::to_string(roots.size()) +
               (_occurrencesOf ? " occurrences" : ""));
        command.root = roots.front();
        rest.erase(rest.begin());
        // An empty selection is what it is: every product below the root ghosted.
        for (const auto& item : rest) Append(command.targets, Resolve(item));
        return command;
      }
      default:
        break;
    }
    if (rest.empty())
      FailIncomplete(std::string(CommandWord(command.kind)) + " needs a selection", "NAME");
    for (const auto& item : rest) Append(command.targets, Resolve(item));
    return command;
  }

 private:
  [[noreturn]] void Fail(const std::string& message) const {
    throw InputError(_text.origin + ": " + message);
  }

  // "ghosting-host ghost-color red bolt_1", as other tools take their
  // arguments: each command is one argument, what it takes inside it. On the
  // command line the message shows the command as one argument, with the
  // bare arguments after it that are no command of their own (or `missing`
  // where none follow).
  [[noreturn]] void FailIncomplete(const std::string& message, const char* missing) const {
    const auto onTheCommandLine = [](const CommandText& text) {
      return text.origin.rfind("command ", 0) == 0;
    };
    if (!onTheCommandLine(_text)) Fail(message);
    std::string whole = _text.text;
    std::size_t joined = 0;
    for (auto next = _following; next != _end && joined < kJoinedAtMost; ++next, ++joined) {
      const std::vector<std::string> words = SplitWords(next->text);
      if (!onTheCommandLine(*next) || words.empty() || IsCommandWord(words.front())) break;
      // A name with spaces, its quotes taken by the shell, is quoted again.
      const bool name = _names != nullptr && _names->count(next->text) != 0;
      whole += " " + (name ? QuotedWord(next->text) : next->text);
    }
    if (joined == 0) whole += std::string(" ") + missing;
    Fail(message + "; each command is one argument, quoted with its " +
         (std::string_view(missing) == "NAME" ? "selection" : "arguments") + ": '" + Echoed(whole) +
         "'");
  }
  static constexpr std::size_t kJoinedAtMost = 8;

  static bool IsCommandWord(const std::string& word) {
    return std::any_of(std::begin(kWords), std::end(kWords),
                       [&](const Word& known) { return word == known.word; });
  }

  CommandKind Kind(const std::string& word) const {
    Nearest nearest(word);
    for (const auto& known : kWords) {
      if (word == known.word) return known.kind;
      nearest.Offer(known.word);
    }
    const std::string hint = word == "help" ? " (--help gives the usage)" : nearest.Hint();
    Fail("unknown command '" + Echoed(word) + "'" +
         (hint.empty() ? " (ghost, ghost-color, unghost, ghost-all-except, unghost-all, "
                         "semi-transparent, restore, save-state, set-color, set-opacity, "
                         "set-pick; quote a command with its arguments)"
                       : hint));
  }

  unsigned char TakePickFlag(std::vector<std::string>& rest) const {
    if (rest.empty()) return 0;
    const std::string& last = rest.back();
    unsigned char flag = 0;
    if (last == "pick" || last == "pick=1") {
      flag = 1;
    } else if (last != "nopick" && last != "pick=0") {
      return 0;
    }
    rest.pop_back();
    return flag;
  }

  std::int32_t Colour(const std::string& word) const {
    Nearest nearest(word);
    for (const auto& colour : kColours) {
      if (word == colour.word) return colour.colorType;
      nearest.Offer(colour.word);
    }
    auto value = ParseInt32Bits(word);
    if (!value) {
      const std::string hint = nearest.Hint();
      Fail("unknown colour '" + Echoed(word) + "'" +
           (hint.empty() ? " (red, green, blue, yellow, black or a 32-bit integer)" : hint));
    }
    return *value;
  }

  // A colour the host's user picks: #rrggbb, or one of the plug-in's colour words.
  velhost::Rgb HostColour(const std::string& word) const {
    if (const auto colour = ParseHexColour(word)) return *colour;
    static constexpr struct {
      const char* word;
      velhost::Rgb colour;
    } kNamed[] = {{"red", {1, 0, 0}},    {"green", {0, 1, 0}}, {"blue", {0, 0, 1}},
                  {"yellow", {1, 1, 0}}, {"black", {0, 0, 0}}, {"white", {1, 1, 1}}};
    for (const auto& named : kNamed)
      if (word == named.word) return named.colour;
    Fail("unknown colour '" + Echoed(word) +
         "' (#rrggbb, red, green, blue, yellow, black or white)");
  }

  std::vector<int> Resolve(const std::string& item) const {
    std::vector<int> nodes = Match(item);
    if (!_occurrencesOf || nodes.front() == kNullObject) return nodes;
    return Shown(item, nodes);
  }

  // What a person means by a definition is what it makes on the screen, so
  // that "ghost ref:bolt" ghosts every bolt; a pattern that matches both an
  // occurrence and a definition that makes it still gives it once.
  std::vector<int> Shown(const std::string& item, const std::vector<int>& nodes) const {
    std::vector<int> shown;
    std::vector<bool> taken(_description.nodes.size(), false);
    for (int node : nodes) {
      for (int occurrence : _occurrencesOf(node)) {
        if (taken[std::size_t(occurrence)]) continue;
        taken[std::size_t(occurrence)] = true;
        shown.push_back(occurrence);
      }
    }
    if (shown.empty()) Fail("'" + Echoed(item) + "' stands for no occurrence in the view");
    return shown;
  }

  std::vector<int> Match(const std::string& item) const {
    if (item == "@null") return {kNullObject};
    // A product's own name wins over reading it as a pattern ("bolt[1]").
    const int node = Find(item);
    if (node >= 0) return {node};
    if (!IsPattern(item)) {
      Nearest nearest(item);
      for (const velhost::NodeDescription& known : _description.nodes) nearest.Offer(known.name);
      const std::string hint = nearest.Hint();
      Fail("unknown product '" + Echoed(item) + "'" + (hint.empty() ? PathHint(item) : hint));
    }
    // Compiled once for every name of the scene.
    const std::optional<NamePattern> pattern = NamePattern::Compile(item);
    if (!pattern)
      Fail("the pattern '" + Echoed(item) + "' is longer than " +
           std::to_string(NamePattern::kMaxLength) + " characters");
    std::vector<int> nodes;
    for (std::size_t i = 0; i < _description.nodes.size(); ++i)
      if (pattern->Matches(_description.nodes[i].name)) nodes.push_back(static_cast<int>(i));
    if (nodes.empty()) Fail("no product matches '" + Echoed(item) + "'");
    return nodes;
  }

  // A name that ends a path of the scene (STEP occurrences are named by
  // their path from the root: "bolt_1" is ".../bolt_1"): the pattern that
  // names them all, " (did you mean '*/bolt_1'?)", or "".
  std::string PathHint(const std::string& item) const {
    const std::string tail = "/" + item;
    std::size_t weighed = 0;
    for (const velhost::NodeDescription& known : _description.nodes) {
      if (weighed++ == Nearest::kMaxOffers) break;
      const std::string& name = known.name;
      if (name.size() > tail.size() &&
          name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
        return " (did you mean '" + QuotedWord("*" + tail) + "'?)";
    }
    return "";
  }

  int Find(const std::string& name) const {
    if (!_names) return _description.Find(name);
    const auto found = _names->find(name);
    return found == _names->end() ? -1 : found->second;
  }

  static void Append(std::vector<int>& to, const std::vector<int>& nodes) {
    to.insert(to.end(), nodes.begin(), nodes.end());
  }

  const CommandText& _text;
  const velhost::SceneDescription& _description;
  const OccurrencesOf& _occurrencesOf;
  const NameIndex* _names;
  const CommandText* _following;  // to _end
  const CommandText* _end;
  std::vector<std::string> _words;
};

// What escaped a call into the plug-in: reported in the outcome. What
// escapes ghosting-host's own code around the calls (its memory running out
// while it writes a call's text) is its own failure, thrown on.
struct FromPlugin {
  std::string what;
};

// Makes a call into the plug-in (or a host cast that may make an extension
// there), marked as such, so that a GlobalNew fault strikes the plug-in's
// allocations and none of ghosting-host's. The mark ends before a handler
// runs: what the handler allocates is ghosting-host's.
template <typename Call>
auto IntoPlugin(Call&& call) -> decltype(call()) {
  try {
    const velhost::faults::ModuleCall inPlugin;
    return call();
  } catch (const std::exception& error) {
    throw FromPlugin{error.what()};
  } catch (...) {
    throw FromPlugin{"an exception that is no std::exception"};
  }
}

VELBaseUnknown* ObjectOf(const velhost::Scene& scene, int node) {
  return node == kNullObject ? nullptr : scene.Object(node);
}

std::string NameOf(const velhost::Scene& scene, int node) {
  return node == kNullObject ? "@null" : scene.Name(node);
}

std::string PickText(unsigned char flag) { return "pickFlag=" + std::to_string(flag); }

std::string ColourText(std::int32_t colorType) {
  for (const auto& colour : kColours)
    if (colour.colorType == colorType) return std::to_string(colorType) + " " + colour.word;
  return std::to_string(colorType) + " black";
}

void ServiceCall(const Command& command, const velhost::Scene& scene,
                 KEPIMrlGhostingServices& service, int node, Call& call) {
  VELBaseUnknown* object = ObjectOf(scene, node);
  const std::string name = NameOf(scene, node);
  call.ran = true;
  switch (command.kind) {
    case CommandKind::Ghost:
      call.what = "GhostProduct(" + name + ", " + PickText(command.pickFlag) + ")";
      call.status = IntoPlugin([&] { return service.GhostProduct(object, command.pickFlag); });
      return;
    case CommandKind::GhostWithColor:
      call.what =
          "GhostProductWithColor(" + name + ", colorType=" + ColourText(command.colorType) + ")";
      call.status =
          IntoPlugin([&] { return service.GhostProductWithColor(object, command.colorType); });
      return;
    default:
      call.what = "UnghostProduct(" + name + ")";
      call.status = IntoPlugin([&] { return service.UnghostProduct(object); });
      return;
  }
}

void ExtensionCall(const Command& command, const velhost::Scene& scene, int node, Call& call) {
  const char* operation = command.kind == CommandKind::SemiTransparent ? "SetSemiTransparent"
                          : command.kind == CommandKind::Restore       ? "Restore"
                                                                       : "SaveInitialState";
  call.what = "extension of " + NameOf(scene, node) + ": " + operation + "()";
  // The host's cast: the runtime makes the extension on the first request.
  KEPIProductShadingAndColors_var extension =
      IntoPlugin([&] { return KEPIProductShadingAndColors_var(ObjectOf(scene, node)); });
  if (!extension) {
    call.note = node == kNullObject ? "a null object has no extension"
                                    : "the cast to KEPIProductShadingAndColors gave no extension";
    return;
  }
  call.ran = true;
  call.status = IntoPlugin([&] {
    if (command.kind == CommandKind::SemiTransparent) return extension->SetSemiTransparent();
    if (command.kind == CommandKind::Restore) return extension->Restore();
    return extension->SaveInitialState();
  });
}

// The host's own edit of one product, through the host itself.
void HostEdit(const Command& command, velhost::Scene& scene, int node, Call& call) {
  const std::string name = NameOf(scene, node);
  if (node == kNullObject) {
    call.what = "host edit of @null";
    call.note = "a null object cannot be edited";
    return;
  }
  call.ran = true;
  switch (command.kind) {
    case CommandKind::SetColour:
      call.what = "host edit: colour of " + name + " to " + HexColour(command.colour);
      if (!scene.SetColour(node, command.colour)) {
        call.ran = false;
        call.note = "it has no representation to colour";
      }
      return;
    case CommandKind::SetOpacity:
      call.what = "host edit: opacity of " + name + " to " + std::to_string(command.opacity);
      scene.SetOpacity(node, command.opacity);
      return;
    default:
      call.what =
          std::string("host edit: ") + name + (command.pickFlag ? " pickable" : " not pickable");
      scene.SetPick(node, command.pickFlag);
      return;
  }
}

// Each call is entered before it is made, so that an exception leaves the
// call it escaped from as the last one, marked.
void Apply(const Command& command, velhost::Scene& scene, KEPIMrlGhostingServices& service,
           int rows, Outcome& outcome) {
  switch (command.kind) {
    case CommandKind::UnghostAll: {
      Call& call = outcome.calls.emplace_back();
      call.what = "UnghostAll()";
      call.ran = true;
      call.status = IntoPlugin([&] { return service.UnghostAll(); });
      return;
    }
    case CommandKind::GhostAllExcept: {
      Call& call = outcome.calls.emplace_back();
      call.what = "GhostAllExcept(" + NameOf(scene, command.root) + "; ";
      const std::size_t selected = command.targets.size();
      const std::size_t named =
          rows <= 0 ? selected : std::min(selected, static_cast<std::size_t>(rows));
      for (std::size_t i = 0; i < named; ++i)
        call.what += (i ? ", " : "") + NameOf(scene, command.targets[i]);
      if (named < selected) call.what += ", ... and " + std::to_string(selected - named) + " more";
      if (command.targets.empty()) call.what += "no selection";
      call.what += "; " + PickText(command.pickFlag) + ")";
      call.ran = true;
      call.status = IntoPlugin([&] {
        return service.GhostAllExcept(ObjectOf(scene, command.root), *command.selection,
                                      command.pickFlag);
      });
      return;
    }
    case CommandKind::Ghost:
    case CommandKind::GhostWithColor:
    case CommandKind::Unghost:
      for (int node : command.targets)
        ServiceCall(command, scene, service, node, outcome.calls.emplace_back());
      return;
    case CommandKind::SetColour:
    case CommandKind::SetOpacity:
    case CommandKind::SetPick:
      for (int node : command.targets) HostEdit(command, scene, node, outcome.calls.emplace_back());
      return;
    default:
      for (int node : command.targets)
        ExtensionCall(command, scene, node, outcome.calls.emplace_back());
      return;
  }
}

}  // namespace

const char* CommandWord(CommandKind kind) {
  for (const auto& known : kWords)
    if (known.kind == kind) return known.word;
  return "?";
}

Command ParseCommand(const CommandText& text, const velhost::SceneDescription& description,
                     const OccurrencesOf& occurrencesOf) {
  return CommandParser(text, description, occurrencesOf).Parse();
}

std::vector<Command> ParseCommands(const std::vector<CommandText>& texts,
                                   const velhost::SceneDescription& description,
                                   const OccurrencesOf& occurrencesOf) {
  std::vector<Command> commands;
  commands.reserve(texts.size());
  NameIndex names;
  if (!texts.empty()) {
    names.reserve(description.nodes.size());
    // The first of a name, as a linear search would find it.
    for (std::size_t i = 0; i < description.nodes.size(); ++i)
      names.emplace(description.nodes[i].name, static_cast<int>(i));
  }
  for (std::size_t i = 0; i < texts.size(); ++i)
    commands.push_back(CommandParser(texts[i], description, occurrencesOf, &names,
                                     texts.data() + i + 1, texts.data() + texts.size())
                           .Parse());
  return commands;
}

std::vector<CommandText> DefaultScenario(const velhost::SceneDescription& description) {
  std::vector<bool> hasChildren(description.nodes.size(), false);
  for (const auto& node : description.nodes)
    if (node.parent >= 0) hasChildren[node.parent] = true;
  int root = -1;
  int kept = -1;
  for (std::size_t i = 0; i < description.nodes.size(); ++i) {
    const int parent = description.nodes[i].parent;
    if (parent < 0 && root < 0) root = static_cast<int>(i);
    if (root < 0 || parent != root) continue;
    if (kept < 0 || (!hasChildren[kept] && hasChildren[i])) kept = static_cast<int>(i);
  }
  std::string ghost = "ghost-all-except " + QuotedWord(description.nodes[root].name);
  if (kept >= 0) ghost += " " + QuotedWord(description.nodes[kept].name);
  return {{ghost, "sample scenario"}, {"unghost-all", "sample scenario"}};
}

void PrepareCommands(std::vector<Command>& commands, const velhost::Scene& scene) {
  for (auto& command : commands) {
    if (command.kind != CommandKind::GhostAllExcept) continue;
    command.selection = std::make_shared<VELRawCollPV>(static_cast<int>(command.targets.size()));
    for (int node : command.targets) command.selection->Append(ObjectOf(scene, node));
  }
}

Outcome RunCommand(const Command& command, velhost::Scene& scene, KEPIMrlGhostingServices& service,
                   bool trace, int rows) {
  Outcome outcome;
  if (trace) velhost::record::Take();
  try {
    Apply(command, scene, service, rows, outcome);
  } catch (FromPlugin& escaped) {
    outcome.threw = true;
    outcome.exception = std::move(escaped.what);
  }
  if (!trace) return outcome;
  // The record keeps only what is shown (main starts it so) and counts the rest.
  std::uint64_t dropped = 0;
  std::vector<velhost::HostCall> calls = velhost::record::Take(dropped);
  outcome.traceOmitted = static_cast<std::size_t>(dropped);
  if (calls.size() > kTraceLines) {
    outcome.traceOmitted += calls.size() - kTraceLines;
    calls.resize(kTraceLines);
  }
  outcome.trace = velhost::record::Lines(calls);
  return outcome;
}

std::string DescribeOutcome(const Outcome& outcome) {
  if (outcome.threw) return "threw: " + outcome.exception;
  std::vector<std::string> seen;
  for (const Call& call : outcome.calls) {
    const std::string what = call.ran ? DescribeStatus(call.status) : "not called: " + call.note;
    if (std::find(seen.begin(), seen.end(), what) == seen.end()) seen.push_back(what);
  }
  if (seen.empty()) return "no call";
  std::string text;
  for (const std::string& what : seen) text += (text.empty() ? "" : ", ") + what;
  return text;
}

}  // namespace ghostinghost
