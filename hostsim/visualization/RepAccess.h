#pragma once
// What the visualisation half of the stand-in shares between its sources:
// host-internal sections, direct access to a representation's state, and the
// render map's lookup for the display model.

#include <optional>
#include <string>

#include "VELVisualization.h"
#include "record/HostEntry.h"

namespace velhost::detail {

// "1", "0.8", "0.25": short float texts for the call record.
std::string FloatText(float value);

// The opacity (0..1) the render map draws `identity` with, or nothing when the
// map is disabled, the object is not pushed or its index was removed.
std::optional<float> RenderMapDraws(const VELBaseUnknown* identity) noexcept;

}  // namespace velhost::detail

// The host's own view of a representation, for building scenes and for the
// display model: no host call, so nothing is recorded.
struct VELRepAccess {
  static VELGraphicMaterial* Material(const VELRep& rep) noexcept { return rep._material; }
  static unsigned Word(const VELRep& rep) noexcept { return rep._inheritance; }
  static int Value(const VELRep& rep) noexcept { return rep._repValue; }
  static void SetWord(VELRep& rep, unsigned word) noexcept { rep._inheritance = word; }
  static void SetValue(VELRep& rep, int value) noexcept { rep._repValue = value; }
};
