#pragma once
// KEPMrlProductShadingAndColors: the shading-and-colours extension that the
// runtime attaches to each product object. It keeps the product's visual
// state as it found it (pick attribute, opacity and the materials of the
// representations of the product and of every occurrence below it), ghosts
// the product, tints it or makes it semi-transparent on request, announcing
// every change to the product's listeners, and puts the kept state back.
// When it captures, how the capture walks and who owns what:
// docs/ARCHITECTURE.md, "The plug-in", shading/.

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "KEPIProductShadingAndColors.h"
#include "VELRuntime.h"
#include "VELVisualization.h"
#include "module/KEPMrlInherit.h"
#include "shading/IdentitySet.h"
#include "shading/KEPMrlRepProperties.h"
#include "shading/RecordPool.h"
#include "shading/VELListPtrKEPMrlRepProperties.h"

// A colour: red, green and blue, each from 0 to 1.
using Rgb = std::array<float, 3>;

// The extension's creation function, handed to its factory: a new extension
// (which captures its product), or null when the host's allocator gives no memory.
VELBaseUnknown* CreateKEPMrlProductShadingAndColors();

class KEPMrlProductShadingAndColors
    : public KEPMrlInherit<KEPIProductShadingAndColors, KEPMrlProductShadingAndColors> {
 public:
  // Captures the product's current state; a capture that fails is not reported.
  KEPMrlProductShadingAndColors();
  ~KEPMrlProductShadingAndColors() override;

  // Retrieved from the runtime once and cached, by the load-time code (module/).
  static const VELMetaClass* MetaObject();

  // Pick attribute from pickFlag, opacity 25, white override material. The
  // first failure among the record settings, the values the capture could
  // not read, the pick write, the two opacity writes and the override; else
  // S_OK.
  HRESULT Ghost(unsigned char pickFlag) override;
  // What Restore gives.
  HRESULT Unghost() override;
  // Pick attribute 0 if it was not, opacity 75 and the white override, unless
  // the opacity is 75 already.
  HRESULT SetSemiTransparent() override;
  // Writes the saved pick and opacity back (those the capture read) and puts
  // every recorded material back, stopping at a failed write.
  HRESULT Restore() override;
  // S_FALSE while a change is outstanding; else reads the current values and
  // captures the materials: appended to a capture taken since the last
  // Restore, else afresh in place of the runs that Restore retired.
  HRESULT SaveInitialState() override;
  // Pick attribute 0, opacity 25 and an override material of the colour:
  // 0 red, 1 green, 2 blue, 3 yellow, any other value black.
  HRESULT GhostWithColor(int colorType) override;

 private:
  HRESULT ApplyVisProperties(const VELVisPropertiesValues& values, VELVisGeomType geometryType,
                             VELVisPropertyType propertyType);
  // Sets the pick attribute in modifiedPick and writes it: the setting's
  // failure, else the failed read of the pick (then nothing is written),
  // else the write's status.
  HRESULT ChangePick(VELPickAttribut pick);
  // modifiedOpacity made afresh from initialOpacity with `opacity`, then
  // written: as ChangePick, the writes' first failure for the write's.
  HRESULT ChangeOpacity(unsigned int opacity);
  // The two opacity writes of `values`, both made; the first failure of the
  // two, else the second one's status.
  HRESULT WriteOpacity(const VELVisPropertiesValues& values);
  void ReadInitialValues();
  // The initial values and the materials: at construction, at
  // SaveInitialState and before the first change after a Restore.
  HRESULT CaptureInitialState();
  // Captures afresh, in place of every earlier run, unless captureCurrent
  // (or a change is outstanding).
  void RefreshCapture();
  // Gives up every earlier run and captures in its place; the capture's status.
  HRESULT CaptureAfresh();

  // Records the start object (the product when null) and every occurrence
  // below it; the walk: docs/ARCHITECTURE.md, "The plug-in", shading/.
  HRESULT CaptureRepMaterials(VELBaseUnknown* startObject);
  // The record of the object's top representation, or null when it has none
  // or one that is not a bag representation.
  KEPMrlRepProperties* RecordTopRep(VELI3DGeoVisu& geoVisu);
  // Appends one pair of entries, keeping the two lists in step whatever
  // throws; `record` is the extension's from then on, also when it throws.
  void AppendCaptured(VELBaseUnknown* object, KEPMrlRepProperties* record);
  void ReleaseCaptured() noexcept;

  // White form: S_OK, or E_FAIL when no material could be made.
  HRESULT ApplyOverrideMaterial(VELBaseUnknown* object);
  // Coloured form: on the product only, and only when it offers the 3D
  // visualisation interface, which `offersGeoVisu` tells.
  HRESULT ApplyOverrideMaterial(int colorType, bool& offersGeoVisu);
  // Replaces the override with a new material of that colour on `geoVisu`.
  HRESULT PutOverride(const VELI3DGeoVisu_var& geoVisu, const Rgb& colour);
  void ReleaseOverride() noexcept;
  // Takes the handle over and gives its reference up once the record is put back.
  static HRESULT RestoreRepMaterial(
      VELI3DGeoVisu_var geoVisu,  // NOLINT(performance-unnecessary-value-param)
      const KEPMrlRepProperties* record);

  VELVisPropertiesValues initialPick;
  VELVisPropertiesValues modifiedPick;
  VELVisPropertiesValues initialOpacity;
  VELVisPropertiesValues modifiedOpacity;
  bool opacityModified = false;
  bool pickModified = false;
  // Something was captured since the last Restore that got through to the
  // materials; why it is not read from the two flags: docs/ARCHITECTURE.md,
  // "The plug-in", shading/.
  bool captureCurrent = false;
  // S_OK when the last capture read the value (or the product has no
  // visual-properties interface), else the read's failure: such a value is
  // neither changed nor put back.
  HRESULT pickRead = S_OK;
  HRESULT opacityRead = S_OK;
  // Paired by position; repRecords may run ahead of visuObjects, with null
  // entries only, after a capture that threw (see AppendCaptured).
  VELListPtrVELBaseUnknown visuObjects{0};
  VELListPtrKEPMrlRepProperties repRecords{0};
  RecordPool recordPool;  // the storage of repRecords' records
  // How many identities the last capture that walked to its end entered.
  IdentitySet::Sizes lastCaptureSizes;
  std::unique_ptr<KEPMrlRepProperties> overrideRecord;
};
