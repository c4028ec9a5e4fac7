#include "SceneSource.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "InputError.h"
#include "SceneFile.h"
#include "Text.h"
#ifdef KEPMRL_HAVE_STEP
#include "velhost/StepScene.h"
#endif

namespace ghostinghost {
namespace {

// Says what is being built when it takes more than a second: on a terminal
// a line that stays while it builds and is taken away when it ends, and
// once it has succeeded, how long it took. A build that fails leaves only
// its failure: one line, however long it took. Only this thread prints; the
// build itself stays on the caller's thread, where the host expects it.
class SlowProgress {
 public:
  explicit SlowProgress(std::string what, bool start = true)
      : _what(std::move(what)), _start(Clock::now()), _terminal(::isatty(STDERR_FILENO) == 1) {
    if (start) Start();
  }
  // Starts watching, for a progress made before a child process is forked.
  void Start() {
    if (!_watcher.joinable()) _watcher = std::thread([this] { Watch(); });
  }
  ~SlowProgress() {
    {
      std::lock_guard lock(_mutex);
      _done = true;
    }
    _changed.notify_all();
    if (_watcher.joinable()) _watcher.join();
    if (_announced) std::fputs("\r\033[K", stderr);
    if (!_succeeded || !_slow) return;
    const double seconds = std::chrono::duration<double>(Clock::now() - _start).count();
    std::fprintf(stderr, "ghosting-host: built %s in %.1f s\n", _what.c_str(), seconds);
  }
  SlowProgress(const SlowProgress&) = delete;
  SlowProgress& operator=(const SlowProgress&) = delete;

  void Succeeded() { _succeeded = true; }

 private:
  using Clock = std::chrono::steady_clock;
  void Watch() {
    std::unique_lock lock(_mutex);
    if (_changed.wait_for(lock, std::chrono::seconds(1), [this] { return _done; })) return;
    _slow = true;
    if (!_terminal) return;
    _announced = true;
    std::fprintf(stderr, "ghosting-host: building %s...", _what.c_str());
    std::fflush(stderr);
  }

  std::string _what;
  Clock::time_point _start;
  bool _terminal;
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _done = false;
  bool _slow = false;       // written by the watcher, read after join
  bool _announced = false;  // likewise
  bool _succeeded = false;
  std::thread _watcher;
};

std::string Occurrences(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " occurrence" : " occurrences");
}

#ifdef KEPMRL_HAVE_STEP
std::string Counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Each part's mesh once, placed per occurrence.
PageGeometry StepPageGeometry(const velhost::StepScene& step) {
  PageGeometry geometry;
  geometry.simplified = step.simplified;
  geometry.meshOf.assign(step.description.nodes.size(), -1);
  geometry.placementOf.resize(step.description.nodes.size());
  std::vector<int> meshOfReference(step.references.size(), -1);
  for (const velhost::StepOccurrence& occurrence : step.occurrences) {
    const auto reference = std::size_t(occurrence.reference);
    const auto& triangles = step.references[reference].triangles;
    if (triangles.empty()) continue;
    if (meshOfReference[reference] < 0) {
      meshOfReference[reference] = int(geometry.meshes.size());
      std::vector<float>& mesh = geometry.meshes.emplace_back();
      mesh.reserve(triangles.size() * 9);
      for (const velhost::StepTriangle& triangle : triangles)
        for (const auto& corner : triangle.corners)
          mesh.insert(mesh.end(), corner.begin(), corner.end());
    }
    geometry.meshOf[std::size_t(occurrence.node)] = meshOfReference[reference];
    geometry.placementOf[std::size_t(occurrence.node)] = occurrence.placement;
  }
  return geometry;
}

// The scene is the assembly's occurrences with its references and
// instances beside them; the reader's own record stays with the
// description, for what a definition stands for and for the picture.
void LoadStep(const std::string& path, LoadedScene& description) {
  auto step = std::make_shared<velhost::StepScene>();
  std::string error;
  {
    // In a child process: a damaged file may crash the reader. The child is
    // forked before the progress starts its thread.
    SlowProgress progress("the STEP assembly's description", false);
    if (!velhost::LoadStepSceneIsolated(path, *step, error, [&] { progress.Start(); }))
      throw InputError(error);
    progress.Succeeded();
  }
  description.product = step->description;
  description.path = path;
  description.description = "STEP assembly, " +
                            Counted(step->references.size(), "reference", "references") + ", " +
                            Counted(step->instances.size(), "instance", "instances");
  description.title = path + ": " + description.description;
  for (const velhost::StepOccurrence& occurrence : step->occurrences)
    if (occurrence.parent < 0) description.shownRoots.push_back(occurrence.node);
  description.occurrencesOf = [step](int node) { return step->OccurrencesOf(node); };
  description.pageGeometry = [step] { return StepPageGeometry(*step); };
}
#else
void LoadStep(const std::string&, LoadedScene&) {
  throw InputError("STEP assemblies are not available in this build (it has no Open CASCADE)");
}
#endif

}  // namespace

LoadedScene LoadSceneDescription(const SceneSource& source) {
  LoadedScene description;
  switch (source.kind) {
    case SceneSource::Kind::Sample:
      description.product = velhost::SampleScene();
      description.title = description.description = "built-in sample";
      break;
    case SceneSource::Kind::File: {
      SceneFile file = ReadSceneFile(source.path);
      description.product = std::move(file.product);
      description.title = source.path == "-" ? "standard input" : source.path;
      if (!file.description.empty()) description.title += ": " + file.description;
      description.path = source.path;
      description.description = file.description;
      break;
    }
    case SceneSource::Kind::Step:
      LoadStep(source.path, description);
      break;
    case SceneSource::Kind::Balanced: {
      SlowProgress progress("the balanced assembly's description");
      description.product = velhost::BalancedScene(source.fanOut, source.depth);
      progress.Succeeded();
      description.title = description.description = "balanced, " + std::to_string(source.fanOut) +
                                                    " children per assembly, " +
                                                    std::to_string(source.depth) + " levels";
      break;
    }
    case SceneSource::Kind::Chain: {
      SlowProgress progress("the chain's description");
      description.product = velhost::ChainScene(source.length);
      progress.Succeeded();
      description.title = description.description = "generated chain";
      break;
    }
  }
  if (source.seed) description.product.shuffleSeed = *source.seed;
  return description;
}

std::unique_ptr<velhost::Scene> BuildScene(const LoadedScene& description) {
  SlowProgress progress("the scene, " + Occurrences(description.product.nodes.size()));
  try {
    auto scene = std::make_unique<velhost::Scene>(description.product);
    progress.Succeeded();
    return scene;
  } catch (const std::exception& error) {
    // The reason may quote a scene's name whole: cut as any echoed name is.
    throw InputError("the stand-in host cannot build the scene: " + Echoed(error.what()));
  }
}

}  // namespace ghostinghost
