/*
 * Keeps its own copy of a scene's nodes, materials, render map and notifications, carries out
 * ghosting and restoring on that copy, and compares the outcome with the real scene. The first use
 * of an extension captures the starting values; later changes write to the nodes and queue events,
 * and Restore puts the captured records back. Services sit above this and remember which products
 * they changed and in which order. Host calls that can fail go through one counter, so an armed
 * fault strikes here at the same call as in the host only if the operations make their calls in
 * the same order and number. The comparisons return empty text when both sides agree.
 */
#include "support/ReferenceModel.h"

#include <algorithm>
#include <sstream>

#include "VELVisualization.h"
#include "support/GhostLook.h"
#include "velhost/RenderMap.h"

namespace kepmrl::test {
namespace {

using velhost::Iface;
using velhost::RepKind;
using velhost::Rgb;

// Covers the low 23 bits of the inheritance word. The upper 9 bits are left as they are when a
// material is put on a rep.
constexpr unsigned kModeMask = 0x7FFFFFu;
// Bit 12, which lies inside kModeMask, so putting back a captured mode also puts back whether the
// material overrides those below.
constexpr unsigned kOverrideBit = 4096u;

// A value outside 0 to 3 gives black and is not an error.
Rgb ColourOf(int colorType) {
  switch (colorType) {
    case 0:
      return {1.0f, 0.0f, 0.0f};
    case 1:
      return {0.0f, 1.0f, 0.0f};
    case 2:
      return {0.0f, 0.0f, 1.0f};
    case 3:
      return {1.0f, 1.0f, 0.0f};
    default:
      return {0.0f, 0.0f, 0.0f};
  }
}

bool Extended(const std::string& type) {
  return type == "PCCMemKWBReference" || type == "PCCMemKWBInstance" || type == "KWBOccurrence";
}

// The first failure of a run of statuses, else S_OK.
class FirstFailure {
 public:
  // Success codes leave no trace, S_FALSE included: S_FALSE, then E_FAIL, then another failure
  // gives E_FAIL, while S_FALSE alone gives S_OK.
  void Add(HRESULT status) {
    if (status < 0 && _status >= 0) _status = status;
  }
  HRESULT Get() const { return _status; }

