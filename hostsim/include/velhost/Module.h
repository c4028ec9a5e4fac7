#pragma once
// Modules as the host application loads them: loading one by its path,
// creating a component by the name a module registered, and dropping an
// object's extensions. Nothing here is visible to a module.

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

}  // namespace velhost
