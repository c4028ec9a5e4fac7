#include "ghosting/KEPMrlGhostingServices.h"

#include <cstddef>
#include <vector>

#include "KEPIProductShadingAndColors.h"
#include "VELVisualization.h"
#include "module/KEPMrlAddressKeys.h"
#include "module/KEPMrlFirstFailure.h"
#include "module/KEPMrlGhostingModule.h"

namespace {

// The render map draws a pushed occurrence at this opacity: fully solid.
constexpr float kSolidOpacity = 1.0f;

// Fills `descendants` with the visualised occurrences of the object's
// subtree; the query's status.
HRESULT QueryDescendants(VELBaseUnknown* object, VELListValVELBaseUnknown_var& descendants) {
  const VELBaseUnknown_var handle(object);
  return VELSimVizServices::GetAllVizOccurrenceDescendants(handle, descendants, 1, 0, -1);
}

// Appends whatever the query listed, also when it failed; the query's status.
HRESULT AppendDescendants(VELBaseUnknown* object, VELListValVELBaseUnknown_var& gathered) {
  VELListValVELBaseUnknown_var descendants;
  const HRESULT status = QueryDescendants(object, descendants);
  gathered.Append(descendants);
  return status;
}

VELBaseUnknown* ObjectAt(const VELRawCollPV& selection, int position) {
  return static_cast<VELBaseUnknown*>(selection[position]);
}

}  // namespace

VELBaseUnknown* CreateKEPMrlGhostingServices() {
  // The host's allocator gives null rather than throwing; then nothing is constructed.
  return new KEPMrlGhostingServices();
}

KEPMrlGhostingServices::KEPMrlGhostingServices() {
  if (legacyGhosting) return;
  renderMapOpacityIndex = PLMSimRenderMap::SetOpacity(kSolidOpacity);
}

KEPMrlGhostingServices::~KEPMrlGhostingServices() {
  if (!legacyGhosting) {
    // Our entries must not outlive our opacity: a later service may be given
    // the same index and would draw them at its own opacity.
    // A withdrawal that fails is given up here (a destructor must not throw)
    // and the others are still made.
    renderMapProducts.ForEachByIdentity([](const VELBaseUnknown_var& handle) {
      try {
        PLMSimRenderMap::PopType(handle);
      } catch (...) {
      }
    });
    PLMSimRenderMap::RemoveColor(renderMapOpacityIndex);
    if (renderMapActive) {
      try {
        PLMSimRenderMap::Disable();
      } catch (...) {
      }
    }
  }
  // Nothing is restored: what this service ghosted stays ghosted.
  // The pushed products' handles are released with their set, which then
  // leaves its index as it is rather than clearing it.
  shadedProducts.Clear();
}

template <class Change>
HRESULT KEPMrlGhostingServices::ChangeAndRecord(VELBaseUnknown* object, Change&& change) {
  const KEPIProductShadingAndColors_var extension(object);
  if (!extension) return E_FAIL;
  // Remembered before the change, so that UnghostAll can put back whatever
  // the extension changed, also when it throws half-way; a recording that
  // fails (no reference, no memory) then leaves the product unchanged.
  shadedProducts.Insert(VELBaseUnknown_var(object));
  return change(*extension.GetPointer());
}

HRESULT KEPMrlGhostingServices::GhostProduct(VELBaseUnknown* object, unsigned char pickFlag) {
  return ChangeAndRecord(object, [pickFlag](KEPIProductShadingAndColors& extension) {
    return extension.Ghost(pickFlag);
  });
}

HRESULT KEPMrlGhostingServices::GhostProductWithColor(VELBaseUnknown* object, int colorType) {
  return ChangeAndRecord(object, [colorType](KEPIProductShadingAndColors& extension) {
    return extension.GhostWithColor(colorType);
  });
}

HRESULT KEPMrlGhostingServices::UnghostProduct(VELBaseUnknown* object) {
  HRESULT result = E_FAIL;
  const VELBaseUnknown_var handle(object);
  bool withdrawalFailed = false;
  if (const VELBaseUnknown_var* pushed = renderMapProducts.Find(handle)) {
    // Withdrawn by the handle that was pushed, which the host knows the entry
    // by also where the object has no implementation to tell it by. A
    // withdrawal that fails leaves the entry recorded, to be tried again.
    // (The withdrawal calls nothing that could change the set.)
    result = PLMSimRenderMap::PopType(*pushed);
    withdrawalFailed = result < 0;
    if (!withdrawalFailed) {
      renderMapProducts.Erase(handle);
      result = S_OK;
    }
  }
  if (!shadedProducts.Contains(handle)) return result;
  const KEPIProductShadingAndColors_var extension(object);
  if (extension.IsNull()) {
    shadedProducts.Erase(handle);
    return result;
  }
  const HRESULT restored = extension->Restore();
  if (!withdrawalFailed) result = restored;
  // A product that could not be put back stays recorded, in its place and
  // marked, so that a later UnghostProduct or UnghostAll tries again. One
  // put back while a newer marked product waits for that retry stays
  // recorded too: the newer one's capture may hold this one's ghost, which
  // its retry brings back, and UnghostAll then puts this one back after it.
  if (restored < 0)
    shadedProducts.Mark(handle, true);
  else if (shadedProducts.MarkedNewerThan(handle))
    shadedProducts.Mark(handle, false);
  else
    shadedProducts.Erase(handle);
  return result;
}