 private:
  HRESULT _status = S_OK;
};

std::string Text(const Rgb& c) {
  std::ostringstream out;
  out << "(" << c.r << "," << c.g << "," << c.b << ")";
  return out.str();
}

std::string Text(const velhost::Look& look) {
  std::ostringstream out;
  out << "opacity " << look.opacity << (look.pickable ? " pickable" : " unpickable") << " colour "
      << Text(look.colour) << (look.renderMap ? " render-map" : "")
      << (look.shown ? "" : " hidden");
  return out.str();
}

}  // namespace

// What is read here becomes the starting state and the baseline of the reference counts. The model
// begins without extensions or services, so the scene must not have any of its own yet.
ReferenceModel::ReferenceModel(const velhost::Scene& scene, bool legacy) : _legacy(legacy) {
  const int size = scene.Size();
  _nodes.resize(size);
  _extensionReferenceOffset.assign(size, -1);
  for (int n = 0; n < size; ++n) {
    const velhost::NodeDescription& description = scene.Description(n);
    Node& node = _nodes[n];
    node.parent = description.parent;
    node.children = scene.Children(n);
    // Two child lists are kept because two walks differ: Capture follows navChildren, which may
    // name extra or repeated objects, and Descendants follows children.
    node.navChildren = node.children;
    node.navChildren.insert(node.navChildren.end(), description.extraChildren.begin(),
                            description.extraChildren.end());
    node.missing = description.missing;
    node.geometry = description.geometry;
    node.listed = description.listed;
    node.implNull = description.implNull;
    node.rep = description.rep;
    node.navStatus = description.navEntityStatus;
    node.navNull = description.navEntityNull;
    node.listStatus = description.listChildrenStatus;
    node.show = description.show;
    // What orders the object in a handle set: its implementation, else its
    // own base interface.
    VELBaseUnknown* object = scene.Object(n);
    VELBaseUnknown* identity = object->GetImpl(0);
    if (!identity) {
      void* base = nullptr;
      if (object->QueryInterface(VELBaseUnknown::InterfaceId(), &base) >= 0 && base) {
        identity = static_cast<VELBaseUnknown*>(base);
        // The address serves just as a sort key and is not used to reach the object, so the
        // reference that QueryInterface added is given back at once.
        identity->Release();
      } else {
        identity = object;
      }
    }
    node.identity = reinterpret_cast<std::uintptr_t>(identity);
    if (!Extended(description.type)) node.missing |= 1u << 31;  // no extension for this type

    const velhost::NodeState state = scene.State(n);
    node.baseReferences = state.references;
    node.pick = state.pick;
    node.opacityOwn = state.opacityOwn;
    node.opacityBelow = state.opacityBelow;
    node.inheritanceWord = state.inheritanceWord;
    node.repValue = state.repValue;
    if (state.hasMaterial) {
      node.material = static_cast<int>(_materials.size());
      // The node's own reference is taken off because MaterialReferences counts it again from
      // node.material. A material read with 3 references is stored with 2, and the node brings it
      // back to 3.
      _materials.push_back(
          Material{state.materialColour, state.materialActive, state.materialReferences - 1});
    }
  }
}

// Tells whether the model can predict the outcome of a fault. Faults with a success status, and
// those that strike any operation, are refused.
bool ReferenceModel::Models(const velhost::Fault& fault) {
  if (fault.status >= 0 || fault.op == velhost::Op::Any) return false;
  switch (fault.op) {
    case velhost::Op::SetVisProperties:
    case velhost::Op::GetVisProperties:
    case velhost::Op::RenderMapPopType:
      return fault.kind == velhost::FaultKind::Status;
    case velhost::Op::GetNavEntity:
      // What it hands back with the failure is given back, never walked.
      return fault.kind == velhost::FaultKind::Status ||
             fault.kind == velhost::FaultKind::PartThenStatus ||
             fault.kind == velhost::FaultKind::AllThenStatus;
    default:
      return false;
  }
}

// Counting restarts, so callNumber is relative to the moment of arming.
void ReferenceModel::Arm(const velhost::Fault& fault) {
  _fault = fault;
  _counted = 0;
}

// Stands for one host call and returns the status it would give. With callNumber 2 the first call
// of that operation succeeds and the second fails; the third fails too if the fault is persistent
// and succeeds otherwise. A call that is modelled twice or left out would shift the strike to the
// wrong place.
HRESULT ReferenceModel::Call(velhost::Op op) {
  if (!_fault || _fault->op != op) return S_OK;
  ++_counted;
  const bool strikes =
      _counted == _fault->callNumber || (_fault->persistent && _counted > _fault->callNumber);
  return strikes ? _fault->status : S_OK;
}

// A set bit in missing means the interface is absent.
bool ReferenceModel::Has(int node, velhost::Iface which) const {
  return (_nodes[node].missing & static_cast<unsigned>(which)) == 0;
}

// Apply needs both interfaces: one to write the value, the other to announce it.
bool ReferenceModel::Writable(int node) const {
  return Has(node, Iface::VisProperties) && Has(node, Iface::ModelEvents);
}

bool ReferenceModel::HasExtension(int node) const { return _extensions.count(node) != 0; }

// Makes the extension on first request and captures the product's state at that moment. Failed
// reads are remembered in the extension and the status of the capture is dropped, so the answer is
// true even then. It is false for a negative node or a type without an extension.
bool ReferenceModel::Extension(int node) {
  if (node < 0) return false;
  if (_nodes[node].missing & (1u << 31)) return false;
  if (HasExtension(node)) return true;
  Ext& ext = _extensions[node];
  ReadInitial(node, ext);
  Capture(node, ext);
  return true;
}

void ReferenceModel::ReadInitial(int node, Ext& ext) {
  if (!Has(node, Iface::VisProperties)) return;
  // The opacity is read only once the pick was.
  ext.pickRead = Call(velhost::Op::GetVisProperties);
  if (ext.pickRead < 0) {
    // The opacity inherits the failure without a call of its own, so the fault counter moves by
    // one here and by two when the pick succeeds.
    ext.opacityRead = ext.pickRead;
    return;
  }
  ext.initialPick.pick = _nodes[node].pick;
  ext.opacityRead = Call(velhost::Op::GetVisProperties);
  if (ext.opacityRead >= 0) ext.initialOpacity.opacity = _nodes[node].opacityOwn;
}

// The second write is attempted even when the first one fails, and the earlier failure is the one
// reported.
HRESULT ReferenceModel::WriteOpacity(int node, const ModelValues& values) {
  FirstFailure failures;
  failures.Add(Apply(node, values, VELVisGeomSurface, VELVisPropertyOpacity));
  failures.Add(Apply(node, values, VELVisGeomSurface, VELVisPropertyOpacityBelow));
  return failures.Get();
}

// A node that is not writable is a success that makes no call. A failing call returns before any
// value or event is touched, so state and notifications stay in step.
HRESULT ReferenceModel::Apply(int node, const ModelValues& values, int geomType, int propertyType) {
  if (!Writable(node)) return S_OK;
  if (const HRESULT failed = Call(velhost::Op::SetVisProperties); failed < 0) return failed;
  Node& n = _nodes[node];
  // Stays -1 in the event when the values hold nothing for this property; the event is sent all
  // the same.
  int shown = -1;
  if (propertyType == VELVisPropertyPick && values.pick) {
    n.pick = *values.pick;
    shown = *values.pick;
  }
  if (propertyType == VELVisPropertyOpacity && values.opacity) {
    n.opacityOwn = *values.opacity;
    shown = static_cast<int>(*values.opacity);
  }
  if (propertyType == VELVisPropertyOpacityBelow && values.opacity) {
    n.opacityBelow = *values.opacity;
    shown = static_cast<int>(*values.opacity);
  }
  _events.push_back(ModelEvent{node, propertyType, geomType, shown});
  return S_OK;
}

// Walks the product depth first with an explicit stack and appends one rep record and one object
// for each node entered. The two lists must stay equally long, because Restore pairs them by
// index; a node without a bag therefore gets an empty record.
HRESULT ReferenceModel::Capture(int product, Ext& ext) {
  if (!Has(product, Iface::GeoVisu)) return S_OK;
  // Each object is entered once per capture, where it is first reached: one
  // met again, above or beside, is passed over with the status unchanged.
  std::set<int> captured{product};
  struct Frame {
    int node;
    std::size_t next = 0;
    HRESULT status = S_OK;
    bool walk = false;
  };
  auto open = [&](int n) {
    const Node& node = _nodes[n];
    if (node.rep == RepKind::Bag)
      ext.repRecords.push_back(
          RepRecord{node.material, node.inheritanceWord & kModeMask, node.repValue});
    else
      ext.repRecords.push_back(std::nullopt);
    // Without an implementation the object's 3D visualisation interface
    // stands for it, so that it is still put back.
    ext.visuObjects.push_back(n);
    Frame frame{n};
    if (!Has(n, Iface::NavOccurrence)) return frame;
    if (const HRESULT failed = Call(velhost::Op::GetNavEntity); failed < 0) {
      // A fault that hands back what the call fills lets a call that fails
      // on its own give its own status.
      const bool handsBack = _fault->kind != velhost::FaultKind::Status;
      // Call fails only while a fault is armed, so _fault can be read here. With PartThenStatus
      // and a node whose own status is E_FAIL, the frame gets E_FAIL rather than the fault's
      // status.
      frame.status = handsBack && node.navStatus != S_OK ? node.navStatus : failed;
      return frame;
    }
    // The host gives no entity with a status other than S_OK.
    frame.status = node.navStatus;
    if (node.navStatus != S_OK || node.navNull || !Has(n, Iface::NavEntity)) return frame;
    // A failed child listing just ends the descent. The status stays that of the entity call.
    frame.walk = node.listStatus >= 0;
    return frame;
  };
  std::vector<Frame> path;
  path.push_back(open(product));
  for (;;) {
    // Fetched anew on each turn, because push_back may move the frames and leave an older
    // reference dangling.
    Frame& top = path.back();
    const std::vector<int>& children = _nodes[top.node].navChildren;
    if (top.walk && top.next < children.size()) {
      const int child = children[top.next++];
      if (!Has(child, Iface::NavEntity) || !Has(child, Iface::GeoVisu)) continue;
      if (!captured.insert(child).second) continue;
      path.push_back(open(child));
      continue;
    }
    const HRESULT status = top.status;
    path.pop_back();
    if (path.empty()) return status;
    // A child's status replaces its parent's, so the last child entered decides. If the first
    // child fails and the second succeeds, the capture reports the second's success.
    path.back().status = status;
  }
}

void ReferenceModel::Refresh(int node, Ext& ext) {
  // While a change is in force the nodes hold ghosted values, and reading them again would make
  // those the originals. An opacity of 100 ghosted to 25 and then ghosted again must still go back
  // to 100.
  if (ext.captureCurrent || ext.opacityModified || ext.pickModified) return;
  ext.visuObjects.clear();
  ext.repRecords.clear();
  ReadInitial(node, ext);
  Capture(node, ext);
  ext.captureCurrent = true;
}

// Changes the state directly, as do SetOpacity and SetPick: no event is queued and no host call is
// counted. False means the node has no rep to colour.
bool ReferenceModel::SetColour(int node, velhost::Rgb colour) {
  Node& n = _nodes[node];
  if (n.rep == RepKind::None) return false;
  n.material = NewMaterial(colour);
  return true;
}

void ReferenceModel::SetOpacity(int node, unsigned opacity) {
  _nodes[node].opacityOwn = opacity;
  _nodes[node].opacityBelow = opacity;
}

void ReferenceModel::SetPick(int node, int pick) { _nodes[node].pick = pick; }

// Materials are appended and stay in the list, so the indices held by nodes and records remain
// valid.
int ReferenceModel::NewMaterial(velhost::Rgb diffuse) {
  _materials.push_back(Material{diffuse, true, 0});
  return static_cast<int>(_materials.size()) - 1;
}

void ReferenceModel::PutOnRep(int node, int material, unsigned mode, int repValue) {
  Node& n = _nodes[node];
  if (n.rep != RepKind::Bag) return;
  n.material = material;
  // With a word of 0x800003 and a mode of 4096 the result is 0x801000: the high bit survives and
  // the low bits are replaced.
  n.inheritanceWord = (n.inheritanceWord & ~kModeMask) | (mode & kModeMask);
  n.repValue = repValue;
}

// Gives up the extension's hold on the material. A rep that shows the material keeps it.
void ReferenceModel::DropOverride(Ext& ext) { ext.overrideMaterial.reset(); }

// The material is made and held even when the node has no visualisation interface to put it on.
// GhostWithColor makes none in that case, and the reference counts differ accordingly.
void ReferenceModel::ApplyOverride(int node, Ext& ext, velhost::Rgb colour) {
  DropOverride(ext);
  const int material = NewMaterial(colour);
  ext.overrideMaterial = material;
  if (Has(node, Iface::GeoVisu)) PutOnRep(node, material, kOverrideBit, 1);
}

// A value the capture could not read is not changed: its read's failure
// stands for the write.
HRESULT ReferenceModel::ChangePick(int node, Ext& ext, int pick) {
  ext.modifiedPick.pick = pick;
  // Set before the read is checked, so a change that fails still counts as one and blocks Refresh
  // until Restore clears it.
  ext.pickModified = true;
  if (ext.pickRead < 0) return ext.pickRead;
  return Apply(node, ext.modifiedPick, VELVisGeomAll, VELVisPropertyPick);
}

// Like the pick, the opacity is marked as modified before anything can fail. The initial values
// stay untouched for Restore.
HRESULT ReferenceModel::ChangeOpacity(int node, Ext& ext, unsigned opacity) {
  ext.modifiedOpacity = ext.initialOpacity;
  ext.modifiedOpacity.opacity = opacity;
  ext.opacityModified = true;
  if (ext.opacityRead < 0) return ext.opacityRead;
  return WriteOpacity(node, ext.modifiedOpacity);
}

// Pick, opacity and colour follow in this order, which fixes the order of the events and of the
// counted calls. A failed write does not keep the colour from being applied. The extension must
// already exist, since at() throws without it.
HRESULT ReferenceModel::Ghost(int node, unsigned char pickFlag) {
  Ext& ext = _extensions.at(node);
  Refresh(node, ext);
  FirstFailure result;
  result.Add(ChangePick(node, ext, pickFlag != 0 ? 1 : 0));
  result.Add(ChangeOpacity(node, ext, 25));
  ApplyOverride(node, ext, kGhostWhite);
  return result.Get();
}

HRESULT ReferenceModel::GhostWithColor(int node, int colorType) {
  Ext& ext = _extensions.at(node);
  Refresh(node, ext);
  FirstFailure result;
  result.Add(ChangePick(node, ext, 0));
  result.Add(ChangeOpacity(node, ext, 25));
  DropOverride(ext);
  if (Has(node, Iface::GeoVisu)) {
    const int material = NewMaterial(ColourOf(colorType));
    ext.overrideMaterial = material;
    PutOnRep(node, material, kOverrideBit, 1);
  }
  return result.Get();
}

HRESULT ReferenceModel::SetSemiTransparent(int node) {
  Ext& ext = _extensions.at(node);
  Refresh(node, ext);
  FirstFailure result;
  // The values now in force are the modified ones if there was a change, else the captured ones. A
  // value that was not read counts as 0, so no pick is written for it.
  const ModelValues& pickFrom = ext.pickModified ? ext.modifiedPick : ext.initialPick;
  if (pickFrom.pick.value_or(0) != 0) result.Add(ChangePick(node, ext, 0));
  const ModelValues& opacityFrom = ext.opacityModified ? ext.modifiedOpacity : ext.initialOpacity;
  // An opacity of 75 already in force ends the call here, leaving the present colour alone.
  if (opacityFrom.opacity.value_or(0) == 75) return result.Get();
  const HRESULT opacity = ChangeOpacity(node, ext, 75);
  result.Add(opacity);
  // Unlike in Ghost, a failed opacity write keeps the white material from being applied.
  if (opacity < 0) return result.Get();
  ApplyOverride(node, ext, kGhostWhite);
  return result.Get();
}

// Writes back pick, opacity and then the reps, and stops at the first failure so that the rest can
// be retried. The override material stays held by the extension until the next override replaces
// it.
HRESULT ReferenceModel::Restore(int node) {
  Ext& ext = _extensions.at(node);
  // Only the values the capture read are written back.
  ext.pickModified = false;
  if (ext.pickRead >= 0) {
    const HRESULT pick = Apply(node, ext.initialPick, VELVisGeomAll, VELVisPropertyPick);
    if (pick < 0) return pick;
  }
  ext.opacityModified = false;
  if (ext.opacityRead >= 0) {
    const HRESULT opacity = WriteOpacity(node, ext.initialOpacity);
    if (opacity < 0) return opacity;
  }
  // Cleared once both values are back. After an earlier return it keeps its value, so a capture
  // that was current is not replaced by half-restored values.
  ext.captureCurrent = false;
  for (std::size_t i = 0; i < ext.visuObjects.size(); ++i) {
    const int object = ext.visuObjects[i];
    if (object < 0 || !Has(object, Iface::GeoVisu)) continue;
    const std::optional<RepRecord>& record = ext.repRecords[i];
    if (!record) continue;
    PutOnRep(object, record->material, record->mode, record->repValue);
  }
  return S_OK;
}

// Refuses with S_FALSE while a change is in force. When the capture is still current, the new one
// is appended, so an object can appear twice; Restore goes through the records in order and the
// latest one prevails.
HRESULT ReferenceModel::SaveInitialState(int node) {
  Ext& ext = _extensions.at(node);
  if (ext.opacityModified || ext.pickModified) return S_FALSE;
  // Runs that a Restore retired are given up, as before a change.
  if (!ext.captureCurrent) {
    ext.visuObjects.clear();
    ext.repRecords.clear();
  }
  ReadInitial(node, ext);
  const HRESULT status = Capture(node, ext);
  ext.captureCurrent = true;
  return status;
}

void ReferenceModel::CreateService(int slot) {
  Service service;
  if (!_legacy) {
    // Indices count upwards and are not reused, so an entry of a destroyed service cannot be taken
    // for one of a later service.
    service.opacityIndex = _nextOpacityIndex++;
    _opacities.insert(service.opacityIndex);
  }
  _services[slot] = service;
}

// Removes the service's render map entries directly, without a PopType call that a fault could
// strike. Products it ghosted are not restored. An unknown slot is ignored.
void ReferenceModel::DestroyService(int slot) {
  const auto found = _services.find(slot);
  if (found == _services.end()) return;
  Service& service = found->second;
  if (!_legacy) {
    for (int pushed : service.pushed) _renderMap.erase(pushed);
    _opacities.erase(service.opacityIndex);
    if (service.renderMapActive) _renderMapEnabled = false;
  }
  _services.erase(found);
}

bool ReferenceModel::HasService(int slot) const { return _services.count(slot) != 0; }

HRESULT ReferenceModel::ChangeAndRecord(int slot, int node,
                                        HRESULT (ReferenceModel::*change)(int, int), int argument) {
  if (!Extension(node)) return E_FAIL;
  const HRESULT status = (this->*change)(node, argument);
  Service& service = _services.at(slot);
  // Recorded even when the change failed, since part of it may have been applied and has to be
  // undone. Ghosting the same product again keeps its first position in the order.
  if (service.shaded.insert(node).second) service.shadedOrder.push_back(node);
  return status;
}

HRESULT ReferenceModel::GhostProduct(int slot, int node, unsigned char pickFlag) {
  return ChangeAndRecord(slot, node, &ReferenceModel::GhostArg, pickFlag);
}

HRESULT ReferenceModel::GhostProductWithColor(int slot, int node, int colorType) {
  return ChangeAndRecord(slot, node, &ReferenceModel::GhostWithColorArg, colorType);
}

HRESULT ReferenceModel::PopType(int node) {
  const HRESULT status = Call(velhost::Op::RenderMapPopType);
  if (status >= 0) _renderMap.erase(node);  // else the host keeps the entry
  return status;
}

// With the order a, b, c and only c failed, the answer is true for a and b and false for c. It
// matters because restoring c later may write over what an older product has put back.
bool ReferenceModel::FailedNewerThan(const Service& service, int node) {
  const auto at = std::find(service.shadedOrder.begin(), service.shadedOrder.end(), node);
  for (auto newer = at == service.shadedOrder.end() ? service.shadedOrder.begin() : at + 1;
       newer != service.shadedOrder.end(); ++newer)
    if (service.failed.count(*newer)) return true;
  return false;
}

// Withdraws the render map entry and restores the product, each only if the service recorded it. A
// failed withdrawal outranks the status of the restore, which outranks a successful withdrawal;
// E_FAIL remains when neither was recorded.
HRESULT ReferenceModel::UnghostProduct(int slot, int node) {
  if (node < 0) return E_FAIL;
  Service& service = _services.at(slot);
  HRESULT result = E_FAIL;
  bool withdrawalFailed = false;
  if (service.pushed.count(node)) {
    // A withdrawal that fails stays recorded, and is the result.
    result = PopType(node);
    withdrawalFailed = result < 0;
    if (!withdrawalFailed) {
      service.pushed.erase(node);
      result = S_OK;
    }
  }
  if (!service.shaded.count(node)) return result;
  auto forget = [&] {
    service.shaded.erase(node);
    service.failed.erase(node);
    service.shadedOrder.erase(
        std::find(service.shadedOrder.begin(), service.shadedOrder.end(), node));
  };
  // Without an extension there is nothing to restore or retry, so the record is dropped.
  if (!Extension(node)) {
    forget();
    return result;
  }
  const HRESULT restored = Restore(node);
  if (!withdrawalFailed) result = restored;
  // Kept, to be tried again; one put back while a newer product waits for
  // its retry is kept too, to be put back again after it.
  if (restored < 0)
    service.failed.insert(node);
  else if (FailedNewerThan(service, node))
    service.failed.erase(node);
  else
    forget();
  return result;
}

// Lists the node and what lies below it, parents before children. A node that fails the test is
// left out, but its children are still visited.
std::vector<int> ReferenceModel::Descendants(int node) const {
  std::vector<int> found;
  if (node < 0) return found;
  std::vector<int> stack{node};
  while (!stack.empty()) {
    const int n = stack.back();
    stack.pop_back();
    if (_nodes[n].geometry && _nodes[n].listed && Has(n, Iface::GeoVisu)) found.push_back(n);
    const std::vector<int>& children = _nodes[n].children;
    // Pushed in reverse so that the first child is popped first: asm with p1, sub holding p3, and
    // p2 is visited as asm, p1, sub, p3, p2.
    for (auto child = children.rbegin(); child != children.rend(); ++child) stack.push_back(*child);
  }
  return found;
}

// Outside legacy mode the root is ghosted as a whole and the selected occurrences are entered in
// the render map, which draws them unghosted. Legacy mode has no map and ghosts each unselected
// occurrence by itself, or just the root when nothing is selected.
HRESULT ReferenceModel::GhostAllExcept(int slot, int root, const std::vector<int>& selection,
                                       unsigned char pickFlag) {
  if (root < 0) return E_FAIL;
  if (!_legacy) {
    Service& service = _services.at(slot);
    if (!service.renderMapActive) {
      _renderMapEnabled = true;
      service.renderMapActive = true;
    }
    const HRESULT result = GhostProduct(slot, root, pickFlag);
    Service& after = _services.at(slot);
    for (int selected : selection)
      for (int occurrence : Descendants(selected)) {
        after.pushed.insert(occurrence);
        // An occurrence already entered by another service is taken over, since the map holds one
        // opacity index per node.
        _renderMap[occurrence] = after.opacityIndex;
      }
    return result;
  }
  if (selection.empty()) return GhostProduct(slot, root, pickFlag);
  // Keyed by identity, so occurrences that share one are ghosted once, through the last one found.
  // The map's order is also the order of ghosting and thus of the events.
  std::map<std::uintptr_t, int> toGhost;
  for (int occurrence : Descendants(root)) toGhost[_nodes[occurrence].identity] = occurrence;
  for (int selected : selection)
    for (int occurrence : Descendants(selected)) toGhost.erase(_nodes[occurrence].identity);
  HRESULT result = E_FAIL;
  for (const auto& [identity, occurrence] : toGhost) {
    // A target of -1 makes GhostProduct return E_FAIL without recording anything. The final result
    // is that of the last occurrence, or E_FAIL when none is left to ghost.
    const int target = Has(occurrence, Iface::NavOccurrence) ? occurrence : -1;
    result = GhostProduct(slot, target, pickFlag);
  }
  return result;
}

// Restoring runs backwards because a later capture may contain an earlier ghosting. If p1 was
// ghosted before asm, the capture of asm shows p1 ghosted, so asm has to be put back first and p1
// after it.
HRESULT ReferenceModel::UnghostAll(int slot) {
  Service& service = _services.at(slot);
  if (service.renderMapActive) {
    _renderMapEnabled = false;
    service.renderMapActive = false;
  }
  FirstFailure result;
  // Withdrawn in identity order; one that fails stays recorded.
  std::vector<int> pushed(service.pushed.begin(), service.pushed.end());
  std::sort(pushed.begin(), pushed.end(),
            [&](int a, int b) { return _nodes[a].identity < _nodes[b].identity; });
  for (int node : pushed) {
    const HRESULT withdrawn = PopType(node);
    result.Add(withdrawn);
    if (withdrawn >= 0) service.pushed.erase(node);
  }
  // Restored newest first. Once one fails, it and every older one stay
  // recorded (the failed ones marked), to be put back again, in order, by
  // the retry.
  const std::vector<int> order = service.shadedOrder;
  // With the order a, b, c and a failure at b, c is forgotten, b is kept as failed, and a is kept
  // although its restore succeeded.
  std::set<int> kept;
  std::set<int> failed;
  for (auto node = order.rbegin(); node != order.rend(); ++node) {
    if (!Extension(*node)) continue;
    const HRESULT restored = Restore(*node);
    result.Add(restored);
    if (restored >= 0 && failed.empty()) continue;
    kept.insert(*node);
    if (restored < 0) failed.insert(*node);
  }
  Service& after = _services.at(slot);
  std::vector<int> keptInOrder;
  for (int node : after.shadedOrder)
    if (kept.count(node)) keptInOrder.push_back(node);
  after.shadedOrder = keptInOrder;
  after.shaded = kept;
  after.failed = failed;
  return result.Get();
}

// Adds up the holders: nodes, rep records and overrides, on top of what was there at the start. A
// new override material shown by one node has 0 + 1 + 2 = 3 references.
int ReferenceModel::MaterialReferences(int material) const {
  int references = _materials[material].baseReferences;
  for (const Node& node : _nodes)
    if (node.material == material) ++references;
  for (const auto& [node, ext] : _extensions) {
    for (const auto& record : ext.repRecords)
      if (record && record->material == material) ++references;
    if (ext.overrideMaterial == material) references += 2;  // the record's and the routine's
  }
  return references;
}

// A service holds a node once for ghosting it and once for its map entry. A capture holds it as
// often as it is listed, and the render map holds it once more.
int ReferenceModel::ObjectReferences(int node) const {
  int references = 0;
  for (const auto& [slot, service] : _services)
    references += static_cast<int>(service.shaded.count(node) + service.pushed.count(node));
  for (const auto& [owner, ext] : _extensions)
    references +=
        static_cast<int>(std::count(ext.visuObjects.begin(), ext.visuObjects.end(), node));
  references += static_cast<int>(_renderMap.count(node));
  return references;
}

std::string ReferenceModel::CompareState(const velhost::Scene& scene) const {
  std::ostringstream out;
  for (int n = 0; n < Size(); ++n) {
    const Node& node = _nodes[n];
    const velhost::NodeState state = scene.State(n);
    const std::string name = scene.Name(n);
    auto differs = [&](const char* what, auto actual, auto expected) {
      if (actual == expected) return;
      out << name << ": " << what << " is " << actual << ", expected " << expected << "\n";
    };
    differs("pick", state.pick, node.pick);
    differs("own opacity", state.opacityOwn, node.opacityOwn);
    differs("opacity below", state.opacityBelow, node.opacityBelow);
    differs("inheritance word", state.inheritanceWord, node.inheritanceWord);
    differs("rep value", state.repValue, node.repValue);
    differs("has an extension", state.hasExtension, HasExtension(n));
    differs("has a material", state.hasMaterial, node.material >= 0);
    if (state.hasMaterial && node.material >= 0) {
      const Material& material = _materials[node.material];
      if (!(state.materialColour == material.diffuse))
        out << name << ": material colour " << Text(state.materialColour) << ", expected "
            << Text(material.diffuse) << "\n";
      differs("material active", state.materialActive, material.active);
      differs("material references", state.materialReferences, MaterialReferences(node.material));
    }
    // What the stand-in holds for an extension of its own is measured once,
    // when the extension first shows, and must stay the same after.
    const long held = static_cast<long>(node.baseReferences) + ObjectReferences(n);
    long offset = 0;
    if (HasExtension(n)) {
      int& measured = const_cast<int&>(_extensionReferenceOffset[n]);
      if (measured < 0) measured = static_cast<int>(static_cast<long>(state.references) - held);
      offset = measured;
    }
    differs("references", static_cast<long>(state.references), held + offset);
    differs("held by the render map", velhost::RenderMapHolds(scene.Object(n)),
            _renderMap.count(n) != 0);
  }
  const velhost::RenderMapState map = velhost::RenderMap();
  if (map.enabled != _renderMapEnabled)
    out << "render map " << (map.enabled ? "enabled" : "disabled") << ", expected otherwise\n";
  if (map.entries != static_cast<int>(_renderMap.size()))
    out << "render map holds " << map.entries << " entries, expected " << _renderMap.size() << "\n";
  return out.str();
}

// Works out how a node should appear from itself and its ancestors, then lets a live render map
// entry replace the result.
velhost::Look ReferenceModel::ExpectedLook(int n) const {
  velhost::Look look;
  std::vector<int> line;  // the node, then its ancestors upwards
  for (int at = n; at >= 0; at = _nodes[at].parent) line.push_back(at);
  look.shown = true;
  look.pickable = true;
  look.opacity = _nodes[n].opacityOwn;
  // One hidden or unpickable ancestor is enough to hide the node or make it unpickable. Opacity is
  // the smallest on the line: an own value of 100 under a root with 25 below it gives 25.
  for (std::size_t i = 0; i < line.size(); ++i) {
    const Node& node = _nodes[line[i]];
    look.shown = look.shown && node.show != 0;
    look.pickable = look.pickable && node.pick == 1;
    if (i > 0) look.opacity = std::min(look.opacity, node.opacityBelow);
  }
  auto activeMaterial = [&](int at) -> const Material* {
    const Node& node = _nodes[at];
    if (node.rep == RepKind::None || node.material < 0) return nullptr;
    const Material& material = _materials[node.material];
    return material.active ? &material : nullptr;
  };
  auto overrides = [&](int at) {
    return activeMaterial(at) && (_nodes[at].inheritanceWord & kOverrideBit) != 0;
  };
  // Its own colour: its own material, else the nearest ancestor's that is
  // not forced down as an override; else grey.
  velhost::Rgb own;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!activeMaterial(line[i]) || (i > 0 && overrides(line[i]))) continue;
    own = activeMaterial(line[i])->diffuse;
    break;
  }
  look.colour = own;
  // The line runs upwards, so a later assignment comes from a higher ancestor.
  for (std::size_t i = 0; i < line.size(); ++i)
    if (overrides(line[i])) look.colour = activeMaterial(line[i])->diffuse;  // topmost wins
  const auto entry = _renderMap.find(n);
  // An entry counts only while the map is enabled and the service's opacity index still exists.
  if (_renderMapEnabled && entry != _renderMap.end() && _opacities.count(entry->second)) {
    look.renderMap = true;
    look.opacity = 100;
    look.colour = own;
    look.pickable = _nodes[n].pick == 1;  // drawn as the map's own, not the ghosted root's
  }
  return look;
}

