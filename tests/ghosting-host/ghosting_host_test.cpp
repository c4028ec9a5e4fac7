// ghosting-host end to end: the program is run as a person runs it, and what
// it prints, writes and exits with is checked against what the display model
// says a person sees. Each run passes the mode explicitly, matching the mode
// this test process was started in.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "BuiltModule.h"
#include "support/JsonSchema.h"
#include "support/SvgCheck.h"
#include "support/TestHost.h"
#include "velhost/Ops.h"
#include "velhost/Scene.h"

// Drives the built ghosting-host as a child process and judges it by exit status, standard output,
// standard error and the files it leaves behind. The tests go through RunHost, RunHostFrom or
// RunProgram, which return a ProgramRun holding the status and both streams read to their end.
// With puts the mode option in front of the arguments. JSON output is parsed and turned into
// name-to-row maps, so that looks before, during and after a ghosting can be compared part by
// part. Expected selections come from scenes built in this process through velhost. Temporary
// files are shared by name within one process, so tests remove what they write.
extern char** environ;

namespace {

using nlohmann::json;

// Result of one child process. The streams are kept apart because many checks depend on which of
// them a message went to.
struct ProgramRun {
  // The exit code if the child exited, 128 plus the signal number if a signal ended it, and -1 if
  // it could not be started. A failed start therefore matches none of the statuses 0 to 3 that the
  // tests expect.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program; `input` is its standard input (small: written whole
// before its output is read).
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input = "") {
  // Each pair is read end first, write end second. The child takes inPipe[0], outPipe[1] and
  // errPipe[1]; this process keeps the other three.
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe(inPipe) != 0 || pipe(outPipe) != 0 || pipe(errPipe) != 0) ADD_FAILURE() << "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added. Closing inPipe[1] there matters: a
  // child that held the write end of its own input would wait for ever for the end of that input.
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_addclose(&actions, inPipe[1]);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  posix_spawn_file_actions_addclose(&actions, errPipe[0]);

  // The argument pointers refer to the buffers of the strings in `all`, so `all` must stay alive
  // and unchanged until the spawn. The program's path becomes argv[0], and the null pointer at the
  // end is what marks the end of the list.
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  ProgramRun run;
  // The path is used as given, without a search of PATH. Passing environ hands down this process's
  // current environment, so a setenv or unsetenv made in a test takes effect in the next child.
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(inPipe[0]);
  // Nothing is written for empty input: the child then finds end of file at its first read. A
  // short write is recorded as a failure, but the run goes on so that the child is still read and
  // waited for.
  if (spawned == 0 && !input.empty() &&
      write(inPipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    ADD_FAILURE() << "cannot write the program's input";
  // Closing the input's write end is what gives the child its end of file. The two output write
  // ends have to go as well: while this process held one, the matching read below would not return
  // 0 after the child's exit and the loop would not end.
  close(inPipe[1]);
  close(outPipe[1]);
  close(errPipe[1]);
  // Without a child there is nothing to wait for, so the remaining read ends are closed and the
  // result goes back with its status still -1.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    close(outPipe[0]);
    close(errPipe[0]);
    return run;
  }
  // Both streams are drained side by side. Reading one to its end first could lock up: a child
  // that fills the other pipe blocks in its write and does not get as far as closing the first.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    // The timeout of -1 waits without limit. poll skips entries whose descriptor is negative,
    // which is how a finished stream drops out of the set.
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP has to count as well as POLLIN: a stream closed with no data left may report just
      // the hang-up, and the read that returns 0 is what closes it here.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[65536];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      // A read may return part of what is waiting; the rest is picked up in the next round of
      // poll. Zero (end of file) or a negative result falls through, closes the stream and lowers
      // the count of open ones.
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Follows the shell's convention: exit code 2 gives 2, and an end by signal 11 gives 128 + 11 =
  // 139. A crash thus cannot pass for the small exit statuses that stand for refused input or a
  // failed write.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Adds no mode option of its own. Tests wrap the arguments in With for that; the --version and
// --help tests pass theirs bare.
ProgramRun RunHost(const std::vector<std::string>& args, const std::string& input = "") {
  return RunProgram(GHOSTING_HOST_PATH, args, input);
}

// The program run by bash, which sets up its streams and limits first:
// `script` runs it as "$0" "$@".
ProgramRun RunHostFrom(const std::string& script, const std::vector<std::string>& args) {
  // bash -c takes the word after the script as $0 and the rest as $@, so the program's path goes
  // there and arguments with spaces or stars arrive unsplit. Scripts that use exec replace bash by
  // the program, so the status returned is the program's own.
  std::vector<std::string> all{"-c", script, GHOSTING_HOST_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram("/bin/bash", all);
}

std::string ModeOption(bool legacy) { return legacy ? "--legacy" : "--render-map"; }

// The mode goes first, ahead of the options and commands in `args`. The vector is taken by value,
// so the caller's list is not changed. Passing !legacy asks for the mode this process is not in.
std::vector<std::string> With(std::vector<std::string> args, bool legacy) {
  args.insert(args.begin(), ModeOption(legacy));
  return args;
}

// The process id keeps test processes that run at the same time apart: for process 4711,
// "sample.svg" becomes ghosting_host_4711_sample.svg in the test directory. Within one process the
// same name gives the same path, so a test can call this again to build the message it expects.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "ghosting_host_" + std::to_string(getpid()) + "_" + name;
}

// The stream is a temporary, destroyed at the end of its statement, so the text is flushed and the
// file closed before a child opens it. The string is written by its length, so NUL bytes in it
// reach the file. The caller removes the file.
std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = TempPath(name);
  std::ofstream(path) << text;
  return path;
}

// A file that cannot be opened reads as empty text rather than as an error. Where that difference
// matters, the test checks the file's existence or size separately.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where `word` starts in the line, counted in characters (UTF-8 code points).
std::size_t CharacterColumn(const std::string& line, const std::string& word) {
  // A word that is not in the line gives npos, passed on unchanged, so a comparison with a real
  // column fails.
  const std::size_t at = line.find(word);
  if (at == std::string::npos) return at;
  std::size_t column = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. For the word "x" in "ü
  // x", three bytes stand before it (two for ü, one for the space), and the result is column 2.
  for (std::size_t i = 0; i < at; ++i)
    column += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
  return column;
}

// The line feed is dropped, and one at the very end adds no empty line: "a\n\nb\n" gives "a", ""
// and "b", and empty text gives no lines. A carriage return would stay part of its line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Standard error less the progress lines that a slow build prints (a busy
// machine makes any build slow): what is left is what the run had to say.
std::string WithoutProgress(const std::string& err) {
  // rfind with position 0 can match just at the start, so it works as a starts-with test. Kept
  // lines get a line feed again, and a run that printed nothing but progress yields "", which
  // tests compare against directly.
  std::string kept;
  for (const std::string& line : Lines(err)) {
    if (line.rfind("ghosting-host: building ", 0) == 0) continue;
    if (line.rfind("ghosting-host: built ", 0) == 0) continue;
    kept += line + "\n";
  }
  return kept;
}

// Bad input as a person meets it: exit 2, nothing written to standard
// output, and one line on standard error that names the problem.
void ExpectRefusedInOneLine(const ProgramRun& run, const std::string& expected) {
  // Progress lines are dropped before counting, so a slow machine cannot turn one line into
  // several.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "") << "nothing may run on bad input";
  const auto lines = Lines(WithoutProgress(run.err));
  // This assertion leaves the helper, not the calling test, and it must come before lines[0],
  // which does not exist when nothing was printed.
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
}

// The parts below `selected` (itself included) in a scene description.
std::set<std::string> PartsBelow(const velhost::SceneDescription& description,
                                 const std::string& selected) {
  // For each node with geometry, climbs the parent indices until a node named `selected` is met or
  // the index turns negative above a root. Parts whose climb meets it are kept. A name that is not
  // in the scene gives an empty set, which is why callers assert that the result is not empty.
  std::set<std::string> parts;
  for (const auto& node : description.nodes) {
    if (!node.geometry) continue;
    int at = description.Find(node.name);
    while (at >= 0 && description.nodes[at].name != selected) at = description.nodes[at].parent;
    if (at >= 0) parts.insert(node.name);
  }
  return parts;
}

// The rows are copied, so the map outlives the document it came from. Names are taken to be unique
// within a table: a second row of the same name would replace the first. A row without a name
// throws, which the test framework reports as a failure.
std::map<std::string, json> RowsByName(const json& table) {
  std::map<std::string, json> rows;
  for (const auto& row : table.at("rows")) rows[row.at("name").get<std::string>()] = row;
  return rows;
}

// What ghost-all-except must show: the selection's parts as they were, in
// their own colours (drawn by the render map in that mode), every other part
// ghosted white at opacity 25 and, with the pick flag off, not pickable.
void ExpectGhostedAllBut(const std::map<std::string, json>& before,
                         const std::map<std::string, json>& during,
                         const std::set<std::string>& kept, bool legacy) {
  // Counts the parts that were checked as ghosted, so that a table without such rows cannot pass
  // by having nothing to compare.
  int ghosted = 0;
  for (const auto& [name, row] : during) {
    // Assembly rows are skipped: what is stated here holds for parts.
    if (row.at("kind") != "part") continue;
    SCOPED_TRACE(name);
    // A kept part is compared with its own row from before the command, not with fixed values, so
    // the check also serves scenes whose parts start with edited colours or opacities. Its
    // render-map flag is the one field that depends on the mode: true in render-map mode, false in
    // legacy.
    if (kept.count(name)) {
      EXPECT_EQ(row.at("opacity"), before.at(name).at("opacity"));
      EXPECT_EQ(row.at("colour"), before.at(name).at("colour"));
      EXPECT_EQ(row.at("renderMap").get<bool>(), !legacy);
      continue;
    }
    ++ghosted;
    EXPECT_EQ(row.at("opacity"), 25);
    EXPECT_EQ(row.at("colour"), "#ffffff");
    EXPECT_FALSE(row.at("pickable").get<bool>());
    EXPECT_FALSE(row.at("renderMap").get<bool>());
  }
  EXPECT_GT(ghosted, 0);
}

void ExpectSameLooks(const std::map<std::string, json>& expected,
                     const std::map<std::string, json>& actual) {
  // Equal sizes, together with the lookup of each expected name in `actual`, mean that both tables
  // hold exactly the same names. The assertion also ends the helper early, before lookups that
  // could throw.
  ASSERT_EQ(expected.size(), actual.size());
  for (const auto& [name, row] : expected) {
    SCOPED_TRACE(name);
    for (const char* key : {"opacity", "pickable", "colour", "renderMap", "shown"})
      EXPECT_EQ(actual.at(name).at(key), row.at(key)) << key;
  }
}

// The sample scenario's selection, from the command the program reports.
std::string SelectionOf(const std::string& command) {
  // Splits at white space and takes the third word: "ghost-all-except gearbox input_stage" gives
  // input_stage. A quoted name with a space in it would be cut in two, so this fits the sample
  // scene's plain names.
  std::istringstream words(command);
  std::string word, root, selected;
  words >> word >> root >> selected;
  EXPECT_EQ(word, "ghost-all-except");
  return selected;
}

// Fixture shared by the tests below; it holds no process or file, so each test starts its own runs
// and cleans up after them.
class GhostingHost : public ::testing::Test {
 protected:
  // Read when a test's fixture object is built, and used both to choose the mode option and to
  // choose between expectations that differ by mode.
  const bool legacy = kepmrl::test::LegacyMode();
};

// Gives no command, so the program runs its own two: a ghost-all-except and an unghost-all. Which
// parts must stay solid is worked out here from SampleScene and the reported selection,
// independently of the tables that the program prints.
TEST_F(GhostingHost, SampleScenarioAsJsonShowsTheSelectionSolidAndThenAllAsBefore) {
  const ProgramRun run = RunHost(With({"--json"}, legacy));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(WithoutProgress(run.err), "");
  const json document = json::parse(run.out);
  EXPECT_EQ(document.at("mode"), legacy ? "legacy" : "render-map");
  EXPECT_TRUE(document.at("defaultScenario").get<bool>());

  const auto& commands = document.at("commands");
  ASSERT_EQ(commands.size(), 2u);
  const std::string selected = SelectionOf(commands[0].at("command"));
  const auto& ghost = commands[0].at("calls");
  ASSERT_EQ(ghost.size(), 1u);
  EXPECT_EQ(ghost[0].at("status"), "0x00000000");
  EXPECT_EQ(ghost[0].at("statusName"), "S_OK");
  // The second command's status is not fixed here: it must be the call's returned value written as
  // eight hexadecimal digits. A value of 13, for example, would have to read "0x0000000D". The
  // text takes ten characters and a terminator, which fit the buffer of 16.
  const auto& unghost = commands[1].at("calls").at(0);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(unghost.at("value").get<int>()));
  EXPECT_EQ(unghost.at("status"), hex);

