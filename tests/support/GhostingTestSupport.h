#pragma once
// What the ghosting-service tests share: a selection list built from scene
// nodes, the host calls a piece of code makes, address order of scene
// objects, and assemblies to ghost.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "KEPIMrlGhostingServices.h"
#include "VELRuntime.h"
#include "support/TestHost.h"
#include "velhost/Faults.h"
#include "velhost/Record.h"
#include "velhost/Scene.h"

namespace kepmrl::test {

// A VELRawCollPV of scene objects, as a host command hands a selection over.
class Selection {
 public:
  Selection() = default;
  Selection(const velhost::Scene& scene, std::initializer_list<int> nodes);
  void Add(VELBaseUnknown* object) { _list.Append(object); }
  const VELRawCollPV& List() const noexcept { return _list; }
  operator const VELRawCollPV&() const noexcept { return _list; }  // NOLINT: implicit by design

 private:
  VELRawCollPV _list;
};

// The host calls that `run` makes, in order. Faults and the record are the
// caller's to arm before; the record is stopped afterwards even on a throw.
std::vector<velhost::HostCall> CallsOf(const std::function<void()>& run);

// "Op object" for each call whose operation is one of `ops` (all when
// empty), arguments left out.
std::vector<std::string> OpsAndObjects(const std::vector<velhost::HostCall>& calls,
                                       std::vector<velhost::Op> ops = {});

// How many calls of `op` there are, on `object` when it is not empty.
int Count(const std::vector<velhost::HostCall>& calls, velhost::Op op,
          const std::string& object = "");

// How many render-map calls there are.
int RenderMapCalls(const std::vector<velhost::HostCall>& calls);

// Arms one fault of `kind` at the `callNumber`-th call of `op`.
void ArmFault(velhost::Op op, velhost::FaultKind kind, std::int64_t callNumber = 1,
              HRESULT status = E_FAIL);

// The address that orders the node's object in a handle set: its GetImpl(0).
std::uintptr_t IdentityOf(const velhost::Scene& scene, int node);
bool Below(const velhost::Scene& scene, int lower, int higher);

// The first shuffle seed from 1 for which `wanted` holds of the scene built
// from `description` with it; 0 when none of the first few hundred does.
std::uint64_t SeedWhere(velhost::SceneDescription description,
                        const std::function<bool(const velhost::Scene&)>& wanted);

// A bicycle: "Frame" (red "Tube", blue "Fork"), "Wheels" ("FrontWheel" with
// black "Rim" and green "Tyre", yellow "RearWheel"; grey hub geometry of its
// own when `wheelsHaveGeometry`) and a brown "Seat", below "Bicycle".
velhost::SceneDescription Bicycle(bool wheelsHaveGeometry = false);

// A fresh ghosting service and, once built, one scene. Tear-down lets the
// service go first, then proves that the scene leaves nothing alive.
class ServiceSceneTest : public HostTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  void Build(const velhost::SceneDescription& description);
  // Ends a scene within a test: the service lets go of it, the scene is torn
  // down with nothing left alive, and a fresh service takes over.
  void FinishScene();

  int Node(const char* name) const { return scene->Find(name); }
  VELBaseUnknown* Object(const char* name) const { return scene->Object(Node(name)); }
  velhost::Look Displayed(const char* name) const { return scene->Displayed(Node(name)); }

  std::unique_ptr<velhost::Scene> scene;
  KEPIMrlGhostingServices_var service;
};

}  // namespace kepmrl::test
