#pragma once
// The host's definition of the ghosting-service interface. Its operations come
// in this order after those of VELBaseUnknown; the order is part of the
// interface, shared by every caller.

#include "VELRuntime.h"

extern VEL_API const IID IID_KEPIMrlGhostingServices;

class VEL_API KEPIMrlGhostingServices : public VELBaseUnknown {
 public:
  static const VELMetaClass* MetaObject();
  static const char* ClassName();
  static const IID& InterfaceId() { return IID_KEPIMrlGhostingServices; }

  // Answers for this interface; every other cast goes to VELBaseUnknown.
  HRESULT QueryInterface(const IID& iid, void** object) override;

  virtual HRESULT GhostProduct(VELBaseUnknown* object, unsigned char pickFlag) = 0;
  virtual HRESULT GhostProductWithColor(VELBaseUnknown* object, int colorType) = 0;
  virtual HRESULT UnghostProduct(VELBaseUnknown* object) = 0;
  virtual HRESULT GhostAllExcept(VELBaseUnknown* root, const VELRawCollPV& selection,
                                 unsigned char pickFlag) = 0;
  virtual HRESULT UnghostAll() = 0;

 protected:
  KEPIMrlGhostingServices();
  ~KEPIMrlGhostingServices() override;
};

using KEPIMrlGhostingServices_var = VELInterface_var<KEPIMrlGhostingServices>;
