#pragma once
// KEPMrlRepProperties: what one scene-graph representation looked like (its
// material, inheritance mode and further setting), kept so that it can be put
// back. A record holds one reference on its material for as long as it lives.

#include "VELVisualization.h"

class KEPMrlRepProperties {
 public:
  // Takes a reference on `material` when there is one.
  KEPMrlRepProperties(VELGraphicMaterial* material, const unsigned int& inheritanceMode,
                      const int& repValue);
  // Gives the reference up and hands the material to the host for disposal.
  virtual ~KEPMrlRepProperties();
  KEPMrlRepProperties(const KEPMrlRepProperties&) = delete;
  KEPMrlRepProperties& operator=(const KEPMrlRepProperties&) = delete;

  VELGraphicMaterial* material = nullptr;
  unsigned int inheritanceMode = 0;
  int repValue = 0;
};