std::string ReferenceModel::CompareDisplay(const velhost::Scene& scene) const {
  std::ostringstream out;
  for (int n = 0; n < Size(); ++n) {
    const velhost::Look shown = scene.Displayed(n);
    const velhost::Look expected = ExpectedLook(n);
    if (shown == expected) continue;
    out << scene.Name(n) << " shows " << Text(shown) << ", expected " << Text(expected) << "\n";
  }
  return out.str();
}

// Compares the notifications since the previous call, in order as well as in content. Both lists
// are emptied whatever the outcome, so a mismatch is not reported again by the next call.
std::string ReferenceModel::CompareEvents(velhost::Scene& scene) {
  std::vector<ModelEvent> actual;
  for (const velhost::EventRecord& event : scene.Events()) {
    const int value = event.propertyType == VELVisPropertyPick ? event.pick : event.opacity;
    actual.push_back(ModelEvent{event.node, event.propertyType, event.geomType, value});
  }
  scene.ClearEvents();
  std::ostringstream out;
  if (actual != _events) {
    auto list = [&](const std::vector<ModelEvent>& events) {
      for (const ModelEvent& e : events)
        out << " [" << (e.node >= 0 ? scene.Name(e.node) : "?") << " type " << e.propertyType
            << " geom " << e.geomType << " value " << e.value << "]";
    };
    out << "notifications:";
    list(actual);
    out << "\n  expected:";
    list(_events);
    out << "\n";
  }
  _events.clear();
  return out.str();
}

}  // namespace kepmrl::test
