/*
 * Generates a product structure, builds it into a scene and picks out its root, its parts with
 * geometry and a selection that depends on the shape. Descriptions and shared assemblies are both
 * cached under the kind's name, so kinds that differ must differ in name. Alive counts are taken
 * before the scene is built, and Teardown compares against them once the scene is gone.
 */
#include "BenchAssembly.h"

#include <cstdint>
#include <map>
#include <utility>

namespace kepmrl::bench {
namespace {

// Sums the powers of ten: depth 3 gives 1 + 10 + 100 + 1000 = 1111. With a 32-bit int, depth 8 is
// the limit, as `level` overflows at 9. The factor must match the fan-out given to BalancedScene.
int BalancedOccurrences(int depth) {
  int total = 0;
  int level = 1;
  for (int below = 0; below <= depth; ++below) {
    total += level;
    level *= 10;
  }
  return total;
}

std::vector<int> LowestAssemblies(const velhost::Scene& scene) {
  std::vector<int> lowest;
  int last = -1;
  for (int node = 0; node < scene.Size(); ++node) {
    if (!scene.Description(node).geometry) continue;
    const int parent = scene.Description(node).parent;
    // Comparing with the last parent alone is enough while parts of one assembly follow each other
    // without another assembly's parts between them.
    if (parent < 0 || parent == last) continue;
    lowest.push_back(parent);
    last = parent;
  }
  return lowest;
}

}  // namespace

// Any seed: the same one for every shuffled assembly of a run, and of every run.
constexpr std::uint64_t kShuffleSeed = 0x5EED16;

std::string AssemblyKind::Name() const {
  return std::string(shape == Shape::Balanced ? "balanced/" : "chain/") +
         std::to_string(Occurrences()) + (layout == Layout::Shuffled ? "/shuffled" : "/creation");
}

int AssemblyKind::Occurrences() const {
  return shape == Shape::Balanced ? BalancedOccurrences(level) : level;
}

// Returning a reference is sound because later insertions into a std::map don't move its elements.
const velhost::SceneDescription& AssemblyKind::Description() const {
  static std::map<std::string, velhost::SceneDescription> descriptions;
  const std::string name = Name();
  auto found = descriptions.find(name);
  if (found != descriptions.end()) return found->second;
  velhost::SceneDescription description =
      shape == Shape::Balanced ? velhost::BalancedScene(10, level) : velhost::ChainScene(level);
  if (layout == Layout::Shuffled) description.shuffleSeed = kShuffleSeed;
  // Millions of notifications a run: a host keeps no log of them.
  description.keepEvents = false;
  return descriptions.emplace(name, std::move(description)).first->second;
}

// `_aliveBefore` is declared ahead of `_scene` and so initialised first, which keeps the scene's
// own objects out of the baseline.
BenchAssembly::BenchAssembly(const AssemblyKind& kind)
    : _aliveBefore(velhost::Alive()), _scene(std::make_unique<velhost::Scene>(kind.Description())) {
  const velhost::Scene& scene = *_scene;
  const int root = scene.Roots().front();
  _root = scene.Object(root);
  for (int node = 0; node < scene.Size(); ++node)
    if (scene.Description(node).geometry) _parts.push_back(scene.Object(node));

  if (kind.shape == Shape::Balanced) {
    const std::vector<int> lowest = LowestAssemblies(scene);
    // At level 3 there are 100 such assemblies; indices 0, 10, ... 90 are taken, giving 100 of the
    // 1000 parts.
    for (std::size_t index = 0; index < lowest.size(); index += 10) {
      _selection.Append(scene.Object(lowest[index]));
      _selectedParts += static_cast<int>(scene.Children(lowest[index]).size());
    }
    return;
  }
  int node = root;
  // Multiplies before dividing, so a level of 15 gives 13 steps. The walk ends early at an
  // occurrence without children.
  for (int step = 0; step < kind.level * 9 / 10 && !scene.Children(node).empty(); ++step)
    node = scene.Children(node).front();
  _selection.Append(scene.Object(node));
  _selectedParts = 1;
}

BenchAssembly::~BenchAssembly() { Teardown(); }

// The stride is rounded down: 25 parts and a count of 10 give indices 0, 2, ... 18. With no more
// parts than asked for, the stride is 1.
std::vector<VELBaseUnknown*> BenchAssembly::SampleParts(int count) const {
  std::vector<VELBaseUnknown*> sample;
  if (_parts.empty() || count <= 0) return sample;
  const std::size_t stride = _parts.size() > static_cast<std::size_t>(count)
                                 ? _parts.size() / static_cast<std::size_t>(count)
                                 : 1;
  for (std::size_t index = 0; index < _parts.size() && sample.size() < std::size_t(count);
       index += stride)
    sample.push_back(_parts[index]);
  return sample;
}

std::string AliveSince(const velhost::AliveCounts& before) {
  const velhost::AliveCounts now = velhost::Alive();
  std::string left;
  const auto more = [&](std::int64_t after, std::int64_t earlier, const char* what) {
    // Growth alone is reported; a count that fell is passed over.
    if (after <= earlier) return;
    left += (left.empty() ? "" : "; ") + std::to_string(after - earlier) + " more " + what;
  };
  more(now.objects, before.objects, "objects");
  more(now.sceneObjects, before.sceneObjects, "scene objects");
  more(now.extensions, before.extensions, "extensions");
  more(now.materials, before.materials, "materials");
  more(now.renderMapEntries, before.renderMapEntries, "render-map entries");
  more(now.pathElements, before.pathElements, "path elements");
  more(now.notifications, before.notifications, "notifications");
  more(now.handleLists, before.handleLists, "handle lists");
  return left;
}

// The borrowed pointers are dropped before the objects they point to. A second call finds no scene
// and returns an empty text.
std::string BenchAssembly::Teardown(bool countAlive) {
  if (!_scene) return {};
  _selection.RemoveAll();
  _parts.clear();
  _root = nullptr;
  const velhost::TeardownReport report = _scene->Teardown();
  // The scene must be gone before the counts are compared, or its own objects would show up as
  // left over.
  _scene.reset();
  std::string left;
  for (const std::string& name : report.leftovers) left += (left.empty() ? "" : ", ") + name;
  if (!left.empty()) left = "still referenced: " + left;
  const std::string more = countAlive ? AliveSince(_aliveBefore) : std::string();
  if (!more.empty()) left += (left.empty() ? "" : "; ") + more;
  return left;
}

namespace {

std::map<std::string, std::unique_ptr<BenchAssembly>>& Shared() {
  static std::map<std::string, std::unique_ptr<BenchAssembly>> assemblies;
  return assemblies;
}

}  // namespace

BenchAssembly& SharedAssembly(const AssemblyKind& kind) {
  std::unique_ptr<BenchAssembly>& held = Shared()[kind.Name()];
  // If building throws, the empty entry stays in the map and the next call tries again.
  if (!held) held = std::make_unique<BenchAssembly>(kind);
  return *held;
}

// References handed out by SharedAssembly end here; a later call builds afresh.
void TeardownSharedAssemblies() { Shared().clear(); }

}  // namespace kepmrl::bench
