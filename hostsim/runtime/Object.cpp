// The base object of the component runtime: reference counting, interface
// casts (with the data-extension lookup), identity, the extension cache, the
// runtime's error, and the host's definitions of the two module interfaces.

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "KEPIMrlGhostingServices.h"
#include "KEPIProductShadingAndColors.h"
#include "VELRuntime.h"
#include "record/HostEntry.h"
#include "record/RecordText.h"
#include "runtime/Inherit.h"
#include "runtime/MetaClasses.h"
#include "runtime/ObjectState.h"
#include "velhost/Module.h"

// Made-up identifiers, distinct from any other system's.
const IID IID_IUnknown = {
    0x5A1E0001u, 0x7E11, 0x4C0D, {0x90, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
// QueryInterface answers this one as it does IID_IUnknown and IID_VELBaseUnknown: with the object
// itself, without looking for an extension.
const IID IID_IDispatch = {
    0x5A1E0002u, 0x7E11, 0x4C0D, {0x90, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
const IID IID_VELBaseUnknown = {
    0x5A1E0003u, 0x7E11, 0x4C0D, {0x90, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}};
const IID IID_KEPIMrlGhostingServices = {
    0x5A1E0101u, 0x7E11, 0x4C0D, {0x90, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01}};
const IID IID_KEPIProductShadingAndColors = {
    0x5A1E0102u, 0x7E11, 0x4C0D, {0x90, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02}};

// ---------------------------------------------------------------------------
// VELError

VELError::VELError(const char* message, int code) noexcept : _message{}, _code(code) {
  // Writes into a fixed buffer, so making the error allocates nothing; longer text is cut and
  // still terminated. The "%s" keeps percent signs in the message from being read as formats.
  std::snprintf(_message, sizeof _message, "%s", message ? message : "");
}

const char* VELError::what() const noexcept { return _message; }

void ThrowErrorNullVar() { throw VELError("empty handle dereferenced"); }

// ---------------------------------------------------------------------------
// Per-object state kept by the runtime.

namespace {

// These bits choose how an object behaves: a sub-object passes its calls to its owner, an
// extension belongs to another object, and host-owned objects are left out of the counters.
enum StateBit : std::uint32_t {
  kSubObject = 1u << 0,
  kExtension = 1u << 1,
  kHostOwned = 1u << 2,
  kMaterial = 1u << 3,
};
// `_state` packs flags in the low 5 bits and a serial number in the upper 27. Serial 3 on an
// extension is 3 << 5 | 2, which is 98.
constexpr std::uint32_t kFlagBits = 0x1Fu;
constexpr int kSerialShift = 5;
constexpr std::uint32_t kSerialMask = 0xFFFFFFFFu >> kSerialShift;

// An object holds at most one of these per extension class, since ExtensionOf looks for the class
// before adding it.
struct CachedExtension {
  const VELMetaClass* classMeta;
  VELBaseUnknown* extension;  // owns the creation reference; null while being made
};

// Allocated when an object gets its first extension, so objects without extensions carry only a
// null pointer.
struct RuntimeData {
  std::vector<CachedExtension> extensions;
};

// The object whose extension is being made on this thread: the next base
// constructor binds to it and clears it.
thread_local VELBaseUnknown* tl_extending = nullptr;

// Objects and materials are numbered separately. The first number given is 1.
std::uint32_t g_objectSerial = 0;
std::uint32_t g_materialSerial = 0;

std::unordered_set<const VELBaseUnknown*>& LiveObjects() {
  // Never destroyed, so an object that dies during process exit can still take itself out of the
  // set.
  static auto* live = new std::unordered_set<const VELBaseUnknown*>();
  return *live;
}

std::uint32_t NextSerial(std::uint32_t& counter) noexcept {
  // The mask keeps the number within 27 bits: after 0x07FFFFFF it wraps to 0 and does not spill
  // out of the packed field.
  counter = (counter + 1) & kSerialMask;
  return counter;
}

}  // namespace

// Gives the free functions here one way to the object's underscore fields. State, Link, Count and
// Data read the object as it is, without following a sub-object to its owner.
struct VELRuntimeAccess {
  static std::uint32_t& State(VELBaseUnknown& o) noexcept { return o._state; }
  static std::uint32_t State(const VELBaseUnknown& o) noexcept { return o._state; }
  static VELBaseUnknown* Link(const VELBaseUnknown& o) noexcept { return o._link; }
  static std::uint32_t Count(const VELBaseUnknown& o) noexcept { return o._refCount; }
  static RuntimeData* Data(const VELBaseUnknown& o) noexcept {
    return static_cast<RuntimeData*>(o._runtime);
  }
  static RuntimeData& MakeData(VELBaseUnknown& o) {
    if (!o._runtime) o._runtime = new RuntimeData();
    return *static_cast<RuntimeData*>(o._runtime);
  }
  // With several bits in the mask, one that is set is enough; the Mark functions use this to test
  // a group of flags at once.
  static bool Has(const VELBaseUnknown& o, std::uint32_t bit) noexcept {
    return (o._state & bit) != 0;
  }
  // Replaces the serial and keeps all five flag bits.
  static void SetSerial(VELBaseUnknown& o, std::uint32_t serial) noexcept {
    o._state = (o._state & kFlagBits) | (serial << kSerialShift);
  }
};

using Access = VELRuntimeAccess;

namespace {

// Takes the cached extensions out first: releasing one runs module code that
// may cast the object again.
void ReleaseCached(VELBaseUnknown& object) noexcept {
  RuntimeData* data = Access::Data(object);
  if (!data || data->extensions.empty()) return;
  // A moved-from vector has no promised content, so it is cleared explicitly before any release
  // runs. Code that re-enters then sees an empty cache.
  std::vector<CachedExtension> cached = std::move(data->extensions);
  data->extensions.clear();
  // A null entry is a place reserved for an extension still being made and owns no reference.
  for (const CachedExtension& entry : cached)
    if (entry.extension) entry.extension->Release();
}

}  // namespace

// ---------------------------------------------------------------------------
// VELBaseUnknown

VELBaseUnknown::VELBaseUnknown() : _refCount(1), _state(0), _link(nullptr), _runtime(nullptr) {
  LiveObjects().insert(this);  // first: it alone can throw, before anything is counted
  velhost::detail::Counters& count = velhost::detail::Count();
  // Cleared at once, so that other objects built later in the same creation are ordinary ones.
  // Only the first base constructor to run is bound.
  if (tl_extending) {
    // Takes no reference on the object. The object's cache owns the extension, and a reference
    // back would keep both alive for ever.
    _link = tl_extending;
    tl_extending = nullptr;
    _state |= kExtension;
    ++count.extensions;
  } else {
    ++count.objects;
  }
  Access::SetSerial(*this, NextSerial(g_objectSerial));
}

// A sub-object has no count, serial or live-set entry of its own: AddRef, Release, QueryInterface
// and GetImpl go to the owner. Its destructor therefore returns before any bookkeeping.
VELBaseUnknown::VELBaseUnknown(SubObjectOf sub)
    : _refCount(0), _state(kSubObject), _link(sub.owner), _runtime(nullptr) {}

VELBaseUnknown::~VELBaseUnknown() {
  if (_state & kSubObject) return;
  // Extensions hold an uncounted pointer to this object, so the cache gives up its references
  // before the object's own bookkeeping ends.
  ReleaseCached(*this);
  delete static_cast<RuntimeData*>(_runtime);
  _runtime = nullptr;
  // MarkHostOwned has already taken the object out of its counter and the live set; doing it again
  // would count it twice.
  if (_state & kHostOwned) return;
  LiveObjects().erase(this);
  velhost::detail::Counters& count = velhost::detail::Count();
  if (_state & kExtension)
    --count.extensions;
  else if (_state & kMaterial)
    --count.materials;
  else
    --count.objects;
}

ULONG VELBaseUnknown::AddRef() {
  // Forwarded before the entry is recorded, so the call is recorded once, against the owner.
  if (_state & kSubObject) return _link->AddRef();
  velhost::detail::HostEntry entry(velhost::Op::AddRef, this);
  return ++_refCount;
}

ULONG VELBaseUnknown::Release() {
  if (_state & kSubObject) return _link->Release();
  velhost::detail::HostEntry entry(velhost::Op::Release, this);
  // Kept in a local because the members must not be touched once `delete this` has run.
  const ULONG left = --_refCount;
  if (left != 0) return left;
  // Host-owned objects and materials are destroyed without being marked as a module callout.
  if (_state & (kHostOwned | kMaterial)) {
    delete this;
    return 0;
  }
  // A module object's destructor is module code: the host calls it makes count.
  velhost::detail::Destroying destroying;
  // Both guards stay alive across the delete, covering the destructor and the operator delete that
  // follows it.
  velhost::detail::ModuleCallout callout;
  delete this;
  return 0;
}

// Tries the basic identifiers first, then sends an extension's request to its object, and last
// asks the dictionary for a factory. On success the caller owns one reference; on failure past the
// null check `*object` is null.
HRESULT VELBaseUnknown::QueryInterface(const IID& iid, void** object) {
  if (!object) return E_INVALIDARG;
  *object = nullptr;
  velhost::detail::HostEntry entry(velhost::Op::QueryInterface, this,
                                   [&] { return "iid=" + velhost::detail::InterfaceName(iid); });
  if (entry.Failed()) return entry.Status();
  // The owner answers, so a sub-object and its owner give the same results for a cast.
  if (_state & kSubObject) return _link->QueryInterface(iid, object);
  using velhost::detail::SameIid;
  if (SameIid(iid, IID_IUnknown) || SameIid(iid, IID_IDispatch) ||
      SameIid(iid, IID_VELBaseUnknown)) {
    // Raised directly and not through AddRef, so a cast does not record an extra AddRef entry.
    ++_refCount;
    *object = this;
    return S_OK;
  }
  // An extension does not search the dictionary itself. An unbound one has no object to ask and
  // reports no interface.
  if (_state & kExtension) return _link ? _link->QueryInterface(iid, object) : E_NOINTERFACE;

  // Uses the object's own meta-class, so extensions declared on that class are found before those
  // on its bases.
  const VELFactory factory = velhost::detail::FindExtensionFactory(GetMetaObject(), iid);
  if (!factory) return E_NOINTERFACE;
  IUnknown* made = nullptr;
  {
    velhost::detail::ModuleCallout callout;
    made = factory(this, nullptr);
  }
  // No reference is added on success: the one that comes with `made` passes to the caller.
  if (!made) return E_NOINTERFACE;
  *object = static_cast<VELBaseUnknown*>(static_cast<IDispatch*>(made));
  return S_OK;
}

// None of the dispatch calls writes to its out parameters; callers get only the status.
HRESULT VELBaseUnknown::GetTypeInfoCount(unsigned int*) { return E_NOTIMPL; }
HRESULT VELBaseUnknown::GetTypeInfo(unsigned int, std::uint32_t, void**) { return E_NOTIMPL; }
HRESULT VELBaseUnknown::GetIDsOfNames(const IID&, char**, unsigned int, std::uint32_t,
                                      std::int32_t*) {
  return E_NOTIMPL;
}
HRESULT VELBaseUnknown::Invoke(std::int32_t, const IID&, std::uint32_t, std::uint16_t, void*, void*,
                               void*, unsigned int*) {
  return E_NOTIMPL;
}

// Leads from a sub-object to its owner and from an extension to the object it extends. An unbound
// extension returns itself. The flag is only handed on.
VELBaseUnknown* VELBaseUnknown::GetImpl(int flag) {
  if (_state & kSubObject) return _link->GetImpl(flag);
  velhost::detail::HostEntry entry(velhost::Op::GetImpl, this);
  if ((_state & kExtension) && _link) return _link->GetImpl(flag);
  return this;
}

const VELMetaClass* VELBaseUnknown::GetMetaObject() const { return MetaObject(); }

const char* VELBaseUnknown::IsA() const { return velhost::detail::ClassNameOf(GetMetaObject()); }

int VELBaseUnknown::IsAKindOf(const char* typeName) const {
  return velhost::detail::IsKindOf(GetMetaObject(), typeName);
}

// Because this is noexcept, a new-expression that gets null skips the constructor and yields null,
// so callers must test the result.
void* VELBaseUnknown::operator new(std::size_t size) noexcept {
  // The allocator never throws: an injected Throw fault shows as no memory.
  try {
    velhost::detail::HostEntry entry(velhost::Op::OperatorNew, nullptr,
                                     [&] { return "size=" + std::to_string(size); });
    if (entry.Failed()) return nullptr;
    // The nothrow form reports a lack of memory as null, the same way as an injected failure
    // above.
    return ::operator new(size, std::nothrow);
  } catch (...) {
    return nullptr;
  }
}

void VELBaseUnknown::operator delete(void* memory) noexcept {
  // After a Release the host frees the memory itself: only a module's own
  // delete (a constructor that threw, say) is its call.
  if (velhost::detail::tl_destroying > 0) {
    ::operator delete(memory);
    return;
  }
  velhost::detail::HostEntry entry(velhost::Op::OperatorDelete);
  ::operator delete(memory);
}

const VELMetaClass* VELBaseUnknown::MetaObject() {
  // The registry makes a meta-class of this name in its constructor, so this call gets that shared
  // root and not a second one.
  static const VELMetaClass* meta =
      velhost::detail::MakeMetaObject(ClassName(), VELTypeOfClassInterface, nullptr, "VELnull",
                                      "VELInterfaces", sizeof(VELBaseUnknown));
  return meta;
}

const char* VELBaseUnknown::ClassName() { return "VELBaseUnknown"; }

// ---------------------------------------------------------------------------
// The runtime's hooks.

namespace velhost::detail {

Counters& Count() noexcept {
  static Counters counters;
  return counters;
}

// Takes the object out of the module-visible totals for good. A repeated call, or one on a
// sub-object, does nothing, so no counter drops twice.
void MarkHostOwned(VELBaseUnknown* object) noexcept {
  if (!object || Access::Has(*object, kSubObject | kHostOwned)) return;
  Counters& count = Count();
  // The flags are tested in the same order as in the destructor, so the counter lowered is the one
  // the object was counted in.
  if (Access::Has(*object, kExtension))
    --count.extensions;
  else if (Access::Has(*object, kMaterial))
    --count.materials;
  else
    --count.objects;
  Access::State(*object) |= kHostOwned;
  LiveObjects().erase(object);
}

// Moves a plain object from the object count to the material count. Objects that already have
// another role are left alone.
void MarkMaterial(VELBaseUnknown* object) noexcept {
  if (!object || Access::Has(*object, kSubObject | kHostOwned | kMaterial | kExtension)) return;
  Counters& count = Count();
  --count.objects;
  ++count.materials;
  Access::State(*object) |= kMaterial;
  // The object's earlier serial is replaced: the fifth object made, if it is the first material,
  // becomes material 1.
  Access::SetSerial(*object, NextSerial(g_materialSerial));
}

// Turns a standalone object into an extension with no link. One that was bound during construction
// already has the flag and was counted then, so it is skipped.
void MarkUnboundExtension(VELBaseUnknown* object) noexcept {
  if (!object || Access::Has(*object, kSubObject | kHostOwned | kMaterial | kExtension)) return;
  Counters& count = Count();
  --count.objects;
  ++count.extensions;
  Access::State(*object) |= kExtension;
}

void ReleaseExtensions(VELBaseUnknown* object) noexcept {
  if (!object) return;
  // Going through the identity means that an extension or a sub-object passed in clears the cache
  // of the object behind it.
  ReleaseCached(*RuntimeIdentity(object));
}

bool HasExtension(const VELBaseUnknown* object) noexcept {
  if (!object) return false;
  const RuntimeData* data = Access::Data(*OwnerOf(object));
  if (!data) return false;
  // Reserved places do not count; an extension is reported only once it has been made.
  for (const CachedExtension& entry : data->extensions)
    if (entry.extension) return true;
  return false;
}

// Null for an ordinary object and also for an unbound extension, so null alone does not show that
// the object is no extension.
VELBaseUnknown* ExtendedObject(const VELBaseUnknown* object) noexcept {
  if (!object || !Access::Has(*object, kExtension)) return nullptr;
  return Access::Link(*object);
}

std::uint32_t ReferenceCount(const VELBaseUnknown* object) noexcept {
  if (!object) return 0;
  return Access::Count(*OwnerOf(object));
}

// Follows links until none is left, for example from a sub-object of an extension to the extension
// and on to its object. Unlike GetImpl it records nothing, so the runtime can use it internally.
VELBaseUnknown* RuntimeIdentity(VELBaseUnknown* object) noexcept {
  if (!object) return nullptr;
  if (Access::Has(*object, kSubObject | kExtension) && Access::Link(*object))
    return RuntimeIdentity(Access::Link(*object));
  return object;
}

// Goes from a sub-object to its owner only. An extension stays itself, which is why counts and
// serials read through here are the extension's own.
const VELBaseUnknown* OwnerOf(const VELBaseUnknown* object) noexcept {
  if (object && Access::Has(*object, kSubObject)) return Access::Link(*object);
  return object;
}

std::uint32_t Serial(const VELBaseUnknown* object) noexcept {
  // The shift drops the flags: 98 >> 5 is 3. Null gives 0.
  return object ? Access::State(*OwnerOf(object)) >> kSerialShift : 0;
}

bool IsMaterial(const VELBaseUnknown* object) noexcept {
  return object && Access::Has(*OwnerOf(object), kMaterial);
}

namespace {

// Clears the thread's "object being extended" on every way out, so a
// creation function that makes nothing (or throws) binds no later object.
class ExtendingScope {
 public:
  explicit ExtendingScope(VELBaseUnknown* object) noexcept { tl_extending = object; }
  ~ExtendingScope() { tl_extending = nullptr; }
  ExtendingScope(const ExtendingScope&) = delete;
  ExtendingScope& operator=(const ExtendingScope&) = delete;
};

// The returned pointer goes into the vector and is good only until the list next changes.
CachedExtension* FindCached(RuntimeData* data, const VELMetaClass* classMeta) noexcept {
  if (!data) return nullptr;
  for (CachedExtension& entry : data->extensions)
    if (entry.classMeta == classMeta) return &entry;
  return nullptr;
}

void DropCached(VELBaseUnknown& object, const VELMetaClass* classMeta) noexcept {
  RuntimeData* data = Access::Data(object);
  if (!data) return;
  auto& list = data->extensions;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->classMeta != classMeta) continue;
    list.erase(it);
    // Returns at once, since the erase made the iterator invalid and a class has one entry at
    // most.
    return;
  }
}

}  // namespace

// Returns the object's cached extension of this class, or makes one with `creation`. The result is
// lent: the cache keeps the creation reference, and a caller who wants to hold the extension must
// take its own.
VELBaseUnknown* ExtensionOf(VELBaseUnknown* object, const VELMetaClass* classMeta,
                            VELCreationFunction creation) {
  // `object` must not be null. An extension passed here resolves to its object, so all extensions
  // of one object share one cache.
  VELBaseUnknown& target = *RuntimeIdentity(object);
  if (CachedExtension* cached = FindCached(Access::Data(target), classMeta))
    return cached->extension;  // null while that extension is still being made

  // A place is reserved before the creation runs, so that a cast made from
  // inside the new extension's constructor does not make a second one.
  Access::MakeData(target).extensions.push_back({classMeta, nullptr});
  VELBaseUnknown* made = nullptr;
  try {
    // `scope` is what makes the new object bind to `target`; it ends with this block, before the
    // result is checked.
    ExtendingScope scope(&target);
    ModuleCallout callout;
    made = creation();
  } catch (...) {
    // Without this the reserved place would stay, and every later request would get null as if the
    // extension were still being made.
    DropCached(target, classMeta);
    throw;
  }
  // Fails for an object that was not built during this creation or that was bound elsewhere. Its
  // creation reference is then given up.
  if (made && ExtendedObject(made) != &target) {
    // Not bound to this object: it cannot stand as its extension.
    made->Release();
    made = nullptr;
  }
  if (!made) {
    // Frees the place, so a later cast runs the creation again.
    DropCached(target, classMeta);
    return nullptr;
  }
  // Found again: the cache may have moved while the creation ran.
  if (CachedExtension* place = FindCached(Access::Data(target), classMeta))
    place->extension = made;
  else
    Access::MakeData(target).extensions.push_back({classMeta, made});
  return made;
}

}  // namespace velhost::detail

void velhost::ReleaseExtensionsOf(VELBaseUnknown* object) noexcept {
  detail::ReleaseExtensions(object);
}

// ---------------------------------------------------------------------------
// The host's definitions of the module's two interfaces.

namespace {

// The meta-class of a module interface, made on first use and tied to the
// interface's identifier.
template <class Interface>
const VELMetaClass* InterfaceMeta() {
  // The static is set only when the lambda returns, so the identifier is already in place when any
  // caller sees the meta-class.
  static const VELMetaClass* const meta = [] {
    VELMetaClass* made = velhost::detail::MakeMetaObject(
        Interface::ClassName(), VELTypeOfClassInterface, VELBaseUnknown::MetaObject(), "VELnull",
        "VELInterfaces", sizeof(Interface));
    velhost::detail::SetInterfaceId(made, Interface::InterfaceId());
    return made;
  }();
  return meta;
}

// Answers the interface's own identifier with `self`; everything else goes on
// to the base (and from an extension on to its object).
template <class Interface>
HRESULT AnswerInterface(Interface* self, const IID& iid, void** object) {
  // The qualified call goes straight to the base version; a virtual call would come back here
  // without end. The base does its own null check and recording.
  if (!velhost::detail::SameIid(iid, Interface::InterfaceId()))
    return self->VELBaseUnknown::QueryInterface(iid, object);
  if (!object) return E_INVALIDARG;
  *object = nullptr;
  velhost::detail::HostEntry entry(velhost::Op::QueryInterface, self,
                                   [&] { return "iid=" + velhost::detail::InterfaceName(iid); });
  if (entry.Failed()) return entry.Status();
  // This is the caller's reference. The pointer is then stored as a VELBaseUnknown pointer, the
  // type that code receiving it from QueryInterface casts back to.
  self->AddRef();
  *object = static_cast<VELBaseUnknown*>(self);
  return S_OK;
}

}  // namespace

// Each interface has its own InterfaceMeta instantiation, and with it its own static meta-class.
const VELMetaClass* KEPIMrlGhostingServices::MetaObject() {
  return InterfaceMeta<KEPIMrlGhostingServices>();
}

const char* KEPIMrlGhostingServices::ClassName() { return "KEPIMrlGhostingServices"; }

// Lets an extension that implements this interface answer for it directly; the base version would
// pass the request on to the extended object.
HRESULT KEPIMrlGhostingServices::QueryInterface(const IID& iid, void** object) {
  return AnswerInterface(this, iid, object);
}

KEPIMrlGhostingServices::KEPIMrlGhostingServices() = default;
KEPIMrlGhostingServices::~KEPIMrlGhostingServices() = default;

const VELMetaClass* KEPIProductShadingAndColors::MetaObject() {
  return InterfaceMeta<KEPIProductShadingAndColors>();
}

const char* KEPIProductShadingAndColors::ClassName() { return "KEPIProductShadingAndColors"; }

// A request for another interface leaves this extension and is answered by the object it extends,
// so casts work from one extension to another.
HRESULT KEPIProductShadingAndColors::QueryInterface(const IID& iid, void** object) {
  return AnswerInterface(this, iid, object);
}

KEPIProductShadingAndColors::KEPIProductShadingAndColors() = default;
KEPIProductShadingAndColors::~KEPIProductShadingAndColors() = default;