  const auto before = RowsByName(document.at("before"));
  const auto kept = PartsBelow(velhost::SampleScene(), selected);
  ASSERT_FALSE(kept.empty());
  ExpectGhostedAllBut(before, RowsByName(commands[0].at("table")), kept, legacy);
  // The table after the undo and the final one are both held against `before`, so a look that the
  // teardown changed would show as well.
  ExpectSameLooks(before, RowsByName(commands[1].at("table")));
  ExpectSameLooks(before, RowsByName(document.at("final")));

  const auto& result = document.at("result");
  EXPECT_TRUE(result.at("clean").get<bool>());
  EXPECT_EQ(result.at("alive"), "nothing");
  EXPECT_EQ(result.at("exitStatus"), 0);

  // Stable: the same input gives the same document.
  EXPECT_EQ(RunHost(With({"--json"}, legacy)).out, run.out);
}

// A person's day: ghost, undo, edit as the host's user, ghost again, undo:
// the edits survive, and a part ghosted in an earlier round never comes back.
TEST_F(GhostingHost, HostEditsBetweenRoundsSurviveTheNextUndo) {
  // Commands 0 to 2 are the first round of ghosting and undo, 3 to 5 are edits made as the host,
  // and 6 and 7 are the second round. --each gives every command a table, so the state between any
  // two of them can be read.
  const ProgramRun run = RunHost(With(
      {"--json", "--each", "-c", "ghost bolt_1", "-c", "ghost housing", "-c", "unghost-all", "-c",
       "set-color #ff0000 bolt_1", "-c", "set-opacity 60 housing", "-c", "set-pick nopick bolt_2",
       "-c", "ghost-all-except gearbox input_stage", "-c", "unghost-all"},
      legacy));
  ASSERT_EQ(run.status, 0) << run.err;
  const json document = json::parse(run.out);
  const auto& commands = document.at("commands");
  ASSERT_EQ(commands.size(), 8u);
  const auto before = RowsByName(document.at("before"));
  ExpectSameLooks(before, RowsByName(commands[2].at("table")));
  // The baseline for the second round is the table after the last edit, not the one at the start.
  // An undo that brought back a look saved in the first round would restore bolt_1's old colour
  // and fail the comparison at the end.
  const auto edited = RowsByName(commands[5].at("table"));
  EXPECT_EQ(edited.at("bolt_1").at("colour"), "#ff0000");
  EXPECT_EQ(edited.at("bolt_1").at("opacity"), 60) << "handed down by housing";
  EXPECT_FALSE(edited.at("bolt_2").at("pickable").get<bool>());
  EXPECT_EQ(commands[3].at("calls").at(0).at("call"), "host edit: colour of bolt_1 to #ff0000");
  ExpectGhostedAllBut(edited, RowsByName(commands[6].at("table")),
                      PartsBelow(velhost::SampleScene(), "input_stage"), legacy);
  ExpectSameLooks(edited, RowsByName(commands[7].at("table")));
  EXPECT_TRUE(document.at("result").at("clean").get<bool>());
}

// The row of `name` in the table printed after the command starting `command`.
std::vector<std::string> TextRow(const std::string& out, const std::string& command,
                                 const std::string& name) {
  // A line starting with "> " opens a command's section and the next such line closes it.
  // `command` is matched as a prefix, so "ghost" would also match a section of "ghost-all-except";
  // callers pass enough of the command to tell them apart.
  bool inSection = false;
  for (const auto& line : Lines(out)) {
    if (line.rfind("> ", 0) == 0) inSection = line.rfind("> " + command, 0) == 0;
    if (!inSection) continue;
    std::istringstream words(line);
    std::vector<std::string> tokens;
    for (std::string word; words >> word;) tokens.push_back(word);
    // A leading star marks a row in some tables. Dropping it keeps the column numbers the same
    // with and without the mark: name 0, kind 1, opacity 2, pick 3, colour 4. If no row fits, the
    // result is empty, and the callers' size checks catch that.
    if (!tokens.empty() && tokens[0] == "*") tokens.erase(tokens.begin());
    if (!tokens.empty() && tokens[0] == name) return tokens;
  }
  return {};
}

TEST_F(GhostingHost, SampleScenarioAsTextNamesTheModeAndShowsEachLook) {
  const ProgramRun run = RunHost(With({}, legacy));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(legacy ? "mode:    legacy" : "mode:    render-map"), std::string::npos);
  EXPECT_NE(run.out.find("-> 0x00000000 S_OK"), std::string::npos);
  EXPECT_NE(run.out.find("after teardown, still alive: nothing"), std::string::npos);

  const velhost::SceneDescription description = velhost::SampleScene();
  // The text run is not parsed for its selection. A second run of the same scenario as JSON gives
  // the command, and from it one kept part and one ghosted part are chosen to look up in the text.
  const ProgramRun asJson = RunHost(With({"--json"}, legacy));
  const std::string selected = SelectionOf(json::parse(asJson.out).at("commands")[0].at("command"));
  const auto kept = PartsBelow(description, selected);
  const std::string keptPart = *kept.begin();
  std::string ghostedPart;
  for (const auto& node : description.nodes)
    if (node.geometry && !kept.count(node.name)) ghostedPart = node.name;

  // Row: name kind opacity pick colour [word] drawn.
  const auto ghosted = TextRow(run.out, "ghost-all-except", ghostedPart);
  ASSERT_GE(ghosted.size(), 5u) << run.out;
  EXPECT_EQ(ghosted[2], "25");
  EXPECT_EQ(ghosted[3], "no");
  EXPECT_EQ(ghosted[4], "#ffffff");
  // The last column tells who draws the part. It is read with back() because an optional word can
  // stand between the colour and it, which shifts its number.
  const auto solid = TextRow(run.out, "ghost-all-except", keptPart);
  ASSERT_GE(solid.size(), 5u);
  EXPECT_EQ(solid[2], "100");
  EXPECT_EQ(solid.back(), legacy ? "own" : "map");
  const auto after = TextRow(run.out, "unghost-all", ghostedPart);
  ASSERT_GE(after.size(), 5u);
  EXPECT_EQ(after[2], "100");
}

// One part's tile in the picture. The first three values come from the data attributes that state
// its look; fillOpacity is the attribute that actually paints it, kept as text so that "0.25" and
// "1" are compared exactly as written.
struct SvgTile {
  int opacity;
  std::string colour;
  bool renderMap;
  std::string fillOpacity;
};

// Reads the tiles of the panel with the given title, keyed by part name. The closing quote in the
// search text makes the title match in full, so "before" does not find a longer title. An unknown
// title gives an empty map.
std::map<std::string, SvgTile> PanelTiles(const std::string& svg, const std::string& title) {
  std::map<std::string, SvgTile> tiles;
  const auto start = svg.find("<g class=\"panel\" data-title=\"" + title + "\"");
  if (start == std::string::npos) return tiles;
  // The search for the next panel starts one character on, or it would find this same panel again.
  // For the last panel there is no next one, and npos as the length takes the rest of the text.
  const auto end = svg.find("<g class=\"panel\"", start + 1);
  const std::string panel = svg.substr(start, end == std::string::npos ? end : end - start);
  // Captures name, opacity, stated colour, render-map flag, fill and fill-opacity, in that order.
  // The lazy .*? stops at the first rectangle with rx 8 after the part's opening tag; as the dot
  // does not match a line break, a tile has to stand on one line to be found.
  const std::regex part(
      "<g class=\"part\" data-name=\"([^\"]+)\" data-opacity=\"([0-9]+)\" "
      "data-colour=\"(#[0-9a-f]{6})\" data-render-map=\"(true|false)\"[^>]*>.*?"
      "rx=\"8\" fill=\"(#[0-9a-f]{6})\" fill-opacity=\"([0-9.]+)\"");
  for (std::sregex_iterator it(panel.begin(), panel.end(), part), last; it != last; ++it) {
    const auto& match = *it;
    // The stated colour and the painted one are separate attributes, so they are checked against
    // each other while reading; callers can then rely on `colour` alone.
    EXPECT_EQ(match[3], match[5]) << "tile drawn in another colour than its look";
    tiles[match[1]] = {std::stoi(match[2]), match[3], match[4] == "true", match[6]};
  }
  return tiles;
}

TEST_F(GhostingHost, PictureDrawsEachPartInItsDisplayedColourAndOpacity) {
  const std::string path = TempPath("sample.svg");
  const ProgramRun run = RunHost(With({"--json", "--svg", path}, legacy));
  ASSERT_EQ(run.status, 0) << run.err;
  const json document = json::parse(run.out);
  const std::string command = document.at("commands")[0].at("command");
  const auto kept = PartsBelow(velhost::SampleScene(), SelectionOf(command));
  const std::string svg = ReadFile(path);
  ASSERT_TRUE(kepmrl::test::ValidSvg(svg));

  // The three panels are found by their titles, the middle one by the command that the JSON of the
  // same run reports. Opacity 25 in the look has to be painted as 0.25, and 100 as 1.
  const auto before = PanelTiles(svg, "before");
  const auto during = PanelTiles(svg, "after " + command);
  const auto after = PanelTiles(svg, "after unghost-all");
  ASSERT_FALSE(during.empty());
  ASSERT_EQ(during.size(), before.size());
  for (const auto& [name, tile] : during) {
    SCOPED_TRACE(name);
    if (kept.count(name)) {
      EXPECT_EQ(tile.opacity, 100);
      EXPECT_EQ(tile.fillOpacity, "1");
      EXPECT_EQ(tile.colour, before.at(name).colour);
      EXPECT_EQ(tile.renderMap, !legacy);
    } else {
      EXPECT_EQ(tile.opacity, 25);
      EXPECT_EQ(tile.fillOpacity, "0.25");
      EXPECT_EQ(tile.colour, "#ffffff");
    }
    EXPECT_EQ(after.at(name).colour, before.at(name).colour);
    EXPECT_EQ(after.at(name).opacity, before.at(name).opacity);
  }
  std::remove(path.c_str());
}

TEST_F(GhostingHost, ModeComesFromTheOptionNotFromTheInheritedEnvironment) {
  // This process inherited the mode of its CTest run; ask for the other one.
  const ProgramRun run = RunHost(With({"--json"}, !legacy));
  ASSERT_EQ(run.status, 0) << run.err;
  const json document = json::parse(run.out);
  EXPECT_EQ(document.at("mode"), !legacy ? "legacy" : "render-map");
  const auto& during = document.at("commands")[0].at("table").at("rows");
  int drawnByMap = 0;
  for (const auto& row : during) drawnByMap += row.at("renderMap").get<bool>() ? 1 : 0;
  // The run was made in the opposite mode. When this process is in legacy mode, the child ran in
  // render-map mode and some rows must be drawn by the map; in the other case none may be.
  if (legacy)
    EXPECT_GT(drawnByMap, 0);
  else
    EXPECT_EQ(drawnByMap, 0);
}

// Takes scene and script from the shipped examples, so the two files are tested together with the
// program. The scene builds faults in, yet the script must still end with status 0 and bring the
// looks back.
TEST_F(GhostingHost, ExampleSceneWithFaultsRunsItsScriptToTheEnd) {
  const std::string examples = GHOSTING_HOST_EXAMPLES;
  const ProgramRun run = RunHost(With({"--json", "--each", "--scene", examples + "/bracket.json",
                                       "--script", examples + "/bracket.script"},
                                      legacy));
  ASSERT_EQ(run.status, 0) << run.err;
  const json document = json::parse(run.out);
  const auto& commands = document.at("commands");
  ASSERT_EQ(commands.size(), 6u);
  EXPECT_EQ(commands[0].at("calls").size(), 4u) << "bolt_* names four bolts";
  // A fault in the scene may change what a call achieves, but it must not keep the program from
  // making the call.
  for (const auto& command : commands)
    for (const auto& call : command.at("calls")) EXPECT_TRUE(call.at("called").get<bool>());

  const auto before = RowsByName(document.at("before"));
  EXPECT_EQ(before.at("end_cap").at("opacity"), 60);
  EXPECT_FALSE(before.at("end_cap").at("pickable").get<bool>());
  EXPECT_FALSE(before.at("label").at("shown").get<bool>());

  // bolt_3 has no model-events interface: nothing is written to it, only its
  // material changes.
  const auto tinted = RowsByName(commands[0].at("table"));
  EXPECT_EQ(tinted.at("bolt_2").at("opacity"), 25);
  EXPECT_EQ(tinted.at("bolt_2").at("colour"), "#ff0000");
  EXPECT_EQ(tinted.at("bolt_3").at("opacity"), 100);
  EXPECT_TRUE(tinted.at("bolt_3").at("pickable").get<bool>());

  // gusset is not listed by the descendants query: render-map mode does not
  // push it, so it is ghosted with the rest; legacy mode walks the structure.
  ASSERT_EQ(commands[3].at("command"), "ghost-all-except bracket arm");
  const auto during = RowsByName(commands[3].at("table"));
  // beam lies below the kept selection and has its own opacity and colour; plate lies outside and
  // is ghosted. The two rows show both sides of the split in either mode.
  EXPECT_EQ(during.at("beam").at("opacity"), 100);
  EXPECT_EQ(during.at("beam").at("colour"), "#d08a2e");
  EXPECT_EQ(during.at("plate").at("opacity"), 25);
  EXPECT_EQ(during.at("gusset").at("opacity"), legacy ? 100 : 25);

  ExpectSameLooks(before, RowsByName(document.at("final")));
  EXPECT_TRUE(document.at("result").at("clean").get<bool>());
}

