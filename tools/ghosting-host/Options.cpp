#include "Options.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "InputError.h"
#include "Text.h"
#include "velhost/Ops.h"

namespace ghostinghost {
namespace {

// The largest generated assembly: beyond it memory, not the plug-in, is what
// a run would measure.
constexpr std::int64_t kMaxGenerated = 20'000'000;

class ArgumentReader {
 public:
  ArgumentReader(int argc, char** argv) : _argc(argc), _argv(argv) {}
  bool Done() const { return _next >= _argc; }
  std::string Next() { return _argv[_next++]; }
  std::string Value(const std::string& option) {
    if (Done()) throw InputError("option " + option + " needs a value (see --help)");
    return Next();
  }
  std::int64_t Number(const std::string& option, std::int64_t min, std::int64_t max) {
    const std::string text = Value(option);
    auto value = ParseInteger(text, min, max);
    if (!value)
      throw InputError("option " + option + ": '" + text + "' is not a number from " +
                       std::to_string(min) + " to " + std::to_string(max));
    return *value;
  }

 private:
  int _argc;
  char** _argv;
  int _next = 1;
};

void ReadScript(const std::string& path, std::vector<CommandText>& commands) {
  std::ifstream in(path);
  if (!in) throw InputError(path + ": cannot read the script: " + std::strerror(errno));
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string_view text = Trim(WithoutComment(line));
    if (text.empty()) continue;
    commands.push_back({std::string(text), path + ":" + std::to_string(number)});
  }
}

void SetScene(Options& options, bool& chosen, SceneSource::Kind kind, const std::string& option) {
  if (chosen) throw InputError("option " + option + ": only one scene can be given");
  chosen = true;
  options.scene.kind = kind;
}

std::int64_t BalancedSize(std::int64_t fanOut, std::int64_t depth) {
  std::int64_t total = 1;
  std::int64_t level = 1;
  for (std::int64_t i = 0; i < depth; ++i) {
    level *= fanOut;
    total += level;
    if (total > kMaxGenerated) return total;
  }
  return total;
}

}  // namespace

velhost::Fault ParseFault(const std::string& text) {
  const std::string usage = "--fault " + text + ": expected OP:CALL:KIND[:persistent]";
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto colon = text.find(':', start);
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 3 || parts.size() > 4) throw InputError(usage);

  velhost::Fault fault;
  if (parts[0] == "Any") {
    fault.op = velhost::Op::Any;
  } else {
    fault.op = velhost::OpFromName(parts[0].c_str());
    if (fault.op == velhost::Op::Count)
      throw InputError("--fault: unknown host operation '" + parts[0] +
                       "' (see --help for the list)");
  }
  auto call = ParseInteger(parts[1], 1, INT64_MAX);
  if (!call) throw InputError("--fault: call number '" + parts[1] + "' is not a number from 1");
  fault.callNumber = *call;

  const std::string& kind = parts[2];
  if (kind == "throw") {
    fault.kind = velhost::FaultKind::Throw;
  } else if (kind == "null") {
    fault.kind = velhost::FaultKind::Null;
  } else if (kind == "status" || kind.rfind("status=", 0) == 0) {
    fault.kind = velhost::FaultKind::Status;
    if (kind.size() > 6) {
      auto status = ParseStatus(kind.substr(7));
      if (!status || *status >= 0)
        throw InputError("--fault: '" + kind.substr(7) + "' is not a failure status");
      fault.status = *status;
    }
  } else {
    throw InputError("--fault: unknown kind '" + kind + "' (throw, status, status=VALUE or null)");
  }
  if (parts.size() == 4) {
    if (parts[3] == "persistent")
      fault.persistent = true;
    else if (parts[3] != "once")
      throw InputError("--fault: '" + parts[3] + "' is neither once nor persistent");
  }
  if (!velhost::faults::Applies(fault.op, fault.kind))
    throw InputError("--fault: " + parts[0] + " cannot be given a '" + kind +
                     "' fault (see the fault classes in --help)");
  return fault;
}