HRESULT KEPMrlGhostingServices::GhostAllExcept(VELBaseUnknown* root, const VELRawCollPV& selection,
                                               unsigned char pickFlag) {
  if (!root) return E_FAIL;
  if (legacyGhosting) return GhostAllExceptOneByOne(root, selection, pickFlag);
  return GhostAllExceptWithRenderMap(root, selection, pickFlag);
}

HRESULT KEPMrlGhostingServices::GhostAllExceptWithRenderMap(VELBaseUnknown* root,
                                                            const VELRawCollPV& selection,
                                                            unsigned char pickFlag) {
  if (!renderMapActive) {
    PLMSimRenderMap::Enable();
    renderMapActive = true;
  }
  const HRESULT result = GhostProduct(root, pickFlag);
  // A query or a push that fails leaves part of the selection drawn ghosted:
  // that is reported, though every query and push is still made.
  FirstFailure failures;
  failures.Note(result);

  VELListValVELBaseUnknown_var solid;
  for (int position = 1; position <= selection.Size(); ++position)
    failures.Note(AppendDescendants(ObjectAt(selection, position), solid));
  solid.RemoveDuplicates();
  // Room for them all at once: the set does not grow between the pushes,
  // whose entries the map then keeps close together.
  renderMapProducts.Reserve(static_cast<std::size_t>(solid.Size()));
  // Pushed again even when already held: the map may have lost the entry
  // since (another service's UnghostAll, for one).
  for (int position = 1; position <= solid.Size(); ++position) {
    if (position + kKEPMrlPrefetchDistance <= solid.Size()) {
      VELBaseUnknown* const ahead = solid[position + kKEPMrlPrefetchDistance].GetPointer();
      KEPMrlPrefetch(ahead);
      renderMapProducts.PrefetchSlotFor(ahead);
    }
    const VELBaseUnknown_var& occurrence = solid[position];
    renderMapProducts.Insert(occurrence);
    failures.Note(PLMSimRenderMap::PushType(occurrence, renderMapOpacityIndex));
  }
  return failures.Or(result);
}

HRESULT KEPMrlGhostingServices::GhostAllExceptOneByOne(VELBaseUnknown* root,
                                                       const VELRawCollPV& selection,
                                                       unsigned char pickFlag) {
  if (selection.Size() == 0) return GhostProduct(root, pickFlag);

  HandleSet toGhost;
  {
    VELListValVELBaseUnknown_var all;
    QueryDescendants(root, all);
    for (int position = 1; position <= all.Size(); ++position) toGhost.Insert(all[position]);
  }
  {
    VELListValVELBaseUnknown_var solid;
    for (int position = 1; position <= selection.Size(); ++position)
      AppendDescendants(ObjectAt(selection, position), solid);
    for (int position = 1; position <= solid.Size(); ++position) toGhost.Erase(solid[position]);
  }

  HRESULT result = E_FAIL;
  toGhost.ForEachByIdentity([&](const VELBaseUnknown_var& occurrence) {
    const VELIPLMNavOccurrence_var navigation(occurrence);
    result = GhostProduct(navigation.GetPointer(), pickFlag);
  });
  return result;
}

HRESULT KEPMrlGhostingServices::UnghostAll() {
  if (renderMapActive) {
    PLMSimRenderMap::Disable();
    renderMapActive = false;
  }
  // A withdrawal that fails leaves its entry recorded, to be tried again,
  // and is the first failure.
  FirstFailure failures;
  renderMapProducts.EraseWhereByIdentity([&failures](const VELBaseUnknown_var& handle) {
    // The withdrawal is handed a copy of the entry's handle, not the entry.
    const VELBaseUnknown_var copy(handle);  // NOLINT(performance-unnecessary-copy-initialization)
    const HRESULT withdrawn = PLMSimRenderMap::PopType(copy);
    failures.Note(withdrawn);
    return withdrawn >= 0;
  });

  // Newest first: docs/ARCHITECTURE.md, "The plug-in", ghosting/.
  // The walk goes over copies: a product's listeners hear of its Restore and
  // may call back into this service, changing the set under the walk.
  // A product that could not be put back stays recorded, in its place and
  // marked, so that a later call tries again; so does every older one put
  // back after it, whose ghost that retry may bring back and which the
  // retry's walk then puts back again, after it.
  bool anyFailed = false;
  {
    std::vector<VELBaseUnknown_var> handles = shadedProducts.NewestFirst();
    for (VELBaseUnknown_var& handle : handles) {
      const KEPIProductShadingAndColors_var extension(handle);
      if (!extension) continue;
      const HRESULT restored = extension->Restore();
      failures.Note(restored);
      if (restored >= 0 && !anyFailed) continue;
      anyFailed = true;
      shadedProducts.Mark(handle, restored < 0);
      // Kept by letting the copy go: the set's own entry still holds it.
      handle = nullptr;
    }
    if (anyFailed)
      for (const VELBaseUnknown_var& handle : handles)
        if (!handle.IsNull()) shadedProducts.Erase(handle);
  }
  if (!anyFailed) shadedProducts.Clear();
  return failures.Or(S_OK);
}
