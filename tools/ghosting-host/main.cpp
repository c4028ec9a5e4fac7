// ghosting-host: loads the ghosting plug-in by its path as the host does,
// builds an assembly on the stand-in host, applies ghosting commands through
// the plug-in's two interfaces and shows what a person would see.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>

#include "Commands.h"
#include "Environment.h"
#include "Gltf.h"
#include "HtmlPage.h"
#include "InputError.h"
#include "KEPIMrlGhostingServices.h"
#include "Options.h"
#include "Output.h"
#include "ProgramDirectory.h"
#include "SceneSource.h"
#include "Serve.h"
#include "Structure.h"
#include "Svg.h"
#include "Text.h"
#include "velhost/Faults.h"
#include "velhost/Module.h"
#include "velhost/Record.h"
#include "velhost/RenderMap.h"
#include "velhost/Scene.h"

namespace ghostinghost {
namespace {

constexpr const char* kServiceName = "KEPMrlGhostingServices";

// One line: a name in the message may hold control characters (a line
// break among them), written escaped.
void Complain(const std::string& message) {
  std::fprintf(stderr, "ghosting-host: %s\n", Printable(message).c_str());
}

// Standard output as std::cout writes it: through stdio, flushed at once
// when a block is full, so that the reason of the first failure (a full
// disk, a reader gone) is the one kept.
class StandardOutput : public std::streambuf {
 public:
  StandardOutput() { setp(_buffer, _buffer + sizeof _buffer); }
  // "" when all arrived, else why not.
  std::string Lost() {
    sync();
    if (_error == 0) return "";
    return std::string("cannot write to standard output: ") + std::strerror(_error);
  }

 protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) sputc(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  int sync() override {
    const std::size_t size = std::size_t(pptr() - pbase());
    setp(_buffer, _buffer + sizeof _buffer);
    if (_error != 0) return -1;
    errno = 0;
    if ((size > 0 && std::fwrite(_buffer, 1, size, stdout) != size) || std::fflush(stdout) != 0)
      _error = errno != 0 ? errno : EIO;
    return _error == 0 ? 0 : -1;
  }

 private:
  char _buffer[1 << 16];
  int _error = 0;
};

StandardOutput& TheStandardOutput() {
  static StandardOutput output;
  return output;
}

std::string StandardOutputLost() {
  std::cout.flush();
  return TheStandardOutput().Lost();
}

// The mode is fixed when the plug-in loads, from the environment: set it or
// take it away before loading, so that an inherited value never decides.
void SetMode(bool legacy) {
  if (legacy)
    kepmrl::SetEnvironment("KEPMRL_OLD_GHOSTING", "1");
  else
    kepmrl::SetEnvironment("KEPMRL_OLD_GHOSTING", nullptr);
}

// Everything checked before the module is loaded or anything built.
struct Checked {
  LoadedScene scene;
  std::vector<Command> commands;
};

Checked CheckInput(const Options& options) {
  Checked checked;
  checked.scene = LoadSceneDescription(options.scene);
  const std::vector<CommandText> texts =
      options.defaultScenario ? DefaultScenario(checked.scene.product) : options.commands;
  checked.commands = ParseCommands(texts, checked.scene.product, checked.scene.occurrencesOf);
  for (const auto& [path, what] :
       {std::pair{options.svgPath, "picture"}, std::pair{options.htmlPath, "page"},
        std::pair{options.gltfPath, "glTF file"}}) {
    if (path.empty() || path == "-") continue;
    // Found out now rather than after every command has run; a file made
    // only to find out is taken away again.
    const std::string cannot = std::string("cannot write the ") + what + " to '" + path + "'";
    std::error_code code;
    const auto status = std::filesystem::status(path, code);
    if (code && code != std::errc::no_such_file_or_directory)
      throw PictureError(cannot + ": " + code.message());
    if (std::filesystem::is_directory(status)) throw PictureError(cannot + ": it is a directory");
    const bool existed = std::filesystem::exists(status);
    errno = 0;
    const bool writable = std::ofstream(path, std::ios::app).good();
    const int reason = errno;
    if (!existed) std::filesystem::remove(path, code);
    if (!writable)
      throw PictureError(cannot + ": " +
                         (reason != 0 ? std::strerror(reason) : "it cannot be opened"));
  }
  return checked;
}

void LoadPlugin(const Options& options, velhost::Module& module) {
  SetMode(options.legacy);
  const auto [path, namedBy] = ModuleToLoad(options.modulePath);
  // The option is the user's own word; the variable may be news to them.
  const std::string from = namedBy == "KEPMRL_MODULE" ? " (named by KEPMRL_MODULE)" : "";
  std::string error;
  if (!velhost::LoadModule(path, module, error)) throw InputError(error + from);
  if (!module.serviceFactory || !module.extensionFactory || !module.marker)
    throw InputError("module '" + path + "'" + from + " lacks the plug-in's exports");
}

KEPIMrlGhostingServices_var CreateService() {
  VELBaseUnknown_var created = VELBaseUnknown_var::Adopt(velhost::CreateByName(kServiceName));
  return KEPIMrlGhostingServices_var(created);
}

// After the service is made: render-map mode registers its opacity at once,
// legacy mode never touches the render map.
void CheckMode(bool legacy) {
  const bool registered = velhost::RenderMap().opacities > 0;
  if (legacy == registered)
    Complain(legacy ? "warning: asked for legacy mode, but the service registered a render-map "
                      "opacity"
                    : "warning: asked for render-map mode, but the service registered no "
                      "render-map opacity");
}

class Run {
 public:
  explicit Run(const Options& options) : _options(options) {}

