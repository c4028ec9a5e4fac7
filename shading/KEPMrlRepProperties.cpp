#include "shading/KEPMrlRepProperties.h"

KEPMrlRepProperties::KEPMrlRepProperties(VELGraphicMaterial* givenMaterial,
                                         const unsigned int& givenInheritanceMode,
                                         const int& givenRepValue)
    : inheritanceMode(givenInheritanceMode), repValue(givenRepValue) {
  if (!givenMaterial) return;
  // Stored only once the reference is ours, so a throwing AddReference leaves
  // nothing for the destructor to give up.
  givenMaterial->AddReference();
  material = givenMaterial;
}

KEPMrlRepProperties::~KEPMrlRepProperties() {
  if (!material) return;
  material->SubReference();
  VELGraphicMaterial::Destroy(material);
  material = nullptr;
}
