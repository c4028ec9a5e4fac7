/*
 * Saves a product's pick, opacity and representation values occurrence by occurrence, overlays a
 * ghost look, and writes the saved values back. Capture fills a CaptureStore whose `objects` and
 * `records` lists run in parallel by position; Restore reads them, and Release or Clear gives up
 * the references they stand for. Ghost changes just the object it is given and keeps its material
 * in an Override. ServiceCalls wraps these functions in counted pointer sets and render-map
 * pushes, so an unghost call needs the matching ghost call first, along with the same stores.
 */
#include "BareHostCalls.h"

#include <utility>

#include "KEPIProductShadingAndColors.h"
#include "module/KEPMrlAddressKeys.h"

namespace kepmrl::bench::bare {
namespace {

// What a careful host-side loop would do as well: the objects that a walk
// reaches one after another are fetched a few places ahead, as the plug-in
// fetches them.
constexpr int kAhead = kKEPMrlPrefetchDistance;

using Frame = CaptureStore::Frame;
using SavedRep = CaptureStore::SavedRep;

constexpr unsigned int kGhostOpacity = 25;

// A null representation counts as no bag, so callers pass the result of GetRep() untested.
bool IsBag(VELRep* rep) { return rep && rep->IsAKindOf(VEL3DBagRep::ClassName()); }

// The result is never null: the interface pointer itself stands in when GetImpl gives nothing.
VELBaseUnknown* IdentityOf(VELI3DGeoVisu& geoVisu) {
  VELBaseUnknown* impl = geoVisu.GetImpl(0);
  return impl ? impl : &geoVisu;
}

VELModifyVisProperties MakeNotification(VELBaseUnknown* object, VELVisGeomType geometryType,
                                        VELVisPropertyType propertyType,
                                        const VELVisPropertiesValues& values) {
  const VELPathElement path(nullptr);
  return VELModifyVisProperties(object, path, geometryType, propertyType, values);
}

// Both interfaces are fetched before the write, so an object without model events is left
// unchanged rather than changed unannounced. A missing interface counts as success.
HRESULT Apply(VELBaseUnknown* self, const VELVisPropertiesValues& values,
              VELVisGeomType geometryType, VELVisPropertyType propertyType) {
  const VELIVisProperties_var visProperties(self);
  if (visProperties.IsNull()) return S_OK;
  const VELIModelEvents_var modelEvents(self);
  if (modelEvents.IsNull()) return S_OK;
  const HRESULT status = visProperties->SetVisProperties(values, propertyType, geometryType, 0, 0);
  // A failed write sends no notification.
  if (status < 0) return status;
  VELModifyVisProperties notification =
      MakeNotification(visProperties.GetPointer(), geometryType, propertyType, values);
  modelEvents->DispatchEvent(notification);
  return status;
}

// One set of values goes out under two property types, so a call sends up to two notifications.
// The status returned is that of the second write.
HRESULT WriteOpacity(VELBaseUnknown* self, const VELVisPropertiesValues& values) {
  Apply(self, values, VELVisGeomSurface, VELVisPropertyOpacity);
  return Apply(self, values, VELVisGeomSurface, VELVisPropertyOpacityBelow);
}

void PutBack(VELI3DGeoVisu_var geoVisu, const SavedRep* saved) {
  if (geoVisu.IsNull()) return;
  VELRep* rep = geoVisu->GetRep();
  // A null record is what Enter notes for an object without a bag; such an object is left as it
  // is.
  if (!IsBag(rep) || !saved) return;
  rep->SetMaterial(saved->material);
  // The qualified name calls VELRep's own version, whatever a derived class may override.
  rep->VELRep::SetInheritanceMode(saved->inheritanceMode);
  rep->SetRepValue(saved->repValue);
}

// Wraps loose values in a record on the stack, which lasts as long as the call that reads it. No
// reference is taken on the material here.
void PutBack(VELI3DGeoVisu_var geoVisu, VELGraphicMaterial* material, unsigned int mode,
             int value) {
  const SavedRep saved{material, mode, value};
  PutBack(std::move(geoVisu), &saved);
}

void ReadValues(VELBaseUnknown* self, CaptureStore& store) {
  const VELIVisProperties_var visProperties(self);
  if (visProperties.IsNull()) return;
  if (visProperties->GetVisProperties(store.pick, VELVisPropertyPick, VELVisGeomAll, 0, 0) < 0)
    return;
  // The surface values are read whole, not just the opacity, because Ghost and Restore write the
  // set back as one.
  visProperties->GetVisProperties(store.opacity, VELVisPropertyAll, VELVisGeomSurface, 0, 0);
}

// Records the object's top representation and asks for its children.
void Enter(CaptureStore& store, Frame& frame, VELI3DGeoVisu_var geoVisu, VELBaseUnknown* identity) {
  VELRep* rep = geoVisu->GetRep();
  void* record = nullptr;
  if (IsBag(rep)) {
    VELGraphicMaterial* material = rep->GetMaterial();
    const unsigned int mode = rep->GetInheritanceMode() & VELInheritanceModeMask;
    const int value = rep->GetRepValue();
    // This reference keeps the material alive after Ghost replaces it on the representation, until
    // Release or Clear.
    if (material) material->AddReference();
    store.saved.push_back({material, mode, value});
    // The record is a pointer into `saved`, so the vector must not reallocate during a walk. The
    // capacity reserved by the constructor has to cover each bag visited, or earlier records would
    // dangle.
    record = &store.saved.back();
  }
  // Appended even when null, so that a position means the same object in both lists.
  store.records.Append(record);
  store.objects.Append(identity);
  // One reference for each entry in `objects`, given up by Release or Clear.
  identity->AddRef();

  frame.geoVisu = std::move(geoVisu);
  // Set before the early returns below, so that an object whose children can't be listed gives a
  // frame that Capture leaves at once.
  frame.count = 0;
  frame.current = 0;
  frame.navigation = VELIPLMNavOccurrence_var(frame.geoVisu.GetPointer());
  if (frame.navigation.IsNull()) return;
  VELIPLMNavEntity* entity = nullptr;
  if (frame.navigation->GetNavEntity(entity) < 0 || !entity) return;
  // Adopt takes over the reference instead of adding one, so resetting the handle in Leave gives
  // it up.
  frame.entity = VELBaseUnknown_var::Adopt(entity);
  int count = 0;
  if (entity->ListChildEntities(frame.children, count, 0) < 0) return;
  frame.count = frame.children.Size();
  // The list counts from 1. This fetches the first kAhead children; Capture then fetches one
  // further child at each step.
  for (int position = 1; position <= frame.count && position <= kAhead; ++position)
    KEPMrlPrefetch(frame.children[position]);
}

// Empties the frame in the reverse order of its filling. The frame itself stays in the store and
// serves the next object at the same depth.
void Leave(Frame& frame) {
  frame.children.RemoveAll(1);
  frame.entity = VELBaseUnknown_var();
  frame.navigation = VELIPLMNavOccurrence_var();
  frame.geoVisu = VELI3DGeoVisu_var();
}

}  // namespace

// An object d levels below the start uses frame d, and Capture tests no bound. A depth of 3 gives
// frames 0 to 4.
CaptureStore::CaptureStore(int objectCount, int depth) : frames(std::size_t(depth) + 2) {
  saved.reserve(std::size_t(objectCount));
}

CaptureStore::~CaptureStore() { Clear(); }

// Works from `saved` rather than from `records`, objects first and materials second. It leaves
// everything empty, so the destructor may follow an explicit call without releasing twice.
void CaptureStore::Clear() noexcept {
  for (int position = 1; position <= objects.Size(); ++position)
    if (VELBaseUnknown* object = objects[position]) object->Release();
  for (const SavedRep& entry : saved) {
    if (!entry.material) continue;
    entry.material->SubReference();
    VELGraphicMaterial::Destroy(entry.material);
  }
  saved.clear();
  objects.RemoveAll(1);
  records.RemoveAll(1);
}

// Two SubReference calls match the two references that Ghost takes on its material.
Override::~Override() {
  if (!material) return;
  material->SubReference();
  material->SubReference();
  VELGraphicMaterial::Destroy(material);
}

// Walks depth first without recursion: `depth` picks the frame, and its `current` tells how far
// its children are done. It appends to the store, which must therefore be empty beforehand.
void Capture(VELBaseUnknown* self, CaptureStore& store) {
  ReadValues(self, store);
  VELI3DGeoVisu_var start(self);
  if (start.IsNull()) return;
  // Worked out on a line of its own, since `start` is moved from in the next call and arguments
  // have no fixed order of evaluation.
  VELBaseUnknown* identity = IdentityOf(*start.GetPointer());
  std::size_t depth = 0;
  Enter(store, store.frames[0], std::move(start), identity);
  for (;;) {
    Frame& frame = store.frames[depth];
    // With two children, `current` goes from 0 to 1 to 2, each child's subtree being walked in
    // between; then the frame is left.
    if (frame.current >= frame.count) {
      Leave(frame);
      if (depth == 0) return;
      Frame& parent = store.frames[--depth];
      // The parent's `current` still points at the child whose subtree has just ended, so its list
      // reference can go now.
      if (VELIPLMNavEntity* entry = parent.children[parent.current]) entry->Release();
      continue;
    }
    VELIPLMNavEntity* entry = frame.children[++frame.current];
    if (frame.current + kAhead <= frame.count)
      KEPMrlPrefetch(frame.children[frame.current + kAhead]);
    if (!entry) continue;
    VELI3DGeoVisu_var child(entry);
    VELBaseUnknown* childIdentity = child.IsNull() ? nullptr : IdentityOf(*child.GetPointer());
    // A child without the visual interface gives back its list reference at once, and nothing
    // below it is walked.
    if (!childIdentity) {
      entry->Release();
      continue;
    }
    ++depth;
    Enter(store, store.frames[depth], std::move(child), childIdentity);
  }
}

// Gives up the same references as Clear, but interleaved: the object at a position, then that
// position's material. The loop runs to the end of the longer list.
void Release(CaptureStore& store) {
  const int objects = store.objects.Size();
  const int records = store.records.Size();
  for (int position = 1; position <= objects || position <= records; ++position) {
    if (position + kAhead <= objects) KEPMrlPrefetch(store.objects[position + kAhead]);
    // Reading the record ahead to find its material also brings the record itself into the cache
    // early.
    if (position + kAhead <= records)
      if (const auto* ahead = static_cast<const SavedRep*>(store.records[position + kAhead]))
        KEPMrlPrefetch(ahead->material);
    if (position <= objects)
      if (VELBaseUnknown* object = store.objects[position]) object->Release();
    if (position > records) continue;
    const auto* saved = static_cast<const SavedRep*>(store.records[position]);
    if (!saved || !saved->material) continue;
    saved->material->SubReference();
    VELGraphicMaterial::Destroy(saved->material);
  }
  // clear() keeps the vector's capacity, so the next Capture can fill it without allocating.
  store.saved.clear();
  store.objects.RemoveAll(1);
  store.records.RemoveAll(1);
}

// Release has to come first: Capture appends, so old and new entries would otherwise mix and
// `saved` could outgrow its reserve.
void Refresh(VELBaseUnknown* self, CaptureStore& store) {
  Release(store);
  Capture(self, store);
}

// Writes pick, then opacity, then the representations; a failure in either of the first two
// returns before a representation is touched. The store keeps its references, so it can be
// restored from again.
HRESULT Restore(VELBaseUnknown* self, const CaptureStore& store) {
  const HRESULT pick = Apply(self, store.pick, VELVisGeomAll, VELVisPropertyPick);
  if (pick < 0) return pick;
  const HRESULT opacity = WriteOpacity(self, store.opacity);
  if (opacity < 0) return opacity;
  const int count = store.objects.Size();
  for (int position = 1; position <= count; ++position) {
    if (position + kAhead <= count) KEPMrlPrefetch(store.objects[position + kAhead]);
    VELI3DGeoVisu_var geoVisu(store.objects[position]);
    if (geoVisu.IsNull()) continue;
    PutBack(std::move(geoVisu), static_cast<const SavedRep*>(store.records[position]));
  }
  return S_OK;
}

// The references taken stay in the store, so the caller must empty it before the next round.
HRESULT CaptureAndRestore(VELBaseUnknown* self, CaptureStore& store) {
  Capture(self, store);
  return Restore(self, store);
}

// Must run after the capture, which supplies the opacity values and holds what Restore will put
// back.
void Ghost(VELBaseUnknown* self, const CaptureStore& store, Override& override,
           unsigned char pickFlag) {
  VELVisPropertiesValues pick;
  if (pick.SetPickAttr(pickFlag ? VELPickOn : VELPickOff) >= 0)
    Apply(self, pick, VELVisGeomAll, VELVisPropertyPick);
  // A copy, so the captured opacity stays intact for Restore while the other surface values carry
  // over.
  VELVisPropertiesValues opacity = store.opacity;
  if (opacity.SetOpacity(kGhostOpacity, 1) >= 0) WriteOpacity(self, opacity);

  const VELI3DGeoVisu_var geoVisu(self);
  // The previous override's two references go before the new material is made.
  if (override.material) {
    override.material->SubReference();
    override.material->SubReference();
    VELGraphicMaterial::Destroy(override.material);
    override.material = nullptr;
  }
  VELGraphicMaterial* material = new VELGraphicMaterial();
  if (!material) return;
  material->AddReference();
  for (const VELColorType type : {VELColorAmbient, VELColorDiffuse, VELColorSpecular}) {
    // The cast relies on both enumerations giving ambient, diffuse and specular the same numbers.
    material->SetCoefficient(static_cast<VELCoefficientType>(type), 1.0f);
    material->SetColor(type, 1.0f, 1.0f, 1.0f);
  }
  material->SetCoefficient(VELCoefficientShininess, 0.8f);
  material->SetCoefficient(VELCoefficientReflectivity, 0.1f);
  material->SetMaterialPropertiesActivation(1);
  // The second of the two references that the Override stands for.
  material->AddReference();
  override.material = material;
  // An object without a bag keeps its look, but the Override still owns the material.
  PutBack(geoVisu, material, VELInheritanceOverride, 1);
}

ServiceCalls::ServiceCalls(int capacity) {
  _pushed.reserve(std::size_t(capacity));
  _ghosted.reserve(std::size_t(capacity));
}

// Gives up what was ghosted and not undone. The calls that undo a ghosting empty their vector, so
// nothing is released twice.
ServiceCalls::~ServiceCalls() {
  for (VELBaseUnknown* object : _pushed) object->Release();
  for (VELBaseUnknown* object : _ghosted) object->Release();
  GiveUpProduct();
}

// Two AddRef calls and one Release leave one reference, held by `_product`, which should be empty
// on entry. The result of GetImpl is dropped because just the call is wanted.
void ServiceCalls::RecordProduct(VELBaseUnknown* product) {
  // The service's set takes a handle of its own from a temporary one.
  product->AddRef();
  product->GetImpl(0);
  product->AddRef();
  product->Release();
  _product = product;
}

void ServiceCalls::GiveUpProduct() {
  if (!_product) return;
  VELBaseUnknown* product = _product;
  // Cleared before the release, so a repeated call finds nothing to give up.
  _product = nullptr;
  product->Release();
}

// Refresh comes before Ghost so that the store holds the look from before the override; the other
// way round, the white material would be saved as the original.
void ServiceCalls::GhostProduct(VELBaseUnknown* product, CaptureStore& store, Override& override,
                                unsigned char pickFlag) {
  const KEPIProductShadingAndColors_var extension(product);
  if (extension.IsNull()) return;
  RecordProduct(product);
  Refresh(extension.GetPointer(), store);
  Ghost(extension.GetPointer(), store, override, pickFlag);
}

// Calls Capture without a Release, so the store must be empty. The recording follows the capture
// here, while GhostProduct records first.
void ServiceCalls::GhostProductFirst(VELBaseUnknown* product, CaptureStore& store,
                                     Override& override, unsigned char pickFlag) {
  Capture(product, store);
  RecordProduct(product);
  Ghost(product, store, override, pickFlag);
}

void ServiceCalls::UnghostProduct(VELBaseUnknown* product, const CaptureStore& store) {
  // Holds the product to the end of the call, past the release in GiveUpProduct.
  const VELBaseUnknown_var handle(product);
  product->GetImpl(0);  // looked up among the pushed products
  product->GetImpl(0);  // and among the ghosted ones
  const KEPIProductShadingAndColors_var extension(product);
  if (!extension.IsNull()) Restore(extension.GetPointer(), store);
  product->GetImpl(0);
  GiveUpProduct();
}

void ServiceCalls::GhostAllExceptWithRenderMap(VELBaseUnknown* root, const VELRawCollPV& selection,
                                               CaptureStore& rootStore, Override& override,
                                               int opacityIndex, unsigned char pickFlag,
                                               bool first) {
  // The flag pairs one Enable with one Disable, however many ghost calls come between.
  if (!_renderMapActive) {
    PLMSimRenderMap::Enable();
    _renderMapActive = true;
  }
  if (first)
    GhostProductFirst(root, rootStore, override, pickFlag);
  else
    GhostProduct(root, rootStore, override, pickFlag);

  VELListValVELBaseUnknown_var solid;
  for (int position = 1; position <= selection.Size(); ++position) {
    VELListValVELBaseUnknown_var descendants;
    {
      const VELBaseUnknown_var handle(static_cast<VELBaseUnknown*>(selection[position]));
      VELSimVizServices::GetAllVizOccurrenceDescendants(handle, descendants, 1, 0, -1);
    }
    solid.Append(descendants);
  }
  // Selecting an assembly and a part below it lists that part twice; it must be pushed once, since
  // it is popped once.
  solid.RemoveDuplicates();
  for (int position = 1; position <= solid.Size(); ++position) {
    if (position + kAhead <= solid.Size()) KEPMrlPrefetch(solid[position + kAhead].GetPointer());
    const VELBaseUnknown_var& occurrence = solid[position];
    VELBaseUnknown* object = occurrence.GetPointer();
    if (object) object->GetImpl(0);
    if (object) object->AddRef();
    // Position p of `solid` lands at index p - 1 of `_pushed`, the index that `identityOrder`
    // refers to.
    _pushed.push_back(object);
    PLMSimRenderMap::PushType(occurrence, opacityIndex);
  }
}

// `identityOrder` must hold each index of `_pushed` exactly once, because an entry left out would
// be dropped unreleased by the clear below. With {2, 0, 1}, the third push is withdrawn first.
void ServiceCalls::UnghostAllWithRenderMap(VELBaseUnknown* root, const CaptureStore& rootStore,
                                           const std::vector<int>& identityOrder, bool first) {
  if (_renderMapActive) {
    PLMSimRenderMap::Disable();
    _renderMapActive = false;
  }
  // Each entry is let go as soon as it is withdrawn.
  for (std::size_t index = 0; index < identityOrder.size(); ++index) {
    PrefetchPushed(identityOrder, index + kAhead);
    VELBaseUnknown*& object = _pushed[std::size_t(identityOrder[index])];
    {
      // The handle's scope ends before the vector's own reference is released.
      const VELBaseUnknown_var copy(object);
      PLMSimRenderMap::PopType(copy);
    }
    if (object) object->Release();
    object = nullptr;
  }
  _pushed.clear();
  {
    // The service walks a copy of its set, newest first.
    const VELBaseUnknown_var copy(root);
    if (first) {
      Restore(root, rootStore);
    } else {
      const KEPIProductShadingAndColors_var extension(root);
      if (!extension.IsNull()) Restore(extension.GetPointer(), rootStore);
    }
  }
  GiveUpProduct();
}

// Walks the pushes twice: in identity order to withdraw them, then in push order to release them.
// The root's look is not restored.
void ServiceCalls::DestroyService(int opacityIndex, const std::vector<int>& identityOrder) {
  for (std::size_t index = 0; index < identityOrder.size(); ++index) {
    PrefetchPushed(identityOrder, index + kAhead);
    // The service hands its own handle over: no reference taken for the call.
    VELBaseUnknown_var held = VELBaseUnknown_var::Adopt(_pushed[std::size_t(identityOrder[index])]);
    PLMSimRenderMap::PopType(held);
    // Without Detach the adopted handle would release the reference that the last loop releases
    // again.
    held.Detach();
  }
  PLMSimRenderMap::RemoveColor(opacityIndex);
  if (_renderMapActive) {
    PLMSimRenderMap::Disable();
    _renderMapActive = false;
  }
  GiveUpProduct();
  for (std::size_t index = 0; index < _pushed.size(); ++index) {
    if (index + kAhead < _pushed.size()) KEPMrlPrefetch(_pushed[index + kAhead]);
    if (VELBaseUnknown* object = _pushed[index]) object->Release();
  }
  _pushed.clear();
}

// Tests the bound here, so callers may pass an index beyond the end.
void ServiceCalls::PrefetchPushed(const std::vector<int>& identityOrder, std::size_t index) const {
  if (index < identityOrder.size()) KEPMrlPrefetch(_pushed[std::size_t(identityOrder[index])]);
}

// Counts must balance over three steps: with five occurrences listed and two selected, five
// references are taken, two given up by the selection and three through `left.byListing`. This
// needs the selection's occurrences to be distinct and among the root's.
void ServiceCalls::GhostAllExceptOneByOne(VELBaseUnknown* root, const VELRawCollPV& selection,
                                          const OneByOne& left, unsigned char pickFlag) {
  {
    // Each listed occurrence goes into the set: its identity, a handle of the set's own.
    VELListValVELBaseUnknown_var all;
    {
      const VELBaseUnknown_var handle(root);
      VELSimVizServices::GetAllVizOccurrenceDescendants(handle, all, 1, 0, -1);
    }
    for (int position = 1; position <= all.Size(); ++position) {
      VELBaseUnknown* object = all[position].GetPointer();
      object->GetImpl(0);
      object->AddRef();
    }
  }
  {
    // The selection's occurrences taken out of the set, giving up its handles.
    VELListValVELBaseUnknown_var solid;
    for (int position = 1; position <= selection.Size(); ++position) {
      VELListValVELBaseUnknown_var descendants;
      {
        const VELBaseUnknown_var handle(static_cast<VELBaseUnknown*>(selection[position]));
        VELSimVizServices::GetAllVizOccurrenceDescendants(handle, descendants, 1, 0, -1);
      }
      solid.Append(descendants);
    }
    for (int position = 1; position <= solid.Size(); ++position) {
      VELBaseUnknown* object = solid[position].GetPointer();
      object->GetImpl(0);
      object->Release();
    }
  }
  for (std::size_t index = 0; index < left.byIdentity.size(); ++index) {
    const VELIPLMNavOccurrence_var navigation(left.byIdentity[index]);
    VELBaseUnknown* occurrence = navigation.GetPointer();
    const KEPIProductShadingAndColors_var extension(occurrence);
    if (extension.IsNull()) continue;
    // Two references less one leave the one that `_ghosted` holds.
    occurrence->AddRef();
    occurrence->GetImpl(0);
    occurrence->AddRef();
    occurrence->Release();
    _ghosted.push_back(occurrence);
    Refresh(extension.GetPointer(), *left.stores[index]);
    Ghost(extension.GetPointer(), *left.stores[index], *left.overrides[index], pickFlag);
  }
  // The set goes, giving up the handles of what was left, in listing order.
  for (VELBaseUnknown* object : left.byListing) object->Release();
}

// Pairs `_ghosted[index]` with `left.stores[index]`, so it needs the same `left` as the ghosting
// and an entry in `_ghosted` for each of its occurrences.
void ServiceCalls::UnghostAllOneByOne(const OneByOne& left) {
  // The service walks copies of its set, newest first, then gives the set up.
  for (auto ghosted = _ghosted.rbegin(); ghosted != _ghosted.rend(); ++ghosted)
    (*ghosted)->AddRef();
  // Testing before decrementing lets an unsigned index reach 0 and stop: a size of 3 gives 2, 1,
  // 0.
  for (std::size_t index = _ghosted.size(); index-- > 0;) {
    const KEPIProductShadingAndColors_var extension(_ghosted[index]);
    if (!extension.IsNull()) Restore(extension.GetPointer(), *left.stores[index]);
  }
  for (auto ghosted = _ghosted.rbegin(); ghosted != _ghosted.rend(); ++ghosted)
    (*ghosted)->Release();
  // The references taken for the copies are gone by now; these are the set's own.
  for (VELBaseUnknown* object : _ghosted) object->Release();
  _ghosted.clear();
}

}  // namespace kepmrl::bench::bare
