// Meta-classes, the dictionary, creation by name and the object adapter that
// makes data extensions. Everything registered here lasts for the process: a
// loaded module is never unloaded, so its entries and function pointers stay
// valid, and tests reset nothing of it.

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "VELRuntime.h"
#include "record/HostEntry.h"
#include "runtime/MetaClasses.h"
#include "runtime/ObjectState.h"
#include "velhost/Module.h"

namespace {

// The concrete form of every meta-class the registry makes. VELMetaClass's methods read these
// fields back through Data().
struct MetaData final : VELMetaClass {
  std::string name;
  ENUMTypeOfClass typeOfClass = VELTypeOfClassImplementation;
  const VELMetaClass* base = nullptr;
  // Names the extended type as text. Extends() compares it with type names, so an extension class
  // can be tied to a type without a SetExtensionOf call.
  std::string lateType;
  std::string groupName;
  std::size_t objectSize = 0;
  std::vector<const VELMetaClass*> extends;  // the object types this extension class extends
  // Stays false until SetInterfaceId runs; until then Answers() matches the interface with no
  // identifier, not even an all-zero one.
  bool hasIid = false;
  IID iid{};
};

// The downcast is unchecked and holds only for objects created as MetaData, which is what
// Registry::Make does.
const MetaData& Data(const VELMetaClass& meta) { return static_cast<const MetaData&>(meta); }
MetaData& Data(VELMetaClass& meta) { return static_cast<MetaData&>(meta); }

// One row says that `factory` makes the extension `classMeta` that implements `interfaceMeta`.
// Rows with null fields may be stored; Search passes over them.
struct DictionaryEntry {
  const VELMetaClass* classMeta;
  const VELMetaClass* interfaceMeta;
  VELFactory factory;
};

// Types are compared by address, which works because a name has one MetaData for the life of the
// process.
struct LookupKey {
  const VELMetaClass* type;
  IID iid;
  bool operator==(const LookupKey&) const = default;
};

struct LookupKeyHash {
  std::size_t operator()(const LookupKey& key) const noexcept {
    std::uint64_t h = reinterpret_cast<std::uintptr_t>(key.type);
    std::uint64_t words[2];
    // The copy below fills both words from the identifier, so the two sizes must agree.
    static_assert(sizeof words == sizeof key.iid);
    std::memcpy(words, &key.iid, sizeof words);
    for (std::uint64_t w : words) h = (h ^ w) * 0x100000001B3ull + (h >> 29);
    return static_cast<std::size_t>(h);
  }
};

// The product types a module's extensions are declared on; they exist before
// any module loads.
constexpr const char* kProductTypes[] = {"PCCMemKWBReference", "PCCMemKWBInstance",
                                         "KWBOccurrence"};

// Holds three sources of truth, the meta-classes, the dictionary rows and the creation functions,
// plus a cache of answers worked out from the first two. Adding a row or an extension link empties
// that cache.
class Registry {
 public:
  Registry() {
    // The order matters: each meta-class needs its base pointer, so the root comes first, then the
    // product, then the product types.
    const VELMetaClass* root = Make("VELBaseUnknown", VELTypeOfClassInterface, nullptr, "VELnull",
                                    "VELInterfaces", sizeof(VELBaseUnknown));
    const VELMetaClass* product = Make("ASMProduct", VELTypeOfClassImplementation, root, "VELnull",
                                       "VELProducts", sizeof(VELBaseUnknown));
    for (const char* type : kProductTypes)
      Make(type, VELTypeOfClassImplementation, product, "VELnull", "VELProducts",
           sizeof(VELBaseUnknown));
  }