TEST_F(GhostingHost, SceneFileFieldsAndGlobsReachTheScene) {
  // Puts the scene file's fields to use in one file, the fault fields gathered on `odd`, to show
  // that they are accepted and that a run over them still ends well. What the plain fields do to a
  // part's look is checked with the second scene below, which has no faults.
  const std::string scene = WriteFile("fields.json", R"({
  "shuffleSeed": 7,
  "roots": [{"name": "top", "children": [
    {"name": "pin_a", "colour": "#123456", "opacity": 40, "pick": 0},
    {"name": "pin_b", "colour": [1, 0, 0], "show": 0},
    {"name": "odd", "missing": ["VisProperties", "GeoVisu"], "implNull": true,
     "navEntityStatus": "E_FAIL", "nullChildren": 2, "extraChildren": ["top"],
     "inheritance": "0x00801000", "repValue": 3, "rep": "surfacic", "listed": false}
  ]}]
})");
  const ProgramRun run = RunHost(
      With({"--json", "--scene", scene, "ghost pin_*", "ghost-all-except top odd", "unghost-all"},
           legacy));
  ASSERT_EQ(run.status, 0) << run.err;
  const json document = json::parse(run.out);
  EXPECT_EQ(document.at("scene").at("shuffleSeed"), 7);
  const auto& calls = document.at("commands")[0].at("calls");
  // The pattern pin_* becomes one call per matching product, in the order of the scene, and `odd`
  // is not among them.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].at("call"), "GhostProduct(pin_a, pickFlag=0)");
  EXPECT_EQ(calls[1].at("call"), "GhostProduct(pin_b, pickFlag=0)");
  EXPECT_TRUE(document.at("result").at("clean").get<bool>());
  std::remove(scene.c_str());

  const std::string plain = WriteFile("plain.json", R"({"roots": [{"name": "top", "children": [
    {"name": "pin_a", "colour": "#123456", "opacity": 40, "pick": 0},
    {"name": "pin_b", "colour": [1, 0, 0], "show": 0}]}]})");
  // An unghost-all with nothing ghosted leaves the looks alone, so the final table shows what the
  // scene file set. The colour list [1, 0, 0] holds fractions of full strength and reads back as
  // #ff0000; pick 0 and show 0 read back as false.
  const json looks =
      json::parse(RunHost(With({"--json", "--scene", plain, "unghost-all"}, legacy)).out);
  const auto rows = RowsByName(looks.at("final"));
  EXPECT_EQ(rows.at("pin_a").at("opacity"), 40);
  EXPECT_FALSE(rows.at("pin_a").at("pickable").get<bool>());
  EXPECT_EQ(rows.at("pin_a").at("colour"), "#123456");
  EXPECT_EQ(rows.at("pin_b").at("colour"), "#ff0000");
  EXPECT_FALSE(rows.at("pin_b").at("shown").get<bool>());
  std::remove(plain.c_str());
}

TEST_F(GhostingHost, ExceptionEscapingThePluginStopsTheRunWithItsMessage) {
  // The fault is given as operation, call number and kind: the first SetVisProperties call throws.
  // That call falls within the first command, so the unghost-all after it stays unrun.
  const ProgramRun run = RunHost(With(
      {"--json", "--fault", "SetVisProperties:1:throw", "ghost bolt_1", "unghost-all"}, legacy));
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("an exception escaped the plug-in in 'ghost bolt_1'"), std::string::npos)
      << run.err;
  // The document is still complete after the exception: it is written to standard output while the
  // one-line message goes to standard error.
  const json document = json::parse(run.out);
  const auto& result = document.at("result");
  EXPECT_EQ(result.at("commandsRun"), 1) << "the command after the exception must not run";
  EXPECT_TRUE(result.at("fault").at("reached").get<bool>());
  EXPECT_FALSE(result.at("exception").at("what").get<std::string>().empty());
  EXPECT_TRUE(result.at("clean").get<bool>()) << result.at("alive");
}

// A heap fault reaches the plug-in's own allocations and nothing of
// ghosting-host's: persistent, it still leaves the output, the teardown and
// the report whole, and the run ends as any exception from the plug-in does.
TEST_F(GhostingHost, AHeapFaultStrikesThePluginOnlyAndTheRunEndsInItsTeardown) {
  // One fault makes the plug-in's allocations throw from the first on; the other strikes at the
  // fourth. Both must end alike, whether the plug-in had done some of its work or none.
  for (const std::string fault : {"GlobalNew:1:throw:persistent", "GlobalNew:4:throw"}) {
    SCOPED_TRACE(fault);
    const ProgramRun run =
        RunHost(With({"--json", "--fault", fault, "ghost-all-except gearbox housing",
                      "ghost bolt_1", "unghost-all"},
                     legacy));
    EXPECT_EQ(run.status, 3) << run.err;
    const auto lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    // Just the start of the line is compared, up to the opening quote, which leaves open the
    // command in which the exception came out.
    EXPECT_EQ(lines[0].rfind("ghosting-host: an exception escaped the plug-in in '", 0), 0u);
    const json document = json::parse(run.out);
    const auto& result = document.at("result");
    EXPECT_TRUE(result.at("fault").at("reached").get<bool>());
    EXPECT_EQ(result.at("exitStatus"), 3);
    EXPECT_TRUE(result.at("clean").get<bool>()) << result.at("alive");
    // The sample scene's table keeps its 20 rows, so the final table was built after the fault had
    // struck.
    EXPECT_EQ(document.at("final").at("rows").size(), 20u);
  }
}

// The same operation as in the throwing case, but here it returns a failing status each time. That
// is no exception, so both commands run and the exit status is 0. The fault text is also reported
// back as it was given.
TEST_F(GhostingHost, StatusFaultIsReachedAndTheRunCompletes) {
  const ProgramRun run = RunHost(With({"--json", "--fault", "SetVisProperties:1:status:persistent",
                                       "ghost bolt_1", "unghost bolt_1"},
                                      legacy));
  ASSERT_EQ(run.status, 0) << run.err;
  const json document = json::parse(run.out);
  EXPECT_EQ(document.at("fault"), "SetVisProperties:1:status:persistent");
  EXPECT_TRUE(document.at("result").at("fault").at("reached").get<bool>());
  EXPECT_GE(document.at("result").at("fault").at("counted").get<int>(), 1);
  for (const auto& command : document.at("commands"))
    EXPECT_TRUE(command.at("calls")[0].at("called").get<bool>());
  EXPECT_TRUE(document.at("result").at("clean").get<bool>());
}

TEST_F(GhostingHost, GeneratedScenesAreShortenedToBoundedTables) {
  // The root's name is taken from the same generator that the program uses, rather than written
  // out here. Of 3000 occurrences the final table lists 60 and counts the other 3000 - 60 = 2940
  // as omitted.
  const std::string root = velhost::ChainScene(3000).nodes.front().name;
  const ProgramRun run =
      RunHost(With({"--json", "--chain", "3000", "--each", "ghost-all-except " + root}, legacy));
  ASSERT_EQ(run.status, 0) << run.err;
  const json document = json::parse(run.out);
  EXPECT_EQ(document.at("scene").at("occurrences"), 3000);
  EXPECT_EQ(document.at("final").at("rows").size(), 60u);
  EXPECT_EQ(document.at("final").at("omitted"), 2940);
  const auto& table = document.at("commands")[0].at("table");
  EXPECT_TRUE(table.at("changesOnly").get<bool>());
  EXPECT_LE(table.at("rows").size(), 60u);
  EXPECT_TRUE(document.at("result").at("clean").get<bool>());
}

std::string LibraryWithoutTheExports() {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&velhost::Alive), &info);
  return info.dli_fname ? info.dli_fname : "";
}

// One refused command line. `args` leaves out the mode option, which the loops add with With;
// `name` labels the case in a failure.
struct BadInput {
  const char* name;
  std::vector<std::string> args;
  std::string expected;  // in the one line on standard error
};