  ExitStatus Execute() {
    Checked checked;
    velhost::Module module;
    try {
      checked = CheckInput(_options);
      if (_options.nothingToRun) {
        Complain("the script holds no command: nothing was run");
        return ExitStatus::Ok;
      }
      // A live session's address is taken before anything is loaded.
      if (!_options.serve.empty()) _server = LiveServer::Bind(ParseListenAddress(_options.serve));
      LoadPlugin(_options, module);
      _scene = BuildScene(checked.scene);
    } catch (const InputError& error) {
      Complain(error.what());
      return ExitStatus::BadInput;
    } catch (const PictureError& error) {
      Complain(error.what());
      return ExitStatus::Internal;
    }
    // From here on the scene stands: whatever escapes (memory exhausted, a
    // fault of ghosting-host's own) still ends in its teardown and report.
    KEPIMrlGhostingServices_var service;
    try {
      return Continue(checked, module, service);
    } catch (const std::bad_alloc& error) {
      if (_finishing) throw;  // the teardown itself failed: main's last line
      // An armed fault must not strike the report of what went wrong.
      velhost::faults::Disarm();
      _failure = std::string("memory ran out in ghosting-host's own code, not in the plug-in (") +
                 error.what() + ")";
    } catch (const std::exception& error) {
      if (_finishing) throw;
      velhost::faults::Disarm();
      _failure = error.what();
    } catch (...) {
      if (_finishing) throw;
      velhost::faults::Disarm();
      _failure = "an unknown exception";
    }
    return Finish(service);
  }

 private:
  ExitStatus Continue(Checked& checked, const velhost::Module& module,
                      KEPIMrlGhostingServices_var& service) {
    _commands = std::move(checked.commands);
    _structure = MakeStructure(*_scene, checked.scene.shownRoots);
    _pageGeometry = checked.scene.pageGeometry;
    _title = checked.scene.title;
    PrepareCommands(_commands, *_scene);

    if (_options.trace) velhost::record::Start(kTraceLines);
    try {
      service = CreateService();
    } catch (const std::exception& error) {
      _end.exception = true;
      _end.exceptionCommand = "creating the service";
      _end.exceptionWhat = error.what();
      return Finish(service);
    }
    if (!service) {
      Complain("module '" + module.path + "' made no " + kServiceName + " by name");
      Finish(service);
      return ExitStatus::BadInput;
    }
    CheckMode(_options.legacy);
    StartOutput(module, checked.scene);
    // A GlobalNew fault strikes what the plug-in allocates, never what
    // ghosting-host does around its calls.
    velhost::faults::MarkModuleCalls(true);
    if (_options.fault) velhost::faults::Arm(*_options.fault);
    if (_server)
      ServeSession(*service.GetPointer(), checked.scene);
    else
      RunCommands(*service.GetPointer());
    return Finish(service);
  }

  void StartOutput(const velhost::Module& module, const LoadedScene& scene) {
    const int rows = _options.rows;
    // With a picture on standard output, the text goes to standard error.
    std::ostream& out = _options.OutputToStandardOutput() ? std::cerr : std::cout;
    _output = _options.json ? MakeJsonOutput(out, *_scene, _structure, rows)
                            : MakeTextOutput(out, *_scene, _structure, rows);
    RunInfo info;
    info.modulePath = module.path;
    info.legacy = _options.legacy;
    info.sceneTitle = scene.title;
    info.scenePath = scene.path;
    info.sceneDescription = scene.description;
    info.occurrences = static_cast<int>(_structure.order.size());
    info.shuffleSeed = scene.product.shuffleSeed;
    info.fault = _options.faultText;
    info.defaultScenario = _options.defaultScenario;
    info.trace = _options.trace;
    if (_options.trace) info.creationTrace = velhost::record::Lines(velhost::record::Take());
    _output->Start(info);
  }

