#pragma once
// What the command line asks for, read and checked before anything is loaded.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velhost/Faults.h"

namespace ghostinghost {

// Where the assembly comes from. One more source is one more kind here and
// one more branch in LoadSceneDescription.
struct SceneSource {
  enum class Kind { Sample, File, Step, Balanced, Chain };
  Kind kind = Kind::Sample;
  std::string path;                   // File, Step
  int fanOut = 0;                     // Balanced
  int depth = 0;                      // Balanced
  int length = 0;                     // Chain
  std::optional<std::uint64_t> seed;  // overrides the scene's own shuffle seed
};

// One command as written, with where it was written, for messages.
struct CommandText {
  std::string text;
  std::string origin;  // "command 2" or "script.txt:7"
};

struct Options {
  bool help = false;
  bool version = false;
  std::string modulePath;  // empty: the built plug-in
  bool legacy = false;
  SceneSource scene;
  std::vector<CommandText> commands;
  bool defaultScenario = false;  // no command given
  bool nothingToRun = false;     // only scripts given, and they hold no command
  std::optional<velhost::Fault> fault;
  std::string faultText;
  bool each = false;
  bool json = false;
  bool trace = false;
  std::string svgPath;   // "-": standard output
  std::string htmlPath;  // the interactive page; "-": standard output
  std::string gltfPath;  // the final look as glTF; "-": standard output
  int rows = 60;         // table rows before it is shortened; 0 for no bound
  std::string serve;     // "[ADDRESS:]PORT": a live session instead of a run

  // A picture, the page or the glTF file goes to standard output (the text
  // then goes to standard error).
  bool OutputToStandardOutput() const {
    return svgPath == "-" || htmlPath == "-" || gltfPath == "-";
  }
};

// Throws InputError with one line naming the problem.
Options ParseArguments(int argc, char** argv);

// Parses "OP:CALL:KIND[:once|persistent]", KIND throw, null, status or
// status=VALUE. Throws InputError.
velhost::Fault ParseFault(const std::string& text);

// The usage, from the same option table the parser reads.
std::string HelpText();
// "ghosting-host 1.0.0".
std::string VersionText();

// What is read of a scene file and of a script at most, from a file or from
// standard input alike: memory stays bounded whatever is fed in.
inline constexpr std::size_t kMaxSceneBytes = std::size_t{256} << 20;
inline constexpr std::size_t kMaxScriptBytes = std::size_t{16} << 20;

// The whole of a file, or of standard input for "-", at most `limit` bytes;
// `what` names it in messages ("scene file"). Throws InputError.
std::string ReadInput(const std::string& path, std::size_t limit, const char* what);

// A script's commands, one a line, comments and blank lines left out (and a
// UTF-8 byte-order mark; UTF-16 is refused); each command's origin is
// "NAME:LINE".
std::vector<CommandText> ScriptCommands(const std::string& text, const std::string& name);

}  // namespace ghostinghost
