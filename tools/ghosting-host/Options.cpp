/*
 * Turns the command line into a checked Options value, and builds the help and version texts.
 * ParseArguments drives it: CLI11 fills a Given with raw text from the table in DefineOptions,
 * then the helpers convert the values, read the scripts and cross-check the files, refusing bad
 * input with an InputError. The order of those steps matters: the scene is settled and the uses of
 * standard input are counted before any script is read, and outputs are checked once every path is
 * known. Commands leave here as text with the place they came from, still unparsed. HelpText runs
 * the same option table through CLI11's formatter and refolds the result.
 */
#include "Options.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "InputError.h"
#include "ProgramDirectory.h"
#include "Text.h"
#include "VELRuntime.h"
#include "velhost/Ops.h"

namespace ghostinghost {
namespace {

// The largest generated assembly: about 1 KB an occurrence built (the
// description, the live objects and the looks), so that the largest run stays
// within a few gigabytes; beyond it memory, not the plug-in, is what a run
// would measure.
constexpr std::int64_t kMaxGenerated = 2'000'000;

// What the command line gives, as written: numbers are checked afterwards,
// so that a message names the option and the value as a person wrote them.
struct Given {
  std::string modulePath;
  bool legacy = false;
  bool renderMap = false;
  bool sample = false;
  std::string scene;
  std::string step;
  // F and D, still as text. CLI11 counts two values for each use of the option, which SetScene
  // allows for.
  std::pair<std::string, std::string> balanced;
  std::string chain;
  std::string seed;
  // These three vectors each keep only their own order. The order between them is rebuilt in
  // TakeCommands from CLI11's parse order.
  std::vector<std::string> bare;  // commands as bare arguments
  std::vector<std::string> command;
  std::vector<std::string> script;
  std::string fault;
  bool each = false;
  std::string rows;
  bool json = false;
  bool trace = false;
  std::string svg;
  std::string html;
  std::string gltf;
  std::string serve;
};

constexpr const char* kDescription =
    R"(Loads the ghosting plug-in by its path, as the host does, builds an assembly
on the stand-in host, runs ghosting commands through the plug-in's two
interfaces and shows each command's status and the look of every occurrence.
Without commands it runs the sample scenario on the scene: ghost all except a
sub-assembly, then undo all, showing the look before, during and after.
Options take their value as the next argument or after '=' (--rows=20); '-'
stands for standard input (--scene -, --script -) or output (--svg -).)";

// The line @FAULTS@ is a placeholder that HelpText replaces with the table from FaultClasses. It
// has to stay in the text, followed by a newline, since the replacement searches for exactly that.
constexpr const char* kFooter = R"(
A scene file is {"description": TEXT, "shuffleSeed": N, "roots": [PRODUCT...]};
a PRODUCT is {"name": NAME, "children": [PRODUCT...]} with, as needed: "type",
"geometry", "rep" (bag|surfacic|none), "colour" ("#rrggbb", [r, g, b] or null),
"inheritance", "repValue", "pick", "opacity" (0-100), "show", "missing"
(any of VisProperties, ModelEvents, GeoVisu, NavOccurrence, NavEntity),
"implNull", "listed", "navEntityStatus", "navEntityNull", "listChildrenStatus"
(statuses: S_OK, E_FAIL, ... or a number), "nullChildren", "extraChildren"
(names). A problem in it is reported as file:line:column: message. A scene
file is read up to 256 MiB, a script up to 16 MiB (from a file or '-').

Commands, applied in order (bare arguments, -c and --script mixed, in the
order given); each argument is one command (quote it):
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
The host's own edits, made through the host, not through the plug-in:
  set-color RGB SEL                   a new material of that colour (#rrggbb,
                                      red, green, blue, yellow, black, white)
  set-opacity N SEL                   opacity 0 to 100, own and handed down
  set-pick pick|nopick SEL            the pick attribute
SEL is one or more product names or glob patterns ("bolt_*", "wheel_?"),
separated by spaces or commas; a name with spaces or commas is quoted
("\"l-bracket assembly/nut_1\""); @null passes a null object. The pick flag
defaults to nopick (ghosted products are not pickable). COLOUR is red, green,
blue, yellow, black or any 32-bit integer (decimal or 0x hex), passed on
unchanged (0 red, 1 green, 2 blue, 3 yellow, anything else black; black is 4).
In a script, '#' at the start of a line or after a space starts a comment.

Host faults (--fault OP:CALL:KIND[:once|persistent]): the CALL-th call of
host operation OP (counted from the first command; Any for whichever comes)
fails, once (the default) or from then on (persistent). KIND: throw, status
(E_FAIL), status=VALUE, or null. Each operation takes:
@FAULTS@

Examples:
  ghosting-host 'ghost bolt_*' 'unghost bolt_1'      ghost, then undo one
  ghosting-host --scene bracket.json --script bracket.script --each
  ghosting-host --step as1.stp 'ghost */bolt_1' --html as1.html
  ghosting-host --fault SetVisProperties:2:throw 'ghost-color red bolt_*'
  ghosting-host --json --balanced 10 3 'ghost part_*' > run.json

Exit status:
  0  every command ran, whatever statuses the plug-in returned
  1  ghosting-host could not write its picture, page, glTF file or standard
     output (nothing is applied when that is found out before the first
     command), or failed itself (one line; the scene is still torn down)
  2  bad input (unknown option, product, command or colour word, malformed
     scene or STEP file, module that does not load or lacks its exports):
     one line on standard error, no command applied
  3  an exception escaped the plug-in (its message is printed; later
     commands are not run)
  4  something of the scene or the plug-in is still alive after teardown
)";