  void RunCommands(KEPIMrlGhostingServices& service) {
    _end.commandsGiven = static_cast<int>(_commands.size());
    _looks = _scene->DisplayAll();
    // Without a table after each command, the end of a scene larger than a
    // table says what changed since the start.
    std::optional<Looks> start;
    if (!_options.each && !_options.json && _options.rows > 0 && _scene->Size() > _options.rows)
      start = _looks;
    // Each state's looks are kept only for a picture that shows them: the
    // tables are written as they come.
    const bool keepStates =
        _options.each && (!_options.svgPath.empty() || !_options.htmlPath.empty());
    if (_options.each) _output->Before(_looks);
    if (keepStates) _panels.push_back({"before", _looks, ""});
    for (const Command& command : _commands) {
      const Outcome outcome = RunCommand(command, *_scene, service, _options.trace, _options.rows);
      // The host's record of the notifications is for its tests; nothing of
      // a run shows it, and kept it would grow with every command.
      _scene->ClearEvents();
      Looks now = _scene->DisplayAll();
      _output->AfterCommand(command, outcome, _options.each ? &now : nullptr, _looks);
      if (keepStates) _panels.push_back({"after " + command.text, now, DescribeOutcome(outcome)});
      _looks = std::move(now);
      ++_end.commandsRun;
      if (!outcome.threw) continue;
      _end.exception = true;
      _end.exceptionCommand = command.text;
      _end.exceptionWhat = outcome.exception;
      break;
    }
    NoteFault();
    const bool small = _options.rows == 0 || _scene->Size() <= _options.rows;
    _output->Final(_looks, _options.each && small, start ? &*start : nullptr);
    if (!_options.each && (!_options.svgPath.empty() || !_options.htmlPath.empty()))
      _panels.push_back({"at the end", _looks, ""});
  }

  // The commands come from the page until the session is stopped; the end
  // is a run's.
  void ServeSession(KEPIMrlGhostingServices& service, const LoadedScene& loaded) {
    velhost::record::Start(kTraceLines);  // every answer carries its host calls
    LiveScene live{*_scene, _structure, loaded, service, _title};
    _looks = _scene->DisplayAll();  // the start, for the end of a large scene
    const SessionEnd end = _server->Serve(live, _options.json ? std::cerr : std::cout, std::cerr);
    _end.commandsGiven = _end.commandsRun = end.commandsRun;
    _end.exception = end.exception;
    _end.exceptionCommand = end.exceptionCommand;
    _end.exceptionWhat = end.exceptionWhat;
    NoteFault();
    const Looks looks = _scene->DisplayAll();
    const bool large = !_options.json && _options.rows > 0 && _scene->Size() > _options.rows;
    _output->Final(looks, false, large ? &_looks : nullptr);
    _looks = looks;
  }

  // Whether the armed fault was met, for the end's report; disarmed then.
  void NoteFault() {
    _end.faultArmed = _options.fault.has_value();
    _end.faultReached = _end.faultArmed && velhost::faults::Reached();
    _end.faultCounted = _end.faultArmed ? velhost::faults::Counted() : 0;
    velhost::faults::Disarm();
  }

  ExitStatus Finish(KEPIMrlGhostingServices_var& service) {
    _finishing = true;
    velhost::faults::Disarm();
    bool pictured = true;
    try {
      pictured = WriteFiles();
    } catch (const std::exception& error) {
      if (_failure.empty()) _failure = error.what();
    }
    velhost::record::Stop();
    service = KEPIMrlGhostingServices_var();
    const velhost::TeardownReport report = _scene->Teardown();
    _end.clean = report.Clean();
    _end.alive = report.alive.Describe();
    _end.leftovers = report.leftovers;

    ExitStatus status = ExitStatus::Ok;
    if (!pictured || !_failure.empty()) status = ExitStatus::Internal;
    if (!_end.clean) status = ExitStatus::LeftAlive;
    if (_end.exception) status = ExitStatus::Exception;
    _end.exitStatus = static_cast<int>(status);
    if (_output && _failure.empty()) {
      try {
        _output->End(_end);
      } catch (const std::exception& error) {
        _failure = error.what();
      }
    }
    // What was written must have arrived: a full disk, a reader gone.
    if (const std::string lost = StandardOutputLost(); !lost.empty()) {
      Complain(lost);
      if (status == ExitStatus::Ok) status = ExitStatus::Internal;
      _end.exitStatus = static_cast<int>(status);
    }
    if (!_failure.empty())
      Complain("ghosting-host failed: " + _failure +
               "; the scene was torn down, still alive: " + _end.alive);
    if (_end.exception)
      Complain("an exception escaped the plug-in in '" + _end.exceptionCommand +
               "': " + _end.exceptionWhat);
    if (!_end.clean) Complain("still alive after teardown: " + report.Describe());
    return status;
  }

