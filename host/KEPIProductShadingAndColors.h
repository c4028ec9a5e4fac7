#pragma once
// The host's definition of the product shading-and-colours interface. Its
// operations come in this order after those of VELBaseUnknown; the order is
// part of the interface, shared by every caller.

#include "VELRuntime.h"

extern VEL_API const IID IID_KEPIProductShadingAndColors;

class VEL_API KEPIProductShadingAndColors : public VELBaseUnknown {
 public:
  static const VELMetaClass* MetaObject();
  static const char* ClassName();
  static const IID& InterfaceId() { return IID_KEPIProductShadingAndColors; }

  // Answers for this interface; every other cast goes to VELBaseUnknown (and
  // from an extension on to the object it extends).
  HRESULT QueryInterface(const IID& iid, void** object) override;

  virtual HRESULT Ghost(unsigned char pickFlag) = 0;
  virtual HRESULT Unghost() = 0;
  virtual HRESULT SetSemiTransparent() = 0;
  virtual HRESULT Restore() = 0;
  virtual HRESULT SaveInitialState() = 0;
  virtual HRESULT GhostWithColor(int colorType) = 0;

 protected:
  KEPIProductShadingAndColors();
  ~KEPIProductShadingAndColors() override;
};

using KEPIProductShadingAndColors_var = VELInterface_var<KEPIProductShadingAndColors>;
