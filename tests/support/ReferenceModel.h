#pragma once
// ReferenceModel: what the plug-in should do, written from its rules rather
// than from its code. It mirrors every operation of both interfaces on a
// small picture of the host: each scene object's stored values, its top
// representation and material, the render map, the notifications sent, and
// the plug-in's own bookkeeping (each extension's saved records and capture
// lists, each service's two sets). A test applies the same operation to the
// plug-in and to the model and compares statuses, stored state, what is
// displayed and the references held.
//
// The model is exact while no host fault is reached, and under the faults it
// knows (Models): a failure status from the writes and reads of visual
// properties, from the navigation's entity and from render-map withdrawals,
// counted call by call as the plug-in makes them. After any other fault the
// plug-in's state depends on where the fault struck, and a caller checks
// robustness instead (see SequenceRunner).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VELRuntime.h"
#include "velhost/Faults.h"
#include "velhost/Scene.h"

namespace kepmrl::test {

// A visual values record: only the two values the plug-in reads or sets.
struct ModelValues {
  std::optional<int> pick;
  std::optional<unsigned> opacity;
};

// A notification the plug-in should have dispatched.
struct ModelEvent {
  int node = -1;
  int propertyType = -1;
  int geomType = -1;
  int value = -1;  // the pick for type 8, the opacity for types 1 and 5
  friend bool operator==(const ModelEvent&, const ModelEvent&) = default;
};

class ReferenceModel {
 public:
  // Reads the scene's structure and its state before anything was done to it.
  ReferenceModel(const velhost::Scene& scene, bool legacy);

  bool Legacy() const noexcept { return _legacy; }

  // Whether the model follows the plug-in under `fault`; then Arm makes the
  // model's calls fail as the host's will, until Disarm.
  static bool Models(const velhost::Fault& fault);
  void Arm(const velhost::Fault& fault);
  void Disarm() noexcept { _fault.reset(); }
  int Size() const noexcept { return static_cast<int>(_nodes.size()); }

  // A cast of the node to the shading interface: makes its extension (which
  // captures the node's state) the first time. False when the node (-1: a
  // null pointer) has no extension to give.
  bool Extension(int node);
  bool HasExtension(int node) const;

  // The extension's operations, on an existing extension.
  HRESULT Ghost(int node, unsigned char pickFlag);
  HRESULT GhostWithColor(int node, int colorType);
  HRESULT SetSemiTransparent(int node);
  HRESULT Restore(int node);
  HRESULT SaveInitialState(int node);

  // The host's own edits (velhost::Scene's SetColour, SetOpacity, SetPick).
  bool SetColour(int node, velhost::Rgb colour);
  void SetOpacity(int node, unsigned opacity);
  void SetPick(int node, int pick);

  // Services, by slot. A slot holds at most one live service.
  void CreateService(int slot);
  void DestroyService(int slot);
  bool HasService(int slot) const;
  HRESULT GhostProduct(int slot, int node, unsigned char pickFlag);
  HRESULT GhostProductWithColor(int slot, int node, int colorType);
  HRESULT UnghostProduct(int slot, int node);
  HRESULT GhostAllExcept(int slot, int root, const std::vector<int>& selection,
                         unsigned char pickFlag);
  HRESULT UnghostAll(int slot);

  // Comparisons with the live scene: an empty text when they agree, else
  // what differs. References are compared as changes from what the scene
  // started with, so that what the stand-in itself holds does not matter.
  std::string CompareState(const velhost::Scene& scene) const;
  std::string CompareDisplay(const velhost::Scene& scene) const;
  // Compares the notifications since the last call and forgets them; the
  // scene's log is cleared too.
  std::string CompareEvents(velhost::Scene& scene);

  // What the display model should show of the node, from the model's state.
  velhost::Look ExpectedLook(int node) const;
  // Nodes the descendants query gives for the node, in order (-1: none).
  std::vector<int> Descendants(int node) const;

