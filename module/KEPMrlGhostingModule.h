#pragma once
// What the module's classes take from its load-time code: the legacy switch.
// (Each class declares its own creation function, which the load-time code
// registers, and its meta-object, which the load-time code retrieves.)

#include "VELRuntime.h"

// Set once at load from KEPMRL_OLD_GHOSTING: true works without the render
// map. A lookup that fails or throws leaves it false.
extern bool legacyGhosting;
