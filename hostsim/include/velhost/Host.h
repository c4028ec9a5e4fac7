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

// The path of the built plug-in: $KEPMRL_MODULE when set, else the path the
// build put in (tests and tools run from the build tree).
std::string DefaultModulePath();

// Creates a component by the name a module registered; the result holds one
// reference for the caller (adopt it), or is null for an unknown name.
VELBaseUnknown* CreateByName(const char* name);

// What is alive in the process, from the stand-in's own counts.
struct AliveCounts {
  std::int64_t objects = 0;        // every VELBaseUnknown that is not a scene object's part
  std::int64_t sceneObjects = 0;   // objects of scenes not yet torn down
  std::int64_t extensions = 0;
  std::int64_t materials = 0;
  std::int64_t renderMapEntries = 0;
  std::int64_t renderMapOpacities = 0;
  std::int64_t pathElements = 0;
  std::int64_t notifications = 0;
  std::int64_t handleLists = 0;    // VELListValVELBaseUnknown_var storage in use
  bool Nothing() const noexcept;   // all zero, opacities aside
  std::string Describe() const;    // "2 extensions, 1 material", or "nothing"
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

}  // namespace velhost
