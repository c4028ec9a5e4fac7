#pragma once
// The colour a ghosted product is seen in: the override material the
// extension makes is white in every colour type.

#include "velhost/Scene.h"

namespace kepmrl::test {

inline constexpr velhost::Rgb kGhostWhite{1.0f, 1.0f, 1.0f};

}  // namespace kepmrl::test
