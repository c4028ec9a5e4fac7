#pragma once
// The meta-class registry as the host itself uses it: meta-classes made
// without going through a module-callable entry, interface identifiers, and
// the dictionary's extension lookup that casts go through.

#include <cstddef>

#include "VELRuntime.h"

namespace velhost::detail {

// Like fct_RetrieveMetaObject, but host-internal: neither recorded nor faulted.
VELMetaClass* MakeMetaObject(const char* className, ENUMTypeOfClass typeOfClass,
                             const VELMetaClass* base, const char* lateType, const char* groupName,
                             std::size_t objectSize);
// Ties an interface's meta-class to its identifier, so that dictionary entries
// naming that interface answer casts by identifier.
void SetInterfaceId(VELMetaClass* interfaceMeta, const IID& iid);
// The factory of the extension class that answers `iid` for objects of class
// `type` (or of one of its bases), or null. Cached: O(1) after the first ask.
VELFactory FindExtensionFactory(const VELMetaClass* type, const IID& iid);
bool IsExtensionClass(const VELMetaClass* classMeta) noexcept;

}  // namespace velhost::detail
