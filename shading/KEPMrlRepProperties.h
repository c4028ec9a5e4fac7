#pragma once
// KEPMrlRepProperties: what one scene-graph representation looked like (its
// material, inheritance mode and further setting), kept so that it can be put
// back. A record holds one reference on its material for as long as it lives.
// Defined here, so that a capture's records are made and destroyed without a
// call of their own.

#include "VELVisualization.h"

class KEPMrlRepProperties {
 public:
  // Takes a reference on `material` when there is one.
  KEPMrlRepProperties(VELGraphicMaterial* givenMaterial, const unsigned int& givenInheritanceMode,
                      const int& givenRepValue)
      : inheritanceMode(givenInheritanceMode), repValue(givenRepValue) {
    if (!givenMaterial) return;
    // Stored only once the reference is ours, so a throwing AddReference
    // leaves nothing for the destructor to give up.
    givenMaterial->AddReference();
    material = givenMaterial;
  }
  // Gives the reference up and hands the material to the host for disposal.
  virtual ~KEPMrlRepProperties() {
    if (!material) return;
    material->SubReference();
    VELGraphicMaterial::Destroy(material);
  }
  KEPMrlRepProperties(const KEPMrlRepProperties&) = delete;
  KEPMrlRepProperties& operator=(const KEPMrlRepProperties&) = delete;

  VELGraphicMaterial* material = nullptr;
  unsigned int inheritanceMode = 0;
  int repValue = 0;
};