  // Returns the meta-class of that name, making it if needed. For a known name the other arguments
  // are ignored, so the first caller fixes the base, late type and size.
  MetaData* Make(const char* name, ENUMTypeOfClass typeOfClass, const VELMetaClass* base,
                 const char* lateType, const char* groupName, std::size_t objectSize) {
    // The lookup inserts an empty slot for a new name. If the allocation below throws, the slot
    // stays null: Find reports nothing for it and a later Make fills it.
    auto& slot = _metas[name];
    if (slot) return slot.get();
    slot = std::make_unique<MetaData>();
    slot->name = name;
    slot->typeOfClass = typeOfClass;
    slot->base = base;
    slot->lateType = lateType ? lateType : "VELnull";
    slot->groupName = groupName ? groupName : "";
    slot->objectSize = objectSize;
    return slot.get();
  }

  MetaData* Find(const char* name) const {
    auto it = _metas.find(name);
    return it == _metas.end() ? nullptr : it->second.get();
  }

  void AddEntry(const DictionaryEntry& entry) {
    _dictionary.push_back(entry);
    // Cached answers include "no factory", so a type that was asked about before this row arrived
    // would otherwise keep failing.
    _lookups.clear();
  }
  // A link that is already known returns early and leaves the cache alone, as no answer can
  // change.
  void AddExtension(MetaData& extension, const VELMetaClass* type) {
    for (const VELMetaClass* known : extension.extends)
      if (known == type) return;
    extension.extends.push_back(type);
    _lookups.clear();
  }

  VELFactory Lookup(const VELMetaClass* type, const IID& iid) {
    const LookupKey key{type, iid};
    if (auto it = _lookups.find(key); it != _lookups.end()) return it->second;
    const VELFactory factory = Search(type, iid);
    // Null results are cached too, so repeated casts to an unsupported interface skip the full
    // search.
    _lookups.emplace(key, factory);
    return factory;
  }

  bool Register(const char* name, VELCreationFunction creation) {
    // `emplace` leaves an existing name untouched and reports false.
    return _creations.emplace(name, creation).second;
  }
  VELCreationFunction Creation(const char* name) const {
    auto it = _creations.find(name);
    return it == _creations.end() ? nullptr : it->second;
  }

 private:
  static bool Answers(const VELMetaClass* interfaceMeta, const IID& iid) {
    return interfaceMeta && Data(*interfaceMeta).hasIid && Data(*interfaceMeta).iid == iid;
  }
  // True for a data-extension class that extends exactly `type`, by an explicit link or by late
  // type name. Bases are not tried here; Search walks them.
  static bool Extends(const VELMetaClass* classMeta, const VELMetaClass* type) {
    if (!classMeta || classMeta->GetTypeOfClass() != VELTypeOfClassDataExtension) return false;
    const MetaData& data = Data(*classMeta);
    for (const VELMetaClass* known : data.extends)
      if (known == type) return true;
    return data.lateType == Data(*type).name;
  }
  // The object's own type first, then its bases: the most specific wins.
  VELFactory Search(const VELMetaClass* type, const IID& iid) const {
    // The type loop is the outer one, so a row on PCCMemKWBInstance beats one on ASMProduct even
    // if it was registered later. Within one type the earliest registered row wins.
    for (const VELMetaClass* t = type; t; t = t->GetBase())
      for (const DictionaryEntry& entry : _dictionary)
        if (entry.factory && Answers(entry.interfaceMeta, iid) && Extends(entry.classMeta, t))
          return entry.factory;
    return nullptr;
  }