Options ParseArguments(int argc, char** argv) {
  Options options;
  ArgumentReader args(argc, argv);
  bool sceneChosen = false;
  bool optionsEnded = false;
  int commandNumber = 0;
  auto addCommand = [&](const std::string& text) {
    options.commands.push_back({text, "command " + std::to_string(++commandNumber)});
  };

  while (!args.Done()) {
    const std::string arg = args.Next();
    if (optionsEnded || arg.empty() || arg[0] != '-') {
      addCommand(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--module") {
      options.modulePath = args.Value(arg);
    } else if (arg == "--legacy") {
      options.legacy = true;
    } else if (arg == "--render-map") {
      options.legacy = false;
    } else if (arg == "--sample") {
      SetScene(options, sceneChosen, SceneSource::Kind::Sample, arg);
    } else if (arg == "--scene") {
      SetScene(options, sceneChosen, SceneSource::Kind::File, arg);
      options.scene.path = args.Value(arg);
    } else if (arg == "--step") {
      SetScene(options, sceneChosen, SceneSource::Kind::Step, arg);
      options.scene.path = args.Value(arg);
    } else if (arg == "--balanced") {
      SetScene(options, sceneChosen, SceneSource::Kind::Balanced, arg);
      const auto fanOut = args.Number(arg, 1, kMaxGenerated);
      const auto depth = args.Number(arg, 0, kMaxGenerated);
      if (BalancedSize(fanOut, depth) > kMaxGenerated)
        throw InputError("--balanced " + std::to_string(fanOut) + " " + std::to_string(depth) +
                         ": more than " + std::to_string(kMaxGenerated) + " occurrences");
      options.scene.fanOut = static_cast<int>(fanOut);
      options.scene.depth = static_cast<int>(depth);
    } else if (arg == "--chain") {
      SetScene(options, sceneChosen, SceneSource::Kind::Chain, arg);
      options.scene.length = static_cast<int>(args.Number(arg, 1, kMaxGenerated));
    } else if (arg == "--seed") {
      options.scene.seed = static_cast<std::uint64_t>(args.Number(arg, 0, INT64_MAX));
    } else if (arg == "-c" || arg == "--command") {
      addCommand(args.Value(arg));
    } else if (arg == "--script") {
      ReadScript(args.Value(arg), options.commands);
    } else if (arg == "--fault") {
      options.faultText = args.Value(arg);
      options.fault = ParseFault(options.faultText);
    } else if (arg == "--each") {
      options.each = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--trace") {
      options.trace = true;
    } else if (arg == "--svg") {
      options.svgPath = args.Value(arg);
    } else if (arg == "--html") {
      options.htmlPath = args.Value(arg);
    } else if (arg == "--gltf") {
      options.gltfPath = args.Value(arg);
    } else if (arg == "--rows") {
      options.rows = static_cast<int>(args.Number(arg, 0, 1'000'000));
    } else {
      throw InputError("unknown option '" + arg + "' (see --help)");
    }
  }
  if (options.commands.empty()) {
    options.defaultScenario = true;
    options.each = true;
  }
  return options;
}

const char* HelpText() {
  return R"(Usage: ghosting-host [OPTIONS] [COMMAND...]

Loads the ghosting plug-in by its path, as the host does, builds an assembly
on the stand-in host, runs ghosting commands through the plug-in's two
interfaces and shows each command's status and the look of every occurrence.
Without commands it runs the sample scenario on the scene: ghost all except a
sub-assembly, then undo all, showing the look before, during and after.

Plug-in:
  --module PATH        the plug-in to load (default: the built one, or
                       $KEPMRL_MODULE when set)
  --legacy             define KEPMRL_OLD_GHOSTING before loading: legacy mode
  --render-map         remove KEPMRL_OLD_GHOSTING before loading (the default,
                       so that an inherited value does not leak in)

Scene (one of):
  --sample             the built-in sample assembly (the default)
  --scene FILE         a JSON scene file (format in docs/ghosting-host.md)
  --step FILE          a STEP assembly: its occurrences are named by their path
                       (as1/l-bracket-assembly_1/nut-bolt-assembly_2/bolt_1);
                       ref:NAME and inst:PARENT/NAME stand for every occurrence
                       of that definition or use
  --balanced F D       generated: F children per assembly, D levels below the root
  --chain N            generated: N occurrences each below the previous
  --seed N             shuffle object addresses with seed N (0: creation order)

A scene file is {"description": TEXT, "shuffleSeed": N, "roots": [PRODUCT...]};
a PRODUCT is {"name": NAME, "children": [PRODUCT...]} with, as needed: "type",
"geometry", "rep" (bag|surfacic|none), "colour" ("#rrggbb", [r, g, b] or null),
"inheritance", "repValue", "pick", "opacity" (0-100), "show", "missing"
(any of VisProperties, ModelEvents, GeoVisu, NavOccurrence, NavEntity),
"implNull", "listed", "navEntityStatus", "navEntityNull", "listChildrenStatus"
(statuses: S_OK, E_FAIL, ... or a number), "nullChildren", "extraChildren"
(names). A problem in it is reported as file:line:column: message.

Commands, applied in order; each argument is one command (quote it), or:
  -c, --command CMD    one command
  --script FILE        one command a line; '#' after a space starts a comment
Through the ghosting service:
  ghost SEL [pick|nopick]             GhostProduct on each selected product
  ghost-color COLOUR SEL              GhostProductWithColor on each
  unghost SEL                         UnghostProduct on each
  ghost-all-except ROOT SEL [pick|nopick]
                                      GhostAllExcept(ROOT, the selection)
  unghost-all                         UnghostAll
Through each selected product's extension (KEPIProductShadingAndColors):
  semi-transparent SEL                SetSemiTransparent
  restore SEL                         Restore
  save-state SEL                      SaveInitialState
SEL is one or more product names or glob patterns ("bolt_*", "wheel_?"),
separated by spaces or commas; a name with spaces or commas is quoted
("\"l-bracket assembly/nut_1\""); @null passes a null object. The pick flag
defaults to nopick (ghosted products are not pickable). COLOUR is red, green,
blue, yellow, black or any 32-bit integer (decimal or 0x hex), passed on
unchanged (0 red, 1 green, 2 blue, 3 yellow, anything else black; black is 4).

Host faults:
  --fault OP:CALL:KIND[:once|persistent]
                       make the CALL-th call of host operation OP (counted
                       from the first command; Any for whichever comes) fail.
                       KIND: throw, status (E_FAIL), status=VALUE, or null
                       (allocators). Status operations: QueryInterface,
                       GetEnvValue, ValuesSet/GetPickAttr, ValuesSet/GetOpacity,
                       Get/SetVisProperties, DispatchEvent, GetNavEntity,
                       ListChildEntities, GetAllVizOccurrenceDescendants,
                       RenderMapPushType. Allocator: OperatorNew. Operations
                       that give something up (Release, SubReference, ...)
                       cannot fail; the others can only throw.

Output:
  --each               the structure table after each command too (the
                       default scenario turns it on); changed rows are marked
                       '*', and large scenes show only what changed
  --rows N             rows of a table, and calls of a command listed one by
                       one, before the list is shortened (default 60; 0: all)
  --json               everything as one JSON document instead of text (its
                       keys are listed in docs/ghosting-host.md)
  --trace              the host calls made while the service was created and
                       during each command (at most 2000 a command)
  --svg FILE           a picture of the assembly as displayed (one panel per
                       table shown): parts in their displayed colour and
                       opacity over a checkered ground, render-map-drawn
                       parts outlined; large scenes cut to their upper levels.
                       A STEP scene is drawn as its geometry in an isometric
                       view, ghosted parts see-through
  --html FILE          an interactive page of the assembly as displayed, one
                       file that opens offline in a browser: turn it round,
                       switch between the states shown, pick through ghosts
  --gltf FILE          the final look as a glTF 2.0 binary (.glb): a node per
                       occurrence, named as in the table, see-through
                       materials blended
  -h, --help           this text

Exit status:
  0  every command ran, whatever statuses the plug-in returned
  1  ghosting-host could not write its output
  2  bad input (unknown option, product, command or colour word, malformed
     scene or STEP file, module that does not load or lacks its exports):
     one line on standard error, no command applied
  3  an exception escaped the plug-in (its message is printed; later
     commands are not run)
  4  something of the scene or the plug-in is still alive after teardown
)";
}

}  // namespace ghostinghost
