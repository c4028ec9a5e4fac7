#include "shading/KEPMrlProductShadingAndColors.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace {

constexpr unsigned int kGhostOpacity = 25;
constexpr unsigned int kSemiTransparentOpacity = 75;

constexpr unsigned int kOverrideInheritance = VELInheritanceOverride;
constexpr int kOverrideRepValue = 1;

// Keeps the first failure of a sequence of steps that all run.
class FirstFailure {
 public:
  HRESULT Note(HRESULT status) noexcept {
    if (status < 0 && _first >= 0) _first = status;
    return status;
  }
  // The first failure noted, else `result`.
  HRESULT Or(HRESULT result) const noexcept { return _first < 0 ? _first : result; }

 private:
  HRESULT _first = S_OK;
};

// A material being made for an override. Unless handed over, it is given
// back to the host on the way out, with the reference taken on it if any.
class NewMaterial {
 public:
  NewMaterial() : _material(new VELGraphicMaterial()) {}
  ~NewMaterial() {
    if (!_material) return;
    if (_referenced) _material->SubReference();
    VELGraphicMaterial::Destroy(_material);
  }
  NewMaterial(const NewMaterial&) = delete;
  NewMaterial& operator=(const NewMaterial&) = delete;

  VELGraphicMaterial* Get() const noexcept { return _material; }
  void AddReference() {
    _material->AddReference();
    _referenced = true;
  }
  // The reference taken now belongs to whoever keeps the material.
  void HandOver() noexcept { _material = nullptr; }

 private:
  VELGraphicMaterial* _material;
  bool _referenced = false;
};

constexpr Rgb kWhite{1.0f, 1.0f, 1.0f};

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

void Configure(VELGraphicMaterial& material, const Rgb& colour) {
  for (const VELColorType type : {VELColorAmbient, VELColorDiffuse, VELColorSpecular}) {
    material.SetCoefficient(static_cast<VELCoefficientType>(type), 1.0f);
    material.SetColor(type, colour[0], colour[1], colour[2]);
  }
  material.SetCoefficient(VELCoefficientShininess, 0.8f);
  material.SetCoefficient(VELCoefficientReflectivity, 0.1f);
  material.SetMaterialPropertiesActivation(1);
}

bool IsBag(VELRep* rep) { return rep && rep->IsAKindOf(VEL3DBagRep::ClassName()); }

// An object's identity: its implementation, or its 3D visualisation
// interface when the host gives no implementation for it.
VELBaseUnknown* IdentityOf(VELI3DGeoVisu& geoVisu) {
  VELBaseUnknown* impl = geoVisu.GetImpl(0);
  return impl ? impl : &geoVisu;
}

VELPickAttribut PickOf(const VELVisPropertiesValues& values) {
  VELPickAttribut pick = VELPickOff;  // a read that yields nothing counts as 0
  values.GetPickAttr(pick);
  return pick;
}

unsigned int OpacityOf(const VELVisPropertiesValues& values) {
  unsigned int opacity = 0;  // a read that yields nothing counts as 0
  values.GetOpacity(opacity);
  return opacity;
}

// The notification outlives the path element it was built from.
VELModifyVisProperties MakeModifyNotification(VELBaseUnknown* object, VELVisGeomType geometryType,
                                              VELVisPropertyType propertyType,
                                              const VELVisPropertiesValues& values) {
  const VELPathElement path(nullptr);
  return VELModifyVisProperties(object, path, geometryType, propertyType, values);
}

// The identities a capture has reached. Those met in ascending order of
// address (each above every one before it, as where the host made its
// objects in the order of their structure) go to the end of a sorted array:
// asking for one above them all needs no lookup, and entering it touches only
// that array's end. The others go to an open-addressing set with linear
// probing: one flat array, grown by doubling, so that entering an object
// costs no allocation of its own, which a node-based set would cost for every
// object captured. Nothing is ever erased during a capture.
class IdentitySet {
 public:
  bool Contains(const VELBaseUnknown* identity) const noexcept {
    const auto key = reinterpret_cast<std::uintptr_t>(identity);
    if (key > _highest) return false;
    if (std::binary_search(_ascending.begin(), _ascending.end(), key)) return true;
    if (_slots.empty()) return false;
    for (std::size_t slot = Home(key);; slot = Next(slot)) {
      if (_slots[slot] == key) return true;
      if (!_slots[slot]) return false;
    }
  }
  // `identity` is not null and not held.
  void Insert(const VELBaseUnknown* identity) {
    const auto key = reinterpret_cast<std::uintptr_t>(identity);
    if (key > _highest) {
      _ascending.push_back(key);
      _highest = key;
      return;
    }
    // At most three quarters full: the table is what a capture on scattered
    // objects pays for most (a cache and TLB miss a lookup), so it is kept
    // small; linear probing stays short at that load.
    if ((_count + 1) * 4 > _slots.size() * 3) Grow();
    Place(key);
  }

