#pragma once
// The render map as the rest of the stand-in reads it, outside the host
// calls a module makes: what it draws (for the display model), what it holds
// (for the live counts) and its reset between tests.

#include <cstdint>
#include <optional>

#include "VELRuntime.h"

namespace velhost::detail {

// The opacity (0..1) the render map draws `identity` with, or nothing when the
// map is disabled, the object is not pushed or its index was removed.
std::optional<float> RenderMapDraws(const VELBaseUnknown* identity) noexcept;
std::int64_t RenderMapEntryCount() noexcept;
std::int64_t RenderMapOpacityCount() noexcept;
// Releases the held handles and forgets every opacity and the enabled state.
void ResetRenderMap() noexcept;

}  // namespace velhost::detail