 private:
  struct Node {
    // Fixed by the scene.
    int parent = -1;
    std::vector<int> children;
    std::vector<int> navChildren;  // what its entity lists, nulls left out
    unsigned missing = 0;
    bool geometry = false;
    bool listed = true;
    bool implNull = false;
    velhost::RepKind rep = velhost::RepKind::Bag;
    HRESULT navStatus = S_OK;
    bool navNull = false;
    HRESULT listStatus = S_OK;
    int show = 1;
    std::uintptr_t identity = 0;
    ULONG baseReferences = 0;
    // Changed by the plug-in.
    int pick = 1;
    unsigned opacityOwn = 100;
    unsigned opacityBelow = 100;
    int material = -1;
    unsigned inheritanceWord = 0;
    int repValue = 0;
  };
  struct Material {
    velhost::Rgb diffuse;
    bool active = true;
    int baseReferences = 0;  // what the host holds besides what the model counts
  };
  struct RepRecord {
    int material = -1;
    unsigned mode = 0;
    int repValue = 0;
  };
  struct Ext {
    ModelValues initialPick, modifiedPick, initialOpacity, modifiedOpacity;
    bool opacityModified = false;
    bool pickModified = false;
    // S_OK when the last capture read the value, else the read's failure:
    // such a value is neither changed nor put back.
    HRESULT pickRead = S_OK;
    HRESULT opacityRead = S_OK;
    bool captureCurrent = true;    // captured since the last Restore that reached the materials
    std::vector<int> visuObjects;  // -1 where the object gave no implementation
    std::vector<std::optional<RepRecord>> repRecords;
    std::optional<int> overrideMaterial;
  };
  struct Service {
    std::vector<int> shadedOrder;  // insertion order, one entry per object
    std::set<int> shaded;
    std::set<int> failed;  // recorded products whose last Restore failed
    std::set<int> pushed;
    bool renderMapActive = false;
    int opacityIndex = 0;
  };

  // One host call of `op` as the plug-in makes it: the armed fault's status
  // when it strikes, else S_OK.
  HRESULT Call(velhost::Op op);
  HRESULT PopType(int node);
  // Whether a product recorded after `node` waits for a retry.
  static bool FailedNewerThan(const Service& service, int node);
  bool Has(int node, velhost::Iface which) const;
  bool Writable(int node) const;
  HRESULT Apply(int node, const ModelValues& values, int geomType, int propertyType);
  HRESULT ChangePick(int node, Ext& ext, int pick);
  HRESULT ChangeOpacity(int node, Ext& ext, unsigned opacity);
  void ReadInitial(int node, Ext& ext);
  // The two opacity writes: the first failure of the two, else S_OK.
  HRESULT WriteOpacity(int node, const ModelValues& values);
  HRESULT Capture(int product, Ext& ext);
  // Before a change: a fresh capture in place of every earlier run, when
  // the last Restore got through to the materials.
  void Refresh(int node, Ext& ext);
  int NewMaterial(velhost::Rgb diffuse);
  void ApplyOverride(int node, Ext& ext, velhost::Rgb colour);
  void DropOverride(Ext& ext);
  void PutOnRep(int node, int material, unsigned mode, int repValue);
  int MaterialReferences(int material) const;
  int ObjectReferences(int node) const;
  HRESULT ChangeAndRecord(int slot, int node, HRESULT (ReferenceModel::*change)(int, int),
                          int argument);
  HRESULT GhostArg(int node, int pickFlag) {
    return Ghost(node, static_cast<unsigned char>(pickFlag));
  }
  HRESULT GhostWithColorArg(int node, int colorType) { return GhostWithColor(node, colorType); }

  bool _legacy;
  std::optional<velhost::Fault> _fault;
  std::int64_t _counted = 0;
  std::vector<Node> _nodes;
  std::vector<Material> _materials;
  std::map<int, Ext> _extensions;
  std::map<int, Service> _services;
  int _nextOpacityIndex = 1;
  std::set<int> _opacities;
  bool _renderMapEnabled = false;
  std::map<int, int> _renderMap;  // node -> opacity index
  std::vector<ModelEvent> _events;
  std::vector<int> _extensionReferenceOffset;  // per node, once its extension exists
};

}  // namespace kepmrl::test
