#pragma once
// The host's own view of a representation, for building scenes and for the
// display model: no host call, so nothing is recorded.

#include "VELVisualization.h"

struct VELRepAccess {
  static VELGraphicMaterial* Material(const VELRep& rep) noexcept { return rep._material; }
  static unsigned Word(const VELRep& rep) noexcept { return rep._inheritance; }
  static int Value(const VELRep& rep) noexcept { return rep._repValue; }
  static void SetWord(VELRep& rep, unsigned word) noexcept { rep._inheritance = word; }
  static void SetValue(VELRep& rep, int value) noexcept { rep._repValue = value; }
};