TEST_F(GhostingHost, BadInputIsOneLineAndExitTwoWithNothingApplied) {
  const std::string syntax =
      WriteFile("syntax.json", "{\n  \"roots\": [\n    {\"name\": \"a\",,}\n  ]\n}\n");
  const std::string range =
      WriteFile("range.json", "{\"roots\": [\n  {\"name\": \"a\",\n   \"opacity\": 150}\n]}\n");
  // For an unknown key the position is that of its opening quote, here column 26; for a value that
  // is out of range, as in the text before this, it is the first character of the value.
  const std::string key = WriteFile("key.json", "{\"roots\": [{\"name\": \"a\", \"opactiy\": 5}]}");
  // Members out of alphabetical order, nested: the value is still found where
  // the text has it.
  const std::string unsorted = WriteFile(
      "unsorted.json",
      "{\"roots\": [{\"show\": 1, \"name\": \"b\", \"children\": [{\"pick\": 1, \"name\": "
      "\"c\", \"opacity\": 101}]}]}");
  const std::string twice = WriteFile(
      "twice.json", "{\"roots\": [{\"name\": \"a\", \"children\": [{\"name\": \"a\"}]}]}");
  const std::string extra =
      WriteFile("extra.json", "{\"roots\": [{\"name\": \"a\", \"extraChildren\": [\"b\"]}]}");
  const std::string script = WriteFile("bad.script", "# fine\nghost bolt_1\n\ngost bolt_2\n");
  const std::string overflow =
      WriteFile("overflow.json", "{\"roots\": [\n  {\"name\": \"a\", \"opacity\": 1e400}]}");
  const std::string overflowColour = WriteFile(
      "overflow-colour.json", "{\"roots\": [{\"name\": \"a\", \"colour\": [0, 1e999, 0]}]}");
  const std::string bom =
      WriteFile("bom.json", "\xEF\xBB\xBF{\"roots\": [\n  {\"name\": \"a\", \"name\": \"b\"}]}");
  // The length has to be given, since a string built from the bare literal would end at the NUL.
  // The 12 characters of "ghost bolt_*" put the NUL at column 13, and with zzz and the line feed
  // the whole is 17 bytes.
  const std::string nulScript = WriteFile("nul.script", std::string("ghost bolt_*\0zzz\n", 17));
  const std::string nulName =
      WriteFile("nul-name.json", "{\"roots\": [{\"name\": \"bolt_1\\u0000zzz\"}]}");
  const std::string slips = WriteFile(
      "slips.json",
      "{\"roots\": [{\"name\": \"a\", \"opacty\": 5}, {\"name\": \"b\", \"childs\": []}]}");
  const std::string stems =
      WriteFile("stems.json", "{\"roots\": [{\"name\": \"b\", \"childs\": []}]}");
  const std::string nulKey =
      WriteFile("nul-key.json", "{\"roots\": [{\"name\": \"a\", \"op\\u0000acity\": 5}]}");
  const std::string longKey = WriteFile(
      "long-key.json", "{\"roots\": [{\"name\": \"a\", \"" + std::string(5000, 'k') + "\": 5}]}");
  const std::string longTwice =
      WriteFile("long-twice.json", "{\"roots\": [{\"name\": \"" + std::string(5000, 'n') +
                                       "\", \"children\": [{\"name\": \"" + std::string(5000, 'n') +
                                       "\"}]}]}");
  const std::string nulType =
      WriteFile("nul-type.json", "{\"roots\": [{\"name\": \"a\", \"type\": \"T\\u0000\"}]}");
  const std::string longType =
      WriteFile("long-type.json",
                "{\"roots\": [{\"name\": \"a\", \"type\": \"" + std::string(5000, 'T') + "\"}]}");
  // The opening quote of the name is at column 21, the 5000 letters end at 5021, the backslash is
  // at 5022 and the bad q at 5023, the column expected below. The broken token has 1 + 5000 + 2 =
  // 5003 characters; its last 200 are shown and 4803 counted.
  const std::string longToken = WriteFile(
      "long-token.json", "{\"roots\": [{\"name\": \"" + std::string(5000, 'x') + "\\q\"}]}");
  // Both UTF-16 texts start with the byte-order mark FF FE and have a zero byte after each letter,
  // so they too need their length given: 2 + 2 * 2 = 6 bytes here and 2 + 5 * 2 = 12 for the
  // script.
  const std::string utf16Scene = WriteFile("utf16.json", std::string("\xFF\xFE{\0}\0", 6));
  const std::string utf16Script =
      WriteFile("utf16.script", std::string("\xFF\xFEg\0h\0o\0s\0t\0", 12));
  const std::string bothColours = WriteFile(
      "both-colours.json", "{\"roots\": [{\"name\": \"a\", \"colour\": null, \"color\": null}]}");
  // The opening text is 10 characters long, so bracket number k stands at column 10 + k and, with
  // the outer object, is nesting level k + 1. Level 1000001 is the first beyond the limit: that is
  // bracket 1000000, at column 1000010. The brackets are left unclosed, so the depth has to be
  // found while reading forward.
  std::string deep = "{\"roots\": ";
  for (int i = 0; i < 1'000'001; ++i) deep += '[';
  const std::string tooDeep = WriteFile("deep.json", deep);

  // One run per row, each expected to give a single line containing the last text. Where a row
  // names command 2, a valid command stands before it; as standard output must stay empty, this
  // shows that all commands are checked before the first one runs. Sizes sit just past their
  // limits where that is possible, as 1025 against 1024. Long names are cut to 200 characters and
  // the rest counted: 5000 - 200 = 4800.
  const std::vector<BadInput> cases = {
      {"unknown product", {"ghost bolt_1", "ghost nosuch"}, "command 2: unknown product 'nosuch'"},
      {"pattern matching nothing", {"ghost zz*"}, "no product matches 'zz*'"},
      {"unknown command", {"ghost bolt_1", "gost bolt_1"}, "command 2: unknown command 'gost'"},
      {"unknown colour", {"ghost-color purple bolt_1"}, "unknown colour 'purple'"},
      {"script line", {"--script", script}, script + ":4: unknown command 'gost'"},
      {"malformed scene", {"--scene", syntax}, syntax + ":3:18: "},
      {"value out of range", {"--scene", range}, range + ":3:15: \"opacity\" must be"},
      {"unknown key", {"--scene", key}, key + ":1:26: unknown key \"opactiy\""},
      {"value among unsorted keys", {"--scene", unsorted}, unsorted + ":1:86: \"opacity\" must"},
      {"pattern beyond its bound",
       {"ghost " + std::string(1025, '*')},
       "is longer than 1024 characters"},
      {"long unknown name cut",
       {"ghost " + std::string(5000, 'q')},
       "unknown product '" + std::string(200, 'q') + "\u2026 (and 4800 more characters)'"},
      {"product named twice", {"--scene", twice}, "named twice"},
      {"unknown extra child", {"--scene", extra}, "names \"b\""},
      {"missing scene file", {"--scene", TempPath("none.json")}, "cannot read the scene file"},
      {"module that does not load", {"--module", TempPath("none.so")}, "none.so"},
      {"module without the exports", {"--module", LibraryWithoutTheExports()}, "VELHost"},
      {"unknown option", {"--colour"}, "unknown option '--colour'"},
      {"mistyped option", {"--jsno"}, "unknown option '--jsno' (did you mean '--json'?)"},
      {"mistyped option with a value",
       {"--rwos=3"},
       "unknown option '--rwos' (did you mean '--rows'?)"},
      {"mistyped command", {"gohst bolt_1"}, "unknown command 'gohst' (did you mean 'ghost'?)"},
      {"mistyped product", {"ghost bolt1"}, "unknown product 'bolt1' (did you mean 'bolt_1'?)"},
      {"mistyped colour", {"ghost-color yelow bolt_1"}, "(did you mean 'yellow'?)"},
      {"two scenes", {"--sample", "--chain", "3"}, "only one scene can be given"},
      {"number out of range", {"--rows=-1"}, "option --rows: '-1' is not a number from 0"},
      {"STEP from standard input", {"--step", "-"}, "--step reads a file"},
      {"JSON and picture on standard output",
       {"--json", "--svg", "-"},
       "both want standard output"},
      {"unknown fault operation", {"--fault", "Nope:1:throw"}, "unknown host operation 'Nope'"},
      {"fault that cannot apply", {"--fault", "Release:1:throw"}, "cannot be given"},
      {"allocator fault that throws", {"--fault", "OperatorNew:1:throw"}, "cannot be given"},
      {"number too large for a double",
       {"--scene", overflow},
       overflow + ":2:28: the number 1e400"},
      {"colour too large for a double",
       {"--scene", overflowColour},
       overflowColour + ":1:40: the number 1e999"},
      {"byte-order mark", {"--scene", bom}, bom + ":2:17: key \"name\" given twice"},
      {"nested too deep",
       {"--scene", tooDeep},
       tooDeep + ":1:1000010: nested deeper than 1000000 levels"},
      {"script that is a directory", {"--script", ::testing::TempDir()}, "it is a directory"},
      {"scene without end", {"--scene", "/dev/zero"}, "larger than 256 MiB"},
      {"script without end", {"--script", "/dev/zero"}, "larger than 16 MiB"},
      {"empty picture name", {"--svg", ""}, "option --svg: an empty file name"},
      {"empty script name", {"--script", ""}, "option --script: an empty file name"},
      {"chain above the cap", {"--chain", "2000001"}, "not a number from 1 to 2000000"},
      {"balanced above the cap", {"--balanced", "10", "7"}, "more than 2000000 occurrences"},
      {"NUL in a script line",
       {"--script", nulScript},
       nulScript + ":1: a NUL character at column 13"},
      {"NUL in a scene name", {"--scene", nulName}, "hold no space, comma, '#' or NUL"},
      {"key with a slip", {"--scene", slips}, "unknown key \"opacty\" (did you mean 'opacity'?)"},
      {"key that starts as one",
       {"--scene", stems},
       "unknown key \"childs\" (did you mean 'children'?)"},
      {"colour in both spellings", {"--scene", bothColours}, "are one key, given twice"},
      {"NUL in an unknown key", {"--scene", nulKey}, "unknown key \"op\\x00acity\""},
      {"long unknown key cut",
       {"--scene", longKey},
       "unknown key \"" + std::string(200, 'k') + "\u2026 (and 4800 more characters)\""},
      {"scene file in UTF-16",
       {"--scene", utf16Scene},
       utf16Scene + ":1:1: the file is UTF-16 text; a scene file is UTF-8"},
      {"script in UTF-16",
       {"--script", utf16Script},
       utf16Script + ":1: the file is UTF-16 text; a script is UTF-8"},
      {"NUL in a type", {"--scene", nulType}, "\"type\" must be non-empty and hold no NUL"},
      {"long unknown type cut", {"--scene", longType}, "TTT\u2026 (and 4823 more characters)"},
      {"long token of a syntax error cut",
       {"--scene", longToken},
       ":1:5023: invalid string: forbidden character after backslash; last read: '\u2026" +
           std::string(198, 'x') + "\\q' (and 4803 more characters before)"},
      {"long name given twice cut",
       {"--scene", longTwice},
       "product \"" + std::string(200, 'n') + "\u2026 (and 4800 more characters)\" is named twice"},
      {"command split from its selection",
       {"ghost", "plate_1"},
       "command 1: ghost needs a selection; each command is one argument, quoted with its "
       "selection: 'ghost plate_1'"},
      {"colour command split from its arguments",
       {"ghost-color", "red", "bolt_1"},
       "ghost-color needs a colour and a selection; each command is one argument, quoted with its "
       "arguments: 'ghost-color red bolt_1'"},
      {"opacity command split from its selection",
       {"set-opacity 50", "bolt_1"},
       "quoted with its selection: 'set-opacity 50 bolt_1'"},
      {"split command, the next command left out",
       {"ghost", "bolt_1", "bolt_2", "unghost-all"},
       "quoted with its selection: 'ghost bolt_1 bolt_2'"},
      {"split command with nothing after it",
       {"ghost-all-except"},
       "quoted with its arguments: 'ghost-all-except ROOT NAME'"},
      {"help as a command", {"help"}, "unknown command 'help' (--help gives the usage)"},
      {"version as other tools spell it",
       {"-v"},
       "unknown option '-v' (did you mean '--version'?)"},
      {"empty value after '='", {"--svg=", "ghost bolt_1"}, "option --svg: an empty file name"},
      {"empty address to serve on", {"--serve="}, "option --serve: an empty address"},
      {"standard input for scene and script",
       {"--scene", "-", "--script", "-"},
       "--scene - and --script - both read standard input"},
      {"standard input for scene and script, respelt",
       {"--scene", "-", "--script", "/dev/stdin"},
       "--scene - and --script '/dev/stdin' both read standard input"},
      {"standard input for two scripts, respelt",
       {"--script", "/proc/self/fd/0", "--script", "-"},
       "--script '/proc/self/fd/0' and --script - both read standard input"},
      {"standard input for two scripts",
       {"--script", "-", "--script", "-"},
       "--script - is given twice: standard input can be read once"},
      {"two pictures on standard output",
       {"--html", "-", "--gltf", "-"},
       "both want standard output"},
      {"JSON and the page on standard output", {"--json", "--html", "-"}, "give --html a file"},
      {"mistyped fault operation",
       {"--fault", "SetVisPropertes:1:throw"},
       "(did you mean 'SetVisProperties'?)"},
      {"fault without its parts", {"--fault", "Nope"}, "expected OP:CALL:KIND[:once|persistent]"},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    ExpectRefusedInOneLine(RunHost(With(bad.args, legacy)), bad.expected);
  }
  // Lists the files written at the top of the test. A file added there has to be added here too,
  // or it stays behind in the temporary directory.
  for (const auto& path :
       {syntax,    range,          key,        unsorted, twice,     extra,   script,
        overflow,  overflowColour, bom,        tooDeep,  nulScript, nulName, slips,
        stems,     bothColours,    nulKey,     longKey,  longTwice, nulType, longType,
        longToken, utf16Scene,     utf16Script})
    std::remove(path.c_str());
}

// Of several unknown keys in one object, the message names the one the text
// gives first, where it stands, whatever order the keys sort in.
TEST_F(GhostingHost, TheFirstUnknownKeyOfTheTextIsTheOneReported) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // after "file:"
  };
  // A JSON object held in memory has its keys sorted, so "alpha" would come before "zeta"; the
  // text order has to win. In the last case the escaped keys read "xy" and "bb": the message gives
  // the decoded name but the column where the escaped key starts in the file, 16.
  const std::vector<Case> cases = {
      {"later key sorts first", "{\"roots\": [{\"name\": \"a\", \"zeta\": 1, \"alpha\": 2}]}",
       "1:26: unknown key \"zeta\""},
      {"on a later line, with a hint",
       "{\"roots\": [{\"name\": \"a\",\n  \"opacty\": 5, \"beta\": 1}]}",
       "2:3: unknown key \"opacty\" (did you mean 'opacity'?)"},
      {"at the top level", "{\"zz\": 1, \"roots\": [{\"name\": \"a\"}], \"aa\": 2}",
       "1:2: unknown key \"zz\""},
      {"in a child, keys escaped",
       "{\"roots\": [{\"name\": \"a\", \"children\": [\n {\"name\": \"b\", \"\\u0078y\": 1, "
       "\"b\\u0062\": 2}]}]}",
       "2:16: unknown key \"xy\""},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    // The same file name serves each case in turn, written anew and removed again, so nothing is
    // carried over from one to the next.
    const std::string path = WriteFile("keys.json", one.text);
    ExpectRefusedInOneLine(RunHost(With({"--scene", path}, legacy)), path + ":" + one.expected);
    std::remove(path.c_str());
  }
}

// An output never overwrites what the run reads, nor another output: found
// out before anything runs, whatever the spelling, and the files stay as
// they were.
TEST_F(GhostingHost, AnOutputOnAnInputOrOnAnotherOutputIsRefusedAndChangesNothing) {
  // A copy of the example is used, so that an output that did go through would damage the copy and
  // not the shipped file.
  const std::string scene = WriteFile("in.json", ReadFile(GHOSTING_HOST_EXAMPLES "/bracket.json"));
  const std::string script = WriteFile("in.script", "ghost plate\n");
  const std::string link = TempPath("in-link.json");
  // Creating a link fails if the name is already taken, so a leftover of that name is removed
  // first.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(scene, link);
  // Gives another spelling of the same file: /tmp/a.json becomes /tmp/./a.json. A comparison of
  // the two strings would take them for different files.
  const auto respelt = [](const std::string& path) {
    return std::filesystem::path(path).parent_path().string() + "/./" +
           std::filesystem::path(path).filename().string();
  };
  const std::string dotted = respelt(scene);
  // This file must not exist beforehand: two outputs onto one file have to be recognised even when
  // there is no file yet whose identity could be compared.
  const std::string out = TempPath("out.svg");
  std::filesystem::remove(out);
  // In the plug-in case the library given as --module would be refused for its lack of exports as
  // well; the message expected here shows that the clash of files is found first.
  const std::vector<BadInput> cases = {
      {"picture on the scene",
       {"--scene", scene, "--svg", dotted},
       "is the file that --scene reads"},
      {"page on the scene by a link", {"--scene", scene, "--html", link}, "--html '" + link + "'"},
      {"glTF file on the script",
       {"--scene", scene, "--script", script, "--gltf", script},
       "is the file that --script reads"},
      {"picture on the plug-in",
       {"--module", LibraryWithoutTheExports(), "--svg", LibraryWithoutTheExports()},
       "is the file that --module reads"},
      {"two outputs, one file",
       {"--svg", out, "--html", respelt(out)},
       "--svg and --html both write"},
  };
  // The text is kept from before the first case and compared after each one, so a failure points
  // to the case that changed the file.
  const std::string sceneText = ReadFile(scene);
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    ExpectRefusedInOneLine(RunHost(With(bad.args, legacy)), bad.expected);
    EXPECT_EQ(ReadFile(scene), sceneText);
    EXPECT_EQ(ReadFile(script), "ghost plate\n");
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  for (const auto& path : {scene, script, link}) std::remove(path.c_str());
}