// The option table, for parsing and --help alike: one entry an option, in
// its group. An option is one more field in Given and one entry here.
void DefineOptions(CLI::App& app, Given& given) {
  // Has to come before the options are added, as each takes over these defaults when it is made. A
  // single-valued option given twice then uses its last value: --rows 5 --rows 9 means 9.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.set_help_flag("-h,--help", "this text");
  app.set_version_flag("--version", VersionText(), "the version, and nothing else");
  // For options that may be repeated. Without allow_extra_args(false) a vector option would go on
  // taking the arguments after its first value, and in -c 'ghost a' 'unghost b' the second command
  // would no longer count as a bare one.
  const auto many = [](CLI::Option* option) {
    return option->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };

  const char* plugin = "Plug-in";
  app.add_option("--module", given.modulePath,
                 "the plug-in to load (default: $KEPMRL_MODULE, else the one beside the program, "
                 "else the build tree's)")
      ->type_name("PATH")
      ->group(plugin);
  app.add_flag("--legacy", given.legacy, "define KEPMRL_OLD_GHOSTING before loading: legacy mode")
      ->group(plugin);
  app.add_flag("--render-map", given.renderMap,
               "remove KEPMRL_OLD_GHOSTING before loading (the default); the last of the two wins")
      ->group(plugin);

  const char* scene = "Scene (one of)";
  app.add_flag("--sample", given.sample, "the built-in sample assembly (the default)")
      ->group(scene);
  app.add_option("--scene", given.scene, "a JSON scene file (below); - reads standard input")
      ->type_name("FILE")
      ->group(scene);
  app.add_option("--step", given.step,
                 "a STEP assembly (occurrences named by path: as1/rod-assembly_1/nut_1; "
                 "ref:NAME, inst:PARENT/NAME for all that a definition makes)")
      ->type_name("FILE")
      ->group(scene);
  app.add_option("--balanced", given.balanced,
                 "generated: F children per assembly, D levels below the root")
      ->type_name("F D")
      ->group(scene);
  app.add_option("--chain", given.chain, "generated: N occurrences each below the previous")
      ->type_name("N")
      ->group(scene);
  app.add_option("--seed", given.seed, "shuffle object addresses with seed N (0: creation order)")
      ->type_name("N")
      ->group(scene);

  const char* commands = "Commands";
  app.add_option("commands", given.bare, "commands, applied in order (below)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("COMMAND")
      ->group(commands);
  many(app.add_option("-c,--command", given.command, "one command"))
      ->expected(1)
      ->type_name("CMD")
      ->group(commands);
  many(app.add_option("--script", given.script, "one command a line; - reads standard input"))
      ->expected(1)
      ->type_name("FILE")
      ->group(commands);
  app.add_option("--fault", given.fault, "arm a host fault before the first command (below)")
      ->type_name("OP:CALL:KIND")
      ->group(commands);

  const char* output = "Output";
  app.add_flag("--each", given.each,
               "the structure table after each command too (changed rows marked '*')")
      ->group(output);
  app.add_option("--rows", given.rows,
                 "rows of a table and calls of a command listed before it is shortened "
                 "(default 60; 0: all)")
      ->type_name("N")
      ->group(output);
  app.add_flag("--json", given.json,
               "one JSON document instead of text (docs/ghosting-host.schema.json)")
      ->group(output);
  app.add_flag("--trace", given.trace,
               "the host calls of the service's creation and of each command (at most 2000 each)")
      ->group(output);
  app.add_option("--svg", given.svg,
                 "a schematic picture of the assembly as displayed, a panel per table (a STEP "
                 "assembly's geometry: --html); - writes it to standard output and the text to "
                 "standard error, as for --html and --gltf")
      ->type_name("FILE")
      ->group(output);
  app.add_option("--html", given.html,
                 "an interactive page of the assembly as displayed, one file that opens offline "
                 "in a browser: turn it round, switch between the states shown, pick through "
                 "ghosts")
      ->type_name("FILE")
      ->group(output);
  app.add_option("--gltf", given.gltf,
                 "the final look as a glTF 2.0 binary (.glb): a node per occurrence, named by "
                 "its path's last step, see-through materials blended")
      ->type_name("FILE")
      ->group(output);
  app.add_option("--serve", given.serve,
                 "a live session instead of a run: serve the interactive page on 127.0.0.1 "
                 "(or ADDRESS) at PORT (0: a free one) until stopped, each operation of the page "
                 "applied through the plug-in as a command is")
      ->type_name("[ADDRESS:]PORT")
      ->group(output);
}

// Converts an option's text to a number within the given limits, or throws an InputError that
// quotes the text as written, such as "option --rows: 'x' is not a number from 0 to 1000000".
std::int64_t Number(const std::string& option, const std::string& text, std::int64_t min,
                    std::int64_t max) {
  auto value = ParseInteger(text, min, max);
  if (!value)
    throw InputError("option " + option + ": '" + text + "' is not a number from " +
                     std::to_string(min) + " to " + std::to_string(max));
  return *value;
}

// Appends a script's commands to those already collected. TakeCommands calls it when it reaches
// the script in the parse order, so its lines land between the commands written before and after
// it. The path "-" appears in messages as "standard input".
void ReadScript(const std::string& path, std::vector<CommandText>& commands) {
  if (path.empty()) throw InputError("option --script: an empty file name");
  const std::string name = path == "-" ? "standard input" : path;
  for (CommandText& command : ScriptCommands(ReadInput(path, kMaxScriptBytes, "script"), name))
    commands.push_back(std::move(command));
}

// Counts the occurrences of a balanced tree, root included: a fan-out of 10 and a depth of 3 give
// 1 + 10 + 100 + 1000 = 1111. A depth of 0 gives 1.
std::int64_t BalancedSize(std::int64_t fanOut, std::int64_t depth) {
  std::int64_t total = 1;
  std::int64_t level = 1;
  for (std::int64_t i = 0; i < depth; ++i) {
    level *= fanOut;
    total += level;
    // Stopping here keeps the multiplication from overflowing: level and fanOut are each at most
    // kMaxGenerated when multiplied, so the product stays near 4 * 10^12. The value returned then
    // is only known to be too large, not the full count.
    if (total > kMaxGenerated) return total;
  }
  return total;
}

// "unknown option '--colour' (did you mean '--color'?)".
std::string UnknownOption(const CLI::App& app, const std::string& given) {
  // Only the part before '=' is compared and reported, so --colour=red is named as '--colour'.
  // Without a '=' the whole argument is kept.
  const std::string name = given.substr(0, given.find('='));
  Nearest nearest(name);
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& long_name : option->get_lnames()) nearest.Offer("--" + long_name);
    for (const std::string& short_name : option->get_snames()) nearest.Offer("-" + short_name);
  }
  // -v and -V, as other tools spell it, are a letter away from -h and -c.
  const std::string hint =
      name == "-v" || name == "-V" ? " (did you mean '--version'?)" : nearest.Hint();
  return "unknown option '" + name + "'" + (hint.empty() ? " (see --help)" : hint);
}