  // The picture, the page and the glTF file, as asked; false when one could
  // not be written (each said on standard error).
  bool WriteFiles() {
    bool pictured = true;
    if (!_options.svgPath.empty() && !_panels.empty()) {
      std::string error;
      // The picture is the schematic for every scene: a painter's sort of a
      // model's triangles cannot be right where they overlap in depth, and
      // the page draws the geometry with a depth buffer.
      pictured = WriteSchematicSvg(_options.svgPath, *_scene, _structure, _panels, error);
      if (!pictured) Complain(error);
      if (pictured && _pageGeometry && _options.htmlPath.empty())
        Complain("the picture is the assembly's schematic; --html FILE shows its geometry");
    }
    if (!_options.htmlPath.empty() && !_panels.empty()) {
      std::string error;
      if (!WriteHtmlPage(_options.htmlPath, _title, *_scene, _structure, _panels, _pageGeometry,
                         error)) {
        Complain(error);
        pictured = false;
      }
    }
    if (!_options.gltfPath.empty() && !_looks.empty()) {
      std::string error;
      if (!WriteGltf(_options.gltfPath, *_scene, _structure, _looks, _pageGeometry, error)) {
        Complain(error);
        pictured = false;
      }
    }
    return pictured;
  }

  const Options& _options;
  std::unique_ptr<LiveServer> _server;  // --serve
  std::unique_ptr<velhost::Scene> _scene;
  Structure _structure;
  PageGeometrySource _pageGeometry;  // unset: boxes on the page
  std::string _title;
  std::vector<Command> _commands;
  std::unique_ptr<Output> _output;
  Looks _looks;
  std::vector<Panel> _panels;
  EndInfo _end;
  std::string _failure;  // what escaped ghosting-host's own code, once the scene stood
  bool _finishing = false;
};

}  // namespace

ExitStatus Main(int argc, char** argv) {
  Options options;
  try {
    options = ParseArguments(argc, argv);
  } catch (const InputError& error) {
    Complain(error.what());
    return ExitStatus::BadInput;
  }
  if (options.help || options.version) {
    std::cout << (options.help ? HelpText() : VersionText() + "\n");
    if (const std::string lost = StandardOutputLost(); !lost.empty()) {
      Complain(lost);
      return ExitStatus::Internal;
    }
    return ExitStatus::Ok;
  }
  return Run(options).Execute();
}

}  // namespace ghostinghost

int main(int argc, char** argv) {
  // A closed standard stream would hand its descriptor to the next file
  // opened: the text would land in it, or (standard error) a child's
  // silenced output would be sent over it. A closed standard output is
  // refused, a closed standard input or error made /dev/null.
  struct stat standardOutput {};
  if (fstat(1, &standardOutput) != 0 && errno == EBADF) {
    std::fputs("ghosting-host: cannot write to standard output: it is closed\n", stderr);
    return static_cast<int>(ghostinghost::ExitStatus::Internal);
  }
#ifndef _WIN32
  for (const auto& [descriptor, mode] : {std::pair{0, O_RDONLY}, std::pair{2, O_WRONLY}}) {
    struct stat stream {};
    if (fstat(descriptor, &stream) == 0 || errno != EBADF) continue;
    // open() takes the lowest free descriptor: the closed one.
    if (open("/dev/null", mode) != descriptor)
      return static_cast<int>(ghostinghost::ExitStatus::Internal);
  }
#endif
  std::streambuf* const original = std::cout.rdbuf(&ghostinghost::TheStandardOutput());
  // The last line of defence: whatever escapes (memory exhausted, a fault of
  // ghosting-host's own) is one line and exit status 1, never an abort.
  try {
    const int status = static_cast<int>(ghostinghost::Main(argc, argv));
    std::cout.flush();
    std::cout.rdbuf(original);
    return status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ghosting-host: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "ghosting-host: an unknown exception\n");
  }
  std::cout.rdbuf(original);
  return static_cast<int>(ghostinghost::ExitStatus::Internal);
}
