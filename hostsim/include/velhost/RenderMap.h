#pragma once
// The process-wide render map as a host application inspects it, outside the
// host calls a module makes.

#include "VELRuntime.h"

namespace velhost {

// Render map state, for inspection.
struct RenderMapState {
  bool enabled = false;
  int opacities = 0;  // registered and not removed
  int entries = 0;
};
RenderMapState RenderMap();
// The opacity an object is drawn with by the render map, or a negative value
// when the map is disabled, the object is not pushed, or its index is gone.
float RenderMapOpacityOf(const VELBaseUnknown* object);
bool RenderMapHolds(const VELBaseUnknown* object);

}  // namespace velhost