// Settles which scene to build and checks its numbers. With --sample or no scene option no branch
// below applies, and the kind keeps its default.
void SetScene(const CLI::App& app, const Given& given, Options& options) {
  // Counted in values: --balanced takes two at each use.
  std::size_t chosen = app.count("--balanced") / 2;
  // Every use counts, including a repeat of the same option that CLI11 would resolve by taking the
  // last. For --balanced 10 3 --chain 5 the sum is 2 / 2 + 1 = 2, which is refused.
  for (const char* name : {"--sample", "--scene", "--step", "--chain"}) chosen += app.count(name);
  if (chosen > 1)
    throw InputError(
        "only one scene can be given (--sample, --scene, --step, "
        "--balanced or --chain, once)");
  SceneSource& scene = options.scene;
  if (app.count("--scene")) {
    scene.kind = SceneSource::Kind::File;
    scene.path = given.scene;
  } else if (app.count("--step")) {
    // Refusing "-" here lets CheckOutputs treat the --step value as a file name without testing
    // for it again.
    if (given.step == "-") throw InputError("--step reads a file, not standard input");
    scene.kind = SceneSource::Kind::Step;
    scene.path = given.step;
  } else if (app.count("--balanced")) {
    scene.kind = SceneSource::Kind::Balanced;
    // Limiting each number first is what BalancedSize relies on for its arithmetic, and it lets
    // both values fit an int below.
    const auto fanOut = Number("--balanced", given.balanced.first, 1, kMaxGenerated);
    const auto depth = Number("--balanced", given.balanced.second, 0, kMaxGenerated);
    // Each number can be in range while the tree is not: 10 6 makes 1,111,111 occurrences and
    // passes, 10 7 makes 11,111,111 and is refused.
    if (BalancedSize(fanOut, depth) > kMaxGenerated)
      throw InputError("--balanced " + std::to_string(fanOut) + " " + std::to_string(depth) +
                       ": more than " + std::to_string(kMaxGenerated) + " occurrences");
    scene.fanOut = static_cast<int>(fanOut);
    scene.depth = static_cast<int>(depth);
  } else if (app.count("--chain")) {
    scene.kind = SceneSource::Kind::Chain;
    scene.length = static_cast<int>(Number("--chain", given.chain, 1, kMaxGenerated));
  }
  // The seed is no scene of its own and goes with whichever was chosen. Number works in signed 64
  // bits, hence the upper limit of INT64_MAX.
  if (app.count("--seed"))
    scene.seed = static_cast<std::uint64_t>(Number("--seed", given.seed, 0, INT64_MAX));
}

