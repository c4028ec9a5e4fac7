#pragma once
// Inherit<Base, Derived>: Base, with Derived's class identity written once.
// Derived gives `Meta()`, the meta-class its objects answer with, and
// GetMetaObject, IsA and IsAKindOf all answer through it, as the base
// object's do through its own meta-class.

#include "VELRuntime.h"

namespace velhost::detail {

// The class name and kind test of an object whose meta-class is `meta`
// (null for an object of no known class).
inline const char* ClassNameOf(const VELMetaClass* meta) {
  return meta ? meta->GetClassName() : "VELnull";
}
inline int IsKindOf(const VELMetaClass* meta, const char* typeName) {
  return meta ? meta->IsAKindOf(typeName) : 0;
}

template <class Base, class Derived>
class Inherit : public Base {
 public:
  const VELMetaClass* GetMetaObject() const override { return Self().Meta(); }
  const char* IsA() const override { return ClassNameOf(Self().Meta()); }
  int IsAKindOf(const char* typeName) const override { return IsKindOf(Self().Meta(), typeName); }

 protected:
  using Base::Base;
  ~Inherit() override = default;

 private:
  const Derived& Self() const noexcept { return static_cast<const Derived&>(*this); }
};

}  // namespace velhost::detail
