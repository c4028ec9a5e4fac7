#pragma once
// Short texts for the arguments that the call record shows.

#include <string>

#include "VELRuntime.h"

namespace velhost::detail {

// "1", "0.8", "0.25".
std::string FloatText(float value);
// Human-readable name of a known interface identifier, else its hex form.
std::string InterfaceName(const IID& iid);

}  // namespace velhost::detail
