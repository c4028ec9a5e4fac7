#pragma once
// VELListPtrKEPMrlRepProperties: the host's pointer list, typed for
// representation records. Indexed from 1; it may hold null entries and never
// deletes the records it points to.

#include "VELRuntime.h"
#include "shading/KEPMrlRepProperties.h"

class VELListPtrKEPMrlRepProperties : public VELRawCollPV {
 public:
  explicit VELListPtrKEPMrlRepProperties(int initialCapacity = 0) : VELRawCollPV(initialCapacity) {}
  ~VELListPtrKEPMrlRepProperties() override = default;

  int Append(KEPMrlRepProperties* record) { return VELRawCollPV::Append(record); }
  KEPMrlRepProperties* operator[](int index) const {
    return static_cast<KEPMrlRepProperties*>(VELRawCollPV::operator[](index));
  }
  // The slot itself, so that an entry can be given up in place.
  void*& Slot(int index) { return VELRawCollPV::operator[](index); }
};
