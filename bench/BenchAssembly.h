#pragma once
// BenchAssembly: a generated product structure built into a live stand-in
// scene, with what the benchmarks pick from it: the root, the parts, a
// selection covering about a tenth of the parts, and a sample of parts.

#include <memory>
#include <string>
#include <vector>

#include "VELRuntime.h"
#include "velhost/Alive.h"
#include "velhost/Scene.h"

namespace kepmrl::bench {

enum class Shape { Balanced, Chain };

// Where the stand-in puts the objects in memory: in the order they were made
// (depth first, the caches' best case), or shuffled, as a host's loads and
// edits leave them.
enum class Layout { Creation, Shuffled };

// One size of one shape: balanced trees of fan-out 10 given by their depth
// below the root, chains by their length; on one layout.
struct AssemblyKind {
  Shape shape = Shape::Balanced;
  int level = 3;
  Layout layout = Layout::Creation;

  // "balanced/1111111/creation", "chain/100000/shuffled": the shape, the
  // number of occurrences and the layout.
  std::string Name() const;
  int Occurrences() const;
  // The generated description; the same one on every call (cached).
  const velhost::SceneDescription& Description() const;
};

class BenchAssembly {
 public:
  explicit BenchAssembly(const AssemblyKind& kind);
  ~BenchAssembly();
  BenchAssembly(const BenchAssembly&) = delete;
  BenchAssembly& operator=(const BenchAssembly&) = delete;

  velhost::Scene& Scene() { return *_scene; }
  int Occurrences() const { return _scene->Size(); }
  VELBaseUnknown* Root() const { return _root; }
  const std::vector<VELBaseUnknown*>& Parts() const { return _parts; }
  // Balanced: every tenth of the assemblies right above the parts; a chain:
  // the occurrence nine tenths of the way down. Pointers stay valid for the
  // assembly's life.
  const VELRawCollPV& Selection() const { return _selection; }
  int SelectedParts() const { return _selectedParts; }
  // Up to `count` parts spread evenly over the structure.
  std::vector<VELBaseUnknown*> SampleParts(int count) const;

  // Releases every extension and object; what is left alive of them, or of
  // what the plug-in made since the assembly was built, as text ("" when
  // nothing). The destructor does it if not done. Without `countAlive`,
  // only what the scene itself still finds referenced: for an assembly torn
  // down while another, built after it, lives on and changes (AliveSince
  // then checks both at once).
  std::string Teardown(bool countAlive = true);

 private:
  velhost::AliveCounts _aliveBefore;
  std::unique_ptr<velhost::Scene> _scene;
  VELBaseUnknown* _root = nullptr;
  std::vector<VELBaseUnknown*> _parts;
  VELRawCollPV _selection;
  int _selectedParts = 0;
};

// What is alive now and was not at `before` ("2 more extensions; ..."), or "".
std::string AliveSince(const velhost::AliveCounts& before);

// One live assembly per kind for the whole run, built on first use, for the
// benchmarks that leave the structure as they found it.
BenchAssembly& SharedAssembly(const AssemblyKind& kind);
// Tears every shared assembly down (before the process exits, so that the
// plug-in's objects go while the host is still whole).
void TeardownSharedAssemblies();

}  // namespace kepmrl::bench