  // The unique_ptr keeps each MetaData at a fixed address when the map rehashes; bases, dictionary
  // rows and cache keys all hold that address.
  std::unordered_map<std::string, std::unique_ptr<MetaData>> _metas;
  std::vector<DictionaryEntry> _dictionary;
  std::unordered_map<LookupKey, VELFactory, LookupKeyHash> _lookups;
  std::unordered_map<std::string, VELCreationFunction> _creations;
};

// Never destroyed: modules keep meta-class pointers for the life of the process.
Registry& Classes() {
  static Registry* registry = new Registry();
  return *registry;
}

std::string NameOfMeta(const VELMetaClass* meta) { return meta ? meta->GetClassName() : "null"; }

// Building a std::string from a null pointer is undefined, so recorded text goes through here.
std::string Text(const char* text) { return text ? text : "null"; }

// The `iid` interface of `object`, with one reference for the caller, or null.
IUnknown* Cast(VELBaseUnknown* object, const IID& iid) {
  void* found = nullptr;
  // A negative HRESULT means failure. The void pointer was stored from a VELBaseUnknown pointer,
  // so it has to be cast back to that same type.
  if (object->QueryInterface(iid, &found) < 0 || !found) return nullptr;
  return static_cast<VELBaseUnknown*>(found);
}

// Makes an object bound to nothing and returns its `iid` interface. With a successful cast the
// count goes from 1 to 2 and back to 1 when the handle dies; with a failed cast it drops to 0 and
// the object is destroyed.
IUnknown* CreateStandalone(VELCreationFunction creation, const VELMetaClass* classMeta,
                           const IID& iid) {
  VELBaseUnknown* made = nullptr;
  {
    // The inner block ends the callout as soon as the creation returns, before the host's own work
    // on the object.
    velhost::detail::ModuleCallout callout;
    made = creation();
  }
  if (!made) return nullptr;
  if (velhost::detail::IsExtensionClass(classMeta)) velhost::detail::MarkUnboundExtension(made);
  // The creation reference is given up once the cast holds its own.
  VELBaseUnknown_var creationReference = VELBaseUnknown_var::Adopt(made);
  return Cast(made, iid);
}

}  // namespace

// ---------------------------------------------------------------------------
// VELMetaClass

const char* VELMetaClass::GetClassName() const noexcept { return Data(*this).name.c_str(); }
ENUMTypeOfClass VELMetaClass::GetTypeOfClass() const noexcept { return Data(*this).typeOfClass; }
const VELMetaClass* VELMetaClass::GetBase() const noexcept { return Data(*this).base; }
// The text stays valid as long as the meta-class, since Make sets the strings once and nothing
// changes them later.
const char* VELMetaClass::GetLateType() const noexcept { return Data(*this).lateType.c_str(); }
const char* VELMetaClass::GetGroupName() const noexcept { return Data(*this).groupName.c_str(); }
std::size_t VELMetaClass::GetObjectSize() const noexcept { return Data(*this).objectSize; }

// Counts the class itself as a match, then follows the bases to the root. A null name matches
// nothing.
int VELMetaClass::IsAKindOf(const char* typeName) const {
  velhost::detail::HostEntry entry(velhost::Op::MetaIsAKindOf, nullptr, [&] {
    return "class=" + Data(*this).name + " type=" + Text(typeName);
  });
  if (!typeName) return 0;
  // One pass over each name: no length of `typeName` taken first.
  for (const VELMetaClass* meta = this; meta; meta = meta->GetBase())
    if (std::strcmp(Data(*meta).name.c_str(), typeName) == 0) return 1;
  return 0;
}

void VELMetaClass::SetExtensionOf(const VELMetaClass* extended) {
  velhost::detail::HostEntry entry(velhost::Op::SetExtensionOf, nullptr, [&] {
    return "class=" + Data(*this).name + " type=" + NameOfMeta(extended);
  });
  // A type the host does not know gives a null meta-class: nothing to extend.
  if (!extended) return;
  // Also empties the lookup cache, so a cast that failed before this link can succeed afterwards.
  Classes().AddExtension(Data(*this), extended);
}

// Safe to repeat for a name: the second call returns the first meta-class with its first settings.
// A null name gives null.
VELMetaClass* fct_RetrieveMetaObject(const char* className, ENUMTypeOfClass typeOfClass,
                                     const VELMetaClass* base, const char* lateType,
                                     const char* groupName, std::size_t objectSize) {
  velhost::detail::HostEntry entry(velhost::Op::RetrieveMetaObject, nullptr,
                                   [&] { return "name=" + Text(className); });
  if (!className) return nullptr;
  return Classes().Make(className, typeOfClass, base, lateType, groupName, objectSize);
}