// Commands in the order written: bare arguments, -c and --script mixed.
void TakeCommands(const CLI::App& app, const Given& given, Options& options) {
  // Options are recognised by pointer in the loop below, so it makes no difference whether -c or
  // --command was typed.
  const CLI::Option* bare = app.get_option("commands");
  const CLI::Option* command = app.get_option("--command");
  const CLI::Option* script = app.get_option("--script");
  // The next unread value of each vector. An entry of the parse order uses up one value of its
  // option, which holds because these options take one value at a time. If the two ever disagreed,
  // at() would throw instead of reading past the end.
  std::size_t bareTaken = 0, commandTaken = 0, scriptTaken = 0;
  // Numbers bare and -c commands together, leaving scripts out. For 'ghost a' --script s -c 'ghost
  // b' the names are "command 1", then the script's own file and line positions, then "command 2".
  int number = 0;
  for (const CLI::Option* option : app.parse_order()) {
    std::string text;
    if (option == bare) {
      text = given.bare.at(bareTaken++);
    } else if (option == command) {
      text = given.command.at(commandTaken++);
    } else {
      // Options that carry no command also appear in the parse order, and pass through here with
      // nothing done.
      if (option == script) ReadScript(given.script.at(scriptTaken++), options.commands);
      continue;
    }
    options.commands.push_back({text, "command " + std::to_string(++number)});
  }
}

// "--svg=" with nothing after '=' is an empty value, as "--svg ''" is, never
// a taker of the next argument. The arguments as CLI11 reads them: in
// reverse order.
std::vector<std::string> Arguments(const CLI::App& app, int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") {
      // From "--" on, the arguments are copied as they are, the "--" included, so that text such
      // as --svg= after it is not split.
      arguments.insert(arguments.end(), argv + i, argv + argc);
      break;
    }
    // The shortest form that can match is "--x=", four characters. A name that CLI11 does not know
    // gives null and stays whole for the parser to report. So does --rows=a=, because "--rows=a"
    // is no option.
    const CLI::Option* option =
        argument.size() > 3 && argument.rfind("--", 0) == 0 && argument.back() == '='
            ? app.get_option_no_throw(argument.substr(0, argument.size() - 1))
            : nullptr;
    // A flag has type size 0 and is left as written. For an option with a value, --svg= becomes
    // the two arguments "--svg" and "".
    if (option && option->get_type_size() > 0) {
      arguments.push_back(argument.substr(0, argument.size() - 1));
      arguments.emplace_back();
      continue;
    }
    arguments.push_back(argument);
  }
  // Reversing at the end, not while collecting, keeps an option and the empty value added for it
  // in the right order for CLI11, which takes arguments from the back.
  std::reverse(arguments.begin(), arguments.end());
  return arguments;
}

// Whether `path` names the file open on `descriptor`, when that file is of
// a kind `kinds` takes (kRegular, kPipe: a pipe or a socket). Never on
// Windows, whose files carry no inode numbers.
constexpr unsigned kRegular = 1;
// Bits, so that a caller can accept both kinds with kRegular | kPipe.
constexpr unsigned kPipe = 2;
bool IsFileOn(int descriptor, const std::string& path, unsigned kinds) {
#ifdef _WIN32
  (void)descriptor;
  (void)path;
  (void)kinds;
  return false;
#else
  struct stat open {};
  struct stat file {};
  // A path that does not exist yet, or a closed descriptor, is simply no match. An output still to
  // be created therefore passes.
  if (fstat(descriptor, &open) != 0 || stat(path.c_str(), &file) != 0) return false;
  const bool kind = ((kinds & kRegular) != 0 && S_ISREG(open.st_mode)) ||
                    ((kinds & kPipe) != 0 && (S_ISFIFO(open.st_mode) || S_ISSOCK(open.st_mode)));
  // The device and the inode are compared together, because inode numbers are unique only within
  // one device. This also sees through links and different spellings of the path.
  return kind && open.st_dev == file.st_dev && open.st_ino == file.st_ino;
#endif
}

// Whether reading `path` reads standard input: "-", or the pipe standard
// input is (/dev/stdin, /proc/self/fd/0), which one reading uses up. A file
// or a terminal on standard input can be read again.
bool ReadsStandardInput(const std::string& path) { return path == "-" || IsFileOn(0, path, kPipe); }

// Standard input can be read once.
void StandardInputOnce(const Given& given) {
  // Each reader is kept as the text that the message will show. Only the first two are named, the
  // scene before the scripts.
  std::vector<std::string> readers;  // "--scene -", "--script '/dev/stdin'"
  const auto note = [&](const char* option, const std::string& path) {
    if (!path.empty() && ReadsStandardInput(path))
      readers.push_back(std::string(option) + (path == "-" ? " -" : " '" + path + "'"));
  };
  note("--scene", given.scene);
  for (const std::string& script : given.script) note("--script", script);
  if (readers.size() < 2) return;
  // Two identical entries would read oddly as "--script - and --script -", so this case has its
  // own wording.
  if (readers[0] == "--script -" && readers[1] == "--script -")
    throw InputError("--script - is given twice: standard input can be read once");
  throw InputError(readers[0] + " and " + readers[1] +
                   " both read standard input: give one a file");
}

