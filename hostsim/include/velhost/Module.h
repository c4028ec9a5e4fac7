#pragma once
// The host-application side of the stand-in: loading a module, creating a
// component by name, counting what is alive, and resetting process-wide
// state between tests. Nothing here is visible to a module.

#include <cstdint>
#include <string>

#include "VELRuntime.h"

namespace velhost {

// What a module exports that the host needs.
struct Module {
  void* handle = nullptr;  // dlopen handle; a loaded module is never unloaded
  std::string path;
  IUnknown* (*serviceFactory)(VELBaseUnknown*, VELBaseUnknown*) = nullptr;
  IUnknown* (*extensionFactory)(VELBaseUnknown*, VELBaseUnknown*) = nullptr;
  int (*marker)() = nullptr;
};

// Loads the module at `path` (its static initialisers run now). On failure
// gives false and one line in `error`, e.g. "cannot load module 'x.so': ...".
bool LoadModule(const std::string& path, Module& module, std::string& error);

// Creates a component by the name a module registered; the result holds one
// reference for the caller (adopt it), or is null for an unknown name.
VELBaseUnknown* CreateByName(const char* name);

// Releases the extensions made for the object (through any of its
// interfaces), as the host does when it drops an object's extensions; the
// next cast makes them afresh. For benchmarks that time an extension's
// destruction apart from its object's.
void ReleaseExtensionsOf(VELBaseUnknown* object) noexcept;

// What is alive in the process, from the stand-in's own counts.
struct AliveCounts {
  std::int64_t objects = 0;       // every VELBaseUnknown that is not a scene object's part
  std::int64_t sceneObjects = 0;  // objects of scenes not yet torn down
  std::int64_t extensions = 0;
  std::int64_t materials = 0;
  std::int64_t renderMapEntries = 0;
  std::int64_t renderMapOpacities = 0;
  std::int64_t pathElements = 0;
  std::int64_t notifications = 0;
  std::int64_t handleLists = 0;   // VELListValVELBaseUnknown_var storage in use
  bool Nothing() const noexcept;  // all zero, opacities aside
  std::string Describe() const;   // "2 extensions, 1 material", or "nothing"
};
AliveCounts Alive();

// Render map state, for inspection.
struct RenderMapState {
  bool enabled = false;
  int opacities = 0;  // registered and not removed
  int entries = 0;
};
RenderMapState RenderMap();
// The opacity an object is drawn with by the render map, or a negative value
// when the map is disabled, the object is not pushed, or its index is gone.
float RenderMapOpacityOf(const VELBaseUnknown* object);
bool RenderMapHolds(const VELBaseUnknown* object);

// Resets what a test may leave behind in the process: the render map (its
// held handles released), the call record and the faults. Registrations made
// at load (meta-classes, dictionary, creation names) stay.
void ResetProcessState();

// Heap use of the whole process, counted by the stand-in's global operator
// new and delete (libVELHost.so replaces them), for benchmarks that measure
// what a module keeps. Bytes are the allocator's usable sizes, so that a
// block counts the same when it is freed as when it was made; the "real"
// counts add the allocator's header of each block (one word in front of
// it), which is what the process pays. The runtime's lists are also counted
// apart. Counting is off until started and costs one relaxed load per
// allocation while off.
// In a build under AddressSanitizer the sanitizer's own operators serve
// every allocation: nothing is counted and `available` is false.
struct AllocationCounts {
  bool available = false;
  std::int64_t live = 0;          // bytes allocated less bytes freed since the start
  std::int64_t peak = 0;          // the highest `live` reached since the start
  std::int64_t allocations = 0;   // blocks allocated since the start
  std::int64_t frees = 0;         // blocks freed since the start, older ones included
  std::int64_t liveReal = 0;      // `live` with each block's header
  std::int64_t peakReal = 0;      // the highest `liveReal` reached since the start
  std::int64_t listLive = 0;      // of `live`, the storage of the runtime's pointer lists
  std::int64_t listLiveReal = 0;  // the same with each block's header
};
// Starts counting from zero (again, when already counting).
void StartCountingAllocations();
// Stops counting and gives the counts since the start.
AllocationCounts StopCountingAllocations();

}  // namespace velhost