 private:
  std::size_t Home(std::uintptr_t key) const noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >>
                                    _shift);
  }
  std::size_t Next(std::size_t slot) const noexcept { return (slot + 1) & (_slots.size() - 1); }
  void Place(std::uintptr_t key) noexcept {
    std::size_t slot = Home(key);
    while (_slots[slot]) slot = Next(slot);
    _slots[slot] = key;
    ++_count;
  }
  void Grow() {
    std::vector<std::uintptr_t> old(_slots.empty() ? 16 : _slots.size() * 2, 0);
    old.swap(_slots);
    _shift = 64 - static_cast<unsigned>(std::countr_zero(_slots.size()));
    _count = 0;
    for (const std::uintptr_t key : old)
      if (key) Place(key);
  }

  std::vector<std::uintptr_t> _ascending;  // sorted, the highest key entered last
  std::uintptr_t _highest = 0;             // the last of _ascending
  std::vector<std::uintptr_t> _slots;      // 0: empty; a power of two long
  std::size_t _count = 0;
  unsigned _shift = 64;
};

// One level of the path of the capture, from the product down to the object
// whose children are being walked. A slot serves every object met at its
// depth during one capture, so that going down costs no allocation of the
// walk's own. While entered it owns the references that navigation gave:
// its entity's and those of the child entries not yet walked.
class CaptureFrame {
 public:
  CaptureFrame() = default;
  ~CaptureFrame() { Leave(); }
  CaptureFrame(const CaptureFrame&) = delete;
  CaptureFrame& operator=(const CaptureFrame&) = delete;

  void Enter(VELI3DGeoVisu_var geoVisu) noexcept {
    _geoVisu = std::move(geoVisu);
    _status = S_OK;
    _count = 0;
    _current = 0;
    _released = 0;
  }
  // Gives up what the frame holds: the child entries not walked, the list,
  // the entity, the navigation and the object, in that order. Every entry
  // the navigation appended carries a reference, also those of a listing
  // that failed or threw half-way: all are given back.
  void Leave() noexcept {
    for (int position = _released + 1; position <= _children.Size(); ++position)
      if (VELIPLMNavEntity* entry = _children[position]) entry->Release();
    _count = 0;
    _current = 0;
    _released = 0;
    if (_geoVisu.IsNull()) return;
    _children.RemoveAll(1);
    _entity = VELBaseUnknown_var();
    _navigation = VELIPLMNavOccurrence_var();
    _geoVisu = VELI3DGeoVisu_var();
  }

  HRESULT Status() const noexcept { return _status; }
  void SetStatus(HRESULT status) noexcept { _status = status; }

  // Asks the navigation for the children; a frame without them has none to walk.
  void ListChildren() {
    _navigation = VELIPLMNavOccurrence_var(_geoVisu.GetPointer());
    if (_navigation.IsNull()) return;
    VELIPLMNavEntity* entity = nullptr;
    _status = _navigation->GetNavEntity(entity);
    // An entity handed back with a failure is ours to give back all the same.
    _entity = VELBaseUnknown_var::Adopt(entity);
    if (_status < 0 || !entity) return;
    int count = 0;
    // Its failure is not reported: the status stays that of GetNavEntity.
    // What a failed listing appended is not walked, only given back.
    if (entity->ListChildEntities(_children, count, 0) < 0) return;
    _count = _children.Size();
  }

  // The next child entry (null entries included), or false when all are walked.
  bool Next(VELIPLMNavEntity*& entry) {
    if (_current >= _count) return false;
    ++_current;
    entry = _children[_current];
    return true;
  }
  // Gives up the reference of the entry last given by Next.
  void ReleaseCurrent() noexcept {
    if (VELIPLMNavEntity* entry = _children[_current]) entry->Release();
    _released = _current;
  }

