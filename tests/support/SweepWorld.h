#pragma once
// What the full fault sweep works on: a small scene, the world of one
// attempt (the scene, a service and the extensions taken), the plug-in's
// entry points, each with what it needs done first, and the clean-up that
// undoes everything through the plug-in's own operations.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "KEPIMrlGhostingServices.h"
#include "KEPIProductShadingAndColors.h"
#include "VELRuntime.h"
#include "support/TestHost.h"
#include "velhost/Scene.h"

namespace kepmrl::test {

// Root (assembly)
// +-- Sub (assembly, a material of its own)
// |   +-- A  red
// |   +-- B  blue, lacking the model-events interface
// +-- C  green, with other state in the inheritance word
velhost::SceneDescription SweepScene();

// What a person sees and what the host stores, references left out.
std::vector<std::string> Picture(const velhost::Scene& scene);

// What one attempt works on.
struct World {
  std::optional<velhost::Scene> scene;
  KEPIMrlGhostingServices_var service;
  std::vector<KEPIProductShadingAndColors_var> extensions;
  std::optional<velhost::TeardownReport> report;  // when the operation tore the scene down
  std::vector<std::string> before;

  VELBaseUnknown* Object(const char* name) const { return scene->Object(scene->Find(name)); }
  VELBaseUnknown* Navigation(const char* name) const {
    return scene->Interface(scene->Find(name), velhost::Iface::NavOccurrence);
  }
  KEPIProductShadingAndColors& Extension(const char* name) {
    extensions.push_back(ExtensionOf(Object(name)));
    if (extensions.back().IsNull()) ThrowErrorNullVar();
    return *extensions.back().GetPointer();
  }
  void Reset() {
    extensions.clear();
    service = KEPIMrlGhostingServices_var();
    report.reset();
    scene.reset();
    before.clear();
  }
  void Build(bool withService) {
    scene.emplace(SweepScene());
    before = Picture(*scene);
    if (withService) service = CreateService();
  }
};

struct EntryPoint {
  const char* name;
  bool service;                           // the world has a service to start with
  bool givesUp;                           // runs in a destructor: no throw faults
  std::function<void(World&)> prepare;    // unarmed, after the world is built
  std::function<void(World&)> operation;  // armed
  bool changesThroughService = true;      // with a service: only the service changes products
};

// A selection list for GhostAllExcept.
class Selection {
 public:
  explicit Selection(std::initializer_list<VELBaseUnknown*> objects) {
    for (VELBaseUnknown* object : objects) _list.Append(object);
  }
  const VELRawCollPV& List() const { return _list; }

 private:
  VELRawCollPV _list;
};

// Both constructions and destructions, the six operations of the extension
// and the five of the service, and what the runtime asks of the classes.
std::vector<EntryPoint> EntryPoints();

// Undoes everything that can be undone: the service's UnghostAll, then
// Restore on every extension (only the former with `serviceOnly`). With
// `faultAllowed` the injected exception may come out of any of them (and is
// swallowed here); otherwise nothing may throw, and each must succeed when
// `mustSucceed`.
void UndoAll(World& w, bool faultAllowed, bool mustSucceed, bool serviceOnly = false);

}  // namespace kepmrl::test