// Standard output is an output too: a picture named by the file it goes to
// (`--svg out.svg > out.svg`, /dev/stdout) would be renamed over the text or
// run into it, so it is refused; a device such as /dev/null takes both. And
// the file on standard input, when the run reads it, is an input.
TEST_F(GhostingHost, AnOutputOnStandardOutputsOrInputsFileIsRefused) {
  const std::string out = TempPath("stdout.svg");
  // The shell creates the file empty before the program starts, so it exists and is open as
  // standard output when the program checks its paths. exec makes the program take over that
  // stream directly.
  const std::string into = "exec \"$0\" \"$@\" >" + out;
  const std::vector<std::tuple<const char*, std::string, std::vector<std::string>>> cases = {
      {"picture on the file", into, {"--svg", out, "ghost bolt_1"}},
      {"glTF file through /dev/stdout", into, {"--gltf", "/dev/stdout"}},
      {"page through /dev/stdout into a pipe",
       "exec \"$0\" \"$@\"",
       {"--json", "--html", "/dev/stdout"}},
  };
  for (const auto& [name, script, args] : cases) {
    SCOPED_TRACE(name);
    ExpectRefusedInOneLine(RunHostFrom(script, With(args, legacy)),
                           "is where standard output goes, and the text with it");
    // Still empty: neither the text nor the picture was written. In the pipe case the file is
    // simply the one left by the cases before.
    EXPECT_EQ(ReadFile(out), "");
  }
  const ProgramRun devices = RunHostFrom("exec \"$0\" \"$@\" >/dev/null",
                                         With({"--svg", "/dev/null", "ghost bolt_1"}, legacy));
  EXPECT_EQ(devices.status, 0) << devices.err;
  // Asking for the picture with '-' is the accepted way to the same file. The text then moves to
  // standard error, so the file has to start with the XML declaration.
  const ProgramRun dash = RunHostFrom(into, With({"--svg", "-", "ghost bolt_1"}, legacy));
  EXPECT_EQ(dash.status, 0) << dash.err;
  EXPECT_EQ(ReadFile(out).rfind("<?xml", 0), 0u);
  std::remove(out.c_str());

  const std::string scene =
      WriteFile("stdin.json", ReadFile(GHOSTING_HOST_EXAMPLES "/bracket.json"));
  const std::string sceneText = ReadFile(scene);
  // The scene is read from the redirected file and also named as the output by its path. The two
  // have nothing in common as text, so the clash can only be seen from the open stream.
  ExpectRefusedInOneLine(
      RunHostFrom("exec \"$0\" \"$@\" <" + scene, With({"--scene", "-", "--svg", scene}, legacy)),
      "is the file on standard input, which the run reads");
  EXPECT_EQ(ReadFile(scene), sceneText);
  std::remove(scene.c_str());
}

// A picture is written beside itself and renamed: a write that fails
// half-way (here the file size limit, as a full disk would) leaves the
// previous picture whole and no piece of the new one; a link is written
// through. '-' is standard output for each kind of file.
TEST_F(GhostingHost, PicturesAreReplacedWholeOrNotAtAll) {
  const std::string dir = TempPath("pictures");
  // The directory must start empty, since the files in it are counted after the failed write.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string picture = dir + "/sample.svg";
  ASSERT_EQ(RunHost(With({"--svg", picture, "ghost bolt_1"}, legacy)).status, 0);
  const std::string previous = ReadFile(picture);
  ASSERT_TRUE(kepmrl::test::ValidSvg(previous));
  // The write limit below is 8 units of 1024 bytes, 8192 in all. The picture has to be larger than
  // that, or the limit would not cut the second one and the test would show nothing.
  ASSERT_GT(previous.size(), 8192u);

  // Going past the file size limit raises a signal that would end the process. With the signal
  // ignored, which carries over exec, the write fails with an error instead and the program can
  // report it.
  const ProgramRun cut = RunHostFrom("trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\"",
                                     With({"--svg", picture, "--each", "ghost bolt_*"}, legacy));
  EXPECT_EQ(cut.status, 1);
  // In the coverage build the limit also cuts the counts that its run-time
  // writes at exit; what that run-time says is not the program's.
  std::vector<std::string> said;
  for (const auto& line : Lines(WithoutProgress(cut.err)))
    if (line.rfind("libgcov profiling error:", 0) != 0) said.push_back(line);
  EXPECT_EQ(said, std::vector<std::string>{"ghosting-host: cannot write '" + picture +
                                           "': File too large"});
  EXPECT_EQ(ReadFile(picture), previous) << "the previous picture is kept whole";
  // Just the previous picture may be there. A second entry would be the temporary file of the
  // write that was cut off.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.exists();
  EXPECT_EQ(files, 1u) << "nothing of the cut-off write is left";

  const std::string link = dir + "/link.svg";
  std::filesystem::create_symlink(picture, link);
  // The link must remain a link while the file it points to changes. Renaming the new picture onto
  // the link itself would replace the link and leave the target as it was. --each adds a panel per
  // command, so the new picture differs from the old.
  ASSERT_EQ(RunHost(With({"--svg", link, "--each", "ghost bolt_*"}, legacy)).status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_NE(ReadFile(picture), previous);
  EXPECT_TRUE(kepmrl::test::ValidSvg(ReadFile(picture)));

  // The three kinds are told apart by how their content starts; binary glTF begins with the four
  // letters glTF. A file named '-' in the working directory would mean that the dash was taken as
  // a name.
  for (const auto& [option, start] : {std::pair{"--html", "<!DOCTYPE html>"},
                                      std::pair{"--gltf", "glTF"}, std::pair{"--svg", "<?xml"}}) {
    SCOPED_TRACE(option);
    const ProgramRun run = RunHost(With({option, "-", "ghost bolt_1"}, legacy));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind(start, 0), 0u);
    EXPECT_NE(run.err.find("GhostProduct(bolt_1"), std::string::npos) << "the text on stderr";
    EXPECT_FALSE(std::filesystem::exists("-"));
  }
  std::filesystem::remove_all(dir);
}

// What reaches standard output must arrive: a full disk, a closed stream
// and a reader gone (SIGPIPE ignored, as a supervisor may leave it) are
// exit status 1 with one line saying so.
TEST_F(GhostingHost, AStandardOutputThatCannotBeWrittenIsExitOne) {
  // A way to lose standard output: the shell script sets it up, and `reason` is the end of the one
  // line expected on standard error.
  struct Lost {
    const char* name;
    std::string script;
    std::vector<std::string> args;
    std::string reason;
  };
  // /dev/full refuses each write as a full disk would, and >&- starts the program with the stream
  // closed. In the last case head leaves after one byte, and the large output keeps the program
  // writing after that. exec cannot be used there, because bash must stay to pass on the status of
  // the pipeline's first command; otherwise head's success would be returned.
  const std::vector<Lost> cases = {
      {"full disk",
       "exec \"$0\" \"$@\" >/dev/full",
       {"--json", "ghost bolt_1"},
       "No space left on device"},
      {"full disk, --help", "exec \"$0\" \"$@\" >/dev/full", {"--help"}, "No space left on device"},
      {"closed", "exec \"$0\" \"$@\" >&-", {"ghost bolt_1"}, "it is closed"},
      {"reader gone",
       "trap '' PIPE; \"$0\" \"$@\" | head -c 1 >/dev/null; exit ${PIPESTATUS[0]}",
       {"--balanced", "10", "4", "--rows", "0", "ghost part_*"},
       "Broken pipe"},
  };
  for (const Lost& lost : cases) {
    SCOPED_TRACE(lost.name);
    const ProgramRun run = RunHostFrom(lost.script, With(lost.args, legacy));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(
        Lines(WithoutProgress(run.err)),
        std::vector<std::string>{"ghosting-host: cannot write to standard output: " + lost.reason});
  }
  // A picture on standard output: the text on standard error, then the
  // loss, said once.
  const ProgramRun picture =
      RunHostFrom("exec \"$0\" \"$@\" >/dev/full", With({"--svg", "-", "ghost bolt_1"}, legacy));
  EXPECT_EQ(picture.status, 1);
  const auto lines = Lines(picture.err);
  // Other text comes first on standard error here, so just the last line is compared, and the
  // count after it makes sure that the loss is not reported twice.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "ghosting-host: cannot write to standard output: No space left on device");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.rfind("ghosting-host: cannot write", 0) == 0;
                          }),
            1);
}

// As an editor on Windows saves them: a UTF-8 byte-order mark and CRLF line
// ends are no part of the commands.
TEST_F(GhostingHost, AScriptSavedWithAByteOrderMarkAndCrlfRuns) {
  // The commands are compared exactly below: a mark left on the first word would make it an
  // unknown command, and a carriage return left at a line's end would become part of the product's
  // name.
  const std::string script =
      WriteFile("bom.script", "\xEF\xBB\xBFghost bolt_1\r\nunghost bolt_1\r\n");
  const ProgramRun run = RunHost(With({"--json", "--script", script}, legacy));
  ASSERT_EQ(run.status, 0) << run.err;
  const json commands = json::parse(run.out).at("commands");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].at("command"), "ghost bolt_1");
  EXPECT_EQ(commands[1].at("command"), "unghost bolt_1");
  std::remove(script.c_str());
}

// A script with no command in it runs nothing, and says so: it is not the
// missing command that stands for the sample scenario.
TEST_F(GhostingHost, AScriptWithoutCommandsRunsNothing) {
  const std::string empty = WriteFile("empty.script", "# only a comment\n\n   \n");
  const ProgramRun run = RunHost(With({"--script", empty}, legacy));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Lines(run.err), std::vector<std::string>{
                                "ghosting-host: the script holds no command: nothing was run"});
  // With nothing to run, the program still looks at its other inputs: the scene file that does not
  // exist gives status 2, not 0.
  const ProgramRun bad =
      RunHost(With({"--script", empty, "--scene", TempPath("none.json")}, legacy));
  EXPECT_EQ(bad.status, 2) << "the input is still checked";
  // A command beside the empty script is run as usual. The count of 1 shows that the sample
  // scenario's two commands were not brought in for the script.
  const ProgramRun besides = RunHost(With({"--json", "--script", empty, "ghost bolt_1"}, legacy));
  ASSERT_EQ(besides.status, 0) << besides.err;
  EXPECT_EQ(json::parse(besides.out).at("commands").size(), 1u);
  std::remove(empty.c_str());
}