VELMetaClass* fct_FindMetaObject(const char* typeName) {
  velhost::detail::HostEntry entry(velhost::Op::FindMetaObject, nullptr,
                                   [&] { return "name=" + Text(typeName); });
  if (entry.Failed()) return nullptr;
  if (!typeName) return nullptr;
  return Classes().Find(typeName);
}

// ---------------------------------------------------------------------------
// Dictionary and creation

VELFillDictionary::VELFillDictionary(const VELMetaClass* classMeta,
                                     const VELMetaClass* interfaceMeta, VELFactory factory,
                                     VELFactory, int) {
  velhost::detail::HostEntry entry(velhost::Op::FillDictionary, nullptr, [&] {
    return "class=" + NameOfMeta(classMeta) + " interface=" + NameOfMeta(interfaceMeta);
  });
  // The constructor's whole effect is this row; the fourth and fifth arguments are not used.
  Classes().AddEntry({classMeta, interfaceMeta, factory});
}

// Returns 1 only when the name is new, and 0 for a null argument or a name already taken.
unsigned char VELFillDictionary::RegisterFunctionCreation(const char* className,
                                                          VELCreationFunction creation) {
  velhost::detail::HostEntry entry(velhost::Op::RegisterFunctionCreation, nullptr,
                                   [&] { return "name=" + Text(className); });
  if (!className || !creation) return 0;
  // The first registration of a name stands.
  return Classes().Register(className, creation) ? 1 : 0;
}

// Called with an object and an extension class, it finds or makes the extension cached on that
// object; otherwise it makes a standalone object. Either way the caller gets the `iid` interface
// with its own reference, or null. The second argument is ignored.
IUnknown* ToCreateBOA(VELBaseUnknown* object, VELBaseUnknown*, const VELMetaClass* classMeta,
                      const IID& iid, VELCreationFunction creation) {
  velhost::detail::HostEntry entry(velhost::Op::ToCreateBOA, object,
                                   [&] { return "class=" + NameOfMeta(classMeta); });
  if (!creation) return nullptr;
  if (!object || !velhost::detail::IsExtensionClass(classMeta))
    return CreateStandalone(creation, classMeta, iid);
  VELBaseUnknown* extension = velhost::detail::ExtensionOf(object, classMeta, creation);
  // Also null when the extension is still being constructed, so a cast from inside its constructor
  // ends here.
  if (!extension) return nullptr;
  // ExtensionOf lends a pointer that the object's cache owns; the cast adds the caller's
  // reference.
  return Cast(extension, iid);
}

namespace velhost {

// The object comes back with its creation reference, which the caller must release.
VELBaseUnknown* CreateByName(const char* name) {
  if (!name) return nullptr;
  const VELCreationFunction creation = Classes().Creation(name);
  if (!creation) return nullptr;
  detail::ModuleCallout callout;
  return creation();
}

namespace detail {

VELMetaClass* MakeMetaObject(const char* className, ENUMTypeOfClass typeOfClass,
                             const VELMetaClass* base, const char* lateType, const char* groupName,
                             std::size_t objectSize) {
  return Classes().Make(className, typeOfClass, base, lateType, groupName, objectSize);
}

// `interfaceMeta` must not be null. A second call replaces the identifier.
void SetInterfaceId(VELMetaClass* interfaceMeta, const IID& iid) {
  MetaData& data = Data(*interfaceMeta);
  data.hasIid = true;
  data.iid = iid;
}

// Gives the factory only; calling it, and marking that call as module code, is left to the caller.
VELFactory FindExtensionFactory(const VELMetaClass* type, const IID& iid) {
  if (!type) return nullptr;
  return Classes().Lookup(type, iid);
}

bool IsExtensionClass(const VELMetaClass* classMeta) noexcept {
  return classMeta && classMeta->GetTypeOfClass() == VELTypeOfClassDataExtension;
}

}  // namespace detail
}  // namespace velhost
