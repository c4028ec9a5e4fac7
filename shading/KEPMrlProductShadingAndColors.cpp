#include "shading/KEPMrlProductShadingAndColors.h"

#include <memory>
#include <utility>

#include "module/KEPMrlAddressKeys.h"
#include "module/KEPMrlFirstFailure.h"
#include "shading/CapturePath.h"
#include "shading/IdentitySet.h"

namespace {

constexpr unsigned int kGhostOpacity = 25;
constexpr unsigned int kSemiTransparentOpacity = 75;

constexpr unsigned int kOverrideInheritance = VELInheritanceOverride;
constexpr int kOverrideRepValue = 1;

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

}  // namespace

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
    // The objects are put back one after another: each is fetched ahead.
    if (position + kKEPMrlPrefetchDistance <= count)
      KEPMrlPrefetch(visuObjects[position + kKEPMrlPrefetchDistance]);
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
  // As many identities as the last capture entered: a fresh capture of the
  // same product then never grows its set.
  IdentitySet captured(lastCaptureSizes);
  // The object to enter next, met for the first time; given up before the
  // path should the walk throw.
  VELI3DGeoVisu_var next(std::move(start));
  VELBaseUnknown* identity = IdentityOf(*next.GetPointer());
  captured.Insert(identity);
  // An object's identity mostly sits at the same distance from its entry as
  // the last one's did: where the walk will reach an entry a few children
  // later, what entering that guess will read is fetched ahead (a wrong
  // guess costs only the fetch).
  struct IdentitiesAhead {
    const IdentitySet& captured;
    std::uintptr_t distance;
    bool Wanted() const noexcept { return captured.FetchesAhead(); }
    void operator()(VELIPLMNavEntity* entry) const noexcept {
      captured.Prefetch(reinterpret_cast<std::uintptr_t>(entry) + distance);
    }
  } ahead{captured, 0};
  for (;;) {
    AppendCaptured(identity, RecordTopRep(*next.GetPointer()));
    path.Push(next).ListChildren(ahead);
    // Down to the next child not met before, up as each frame runs out.
    for (;;) {
      CaptureFrame& frame = path.Top();
      VELIPLMNavEntity* entry = nullptr;
      if (!frame.Next(entry, ahead)) {
        const HRESULT status = frame.Status();
        path.Pop();
        if (path.Empty()) {
          lastCaptureSizes = captured.Held();
          return status;
        }
        path.Top().SetStatus(status);
        path.Top().ReleaseCurrent();
        continue;
      }
      if (!entry) continue;
      VELI3DGeoVisu_var child(entry);
      identity = child.IsNull() ? nullptr : IdentityOf(*child.GetPointer());
      ahead.distance =
          reinterpret_cast<std::uintptr_t>(identity) - reinterpret_cast<std::uintptr_t>(entry);
      if (!identity || !captured.Insert(identity)) {
        frame.ReleaseCurrent();
        continue;
      }
      next = std::move(child);
      break;
    }
  }
}

// Made once a captured object, where the capture's walk makes its calls.
inline KEPMrlRepProperties* KEPMrlProductShadingAndColors::RecordTopRep(VELI3DGeoVisu& geoVisu) {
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
// listed as null. Made once a captured object, where the walk makes its calls.
inline void KEPMrlProductShadingAndColors::AppendCaptured(VELBaseUnknown* object,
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
    // The objects and the records' materials are given up one after another.
    if (position + kKEPMrlPrefetchDistance <= objects)
      KEPMrlPrefetch(visuObjects[position + kKEPMrlPrefetchDistance]);
    if (position + kKEPMrlPrefetchDistance <= records)
      if (const KEPMrlRepProperties* ahead = repRecords[position + kKEPMrlPrefetchDistance])
        KEPMrlPrefetch(ahead->material);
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
