#pragma once
// KEPMrlGhostingServices: the stand-alone ghosting service. It changes no
// product itself: it asks each product's shading-and-colours extension to
// ghost, tint or restore it and, outside legacy mode, pushes the occurrences
// that must stay solid into the host's render map, and it remembers all of it
// so that it can be undone product by product or at once. UnghostAll undoes
// the newest recorded product first; why, and what that asks of a caller
// that undoes overlapping products one by one: docs/ARCHITECTURE.md,
// "The plug-in", ghosting/.

#include "KEPIMrlGhostingServices.h"
#include "VELRuntime.h"
#include "ghosting/HandleSet.h"
#include "module/KEPMrlInherit.h"

// The creation function registered under "KEPMrlGhostingServices": a new
// service, or null when the host's allocator gives no memory.
VELBaseUnknown* CreateKEPMrlGhostingServices();

class KEPMrlGhostingServices
    : public KEPMrlInherit<KEPIMrlGhostingServices, KEPMrlGhostingServices> {
 public:
  // Registers this service's render-map opacity, outside legacy mode.
  KEPMrlGhostingServices();
  // Withdraws this service's render-map entries and drops its opacity, but
  // restores nothing: ghosted products stay ghosted. A withdrawal that fails
  // is given up; the others are still made.
  ~KEPMrlGhostingServices() override;

  // Retrieved from the runtime once and cached, by the load-time code (module/).
  static const VELMetaClass* MetaObject();

  // The extension's status; E_FAIL when the object has no extension. The
  // object is remembered whatever the extension gives back, also when it
  // throws, so that UnghostAll can undo what it did.
  HRESULT GhostProduct(VELBaseUnknown* object, unsigned char pickFlag) override;
  HRESULT GhostProductWithColor(VELBaseUnknown* object, int colorType) override;
  // Withdraws the object from the render map (S_OK), then restores it (the
  // status of its Restore); E_FAIL when this service did neither to it. A
  // withdrawal that fails keeps the object recorded for the render map and
  // its failure is the result; a product whose Restore fails stays recorded
  // too, to be tried again.
  HRESULT UnghostProduct(VELBaseUnknown* object) override;
  // Ghosts `root` except the selected objects and everything below them.
  // Render-map mode: the first failure among the root's ghosting, the
  // descendants queries and the pushes, else the root's status. Legacy mode:
  // the status of the last occurrence ghosted.
  HRESULT GhostAllExcept(VELBaseUnknown* root, const VELRawCollPV& selection,
                         unsigned char pickFlag) override;
  // Undoes everything: S_OK when every withdrawal from the render map and
  // every restore succeeded, else the first failure; every product is tried.
  // An entry whose withdrawal or restore failed stays recorded.
  HRESULT UnghostAll() override;

 private:
  template <class Change>
  HRESULT ChangeAndRecord(VELBaseUnknown* object, Change&& change);
  HRESULT GhostAllExceptWithRenderMap(VELBaseUnknown* root, const VELRawCollPV& selection,
                                      unsigned char pickFlag);
  HRESULT GhostAllExceptOneByOne(VELBaseUnknown* root, const VELRawCollPV& selection,
                                 unsigned char pickFlag);

  HandleSet shadedProducts;
  HandleSet renderMapProducts;
  bool renderMapActive = false;
  int renderMapOpacityIndex = 0;
};