// Names hold what a file puts in them: control characters reach neither the
// terminal nor the picture raw, a stray byte keeps the picture well-formed,
// and a very long name is cut in the picture.
TEST_F(GhostingHost, NamesWithControlCharactersAndHugeNamesAreEscapedAndCut) {
  const std::string huge(100'000, 'n');
  const std::string scene =
      WriteFile("odd-names.json",
                "{\"roots\": [{\"name\": \"top\", \"children\": [{\"name\": "
                "\"red\\u001b[31mbolt\"}, {\"name\": \"bell\\u0007\\u0001\"}, "
                "{\"name\": \"" +
                    huge + "\"}]}]}");
  const std::string path = TempPath("odd-names.svg");
  const ProgramRun run =
      RunHost(With({"--scene", scene, "--svg", path, "--each", "ghost-all-except top n*"}, legacy));
  ASSERT_EQ(run.status, 0) << run.err;
  // The raw bytes must be absent from both streams. Their visible forms, a backslash followed by x
  // and two hexadecimal digits, are looked for separately below, so dropping the characters would
  // not pass either.
  for (char control : {'\x1b', '\x07', '\x01'}) {
    EXPECT_EQ(run.out.find(control), std::string::npos) << int(control);
    EXPECT_EQ(run.err.find(control), std::string::npos) << int(control);
  }
  EXPECT_NE(run.out.find("red\\x1b[31mbolt"), std::string::npos);
  EXPECT_NE(run.out.find("bell\\x07\\x01"), std::string::npos);
  const std::string svg = ReadFile(path);
  EXPECT_TRUE(kepmrl::test::ValidSvg(svg));
  EXPECT_EQ(svg.find('\x1b'), std::string::npos);
  EXPECT_NE(svg.find("data-name=\"red\\x1b[31mbolt\""), std::string::npos);
  EXPECT_EQ(svg.find(huge.substr(0, 300)), std::string::npos) << "the long name is cut";
  // The cut name is 199 letters and an ellipsis, 200 characters in total; the search for 300
  // letters before this would succeed if the name stood anywhere in full.
  EXPECT_NE(svg.find(huge.substr(0, 199) + "\u2026"), std::string::npos);
  // An unknown name with a line break in it is still one line.
  const ProgramRun bad = RunHost(With({"--scene", scene, "ghost \"two\nlines\""}, legacy));
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(Lines(bad.err).size(), 1u) << bad.err;
  std::remove(scene.c_str());
  std::remove(path.c_str());
}

// What a run writes stays within what a person can read: one huge name does
// not pad every row to its width, and a call over thousands of products names
// as many as the rows and counts the rest.
TEST_F(GhostingHost, OutputsStayBoundedByWhatAPersonCanUse) {
  const std::string huge(1'000'000, 'h');
  std::string products = "{\"name\": \"" + huge + "\"}";
  for (int i = 0; i < 99; ++i) products += ", {\"name\": \"p" + std::to_string(i) + "\"}";
  const std::string scene = WriteFile(
      "huge-name.json", "{\"roots\": [{\"name\": \"top\", \"children\": [" + products + "]}]}");
  // The scene has 101 occurrences (top, the huge name and p0 to p98), fewer than the 200 rows
  // asked for, so all are listed. Padded to a million characters each they would make about 101
  // million; the limit of 40,000 leaves room for ordinary rows and one shortened name.
  const ProgramRun wide = RunHost(With({"--scene", scene, "--rows", "200", "ghost p1"}, legacy));
  ASSERT_EQ(wide.status, 0) << wide.err;
  EXPECT_LT(wide.out.size(), 40'000u) << "rows padded to the huge name's width";
  std::size_t header = std::string::npos;
  for (const std::string& line : Lines(wide.out)) {
    // The heading gives the column that the kind must start in. An ordinary row is held to that
    // column, while the row with the huge name is checked for its ellipsis followed by two spaces
    // and its kind.
    if (line.find("occurrence") != std::string::npos && line.find("kind") != std::string::npos) {
      header = CharacterColumn(line, "kind");
    } else if (line.find(" p98 ") != std::string::npos) {
      EXPECT_EQ(CharacterColumn(line, "part"), header) << line;
    } else if (line.find("hhh") != std::string::npos) {
      EXPECT_NE(line.find("h\u2026  part"), std::string::npos) << line.substr(0, 120);
    }
  }
  EXPECT_NE(header, std::string::npos);
  std::remove(scene.c_str());

  // 10,000 parts in one selection: one call, its list cut at the rows.
  const ProgramRun all = RunHost(With(
      {"--json", "--balanced", "100", "2", "--rows", "5", "ghost-all-except root part_*"}, legacy));
  ASSERT_EQ(all.status, 0) << all.err;
  const json document = json::parse(all.out);
  EXPECT_EQ(document.at("commands")[0].at("calls")[0].at("call"),
            "GhostAllExcept(root; part_101, part_102, part_103, part_104, part_105, ... and 9995 "
            "more; pickFlag=0)");
}

// Every example's JSON output conforms to docs/ghosting-host.schema.json, and
// the check sees a broken document as broken.
TEST_F(GhostingHost, JsonOutputOfEachExampleConformsToTheSchema) {
  const json schema = json::parse(ReadFile(GHOSTING_HOST_SCHEMA));
  const std::string bracket = GHOSTING_HOST_EXAMPLES "/bracket.json";
  const std::string script = GHOSTING_HOST_EXAMPLES "/bracket.script";
  // Chosen to reach different shapes of the document: the default scenario, a scene with traces,
  // shortened tables, an exception, a failing status and a generated scene without commands.
  const std::vector<std::vector<std::string>> examples = {
      {"--json"},
      {"--json", "--scene", bracket, "--script", script, "--each", "--trace"},
      {"--json", "--scene", bracket, "--script", script, "--rows", "2", "--each"},
      {"--json", "--fault", "SetVisProperties:2:throw", "ghost-color red bolt_*", "unghost-all"},
      {"--json", "--fault", "QueryInterface:1:status", "semi-transparent bolt_1"},
      {"--json", "--balanced", "3", "4", "--rows", "5"},
  };
  for (const auto& args : examples) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProgramRun run = RunHost(With(args, legacy));
    // Status 3 is let through on purpose: a run stopped by an exception also prints a document,
    // and it has to conform too. Status 2 would mean refused input and no document to parse.
    ASSERT_NE(run.status, 2) << run.err;
    const json document = json::parse(run.out);
    EXPECT_EQ(kepmrl::test::SchemaViolations(schema, document), std::vector<std::string>{});
  }
  // Three separate breaks: a required member removed, an opacity above 100, and a name where the
  // status has to be a number in hexadecimal. Finding exactly three shows that the checker reports
  // each of them and nothing besides.
  json broken = json::parse(RunHost(With({"--json", "ghost bolt_1"}, legacy)).out);
  broken.erase("result");
  broken["final"]["rows"][0]["opacity"] = 150;
  broken["commands"][0]["calls"][0]["status"] = "S_OK";
  const auto violations = kepmrl::test::SchemaViolations(schema, broken);
  EXPECT_EQ(violations.size(), 3u) << ::testing::PrintToString(violations);
}

// Labels of the picture are cut by characters, never inside one, and keep
// their render-map marker; the table's name column widens for long names.
TEST_F(GhostingHost, LongNamesKeepThePictureValidAndTheColumnsInLine) {
  // Holds five characters that take two bytes each in UTF-8 (one ü and four middle dots). A cut
  // made by bytes could fall inside one of them and make the picture invalid.
  const std::string longName = "Lagerb\u00fcgel\u00b7links\u00b7mit\u00b7Schraube\u00b7M8x40";
  const std::string scene =
      WriteFile("long.json", "{\"roots\": [{\"name\": \"gruppe\", \"children\": [{\"name\": \"" +
                                 longName + "\", \"colour\": \"#4a7fd0\"}, {\"name\": \"b\"}]}]}");
  const std::string path = TempPath("long.svg");
  const ProgramRun run = RunHost(
      With({"--scene", scene, "--svg", path, "--each", "ghost-all-except gruppe b"}, legacy));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string svg = ReadFile(path);
  EXPECT_TRUE(kepmrl::test::ValidSvg(svg));
  if (!legacy) {
    // Render-map mode: the ghosted part is drawn by the render map, and says so.
    const std::regex tile("data-render-map=\"true\".*?font-size=\"10\"[^>]*>([^<]*)</text>");
    std::smatch match;
    // Takes the first tile that is marked as drawn by the render map and, in it, the first text of
    // font size 10. The marker is read from the label's end, since that is where a cut that was
    // too short would lose it.
    ASSERT_TRUE(std::regex_search(svg, match, tile));
    EXPECT_EQ(match[1].str().substr(match[1].length() - 2), "RM") << match[1];
  }
  // Each row's "kind" column starts where the header's does.
  std::size_t header = std::string::npos;
  // The column is taken afresh at each heading, so tables may have different widths. Counting
  // characters is essential here: with the long name before it, the kind's byte position lies five
  // further on than its column.
  for (const std::string& line : Lines(run.out)) {
    if (line.find("occurrence") != std::string::npos && line.find("kind") != std::string::npos) {
      header = CharacterColumn(line, "kind");
    } else if (header != std::string::npos && line.find(longName) != std::string::npos) {
      EXPECT_EQ(CharacterColumn(line, "part"), header) << line;
    }
  }
  EXPECT_NE(header, std::string::npos) << run.out;
  std::remove(scene.c_str());
  std::remove(path.c_str());
}

// A picture that cannot be written is exit status 1, found out before the
// first command: one line, nothing run.
TEST_F(GhostingHost, PictureThatCannotBeWrittenIsOneLineAndExitOne) {
  for (const auto& [option, file, what] : {std::tuple{"--svg", "no/such/dir.svg", "picture"},
                                           std::tuple{"--html", "no/such/dir.html", "page"},
                                           std::tuple{"--gltf", "no/such/dir.glb", "glTF file"}}) {
    SCOPED_TRACE(option);
    // The directory is missing, not the file. No command is given, so the sample scenario would
    // print its text if the run got that far; an empty standard output shows that it did not.
    const ProgramRun run = RunHost(With({option, TempPath(file)}, legacy));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Lines(WithoutProgress(run.err)),
              std::vector<std::string>{std::string("ghosting-host: cannot write the ") + what +
                                       " to '" + TempPath(file) + "': No such file or directory"});
  }
  // Paths whose status cannot even be read: a name longer than a file
  // system takes, a loop of links.
  const std::string loop = TempPath("loop");
  std::filesystem::remove(loop);
  // A link that points to itself makes looking up a path through it fail with an error other than
  // "not found". A name of 300 characters does the same by its length. The reasons differ, so the
  // message is compared up to the colon after the path.
  std::filesystem::create_symlink(loop, loop);
  for (const std::string& path : {TempPath(std::string(300, 'x') + "/a.svg"), loop + "/a.svg"}) {
    const ProgramRun run = RunHost(With({"--svg", path}, legacy));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const auto lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind("ghosting-host: cannot write the picture to '" + path + "': ", 0), 0u)
        << lines[0];
  }
  std::filesystem::remove(loop);
}

// The forms people know from other tools: --version, --opt=value, '-' for
// standard input and output.
TEST_F(GhostingHost, VersionEqualsFormsAndStandardStreams) {
  const ProgramRun version = RunHost({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "ghosting-host 1.0.0\n");

  // The two spellings of the option must give the same document to the last character.
  const ProgramRun spaced = RunHost(With({"--json", "--rows", "3", "ghost bolt_1"}, legacy));
  const ProgramRun joined = RunHost(With({"--json", "--rows=3", "ghost bolt_1"}, legacy));
  ASSERT_EQ(spaced.status, 0) << spaced.err;
  EXPECT_EQ(joined.out, spaced.out);

  const std::string scene = ReadFile(GHOSTING_HOST_EXAMPLES "/bracket.json");
  const ProgramRun fromFile = RunHost(
      With({"--json", "--scene", GHOSTING_HOST_EXAMPLES "/bracket.json", "ghost plate"}, legacy));
  const ProgramRun fromInput =
      RunHost(With({"--json", "--scene", "-", "ghost plate"}, legacy), scene);
  ASSERT_EQ(fromInput.status, 0) << fromInput.err;
  json fileDocument = json::parse(fromFile.out);
  json inputDocument = json::parse(fromInput.out);
  EXPECT_EQ(inputDocument.at("scene").at("title").get<std::string>().rfind("standard input: ", 0),
            0u);
  // The title's two halves apart: where the scene came from, what it says it is.
  EXPECT_EQ(inputDocument.at("scene").at("path"), "-");
  EXPECT_EQ(fileDocument.at("scene").at("path"), GHOSTING_HOST_EXAMPLES "/bracket.json");
  EXPECT_EQ(fileDocument.at("scene").at("description"),
            "a wall bracket, with a few host faults built in");
  // The title and path tell where the scene came from and are meant to differ. With these two
  // removed, the documents must be equal in all else, so reading from standard input changes
  // nothing in the run.
  for (json* document : {&fileDocument, &inputDocument}) {
    document->at("scene").erase("title");
    document->at("scene").erase("path");
  }
  EXPECT_EQ(inputDocument, fileDocument);

  const ProgramRun script =
      RunHost(With({"--json", "-c", "ghost bolt_1", "--script", "-", "unghost-all"}, legacy),
              "# from standard input\nunghost bolt_1\n");
  ASSERT_EQ(script.status, 0) << script.err;
  std::vector<std::string> order;
  const json scripted = json::parse(script.out);
  for (const json& command : scripted.at("commands"))
    order.push_back(command.at("command").get<std::string>() + " @ " +
                    command.at("origin").get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"ghost bolt_1 @ command 1",
                                             "unghost bolt_1 @ standard input:2",
                                             "unghost-all @ command 2"}));

  const ProgramRun picture = RunHost(With({"--svg", "-", "ghost bolt_1"}, legacy));
  ASSERT_EQ(picture.status, 0) << picture.err;
  EXPECT_TRUE(kepmrl::test::ValidSvg(picture.out));
  EXPECT_NE(picture.err.find("GhostProduct(bolt_1"), std::string::npos)
      << "the text goes to stderr";
}

TEST_F(GhostingHost, HelpDescribesCommandsOptionsAndExitStatuses) {
  const ProgramRun run = RunHost({"--help"});
  EXPECT_EQ(run.status, 0);
  for (const char* word :
       {"ghost-all-except", "semi-transparent", "save-state", "--fault", "--svg", "--html",
        "--gltf", "--json", "--trace", "--balanced", "--chain", "Exit status", "Examples:"})
    EXPECT_NE(run.out.find(word), std::string::npos) << word;
  // A terminal's width, one blank line between parts, one value a use.
  for (const std::string& line : Lines(run.out)) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_EQ(run.out.find("\n\n\n"), std::string::npos);
  EXPECT_NE(run.out.find("-c,--command CMD  "), std::string::npos);
  EXPECT_EQ(run.out.find("CMD ..."), std::string::npos);
  // Every host operation a fault can be armed on, with what it takes.
  for (int op = 0; op < int(velhost::Op::Count); ++op) {
    const std::string name = velhost::OpName(velhost::Op(op));
    // The name must be preceded by a space, comma or colon and followed by a comma or line end. A
    // name that is just a piece of a longer one therefore does not count as listed.
    const std::regex listed("[ ,:]" + name + "(,|\n)");
    EXPECT_TRUE(std::regex_search(run.out, listed)) << name;
  }
}