// Two names of one file: the same entry, through links or spellings alike,
// or (for files not yet made) the same place.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code code;
  // Follows links, so a link and its target count as one file. When neither path exists it reports
  // an error, and the comparison goes on by path below.
  const bool same = std::filesystem::equivalent(a, b, code);
  if (!code) return same;
  // Resolves the part of the path that exists and tidies the rest, so out/../a.svg and a.svg agree
  // even before either is written. Both are made absolute first so that they start from the same
  // directory.
  const auto first = std::filesystem::weakly_canonical(std::filesystem::absolute(a, code), code);
  // With no usable path to compare, only identical spellings count as the same file.
  if (code) return a == b;
  const auto second = std::filesystem::weakly_canonical(std::filesystem::absolute(b, code), code);
  if (code) return a == b;
  return first == second;
}

// Whether `path` names the file that standard output goes to (`> out.svg`,
// /dev/stdout): a regular file, which a picture renamed over it would take
// from the text written there, or a pipe, where the two would run into each
// other. A device (a terminal, /dev/null) takes both as they come.
bool IsStandardOutputsFile(const std::string& path) { return IsFileOn(1, path, kRegular | kPipe); }

// An output never overwrites an input, nor another output; one picture at
// most on standard output, and never beside the JSON document.
void CheckOutputs(const Given& given, const Options& options) {
  // The descriptions complete the sentence of the error below, as in: --svg 's.json' is the file
  // that --scene reads.
  std::vector<std::pair<std::string, std::string>> inputs;  // what it is, path
  if (!given.scene.empty() && given.scene != "-")
    inputs.emplace_back("the file that --scene reads", given.scene);
  if (!given.step.empty()) inputs.emplace_back("the file that --step reads", given.step);
  for (const std::string& script : given.script)
    if (script != "-") inputs.emplace_back("the file that --script reads", script);
  // The plug-in however it is found, the lookup's too: a picture written
  // over it would leave no plug-in for the next run.
  const ModuleChoice module = ModuleToLoad(given.modulePath);
  inputs.emplace_back(module.namedBy == "--module" ? "the file that --module reads"
                      : module.namedBy.empty()     ? "the plug-in that ghosting-host loads"
                                               : "the plug-in that " + module.namedBy + " names",
                      module.path);
  // And what the run itself runs from: the program, and the stand-in host,
  // found by a symbol it exports (its address lies in the stand-in's file).
  for (const auto& [what, file] :
       {std::pair{"ghosting-host itself", ProgramFile()},
        std::pair{"the stand-in host that ghosting-host runs on", LibraryHolding(&IID_IUnknown)}})
    if (!file.empty()) inputs.emplace_back(what, file.string());
  // Needed for redirected files: the options then show only "-", and the real file can be found
  // only through descriptor 0.
  const bool readsStandardInput =
      ReadsStandardInput(given.scene) ||
      std::any_of(given.script.begin(), given.script.end(), ReadsStandardInput);
  // Outputs that name a file are collected here to be compared. An output given as "-" goes into
  // toStandardOutput instead, which holds the one option that has claimed it.
  std::vector<std::pair<std::string, std::string>> outputs;
  std::string toStandardOutput;
  for (const auto& [option, path] :
       {std::pair{"--svg", &options.svgPath}, std::pair{"--html", &options.htmlPath},
        std::pair{"--gltf", &options.gltfPath}}) {
    // An empty path means that this output was not asked for. ParseArguments has already refused
    // an option given with an empty value.
    if (path->empty()) continue;
    if (*path != "-") {
      outputs.emplace_back(option, *path);
      continue;
    }
    // The JSON document itself goes to standard output, so a picture written there as well would
    // be mixed into it.
    if (options.json)
      throw InputError(std::string("--json and ") + option + " - both want standard output: give " +
                       option + " a file");
    if (!toStandardOutput.empty())
      throw InputError(toStandardOutput + " - and " + option +
                       " - both want standard output: give one a file");
    toStandardOutput = option;
  }
  // Compares each named output with every input, with the files behind standard input and output,
  // and then with the outputs before it, so that each pair of outputs is compared once.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto& [option, path] = outputs[i];
    for (const auto& [input, inputPath] : inputs)
      if (SameFile(path, inputPath))
        throw InputError(option + " '" + path + "' is " + input +
                         ": it would be overwritten; give another file");
    // A file on standard input (`--scene - < s.json`) is an input as a named
    // one is.
    if (readsStandardInput && IsFileOn(0, path, kRegular))
      throw InputError(option + " '" + path +
                       "' is the file on standard input, which the run reads: it would be "
                       "overwritten; give another file");
    if (IsStandardOutputsFile(path))
      throw InputError(option + " '" + path +
                       "' is where standard output goes, and the text with it: give another "
                       "file, or " +
                       option + " - (the text then goes to standard error)");
    for (std::size_t j = 0; j < i; ++j)
      if (SameFile(path, outputs[j].second))
        throw InputError(outputs[j].first + " and " + option + " both write '" + path +
                         "': give each its own file");
  }
}

}  // namespace

