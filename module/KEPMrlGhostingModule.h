#pragma once
// What the module's classes share with its load-time code: the legacy switch,
// the two classes' meta-objects and their creation functions.

#include "VELRuntime.h"

// Set once at load from KEPMRL_OLD_GHOSTING: true works without the render
// map. A lookup that fails or throws leaves it false.
extern bool legacyGhosting;

// The classes' meta-objects, retrieved from the runtime once and cached.
VELMetaClass* RetrieveKEPMrlGhostingServicesMeta();
VELMetaClass* RetrieveKEPMrlProductShadingAndColorsMeta();

// Creation functions: a new, constructed object, or null when the host's
// allocator gives no memory. The service's is defined in ghosting/, the
// extension's in shading/.
VELBaseUnknown* CreateKEPMrlGhostingServices();
VELBaseUnknown* CreateKEPMrlProductShadingAndColors();