// "color" is taken as "colour", as the commands take set-color.
TEST_F(GhostingHost, SceneFilesTakeColorAsTheCommandsDo) {
  const std::string scene =
      WriteFile("color.json",
                "{\"roots\": [{\"name\": \"top\", \"children\": [{\"name\": \"a\", "
                "\"color\": \"#4a7fd0\"}, {\"name\": \"b\", \"color\": [1, 0, 0]}]}]}");
  const ProgramRun run =
      RunHost(With({"--json", "--each", "--scene", scene, "ghost a", "unghost a"}, legacy));
  ASSERT_EQ(run.status, 0) << run.err;
  const json document = json::parse(run.out);
  const auto before = RowsByName(document.at("before"));
  EXPECT_EQ(before.at("a").at("colour"), "#4a7fd0");
  EXPECT_EQ(before.at("b").at("colour"), "#ff0000");
  EXPECT_EQ(RowsByName(document.at("commands")[0].at("table")).at("a").at("colour"), "#ffffff");
  EXPECT_EQ(RowsByName(document.at("final")).at("a").at("colour"), "#4a7fd0");
  std::remove(scene.c_str());
}

// Names from a file with line breaks in them stay in their row and call
// line, the breaks written as \xNN as any control character is.
TEST_F(GhostingHost, LineBreaksInNamesStayInTheirRow) {
  const std::string scene =
      WriteFile("breaks.json",
                "{\"roots\": [{\"name\": \"top\", \"children\": [{\"name\": \"two\\nlines\"}, "
                "{\"name\": \"carriage\\rreturn\"}, {\"name\": \"plain\"}]}]}");
  const ProgramRun run = RunHost(With({"--scene", scene, "--each", "ghost two* carriage*",
                                       "ghost-all-except top "
                                       "plain"},
                                      legacy));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
  std::size_t rows = 0;
  for (const std::string& line : Lines(run.out)) {
    // The filter looks for the second half of each name. A break written raw would put that half
    // on a line of its own, which is neither a full row nor a full call line and so fails the
    // check below.
    if (line.find("lines") == std::string::npos && line.find("return") == std::string::npos)
      continue;
    SCOPED_TRACE(line);
    const bool row = line.find("two\\x0alines  ") != std::string::npos ||
                     line.find("carriage\\x0dreturn  ") != std::string::npos;
    const bool call =
        line.find("GhostProduct(two\\x0alines, pickFlag=0) -> 0x00000000 S_OK") !=
            std::string::npos ||
        line.find("GhostProduct(carriage\\x0dreturn, pickFlag=0) -> ") != std::string::npos;
    EXPECT_TRUE(row || call);
    if (row) {
      EXPECT_NE(line.find("part  "), std::string::npos) << "the row goes on in line";
    }
    // Adds 1 for a table row and 0 for a call line. Two names in three tables make 6.
    rows += row;
  }
  EXPECT_EQ(rows, 2u * 3u) << "both names in the three tables";
  std::remove(scene.c_str());
}

// Without a table after each command, the end of a large run lists what
// changed since the start wherever it lies, rather than the first rows.
TEST_F(GhostingHost, TheEndOfALargeRunShowsTheRowsThatChanged) {
  const ProgramRun run = RunHost(With({"--chain", "500", "ghost link_499"}, legacy));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = Lines(run.out);
  const auto end = std::find(lines.begin(), lines.end(), "at the end, against the start:");
  ASSERT_NE(end, lines.end()) << run.out;
  // From the heading on, the lines are: heading, count of changes, column titles, first changed
  // row. The distance must be more than 3 for end[3] to exist.
  ASSERT_GT(lines.end() - end, 3);
  EXPECT_EQ(end[1], "  1 of 500 occurrences changed:");
  EXPECT_EQ(end[3].rfind("  * "), 0u) << end[3];
  EXPECT_NE(end[3].find("link_499  part       25  no "), std::string::npos) << end[3];
}

// A program copied with its plug-in beside it loads that one, and an output
// onto it, however spelt, is refused as an output onto --module is, and so
// is one onto the program or the stand-in it runs on; a module named by
// KEPMRL_MODULE that does not load says which variable named it.
TEST_F(GhostingHost, ThePluginIsFoundBesideTheProgramNeverOverwrittenAndTheVariableIsNamed) {
  // The values are copied into strings, because the pointers from getenv may no longer be valid
  // after setenv or unsetenv. The null pointer is kept as the sign that a variable was not set, so
  // that it can be unset again rather than set to empty.
  const char* inherited = std::getenv("KEPMRL_MODULE");
  const std::string saved = inherited ? inherited : "";
  const std::string dir = TempPath("copied");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::filesystem::path plugin = kepmrl::BuiltModulePath();
  const std::string program = dir + "/ghosting-host";
  const std::string beside = dir + "/" + plugin.filename().string();
  // The copies keep the files' permissions, so the program can be run from the new directory, and
  // the overwriting runs can harm nothing but the copies.
  std::filesystem::copy_file(GHOSTING_HOST_PATH, program);
  std::filesystem::copy_file(plugin, beside);
  std::filesystem::create_symlink(beside, dir + "/link.so");
  // The stand-in too, found there first through the library path.
  const std::filesystem::path host = LibraryWithoutTheExports();
  const std::string hostCopy = dir + "/" + host.filename().string();
  std::filesystem::copy_file(host, hostCopy);
  const std::string pluginBytes = ReadFile(beside);
  const std::string hostBytes = ReadFile(hostCopy);
  const std::string programBytes = ReadFile(program);
  // With the variable unset, the program has to find the plug-in by itself, next to its own file.
  // The module path in the JSON is later compared with the copy's.
  unsetenv("KEPMRL_MODULE");
  const ProgramRun copied = RunProgram(program, With({"--json"}, legacy));
  const std::vector<BadInput> onThePlugin = {
      {"picture, respelt",
       {"--svg", dir + "/./" + plugin.filename().string()},
       "is the plug-in that ghosting-host loads: it would be overwritten"},
      {"page, by a link", {"--html", dir + "/link.so"}, "is the plug-in that ghosting-host loads"},
      {"picture on the program", {"--svg", program}, "is ghosting-host itself"},
      {"glTF file on the stand-in",
       {"--gltf", hostCopy},
       "is the stand-in host that ghosting-host runs on"},
  };
  // The results are gathered first and checked after the environment is restored. A failing ASSERT
  // here would leave the test with the variables still changed, and later tests in this process
  // would run with them.
  std::vector<ProgramRun> refused;
  const char* libraryPath = std::getenv("LD_LIBRARY_PATH");
  const std::string savedLibraryPath = libraryPath ? libraryPath : "";
  setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
  for (const auto& bad : onThePlugin)
    refused.push_back(RunProgram(program, With(bad.args, legacy)));
  if (libraryPath)
    setenv("LD_LIBRARY_PATH", savedLibraryPath.c_str(), 1);
  else
    unsetenv("LD_LIBRARY_PATH");
  // The variable gives the plug-in by its path and the output names it through the link. The
  // message differs from the one above: it names the variable, since that is where the choice came
  // from.
  setenv("KEPMRL_MODULE", beside.c_str(), 1);
  const ProgramRun namedOnto = RunProgram(program, With({"--gltf", dir + "/link.so"}, legacy));
  setenv("KEPMRL_MODULE", (dir + "/none.so").c_str(), 1);
  const ProgramRun named = RunProgram(program, With({"ghost bolt_1"}, legacy));
  if (inherited)
    setenv("KEPMRL_MODULE", saved.c_str(), 1);
  else
    unsetenv("KEPMRL_MODULE");
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(json::parse(copied.out).at("module"), beside);
  for (std::size_t i = 0; i < onThePlugin.size(); ++i) {
    SCOPED_TRACE(onThePlugin[i].name);
    ExpectRefusedInOneLine(refused[i], onThePlugin[i].expected);
  }
  ExpectRefusedInOneLine(namedOnto, "is the plug-in that KEPMRL_MODULE names");
  // The bytes are compared as well as the messages, because a refusal printed after the file had
  // been opened for writing would already have emptied it.
  EXPECT_EQ(ReadFile(beside), pluginBytes) << "the plug-in was written over";
  EXPECT_EQ(ReadFile(hostCopy), hostBytes) << "the stand-in was written over";
  EXPECT_EQ(ReadFile(program), programBytes) << "the program was written over";
  EXPECT_EQ(named.status, 2);
  const auto lines = Lines(named.err);
  ASSERT_EQ(lines.size(), 1u) << named.err;
  EXPECT_NE(lines[0].find(dir + "/none.so"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("(named by KEPMRL_MODULE)"), std::string::npos) << lines[0];
  std::filesystem::remove_all(dir);
}

TEST_F(GhostingHost, TraceShowsTheHostCallsOfEachCommand) {
  const ProgramRun run = RunHost(With({"--json", "--trace", "ghost bolt_1"}, legacy));
  ASSERT_EQ(run.status, 0) << run.err;
  const json document = json::parse(run.out);
  const auto& trace = document.at("commands")[0].at("trace");
  // Looks for a trace line that starts with the operation and the part. Where it stands among the
  // other calls is left open, as that may depend on the mode.
  bool wrote = false;
  for (const auto& line : trace)
    wrote = wrote || line.get<std::string>().rfind("SetVisProperties bolt_1", 0) == 0;
  EXPECT_TRUE(wrote) << trace.dump(1);
}

// STEP assemblies: the as1 assembly of tests/data/step, read by the
// program itself. Its occurrences are the table's rows; a polygon's
// data-node is its occurrence's row.
#ifdef KEPMRL_HAVE_STEP

const std::string kAs1 = KEPMRL_TEST_DATA_DIR "/step/as1-oc-214.stp";
// An occurrence is named by its path from the root, one step after each slash. This assembly holds
// one bolt and one nut.
const std::string kKept = "as1/l-bracket-assembly_2/nut-bolt-assembly_3";

// Puts the STEP file in front of the given arguments. Wrapped in With, the order becomes mode,
// --step, file, then the rest.
std::vector<std::string> StepArgs(std::vector<std::string> args) {
  args.insert(args.begin(), {"--step", kAs1});
  return args;
}

// The added slash makes whole steps match: "a/b_1/c" lies below "a/b_1", but "a/b_10/c" does not.
// The assembly itself is not below itself.
bool Below(const std::string& name, const std::string& assembly) {
  return name.rfind(assembly + "/", 0) == 0;
}

// A closed standard error takes no file's place: the reader's result,
// handed back through a temporary file while the child's own output goes to
// /dev/null, arrives whole.
TEST_F(GhostingHost, StepAssemblyReadsWithStandardErrorClosed) {
  const ProgramRun run =
      RunHostFrom("exec \"$0\" \"$@\" 2>&-", With(StepArgs({"--json", "ghost */bolt_1"}), legacy));
  ASSERT_EQ(run.status, 0);
  const json document = json::parse(run.out);
  EXPECT_EQ(document.at("scene").at("occurrences"), 28);
  // Two brackets with three nut-and-bolt assemblies each, one bolt in each, give six calls.
  EXPECT_EQ(document.at("commands")[0].at("calls").size(), 6u);
  EXPECT_TRUE(document.at("result").at("clean").get<bool>());
}

TEST_F(GhostingHost, StepAssemblyGhostedAllButOneNutBoltAssemblyAndBackAsBefore) {
  const ProgramRun run = RunHost(
      With(StepArgs({"--json", "--each", "ghost-all-except as1 " + kKept, "unghost-all"}), legacy));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(WithoutProgress(run.err), "");
  const json document = json::parse(run.out);
  EXPECT_EQ(document.at("scene").at("occurrences"), 28);
  // The definitions are not on the screen: only occurrences are listed.
  const auto before = RowsByName(document.at("before"));
  EXPECT_EQ(before.size(), 28u);
  // Names of definitions carry a prefix with a colon, as in ref:bolt, so a colon in a row's name
  // would mean that a definition had slipped into the table.
  for (const auto& [name, row] : before) EXPECT_EQ(name.find(':'), std::string::npos) << name;

  std::set<std::string> kept;
  // The kept parts are found by their paths in the program's own table, then compared with the two
  // names known for this assembly, so a reader that named or placed them otherwise is noticed
  // here.
  for (const auto& [name, row] : before)
    if (Below(name, kKept) && row.at("kind") == "part") kept.insert(name);
  ASSERT_EQ(kept, (std::set<std::string>{kKept + "/bolt_1", kKept + "/nut_3"}));
  EXPECT_EQ(before.at(kKept + "/bolt_1").at("colour"), "#0000ff");
  EXPECT_EQ(before.at(kKept + "/nut_3").at("colour"), "#ff0000");

  const auto& commands = document.at("commands");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].at("calls")[0].at("statusName"), "S_OK");
  ExpectGhostedAllBut(before, RowsByName(commands[0].at("table")), kept, legacy);
  ExpectSameLooks(before, RowsByName(commands[1].at("table")));
  EXPECT_TRUE(document.at("result").at("clean").get<bool>());
}

