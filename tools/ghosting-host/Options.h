#pragma once
// What the command line asks for, read and checked before anything is loaded.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velhost/Record.h"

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
  std::string modulePath;  // empty: the built plug-in
  bool legacy = false;
  SceneSource scene;
  std::vector<CommandText> commands;
  bool defaultScenario = false;  // no command given
  std::optional<velhost::Fault> fault;
  std::string faultText;
  bool each = false;
  bool json = false;
  bool trace = false;
  std::string svgPath;
  std::string htmlPath;  // the interactive page
  std::string gltfPath;  // the final look as glTF
  int rows = 60;  // table rows before it is shortened; 0 for no bound
};

// Throws InputError with one line naming the problem.
Options ParseArguments(int argc, char** argv);

// Parses "OP:CALL:KIND[:once|persistent]", KIND throw, null, status or
// status=VALUE. Throws InputError.
velhost::Fault ParseFault(const std::string& text);

const char* HelpText();

}  // namespace ghostinghost
