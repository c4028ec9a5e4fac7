#pragma once
// What the runtime's own sources (Runtime.cpp, MetaClass.cpp) share beyond
// Internal.h: meta-classes made without going through a module-callable
// entry, the dictionary's extension lookup and the per-object extension cache.

#include <cstdint>
#include <string>

#include "VELRuntime.h"
#include "record/HostEntry.h"

namespace velhost::detail {

// Depth of module-object destructors running on this thread (Record.cpp).
// Their host calls count and can fail, but never by throwing: a destructor
// cannot pass an exception on.
extern thread_local int tl_destroying;

class Destroying {
 public:
  Destroying() noexcept { ++tl_destroying; }
  ~Destroying() { --tl_destroying; }
  Destroying(const Destroying&) = delete;
  Destroying& operator=(const Destroying&) = delete;
};

// MetaClass.cpp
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

// Runtime.cpp
// The object's one extension of class `classMeta`, made through `creation`
// on first request; null when the creation gives none (nothing is cached).
// No reference for the caller: the object's cache owns the extension.
VELBaseUnknown* ExtensionOf(VELBaseUnknown* object, const VELMetaClass* classMeta,
                            VELCreationFunction creation);
// Counts an object of an extension class made with no object to extend as an
// extension: it answers only for itself.
void MarkUnboundExtension(VELBaseUnknown* object) noexcept;
// The object that stands for `object`'s identity in the runtime: the owner of
// a sub-object, the extended object of an extension, else the object itself.
VELBaseUnknown* RuntimeIdentity(VELBaseUnknown* object) noexcept;
// Human-readable name of a known interface identifier, else its hex form.
std::string InterfaceName(const IID& iid);
// The object's creation serial ("<class>#N", "material#N").
std::uint32_t Serial(const VELBaseUnknown* object) noexcept;
bool IsMaterial(const VELBaseUnknown* object) noexcept;
// The owner of a sub-object, else the object itself.
const VELBaseUnknown* OwnerOf(const VELBaseUnknown* object) noexcept;

}  // namespace velhost::detail