// What one command on one name ghosts: an occurrence is itself, a
// definition every occurrence it makes, each once.
TEST_F(GhostingHost, StepGhostingOneOccurrenceOrADefinitionGhostsWhatItShows) {
  const std::string bracket1 = "as1/l-bracket-assembly_1/nut-bolt-assembly_";
  const std::string bracket2 = "as1/l-bracket-assembly_2/nut-bolt-assembly_";
  std::set<std::string> bolts;
  for (const auto& bracket : {bracket1, bracket2})
    for (const char* k : {"1", "2", "3"}) bolts.insert(bracket + k + "/bolt_1");
  // A selection with the parts it must ghost and the number of calls it takes. The two differ when
  // an assembly is ghosted: the instance found in both brackets takes 2 calls and ghosts 4 parts,
  // a bolt and a nut in each.
  struct Case {
    std::string name;
    std::string selection;
    std::set<std::string> ghosted;  // parts
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"one bolt occurrence", bracket1 + "2/bolt_1", {bracket1 + "2/bolt_1"}, 1},
      {"the bolt reference", "ref:bolt", bolts, 6},
      {"a pattern matching occurrences and an instance", "*/bolt_1", bolts, 6},
      {"an instance in both brackets",
       "inst:l-bracket-assembly/nut-bolt-assembly_2",
       {bracket1 + "2/bolt_1", bracket1 + "2/nut_3", bracket2 + "2/bolt_1", bracket2 + "2/nut_3"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run =
        RunHost(With(StepArgs({"--json", "--each", "ghost " + c.selection}), legacy));
    ASSERT_EQ(run.status, 0) << run.err;
    const json document = json::parse(run.out);
    const auto& calls = document.at("commands")[0].at("calls");
    EXPECT_EQ(calls.size(), c.calls);
    // A definition has to be turned into its occurrences before the plug-in is called. A colon in
    // a call's text would show that the definition's own name had been passed.
    for (const auto& call : calls) {
      const std::string what = call.at("call");
      EXPECT_EQ(what.find(':'), std::string::npos) << "a definition reached the plug-in: " << what;
    }
    const auto before = RowsByName(document.at("before"));
    const auto after = RowsByName(document.at("final"));
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [name, row] : after) {
      if (row.at("kind") != "part") continue;
      SCOPED_TRACE(name);
      // Parts outside the expected set are compared with their looks from before, so a definition
      // that ghosted one occurrence too many fails here.
      if (!c.ghosted.count(name)) {
        for (const char* key : {"opacity", "pickable", "colour", "renderMap"})
          EXPECT_EQ(row.at(key), before.at(name).at(key)) << key;
        continue;
      }
      EXPECT_EQ(row.at("opacity"), 25);
      EXPECT_EQ(row.at("colour"), "#ffffff");
    }
  }
}

// A STEP assembly's picture is the schematic, as for any scene, each part's
// tile in its look; its geometry is the page's, and a person is told so.
TEST_F(GhostingHost, StepPictureIsTheSchematicAndPointsToThePageForGeometry) {
  const std::string path = TempPath("as1.svg");
  const std::string page = TempPath("as1.html");
  const ProgramRun run = RunHost(
      With(StepArgs({"--json", "--svg", path, "--each", "ghost-all-except as1 " + kKept}), legacy));
  ASSERT_EQ(run.status, 0) << run.err;
  // The hint goes to standard error, which leaves the JSON on standard output parseable. It must
  // be the only line there besides progress.
  EXPECT_EQ(Lines(WithoutProgress(run.err)),
            std::vector<std::string>{"ghosting-host: the picture is the assembly's schematic; "
                                     "--html FILE shows its geometry"});
  const json document = json::parse(run.out);
  const std::string svg = ReadFile(path);
  ASSERT_TRUE(kepmrl::test::ValidSvg(svg));
  EXPECT_EQ(svg.find("<polygon"), std::string::npos);
  const auto during = PanelTiles(svg, "after ghost-all-except as1 " + kKept);
  std::size_t parts = 0;
  for (const auto& [name, row] : RowsByName(document.at("final"))) {
    if (row.at("kind") != "part") continue;
    SCOPED_TRACE(name);
    ++parts;
    ASSERT_TRUE(during.count(name)) << "part not drawn";
    EXPECT_EQ(during.at(name).opacity, Below(name, kKept) ? 100 : 25);
    EXPECT_EQ(during.at(name).colour, row.at("colour"));
  }
  // Together with the lookup of each part above, equal counts mean that the panel has one tile for
  // each part and no other tiles.
  EXPECT_EQ(during.size(), parts);

  // With the page asked for too, nobody needs telling.
  const ProgramRun both = RunHost(With(StepArgs({"--svg", path, "--html", page}), legacy));
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(WithoutProgress(both.err), "");
  std::remove(path.c_str());
  std::remove(page.c_str());
}

// A newcomer's first tries on as1: a part's own name gives the pattern
// that names it on every path; the table names each row by the last step of
// its path, so that it fits a terminal.
TEST_F(GhostingHost, StepNamesAreSuggestedAndTheTableFitsATerminal) {
  const ProgramRun bare = RunHost(With(StepArgs({"ghost bolt_1"}), legacy));
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(Lines(WithoutProgress(bare.err)),
            std::vector<std::string>{"ghosting-host: command 1: unknown product 'bolt_1' (did you "
                                     "mean '*/bolt_1'?)"});
  const ProgramRun run = RunHost(With(StepArgs({"--each", "ghost */bolt_1"}), legacy));
  ASSERT_EQ(run.status, 0) << run.err;
  // Rows are recognised by their kind between double spaces. The 28 occurrences appear in two
  // tables, at the start and after the one command, which makes 56 rows.
  std::size_t rows = 0;
  for (const std::string& line : Lines(run.out)) {
    if (line.find("  part  ") == std::string::npos && line.find("  asm  ") == std::string::npos)
      continue;
    ++rows;
    EXPECT_LT(line.size(), 100u) << line;
    EXPECT_EQ(line.find("as1/"), std::string::npos) << "named by its last step: " << line;
  }
  EXPECT_EQ(rows, 2u * 28u);
  // The star marks the row as changed, and the spaces before bolt_1 indent it by its depth in the
  // tree. With opacity 25 and pick "no", this matches a ghosted bolt, and all six have to appear.
  const std::regex bolt("^  \\*       bolt_1 +part +25  no ");
  std::size_t ghosted = 0;
  for (const std::string& line : Lines(run.out)) ghosted += std::regex_search(line, bolt);
  EXPECT_EQ(ghosted, 6u) << run.out;
}

// dm1's names have spaces in them: they are quoted, in commands, in scripts
// and in the scenario the program makes up itself.
TEST_F(GhostingHost, StepNamesWithSpacesAreQuoted) {
  const std::string dm1 = KEPMRL_TEST_DATA_DIR "/step/dm1-oc-214.stp";
  const ProgramRun scenario = RunHost(With({"--json", "--step", dm1}, legacy));
  ASSERT_EQ(scenario.status, 0) << scenario.err;
  const json document = json::parse(scenario.out);
  const std::string command = document.at("commands")[0].at("command");
  // The program quotes the names in its own command, so the text it reports could be typed in
  // again as it stands.
  EXPECT_EQ(command.rfind("ghost-all-except \"l-bracket assembly\" \"l-bracket assembly/", 0), 0u)
      << command;
  EXPECT_EQ(document.at("commands")[0].at("calls")[0].at("statusName"), "S_OK");

  // As the documentation writes it: one argument, the name quoted inside;
  // given apart, the message writes it so.
  const ProgramRun documented =
      RunHost(With({"--step", dm1, "ghost \"l-bracket assembly/nut-bolt-assembly_1\""}, legacy));
  EXPECT_EQ(documented.status, 0) << documented.err;
  ExpectRefusedInOneLine(
      RunHost(With({"--step", dm1, "ghost", "l-bracket assembly/nut-bolt-assembly_1"}, legacy)),
      "quoted with its selection: 'ghost \"l-bracket assembly/nut-bolt-assembly_1\"'");

  const std::string bracket = "l-bracket assembly/l-bracket_1";
  // The quotes hold the space within the name, and the # after the closing quote starts a comment.
  // Script and command line must then ghost the same single part.
  const std::string script =
      WriteFile("dm1.script", "# the bracket alone\nghost \"" + bracket + "\"  # ghosted\n");
  for (const std::vector<std::string>& how : {std::vector<std::string>{"ghost \"" + bracket + "\""},
                                              std::vector<std::string>{"--script", script}}) {
    SCOPED_TRACE(how.back());
    std::vector<std::string> args{"--json", "--step", dm1};
    args.insert(args.end(), how.begin(), how.end());
    const ProgramRun run = RunHost(With(args, legacy));
    ASSERT_EQ(run.status, 0) << run.err;
    const json ghosted = json::parse(run.out);
    ASSERT_EQ(ghosted.at("commands")[0].at("calls").size(), 1u);
    for (const auto& [name, row] : RowsByName(ghosted.at("final"))) {
      if (row.at("kind") != "part") continue;
      // Compares all parts: the named bracket at 25 and the others at 100. A name split at its
      // space would select something else or be refused.
      EXPECT_EQ(row.at("opacity"), name == bracket ? 25 : 100) << name;
    }
  }
  std::remove(script.c_str());
}

TEST_F(GhostingHost, StepFileThatCannotBeReadIsOneLineAndExitTwo) {
  // The file starts as a STEP file should, then has an entity with nothing in it and no end. The
  // truncated one is the first 20,000 bytes of the real assembly, so its damage is the missing
  // rest.
  const std::string malformed = WriteFile(
      "malformed.stp", "ISO-10303-21;\nHEADER;\nFILE_NAME('x',$,(),(),$,$,$);\nDATA;\n#1=;");
  // Needed before the copy below, because reading a file that is not there gives empty text and
  // the truncated case would then test an empty file.
  ASSERT_TRUE(std::filesystem::exists(kAs1)) << "missing test data: " << kAs1;
  const std::string truncated = WriteFile("truncated.stp", ReadFile(kAs1).substr(0, 20000));
  const std::vector<BadInput> cases = {
      {"missing",
       {"--step", TempPath("none.stp")},
       "cannot load STEP file '" + TempPath("none.stp") + "': "},
      {"malformed", {"--step", malformed}, "cannot load STEP file '" + malformed + "': "},
      {"truncated", {"--step", truncated}, "cannot load STEP file '" + truncated + "': "},
      {"a root that is six occurrences", StepArgs({"ghost-all-except ref:bolt ref:nut"}),
       "6 occurrences"},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    ExpectRefusedInOneLine(RunHost(With(bad.args, legacy)), bad.expected);
  }
  for (const auto& path : {malformed, truncated}) std::remove(path.c_str());
}

// A file that cannot be reached for its permissions says so, whatever it
// was to be read as; not "no such file".
TEST_F(GhostingHost, APermissionProblemIsReportedAsSuch) {
  if (geteuid() == 0) GTEST_SKIP() << "run as root: no permission keeps a file from it";
  const std::string dir = TempPath("locked");
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/scene.json") << "{\"roots\": [{\"name\": \"a\"}]}";
  std::ofstream(dir + "/a.stp") << ReadFile(kAs1);
  // Takes away the right to search the directory. The files inside keep ordinary permissions but
  // cannot be reached, so it makes no difference that the script case is given a scene file.
  std::filesystem::permissions(dir, std::filesystem::perms::none);
  for (const auto& args : std::vector<std::vector<std::string>>{{"--scene", dir + "/scene.json"},
                                                                {"--script", dir + "/scene.json"},
                                                                {"--step", dir + "/a.stp"}}) {
    SCOPED_TRACE(args[0]);
    const ProgramRun run = RunHost(With(args, legacy));
    EXPECT_EQ(run.status, 2);
    const auto lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_NE(lines[0].find("Permission denied"), std::string::npos) << lines[0];
  }
  // The rights have to come back first: without them remove_all could not list the directory to
  // empty it.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  std::filesystem::remove_all(dir);
}

// The damaged files of tests/data/step/damaged (made by make-damaged from
// the shipped assemblies, one a kind of damage: several crash the reader):
// each is one line and exit status 2, and the reading never takes the
// program down.
TEST_F(GhostingHost, DamagedStepFilesAreOneLineAndExitTwo) {
  const std::filesystem::path dir = KEPMRL_TEST_DATA_DIR "/step/damaged";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  // A directory is listed in no fixed order; sorting makes the runs follow the same order on each
  // machine.
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 5u) << "missing test data in " << dir;
  int crashed = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const ProgramRun run = RunHost(With({"--step", file.string()}, legacy));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    const auto lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind("ghosting-host: cannot load STEP file '" + file.string() + "': ", 0),
              0u)
        << lines[0];
    // Counts the files on which the reader itself broke down, as told by the message. At least one
    // must do so, or the set would no longer show that the program survives such a failure.
    crashed += lines[0].find("the reader failed on it") != std::string::npos;
  }
  EXPECT_GT(crashed, 0) << "no file of the set makes the reader fail";
}

#else

// The file named does not exist. The message must still be about the build, so the option is
// refused before the file is looked for.
TEST_F(GhostingHost, StepSaysItIsNotAvailableInThisBuild) {
  const ProgramRun run = RunHost(With({"--step", "as1.stp"}, legacy));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("STEP assemblies are not available in this build"), std::string::npos)
      << run.err;
}

#endif

}  // namespace