// Reads a whole file, or standard input for "-", and throws an InputError on failure. A text of
// exactly `limit` bytes is still accepted; `what` names the kind of input in messages.
std::string ReadInput(const std::string& path, std::size_t limit, const char* what) {
  const bool standardInput = path == "-";
  const std::string name = standardInput ? "standard input" : path;
  const std::string cannot = name + ": cannot read the " + std::string(what) + ": ";
  std::ifstream file;
  if (!standardInput) {
    std::error_code code;
    const auto status = std::filesystem::status(path, code);
    // A missing file is let through to the open below, where errno supplies the reason for the
    // message.
    if (code && code != std::errc::no_such_file_or_directory)
      throw InputError(cannot + code.message());
    // Opening a directory can succeed on POSIX systems and fail only at the first read, so it is
    // refused here with a plainer message.
    if (std::filesystem::is_directory(status)) throw InputError(cannot + "it is a directory");
    // Cleared so that a value left by some earlier call is not reported as the reason this open
    // failed.
    errno = 0;
    file.open(path, std::ios::binary);
    if (!file)
      throw InputError(cannot + (errno != 0 ? std::strerror(errno) : "it cannot be opened"));
  }
  std::istream& in = standardInput ? std::cin : file;
  std::string text;
  char buffer[65536];
  // The last block is usually short, which makes read() fail although bytes arrived; gcount()
  // keeps them. A file of 70,000 bytes comes as 65,536 and then 4,464, and the next read gives 0
  // and ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Tested after each block, so an endless pipe is stopped at most one buffer past the limit.
    // The shift turns bytes into MiB: 16,777,216 becomes 16.
    if (text.size() > limit)
      throw InputError(name + ": the " + what + " is larger than " + std::to_string(limit >> 20) +
                       " MiB");
  }
  // The end of the input also stops the loop, but sets only the eof and fail bits. The bad bit
  // means a real read error, and a cut-off text must not pass for a whole one.
  if (in.bad()) throw InputError(cannot + "a read failed");
  return text;
}

// Splits a script into one command a line, each with its position as `name`:line for later
// messages. A script of blank lines and comments gives an empty list, which ParseArguments handles
// apart from having no script.
std::vector<CommandText> ScriptCommands(const std::string& whole, const std::string& name) {
  const std::string_view text = WithoutByteOrderMark(whole);
  // Tested before the lines are split, since UTF-16 text would otherwise be refused for its NUL
  // bytes, with a message that hides the real cause.
  if (StartsAsUtf16(text))
    throw InputError(name + ":1: the file is UTF-16 text; a script is UTF-8 (save it so)");
  std::vector<CommandText> commands;
  std::istringstream in{std::string(text)};
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counts blank and comment lines too, so that the number agrees with what an editor shows.
    ++number;
    // A NUL would end the name or pattern wherever C text takes it over:
    // refused rather than cut.
    if (const auto nul = line.find('\0'); nul != std::string::npos)
      throw InputError(name + ":" + std::to_string(number) + ": a NUL character at column " +
                       std::to_string(nul + 1) + "; a command holds none");
    // The comment is cut first, so that the blanks which stood before its '#' are trimmed as well.
    const std::string_view command = Trim(WithoutComment(line));
    if (command.empty()) continue;
    commands.push_back({std::string(command), name + ":" + std::to_string(number)});
  }
  return commands;
}

