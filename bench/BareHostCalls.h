#pragma once
// The floor of each benchmarked operation: bare loops that make the very host
// calls that the plug-in's operation makes, in the same order and on the same
// objects, and keep nothing of their own beyond what a later call is handed
// (in storage reserved before the timed loop). What they cost is what the
// host contract costs by itself; the operation's cost above it is its own
// bookkeeping. CallCheck.h proves, from the call record, that the two make
// the same calls.

#include <cstddef>
#include <vector>

#include "VELRuntime.h"
#include "VELVisualization.h"

namespace kepmrl::bench::bare {

// What a bare capture read and holds: the product's values, and one entry a
// visited object in two host lists, as the extension keeps them. The
// representation's values are kept in `saved`, reserved up front.
class CaptureStore {
 public:
  // Room for `objects` visited objects at most `depth` levels deep.
  CaptureStore(int objects, int depth);
  ~CaptureStore();
  CaptureStore(const CaptureStore&) = delete;
  CaptureStore& operator=(const CaptureStore&) = delete;

  // Gives up the references the capture took (outside the timed region).
  void Clear() noexcept;

  struct SavedRep {
    VELGraphicMaterial* material;
    unsigned int inheritanceMode;
    int repValue;
  };
  // One level of the walk: what the extension's capture holds while it walks
  // an object's children.
  struct Frame {
    VELI3DGeoVisu_var geoVisu;
    VELIPLMNavOccurrence_var navigation;
    VELListPtrVELIPLMNavEntity children{0};
    VELBaseUnknown_var entity;
    int count = 0;
    int current = 0;
  };

  VELVisPropertiesValues pick;
  VELVisPropertiesValues opacity;
  VELListPtrVELBaseUnknown objects{0};
  VELRawCollPV records{0};
  std::vector<SavedRep> saved;
  std::vector<Frame> frames;
};

// The override material a bare ghost made last, given up by the next one.
struct Override {
  VELGraphicMaterial* material = nullptr;
  ~Override();
};

// The extension's capture of `self` (the product, standing for its
// extension): its values, then its representation and every occurrence
// below, depth first.
void Capture(VELBaseUnknown* self, CaptureStore& store);
// Capture, then Restore: the timed loop of the capture's floor, a function
// of its own so that a profiler can count it apart from the call check's run.
HRESULT CaptureAndRestore(VELBaseUnknown* self, CaptureStore& store);
// What the extension gives up of a capture, at its destruction and before a
// fresh capture: position by position the object, then its record.
void Release(CaptureStore& store);
// The capture that the extension takes afresh before the first change after
// a Restore: Release, then Capture.
void Refresh(VELBaseUnknown* self, CaptureStore& store);
// The extension's Restore: the saved values written back, every recorded
// material put back.
HRESULT Restore(VELBaseUnknown* self, const CaptureStore& store);
// The extension's Ghost: pick, opacity 25, a new white override on `self`.
void Ghost(VELBaseUnknown* self, const CaptureStore& store, Override& override,
           unsigned char pickFlag);

// What the ghosting service asks of the host around its products: the cast
// to the extension and the identity and references of its ordered sets.
class ServiceCalls {
 public:
  // Room for `capacity` pushed or ghosted occurrences.
  explicit ServiceCalls(int capacity);
  ~ServiceCalls();
  ServiceCalls(const ServiceCalls&) = delete;
  ServiceCalls& operator=(const ServiceCalls&) = delete;

  // GhostProduct on a product whose extension exists and was restored: the
  // cast, the fresh capture, the ghost and the recording of the product.
  void GhostProduct(VELBaseUnknown* product, CaptureStore& store, Override& override,
                    unsigned char pickFlag);
  // GhostProduct on a product that has no extension yet: the capture of its
  // construction, the recording and the ghost. The casts to the extension,
  // which would make it, are left out, as its making is (see Capture).
  void GhostProductFirst(VELBaseUnknown* product, CaptureStore& store, Override& override,
                         unsigned char pickFlag);
  // UnghostProduct on a product ghosted alone.
  void UnghostProduct(VELBaseUnknown* product, const CaptureStore& store);

  // GhostAllExcept in render-map mode: enable, ghost the root, gather the
  // selection's occurrences, drop duplicates, push each.
  // `first`: the root has no extension yet (GhostProductFirst).
  void GhostAllExceptWithRenderMap(VELBaseUnknown* root, const VELRawCollPV& selection,
                                   CaptureStore& rootStore, Override& override, int opacityIndex,
                                   unsigned char pickFlag, bool first = false);
  // UnghostAll after that: disable, withdraw every push in identity order,
  // give the pushes up, restore the root. `identityOrder` is the position of
  // each push in identity order, worked out before the timed loop. `first`:
  // the cast to the root's extension is left out, as in GhostProductFirst.
  void UnghostAllWithRenderMap(VELBaseUnknown* root, const CaptureStore& rootStore,
                               const std::vector<int>& identityOrder, bool first = false);
  // The service's destruction after GhostAllExceptWithRenderMap, without
  // UnghostAll: every push withdrawn in identity order, the opacity removed,
  // the map disabled, the recorded product given up, then the pushes.
  void DestroyService(int opacityIndex, const std::vector<int>& identityOrder);

  // The pushed handles of the last GhostAllExceptWithRenderMap, in push order.
  const std::vector<VELBaseUnknown*>& Pushed() const { return _pushed; }

  // What legacy mode's GhostAllExcept and UnghostAll work on, worked out
  // before the timed loop: the occurrences left once the selection's are
  // taken out, in identity order (the order they are ghosted in) and in the
  // order the root's query listed them (the order their set gives them up),
  // with each one's bare capture and override.
  struct OneByOne {
    std::vector<VELBaseUnknown*> byIdentity;
    std::vector<VELBaseUnknown*> byListing;
    std::vector<CaptureStore*> stores;  // by identity
    std::vector<Override*> overrides;   // by identity
  };
  // GhostAllExcept in legacy mode: the root's occurrences gathered, the
  // selection's taken out, every one left ghosted through its extension.
  void GhostAllExceptOneByOne(VELBaseUnknown* root, const VELRawCollPV& selection,
                              const OneByOne& left, unsigned char pickFlag);
  // UnghostAll after that: every ghosted occurrence restored, newest first.
  void UnghostAllOneByOne(const OneByOne& left);

 private:
  void RecordProduct(VELBaseUnknown* product);
  // Fetches the push that the walk in identity order reaches at `index`.
  void PrefetchPushed(const std::vector<int>& identityOrder, std::size_t index) const;
  void GiveUpProduct();

  std::vector<VELBaseUnknown*> _pushed;   // one reference each
  std::vector<VELBaseUnknown*> _ghosted;  // one reference each, in ghosting order
  VELBaseUnknown* _product = nullptr;     // one reference
  bool _renderMapActive = false;
};

}  // namespace kepmrl::bench::bare
