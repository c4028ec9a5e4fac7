#pragma once
// What the runtime keeps of each object, as the rest of the stand-in asks
// for it: its kind (host-owned, material, extension), its identity and owner,
// its reference count and serial, the extensions cached on it, and the live
// counts that the constructors and destructors keep.

#include <cstdint>

#include "VELRuntime.h"
#include "velhost/Alive.h"

namespace velhost::detail {

// Live counts, kept by the constructors and destructors of the stand-in. The
// render map's two stay 0 here: Alive() asks the map for them.
using Counters = AliveCounts;
Counters& Count() noexcept;

// Marks a freshly made object as the host's own (a scene object, a
// representation): not counted among module objects, never reported as theirs.
void MarkHostOwned(VELBaseUnknown* object) noexcept;
// Marks a freshly made object as a material: counted as one.
void MarkMaterial(VELBaseUnknown* object) noexcept;
// Counts an object of an extension class made with no object to extend as an
// extension: it answers only for itself.
void MarkUnboundExtension(VELBaseUnknown* object) noexcept;

// The object's one extension of class `classMeta`, made through `creation`
// on first request; null when the creation gives none (nothing is cached).
// No reference for the caller: the object's cache owns the extension.
VELBaseUnknown* ExtensionOf(VELBaseUnknown* object, const VELMetaClass* classMeta,
                            VELCreationFunction creation);
// Releases every extension cached on the object (teardown does this first).
void ReleaseExtensions(VELBaseUnknown* object) noexcept;
bool HasExtension(const VELBaseUnknown* object) noexcept;
// The object an extension extends, or null when `object` is no extension.
VELBaseUnknown* ExtendedObject(const VELBaseUnknown* object) noexcept;

// The object that stands for `object`'s identity in the runtime: the owner of
// a sub-object, the extended object of an extension, else the object itself.
VELBaseUnknown* RuntimeIdentity(VELBaseUnknown* object) noexcept;
// The owner of a sub-object, else the object itself.
const VELBaseUnknown* OwnerOf(const VELBaseUnknown* object) noexcept;
std::uint32_t ReferenceCount(const VELBaseUnknown* object) noexcept;
// The object's creation serial ("<class>#N", "material#N").
std::uint32_t Serial(const VELBaseUnknown* object) noexcept;
bool IsMaterial(const VELBaseUnknown* object) noexcept;

// Identifiers compared as 16 bytes at once rather than field by field (an
// IID has no padding): every cast compares a few.
inline bool SameIid(const IID& a, const IID& b) noexcept {
  static_assert(sizeof(IID) == 16, "an IID is 16 bytes without padding");
  return __builtin_memcmp(&a, &b, sizeof(IID)) == 0;
}

}  // namespace velhost::detail