 private:
  VELI3DGeoVisu_var _geoVisu;  // null while the slot is not entered
  VELIPLMNavOccurrence_var _navigation;
  VELListPtrVELIPLMNavEntity _children{0};
  VELBaseUnknown_var _entity;
  HRESULT _status = S_OK;
  int _count = 0;
  int _current = 0;
  int _released = 0;
};

// The frames of one capture, one slot a depth, made when the walk first goes
// that deep and kept for the rest of the capture.
class CapturePath {
 public:
  bool Empty() const noexcept { return _depth == 0; }
  CaptureFrame& Top() noexcept { return *_slots[_depth - 1]; }
  // The slot is made before anything is entered, so that a failure to make
  // it leaves `geoVisu` with the caller.
  CaptureFrame& Push(VELI3DGeoVisu_var& geoVisu) {
    if (_depth == _slots.size()) _slots.push_back(std::make_unique<CaptureFrame>());
    CaptureFrame& frame = *_slots[_depth];
    frame.Enter(std::move(geoVisu));
    ++_depth;
    return frame;
  }
  void Pop() noexcept { _slots[--_depth]->Leave(); }
  // Unwinding: the deepest frame gives up its references first.
  ~CapturePath() {
    while (_depth > 0) Pop();
  }

 private:
  std::vector<std::unique_ptr<CaptureFrame>> _slots;
  std::size_t _depth = 0;
};

// Records in the pool are destroyed by whoever holds them; this gives one
// back should it not reach its list.
struct PooledRecordDisposer {
  void operator()(KEPMrlRepProperties* record) const noexcept { RecordPool::Destroy(record); }
};
using PooledRecord = std::unique_ptr<KEPMrlRepProperties, PooledRecordDisposer>;

// Blocks grow from a few records (an extension on one part) to this many.
constexpr std::size_t kFirstBlock = 4;
constexpr std::size_t kLargestBlock = 4096;

}  // namespace

// ---------------------------------------------------------------------------
// The records' storage.

RecordPool::~RecordPool() {
  for (const Block& block : _blocks)
    std::allocator<KEPMrlRepProperties>().deallocate(block.places, block.capacity);
}

KEPMrlRepProperties* RecordPool::Make(VELGraphicMaterial* material, unsigned int inheritanceMode,
                                      int repValue) {
  if (_block < _blocks.size() && _used == _blocks[_block].capacity) {
    ++_block;
    _used = 0;
  }
  if (_block == _blocks.size()) {
    const std::size_t capacity =
        _blocks.empty() ? kFirstBlock : std::min(_blocks.back().capacity * 2, kLargestBlock);
    _blocks.reserve(_blocks.size() + 1);
    _blocks.push_back({std::allocator<KEPMrlRepProperties>().allocate(capacity), capacity});
  }
  KEPMrlRepProperties* place = _blocks[_block].places + _used;
  auto* record = new (place) KEPMrlRepProperties(material, inheritanceMode, repValue);
  ++_used;
  return record;
}

// The pool makes records of this very class: the destructor is called as such,
// not through the record's virtual table.
void RecordPool::Destroy(KEPMrlRepProperties* record) noexcept {
  if (record) record->KEPMrlRepProperties::~KEPMrlRepProperties();
}

void RecordPool::Rewind() noexcept {
  _block = 0;
  _used = 0;
}

void RecordPool::FreeUnused() noexcept {
  const std::size_t keep = _used == 0 ? _block : _block + 1;
  while (_blocks.size() > keep) {
    std::allocator<KEPMrlRepProperties>().deallocate(_blocks.back().places,
                                                     _blocks.back().capacity);
    _blocks.pop_back();
  }
}

// ---------------------------------------------------------------------------

VELBaseUnknown* CreateKEPMrlProductShadingAndColors() {
  // The host's allocator gives null rather than throwing; then nothing is constructed.
  return new KEPMrlProductShadingAndColors();
}

KEPMrlProductShadingAndColors::KEPMrlProductShadingAndColors() {
  try {
    CaptureInitialState();
  } catch (...) {
    // The destructor does not run for a construction that throws.
    ReleaseCaptured();
    throw;
  }
}

KEPMrlProductShadingAndColors::~KEPMrlProductShadingAndColors() {
  ReleaseOverride();
  ReleaseCaptured();
}

