#pragma once
// KEPMrlInherit: the class-identity operations of a module class, written
// once. A class derives from KEPMrlInherit<Interface, Class> and names its
// meta-object with a static MetaObject(); its objects then answer
// GetMetaObject, IsA and IsAKindOf from that meta-object.

#include "VELRuntime.h"

template <class Base, class Derived>
class KEPMrlInherit : public Base {
 public:
  const VELMetaClass* GetMetaObject() const override { return Derived::MetaObject(); }
  const char* IsA() const override { return GetMetaObject()->GetClassName(); }
  int IsAKindOf(const char* typeName) const override {
    return GetMetaObject()->IsAKindOf(typeName);
  }

 protected:
  KEPMrlInherit() = default;
  ~KEPMrlInherit() override = default;
};
