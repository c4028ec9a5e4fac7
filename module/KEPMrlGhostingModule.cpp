#include "module/KEPMrlGhostingModule.h"

#include <optional>

#include "KEPIMrlGhostingServices.h"
#include "KEPIProductShadingAndColors.h"
#include "ghosting/KEPMrlGhostingServices.h"
#include "shading/KEPMrlProductShadingAndColors.h"

#define KEPMRL_EXPORT extern "C" VEL_MODULE_ENTRY

KEPMRL_EXPORT IUnknown* CreateBOAKEPIMrlGhostingServicesKEPMrlGhostingServices(
    VELBaseUnknown* object, VELBaseUnknown* extended);
KEPMRL_EXPORT IUnknown* CreateBOAKEPIProductShadingAndColorsKEPMrlProductShadingAndColors(
    VELBaseUnknown* object, VELBaseUnknown* extended);
KEPMRL_EXPORT int ZELQUOR_OBK2_INTERNAL_KEPMrlGhosting();

namespace {

constexpr const char* kGroupName = "PUXAMrlSelectionCommands";
constexpr const char* kServicesClassName = "KEPMrlGhostingServices";
constexpr const char* kExtensionClassName = "KEPMrlProductShadingAndColors";
constexpr const char* kExtendedTypes[] = {"PCCMemKWBReference", "PCCMemKWBInstance",
                                          "KWBOccurrence"};

// Constant-initialised, so they are null before any load step can read them.
VELMetaClass* servicesMeta = nullptr;
VELMetaClass* extensionMeta = nullptr;

// The service is made by name only: its factory never creates one.
VELBaseUnknown* CreateNothing() { return nullptr; }

bool ReadLegacySwitch() { return VELGetEnvValue("KEPMRL_OLD_GHOSTING", nullptr) == 0; }

// The dictionary entries, made by the load steps; empty while not made.
std::optional<VELFillDictionary> servicesEntry;
std::optional<VELFillDictionary> extensionEntry;

// The interface's meta-object is taken before the class's: the two calls
// are kept apart so that their order does not hang on argument evaluation.
void EnterServicesInDictionary() {
  const VELMetaClass* interfaceMeta = KEPIMrlGhostingServices::MetaObject();
  const VELMetaClass* classMeta = KEPMrlGhostingServices::MetaObject();
  servicesEntry.emplace(classMeta, interfaceMeta,
                        &CreateBOAKEPIMrlGhostingServicesKEPMrlGhostingServices, nullptr, 1);
}

void EnterExtensionInDictionary() {
  const VELMetaClass* interfaceMeta = KEPIProductShadingAndColors::MetaObject();
  const VELMetaClass* classMeta = KEPMrlProductShadingAndColors::MetaObject();
  extensionEntry.emplace(classMeta, interfaceMeta,
                         &CreateBOAKEPIProductShadingAndColorsKEPMrlProductShadingAndColors,
                         nullptr, 1);
}

// The guard each load step runs in; why: docs/ARCHITECTURE.md, "The plug-in", module/.
template <class Step>
bool RunLoadStep(Step&& step) noexcept {
  try {
    step();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Render-map mode unless the first load step finds the switch.
bool legacyGhosting = false;

namespace {

// The four load steps. Dynamic initialisers of one translation unit run in
// the order of their definitions, so this order is the load order.
[[maybe_unused]] const bool legacySwitchRead =
    RunLoadStep([] { legacyGhosting = ReadLegacySwitch(); });
[[maybe_unused]] const bool servicesEntered = RunLoadStep(EnterServicesInDictionary);
// Its result is not looked at: a failed registration does not stop the load.
[[maybe_unused]] const bool servicesCreationRegistered = RunLoadStep([] {
  VELFillDictionary::RegisterFunctionCreation(kServicesClassName, &CreateKEPMrlGhostingServices);
});
[[maybe_unused]] const bool extensionEntered = RunLoadStep(EnterExtensionInDictionary);

}  // namespace

const VELMetaClass* KEPMrlGhostingServices::MetaObject() {
  if (servicesMeta) return servicesMeta;
  const VELMetaClass* interfaceMeta = KEPIMrlGhostingServices::MetaObject();
  servicesMeta =
      fct_RetrieveMetaObject(kServicesClassName, VELTypeOfClassImplementation, interfaceMeta,
                             "VELnull", kGroupName, sizeof(KEPMrlGhostingServices));
  return servicesMeta;
}

const VELMetaClass* KEPMrlProductShadingAndColors::MetaObject() {
  if (extensionMeta) return extensionMeta;
  const VELMetaClass* interfaceMeta = KEPIProductShadingAndColors::MetaObject();
  // Cached before the extended types are declared, so that a class-identity
  // question asked while declaring them finds it.
  extensionMeta =
      fct_RetrieveMetaObject(kExtensionClassName, VELTypeOfClassDataExtension, interfaceMeta,
                             "ASMProduct", kGroupName, sizeof(KEPMrlProductShadingAndColors));
  for (const char* type : kExtendedTypes) {
    const VELMetaClass* typeMeta = fct_FindMetaObject(type);
    extensionMeta->SetExtensionOf(typeMeta);
  }
  return extensionMeta;
}

IUnknown* CreateBOAKEPIMrlGhostingServicesKEPMrlGhostingServices(VELBaseUnknown* object,
                                                                 VELBaseUnknown* extended) {
  const VELMetaClass* classMeta = KEPMrlGhostingServices::MetaObject();
  return ToCreateBOA(object, extended, classMeta, IID_KEPIMrlGhostingServices, &CreateNothing);
}

IUnknown* CreateBOAKEPIProductShadingAndColorsKEPMrlProductShadingAndColors(
    VELBaseUnknown* object, VELBaseUnknown* extended) {
  const VELMetaClass* classMeta = KEPMrlProductShadingAndColors::MetaObject();
  return ToCreateBOA(object, extended, classMeta, IID_KEPIProductShadingAndColors,
                     &CreateKEPMrlProductShadingAndColors);
}

int ZELQUOR_OBK2_INTERNAL_KEPMrlGhosting() { return 1; }