// ---------------------------------------------------------------------------
// Visual properties.

HRESULT KEPMrlProductShadingAndColors::ApplyVisProperties(const VELVisPropertiesValues& values,
                                                          VELVisGeomType geometryType,
                                                          VELVisPropertyType propertyType) {
  const VELIVisProperties_var visProperties(this);
  if (visProperties.IsNull()) return S_OK;
  const VELIModelEvents_var modelEvents(this);
  if (modelEvents.IsNull()) return S_OK;
  const HRESULT status = visProperties->SetVisProperties(values, propertyType, geometryType, 0, 0);
  if (status < 0) return status;
  VELModifyVisProperties notification =
      MakeModifyNotification(visProperties.GetPointer(), geometryType, propertyType, values);
  modelEvents->DispatchEvent(notification);
  return status;
}

// The flag is set before the write: a write that fails still leaves a change
// outstanding. A pick the last capture could not read is not changed, since
// Restore could not put it back: the read's failure is the status.
HRESULT KEPMrlProductShadingAndColors::ChangePick(VELPickAttribut pick) {
  const HRESULT set = modifiedPick.SetPickAttr(pick);
  if (set < 0) return set;
  pickModified = true;
  if (pickRead < 0) return pickRead;
  return ApplyVisProperties(modifiedPick, VELVisGeomAll, VELVisPropertyPick);
}

// Both writes are made; the first failure of the two is the status.
HRESULT KEPMrlProductShadingAndColors::WriteOpacity(const VELVisPropertiesValues& values) {
  FirstFailure failures;
  failures.Note(ApplyVisProperties(values, VELVisGeomSurface, VELVisPropertyOpacity));
  const HRESULT below =
      failures.Note(ApplyVisProperties(values, VELVisGeomSurface, VELVisPropertyOpacityBelow));
  return failures.Or(below);
}

HRESULT KEPMrlProductShadingAndColors::ChangeOpacity(unsigned int opacity) {
  // Always made from the initial values, never from an earlier change.
  modifiedOpacity = initialOpacity;
  const HRESULT set = modifiedOpacity.SetOpacity(opacity, 1);
  if (set < 0) return set;
  opacityModified = true;
  if (opacityRead < 0) return opacityRead;  // as for the pick
  return WriteOpacity(modifiedOpacity);
}

HRESULT KEPMrlProductShadingAndColors::Ghost(unsigned char pickFlag) {
  RefreshCapture();
  FirstFailure failures;
  failures.Note(ChangePick(pickFlag ? VELPickOn : VELPickOff));
  failures.Note(ChangeOpacity(kGhostOpacity));
  const HRESULT override = failures.Note(ApplyOverrideMaterial(this));
  return failures.Or(override);
}

HRESULT KEPMrlProductShadingAndColors::Unghost() { return Restore(); }

HRESULT KEPMrlProductShadingAndColors::SetSemiTransparent() {
  RefreshCapture();
  FirstFailure failures;
  HRESULT result = S_OK;
  if (PickOf(pickModified ? modifiedPick : initialPick) != VELPickOff)
    result = failures.Note(ChangePick(VELPickOff));

  if (OpacityOf(opacityModified ? modifiedOpacity : initialOpacity) == kSemiTransparentOpacity)
    return result;
  const HRESULT opacity = failures.Note(ChangeOpacity(kSemiTransparentOpacity));
  if (opacity < 0) return failures.Or(opacity);
  const HRESULT override = failures.Note(ApplyOverrideMaterial(this));
  return failures.Or(override);
}

HRESULT KEPMrlProductShadingAndColors::Restore() {
  // A value the last capture could not read was not changed either: nothing
  // is written for it.
  pickModified = false;
  if (pickRead >= 0) {
    const HRESULT pick = ApplyVisProperties(initialPick, VELVisGeomAll, VELVisPropertyPick);
    if (pick < 0) return pick;
  }
  opacityModified = false;
  if (opacityRead >= 0) {
    const HRESULT opacity = WriteOpacity(initialOpacity);
    if (opacity < 0) return opacity;
  }
  // The look is the captured one again: the next change captures afresh.
  captureCurrent = false;

  HRESULT status = S_OK;
  const int count = visuObjects.Size();
  for (int position = 1; position <= count; ++position) {
    VELI3DGeoVisu_var geoVisu(visuObjects[position]);
    if (geoVisu.IsNull()) continue;
    status = RestoreRepMaterial(std::move(geoVisu), repRecords[position]);
  }
  return status;
}