// Reads OP:CALL:KIND with an optional fourth part. SetVisProperties:2:throw gives that operation,
// call number 2 and the kind Throw, with persistence left at its default.
velhost::Fault ParseFault(const std::string& text) {
  const std::string usage = "--fault " + text + ": expected OP:CALL:KIND[:once|persistent]";
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto colon = text.find(':', start);
    // Without a further colon the length wraps to a huge value, which substr cuts to the end of
    // the text. Empty parts are kept: in Any::throw the call number is empty and is refused below.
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
    // Op::Count is the answer for a name that is no operation. The known names are then offered to
    // find the nearest one for the hint.
    if (fault.op == velhost::Op::Count) {
      Nearest nearest(parts[0]);
      nearest.Offer("Any");
      for (int op = 0; op < int(velhost::Op::Count); ++op)
        nearest.Offer(velhost::OpName(velhost::Op(op)));
      const std::string hint = nearest.Hint();
      throw InputError("--fault: unknown host operation '" + parts[0] + "'" +
                       (hint.empty() ? " (--help lists them)" : hint));
    }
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
    // "status" has six characters, so anything longer starts with "status=" and its value begins
    // at index 7. Plain "status" keeps the status that a Fault starts with.
    if (kind.size() > 6) {
      auto status = ParseStatus(kind.substr(7));
      // A failing HRESULT is negative. S_OK, being 0, is refused because a fault that reports
      // success would not be a failure.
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
  // The host's allocator gives null when it fails; it never throws.
  const bool allocatorThrow = fault.kind == velhost::FaultKind::Throw &&
                              fault.op != velhost::Op::Any &&
                              velhost::OpKindOf(fault.op) == velhost::OpKind::Alloc;
  // This check needs both the operation and the kind, so it comes last. The operation Any is
  // exempt from the allocator rule but still has to pass Applies.
  if (allocatorThrow || !velhost::faults::Applies(fault.op, fault.kind))
    throw InputError("--fault: " + parts[0] + " cannot be given a '" + kind +
                     "' fault (see the fault classes in --help)");
  return fault;
}

// Parses and checks the whole command line. Help and version are returned as flags for the caller
// to act on; other problems with the arguments are thrown as InputError.
Options ParseArguments(int argc, char** argv) {
  CLI::App app(kDescription, "ghosting-host");
  Given given;
  DefineOptions(app, given);
  Options options;
  try {
    app.parse(Arguments(app, argc, argv));
  } catch (const CLI::CallForHelp&) {
    // CLI11 signals help by an exception, and returning here skips all the checks below. This
    // type, like the two after it, derives from ParseError, so these handlers have to stand before
    // the general one.
    options.help = true;
    return options;
  } catch (const CLI::CallForVersion&) {
    options.version = true;
    return options;
  } catch (const CLI::ExtrasError&) {
    // Bare arguments are all taken as commands, so what remains here looks like an option that
    // CLI11 does not know. The first one is reported.
    const std::vector<std::string> extras = app.remaining();
    throw InputError(extras.empty() ? "unexpected arguments (see --help)"
                                    : UnknownOption(app, extras.front()));
  } catch (const CLI::ParseError& error) {
    throw InputError(std::string(error.what()) + " (see --help)");
  }

  options.modulePath = given.modulePath;
  // Replays the two flags in the order written: --legacy --render-map ends in false, the reverse
  // in true.
  for (const CLI::Option* option : app.parse_order()) {
    if (option->get_name() == "--legacy") options.legacy = true;
    if (option->get_name() == "--render-map") options.legacy = false;
  }
  SetScene(app, given, options);
  // Has to run before TakeCommands, which already reads the scripts. A second reader of standard
  // input would otherwise find it used up.
  StandardInputOnce(given);
  TakeCommands(app, given, options);
  if (app.count("--fault")) {
    options.faultText = given.fault;
    options.fault = ParseFault(given.fault);
  }
  options.each = given.each;
  options.json = given.json;
  options.trace = given.trace;
  options.svgPath = given.svg;
  options.htmlPath = given.html;
  options.gltfPath = given.gltf;
  // An option given with an empty value and one not given both leave an empty string; only the
  // count tells them apart. This comes before CheckOutputs, which skips empty paths.
  for (const auto& [option, value] :
       {std::pair{"--svg", &given.svg}, std::pair{"--html", &given.html},
        std::pair{"--gltf", &given.gltf}, std::pair{"--scene", &given.scene},
        std::pair{"--step", &given.step}, std::pair{"--module", &given.modulePath}})
    if (app.count(option) > 0 && value->empty())
      throw InputError(std::string("option ") + option + ": an empty file name");
  // Relies on the output paths and the json flag being set in options, and on SetScene having
  // refused --step with "-".
  CheckOutputs(given, options);
  options.serve = given.serve;
  // An empty address would be no session at all, and the run a sample's.
  if (app.count("--serve") && given.serve.empty())
    throw InputError("option --serve: an empty address; give [ADDRESS:]PORT (0: a free port)");
  // Scripts are tested apart from the commands, because a script holding no command leaves the
  // command list empty.
  if (app.count("--serve") &&
      (!options.commands.empty() || !given.script.empty() || app.count("--each") ||
       !given.svg.empty() || !given.html.empty() || !given.gltf.empty()))
    throw InputError(
        "--serve takes its commands from the page: give no command, --script, --each, --svg, "
        "--html or --gltf with it");
  if (app.count("--rows"))
    options.rows = static_cast<int>(Number("--rows", given.rows, 0, 1'000'000));
  // A script was given, and it holds no command: nothing runs, rather than
  // the sample scenario that no command stands for.
  if (options.commands.empty() && !given.script.empty()) {
    options.nothingToRun = true;
  } else if (options.commands.empty() && options.serve.empty()) {
    // Neither commands, a script nor --serve were given. The scenario is there to show the look at
    // each stage, so the table after each command is switched on even without --each.
    options.defaultScenario = true;
    options.each = true;
  }
  return options;
}

// The macro has to expand to a string literal, since the compiler joins it to the text before it.
std::string VersionText() { return "ghosting-host " GHOSTING_HOST_VERSION; }

namespace {

constexpr std::size_t kHelpWidth = 80;

// The words, separated by ", ", in lines of at most kHelpWidth characters,
// each line after the first starting with `indent`.
std::string WrappedList(const std::string& lead, const std::vector<std::string>& words,
                        const std::string& indent) {
  std::string text = lead;
  // The width used on the current line so far, kept in step with whatever is appended to text.
  std::size_t column = lead.size();
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The comma belongs to the word when its width is measured, so it can never be pushed past the
    // edge or onto the next line.
    const std::string word = words[i] + (i + 1 < words.size() ? "," : "");
    // The 1 is for the space before the word. After the 16 characters of "  throw, status:", a
    // word of 17 with its comma ends at column 34 and fits. A word too long for a whole line is
    // still written, on its own.
    if (column + 1 + word.size() > kHelpWidth) {
      text += "\n" + indent;
      column = indent.size();
    } else if (i > 0 || !lead.empty()) {
      text += ' ';
      ++column;
    }
    text += word;
    column += word.size();
  }
  return text + "\n";
}

// Which faults each host operation takes, from the operations' own table.
std::string FaultClasses() {
  using velhost::FaultKind;
  struct Class {
    const char* lead;
    std::vector<std::string> ops;
  };
  // The order of these entries is tied to the index computed below; moving one means changing
  // both.
  Class classes[] = {{"  throw, status:", {}},
                     {"  null (the allocator gives null):", {}},
                     {"  throw, null:", {}},
                     {"  throw only:", {}},
                     {"  none (they give something up):", {}}};
  for (int i = 0; i < int(velhost::Op::Count); ++i) {
    const auto op = velhost::Op(i);
    // Leaves out throwing allocators just as ParseFault does, so that the help does not offer a
    // fault that the parser refuses.
    const bool throws = velhost::faults::Applies(op, FaultKind::Throw) &&
                        velhost::OpKindOf(op) != velhost::OpKind::Alloc;
    const bool status = velhost::faults::Applies(op, FaultKind::Status);
    const bool null = velhost::faults::Applies(op, FaultKind::Null);
    // The first condition that holds decides. Null alone has to be tested before null in general:
    // an operation that takes throw and null but no status skips 0 and 1 and gets 2.
    const int index = status ? 0 : null && !throws ? 1 : null ? 2 : throws ? 3 : 4;
    classes[index].ops.emplace_back(velhost::OpName(op));
  }
  std::string text;
  for (const Class& one : classes)
    if (!one.ops.empty()) text += WrappedList(one.lead, one.ops, "    ");
  return text;
}

// CLI11's lines folded at kHelpWidth, a description going on under itself;
// one blank line between groups.
std::string Folded(const std::string& help) {
  std::istringstream in(help);
  std::string out;
  bool blank = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      // Writes one blank line for a run of them, and none at the very top.
      if (!blank && !out.empty()) out += "\n";
      blank = true;
      continue;
    }
    blank = false;
    if (line.size() <= kHelpWidth) {
      out += line + "\n";
      continue;
    }
    // The description starts after the option's column.
    const std::size_t name = line.find_first_not_of(' ');
    // Two spaces in a row after the first word are taken as the gap between an option and its
    // description. Plain prose has no such gap and finds npos.
    const std::size_t gap = line.find("  ", name);
    const std::size_t text = gap == std::string::npos ? gap : line.find_first_not_of(' ', gap);
    // With a description starting at column 26, the lines that follow get 26 spaces. Without one,
    // or when it starts at column 40 or later, they keep the line's own indentation, so that
    // enough room is left for text.
    const std::string indent(text != std::string::npos && text < kHelpWidth / 2 ? text : name, ' ');
    std::string rest = line;
    while (rest.size() > kHelpWidth) {
      // Searching back from index 80 finds a space that may stand just after a full line, so the
      // piece before it has at most 80 characters.
      std::size_t cut = rest.rfind(' ', kHelpWidth);
      // A space inside the indentation is no place to cut: the rest would get the same indentation
      // back and never grow shorter, and the loop would not end. A word that long is split at the
      // edge instead.
      if (cut == std::string::npos || cut <= indent.size()) cut = kHelpWidth;
      out += rest.substr(0, cut) + "\n";
      // Trimming drops the space at the cut, so that the continued text lines up exactly with the
      // indentation.
      rest = indent + std::string(Trim(rest.substr(cut)));
    }
    out += rest + "\n";
  }
  return out;
}

}  // namespace

std::string HelpText() {
  // A separate parser that never sees any arguments. The Given only provides the fields that the
  // option table binds to.
  CLI::App app(kDescription, "ghosting-host");
  Given given;
  DefineOptions(app, given);
  std::string footer = kFooter;
  // 9 is the length of the placeholder with its newline. FaultClasses ends its last line itself,
  // so the blank line after the table stays.
  footer.replace(footer.find("@FAULTS@\n"), 9, FaultClasses());
  app.footer(footer);
  // Sets where the descriptions start. It has to stay below half of kHelpWidth for Folded to
  // indent continued lines under them.
  app.get_formatter()->column_width(26);
  return Folded(app.help());
}

}  // namespace ghostinghost