// Appends to a current capture; after a Restore that retired it, captures
// afresh in its place.
HRESULT KEPMrlProductShadingAndColors::SaveInitialState() {
  if (opacityModified || pickModified) return S_FALSE;
  if (!captureCurrent) return CaptureAfresh();
  return CaptureInitialState();
}

HRESULT KEPMrlProductShadingAndColors::GhostWithColor(int colorType) {
  RefreshCapture();
  FirstFailure failures;
  failures.Note(ChangePick(VELPickOff));
  const HRESULT opacity = failures.Note(ChangeOpacity(kGhostOpacity));
  bool offersGeoVisu = false;
  failures.Note(ApplyOverrideMaterial(colorType, offersGeoVisu));
  return failures.Or(offersGeoVisu ? S_OK : opacity);
}

// A read's failure stays in pickRead or opacityRead: that value is then
// neither changed nor put back. The opacity is read only after the pick.
void KEPMrlProductShadingAndColors::ReadInitialValues() {
  const VELIVisProperties_var visProperties(this);
  if (visProperties.IsNull()) return;
  // Unread until a read succeeds, also when one throws.
  pickRead = E_FAIL;
  opacityRead = E_FAIL;
  const HRESULT pick =
      visProperties->GetVisProperties(initialPick, VELVisPropertyPick, VELVisGeomAll, 0, 0);
  if (pick < 0) {
    pickRead = pick;
    opacityRead = pick;
    return;
  }
  pickRead = S_OK;
  const HRESULT opacity =
      visProperties->GetVisProperties(initialOpacity, VELVisPropertyAll, VELVisGeomSurface, 0, 0);
  opacityRead = opacity < 0 ? opacity : S_OK;
}

HRESULT KEPMrlProductShadingAndColors::CaptureInitialState() {
  ReadInitialValues();
  const HRESULT status = CaptureRepMaterials(this);
  captureCurrent = true;
  return status;
}

// The fresh capture before a change: docs/ARCHITECTURE.md, "The plug-in",
// shading/. Should it throw, the partial run stays listed (and owned) and
// the next change tries again.
void KEPMrlProductShadingAndColors::RefreshCapture() {
  if (captureCurrent || opacityModified || pickModified) return;
  CaptureAfresh();
}

HRESULT KEPMrlProductShadingAndColors::CaptureAfresh() {
  ReleaseCaptured();
  const HRESULT status = CaptureInitialState();
  recordPool.FreeUnused();
  return status;
}

// ---------------------------------------------------------------------------
// Representation materials.

// The order of the walk, its status and the objects it leaves out:
// docs/ARCHITECTURE.md, "The plug-in", shading/.
HRESULT KEPMrlProductShadingAndColors::CaptureRepMaterials(VELBaseUnknown* startObject) {
  VELI3DGeoVisu_var start(startObject ? startObject : this);
  if (start.IsNull()) return S_OK;

  CapturePath path;
  IdentitySet captured;
  const auto enter = [&](VELI3DGeoVisu_var& geoVisu, VELBaseUnknown* identity) {
    AppendCaptured(identity, RecordTopRep(*geoVisu.GetPointer()));
    CaptureFrame& frame = path.Push(geoVisu);
    captured.Insert(identity);
    frame.ListChildren();
  };

  VELBaseUnknown* startIdentity = IdentityOf(*start.GetPointer());
  enter(start, startIdentity);
  HRESULT status = S_OK;
  while (!path.Empty()) {
    CaptureFrame& frame = path.Top();
    VELIPLMNavEntity* entry = nullptr;
    if (!frame.Next(entry)) {
      status = frame.Status();
      path.Pop();
      if (path.Empty()) break;
      path.Top().SetStatus(status);
      path.Top().ReleaseCurrent();
      continue;
    }
    if (!entry) continue;
    VELI3DGeoVisu_var child(entry);
    VELBaseUnknown* identity = child.IsNull() ? nullptr : IdentityOf(*child.GetPointer());
    if (!identity || captured.Contains(identity)) {
      frame.ReleaseCurrent();
      continue;
    }
    enter(child, identity);
  }
  return status;
}

KEPMrlRepProperties* KEPMrlProductShadingAndColors::RecordTopRep(VELI3DGeoVisu& geoVisu) {
  VELRep* rep = geoVisu.GetRep();
  if (!IsBag(rep)) return nullptr;
  VELGraphicMaterial* material = rep->GetMaterial();
  const unsigned int inheritanceMode = rep->GetInheritanceMode() & VELInheritanceModeMask;
  const int repValue = rep->GetRepValue();
  return recordPool.Make(material, inheritanceMode, repValue);
}

// The record goes in first, then the object, then its reference. Should the
// object's append throw, the record's entry is emptied: repRecords then runs
// ahead by a null entry, and the next append pads visuObjects back into step
// before it adds anything. An object whose reference could not be taken is
// listed as null.
void KEPMrlProductShadingAndColors::AppendCaptured(VELBaseUnknown* object,
                                                   KEPMrlRepProperties* record) {
  PooledRecord held(record);
  while (visuObjects.Size() < repRecords.Size()) visuObjects.Append(nullptr);
  repRecords.Append(held.get());
  KEPMrlRepProperties* appended = held.release();
  try {
    visuObjects.Append(object);
  } catch (...) {
    repRecords.Slot(repRecords.Size()) = nullptr;
    RecordPool::Destroy(appended);
    throw;
  }
  try {
    object->AddRef();
  } catch (...) {
    // Listed without a reference: the entry must not be released later.
    static_cast<VELRawCollPV&>(visuObjects)[visuObjects.Size()] = nullptr;
    throw;
  }
}

void KEPMrlProductShadingAndColors::ReleaseCaptured() noexcept {
  const int objects = visuObjects.Size();
  const int records = repRecords.Size();
  for (int position = 1; position <= objects || position <= records; ++position) {
    if (position <= objects)
      if (VELBaseUnknown* object = visuObjects[position]) object->Release();
    if (position <= records) RecordPool::Destroy(repRecords[position]);
  }
  visuObjects.RemoveAll(1);
  repRecords.RemoveAll(1);
  recordPool.Rewind();
}

HRESULT KEPMrlProductShadingAndColors::ApplyOverrideMaterial(VELBaseUnknown* object) {
  const VELI3DGeoVisu_var geoVisu(object ? object : this);
  return PutOverride(geoVisu, kWhite);
}

HRESULT KEPMrlProductShadingAndColors::ApplyOverrideMaterial(int colorType, bool& offersGeoVisu) {
  const VELI3DGeoVisu_var geoVisu(this);
  offersGeoVisu = !geoVisu.IsNull();
  if (!offersGeoVisu) {
    ReleaseOverride();
    return S_OK;
  }
  return PutOverride(geoVisu, ColourOf(colorType));
}

// Without a material nothing is put on the representation: an override
// without one would clear the product's own material.
HRESULT KEPMrlProductShadingAndColors::PutOverride(const VELI3DGeoVisu_var& geoVisu,
                                                   const Rgb& colour) {
  ReleaseOverride();
  NewMaterial material;
  if (!material.Get()) return E_FAIL;
  material.AddReference();
  Configure(*material.Get(), colour);
  overrideRecord = std::make_unique<KEPMrlRepProperties>(material.Get(), kOverrideInheritance,
                                                         kOverrideRepValue);
  material.HandOver();
  return RestoreRepMaterial(geoVisu, overrideRecord.get());
}

// Our own reference goes first, so that the record's deletion, which asks the
// host to destroy the material, gives up the last one.
void KEPMrlProductShadingAndColors::ReleaseOverride() noexcept {
  if (!overrideRecord) return;
  if (overrideRecord->material) overrideRecord->material->SubReference();
  overrideRecord.reset();
}

HRESULT KEPMrlProductShadingAndColors::RestoreRepMaterial(
    VELI3DGeoVisu_var geoVisu,  // NOLINT(performance-unnecessary-value-param): taken over
    const KEPMrlRepProperties* record) {
  if (geoVisu.IsNull()) return S_OK;
  VELRep* rep = geoVisu->GetRep();
  if (!IsBag(rep) || !record) return S_OK;
  rep->SetMaterial(record->material);
  rep->VELRep::SetInheritanceMode(record->inheritanceMode);
  rep->SetRepValue(record->repValue);
  return S_OK;
}
