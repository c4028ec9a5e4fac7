#pragma once
// The host's component runtime, as a module sees it: status values, the base
// object with its reference count and interface casts, handles, meta-classes,
// the dictionary, creation by name, data extensions, pointer and handle lists
// and the environment lookup. Everything here is implemented by the host; a
// module only calls it.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "VELPlatform.h"

// ---------------------------------------------------------------------------
// Status values: 32-bit signed, negative for failure.
using HRESULT = std::int32_t;
using ULONG = std::uint32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

// ---------------------------------------------------------------------------
// Interface identifiers.
struct IID {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};

constexpr bool operator==(const IID& a, const IID& b) noexcept {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.data4[i]) return false;
  return true;
}

extern VEL_API const IID IID_IUnknown;
extern VEL_API const IID IID_IDispatch;
extern VEL_API const IID IID_VELBaseUnknown;

// ---------------------------------------------------------------------------
// The runtime's error. Dereferencing an empty handle raises it, and so does a
// host operation that cannot complete. `Code()` tells errors apart.
class VEL_API VELError : public std::exception {
 public:
  explicit VELError(const char* message, int code = 0) noexcept;
  const char* what() const noexcept override;
  int Code() const noexcept { return _code; }

 private:
  char _message[160];
  int _code;
};

[[noreturn]] VEL_API void ThrowErrorNullVar();

// ---------------------------------------------------------------------------
// Minimal COM-style bases. A successful QueryInterface stores the requested
// interface as a pointer to its VELBaseUnknown base and adds one reference.
class VEL_API IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

class VEL_API IDispatch : public IUnknown {
 public:
  virtual HRESULT GetTypeInfoCount(unsigned int* count) = 0;
  virtual HRESULT GetTypeInfo(unsigned int index, std::uint32_t locale, void** info) = 0;
  virtual HRESULT GetIDsOfNames(const IID& iid, char** names, unsigned int count,
                                std::uint32_t locale, std::int32_t* ids) = 0;
  virtual HRESULT Invoke(std::int32_t member, const IID& iid, std::uint32_t locale,
                         std::uint16_t flags, void* params, void* result, void* exception,
                         unsigned int* argumentError) = 0;

 protected:
  ~IDispatch() = default;
};

class VELMetaClass;

// Base of every component. A new object starts with one reference, owned by
// whoever created it. An interface of a host object may be a separate
// sub-object: it shares its owner's count, and GetImpl(0) gives the owner, so
// GetImpl(0) is the object's identity. A data extension knows the object it
// extends from the moment its base is constructed; casts it cannot answer go
// to that object, and its GetImpl(0) is that object's.
class VEL_API VELBaseUnknown : public IDispatch {
 public:
  VELBaseUnknown();
  VELBaseUnknown(const VELBaseUnknown&) = delete;
  VELBaseUnknown& operator=(const VELBaseUnknown&) = delete;

  HRESULT QueryInterface(const IID& iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // The dispatch operations answer E_NOTIMPL.
  HRESULT GetTypeInfoCount(unsigned int* count) override;
  HRESULT GetTypeInfo(unsigned int index, std::uint32_t locale, void** info) override;
  HRESULT GetIDsOfNames(const IID& iid, char** names, unsigned int count, std::uint32_t locale,
                        std::int32_t* ids) override;
  HRESULT Invoke(std::int32_t member, const IID& iid, std::uint32_t locale, std::uint16_t flags,
                 void* params, void* result, void* exception, unsigned int* argumentError) override;

  virtual ~VELBaseUnknown();
  virtual VELBaseUnknown* GetImpl(int flag = 0);
  virtual const VELMetaClass* GetMetaObject() const;
  virtual const char* IsA() const;
  virtual int IsAKindOf(const char* typeName) const;

  // Never throws: gives null when no memory is available (or a fault says so).
  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* memory) noexcept;
  static void* operator new(std::size_t, void* where) noexcept { return where; }
  static void operator delete(void*, void*) noexcept {}

  static const VELMetaClass* MetaObject();
  static const char* ClassName();
  static const IID& InterfaceId() { return IID_VELBaseUnknown; }

 protected:
  // Host classes only: an interface sub-object of `owner`.
  struct SubObjectOf {
    VELBaseUnknown* owner;
  };
  explicit VELBaseUnknown(SubObjectOf sub);

 private:
  friend struct VELRuntimeAccess;
  std::uint32_t _refCount;
  std::uint32_t _state;
  VELBaseUnknown* _link;  // owner of a sub-object, object of an extension
  void* _runtime;         // the runtime's per-object data (extension cache)
};

// ---------------------------------------------------------------------------
// Handles. A handle holds one reference on its object and gives it up when it
// goes. Whether a constructor adds a reference or adopts one the caller
// already owns is said at each one; copies add one, moves pass it on.
// Dereferencing an empty handle raises VELError.

// What every handle shares, written once. `Handle` is the handle class
// itself, so that Swap takes only a handle of the same class.
template <class T, class Handle>
class VELHandle {
 public:
  T* GetPointer() const noexcept { return _object; }
  T* operator->() const {
    if (!_object) ThrowErrorNullVar();
    return _object;
  }
  bool operator!() const noexcept { return _object == nullptr; }
  bool IsNull() const noexcept { return _object == nullptr; }
  bool operator==(const VELBaseUnknown* object) const noexcept {
    return static_cast<const VELBaseUnknown*>(_object) == object;
  }
  bool operator!=(const VELBaseUnknown* object) const noexcept { return !(*this == object); }

  void Swap(Handle& other) noexcept { Exchange(other); }

 protected:
  struct AddingReference {};
  struct AdoptingReference {};

  VELHandle() noexcept = default;
  VELHandle(T* object, AddingReference) : _object(object) {
    if (_object) _object->AddRef();
  }
  VELHandle(T* object, AdoptingReference) noexcept : _object(object) {}
  VELHandle(const VELHandle& other) : VELHandle(other._object, AddingReference{}) {}
  VELHandle(VELHandle&& other) noexcept : _object(other._object) { other._object = nullptr; }
  ~VELHandle() {
    if (_object) _object->Release();
  }
  VELHandle& operator=(const VELHandle& other) {
    VELHandle copy(other);
    Exchange(copy);
    return *this;
  }
  VELHandle& operator=(VELHandle&& other) noexcept {
    VELHandle moved(static_cast<VELHandle&&>(other));
    Exchange(moved);
    return *this;
  }

  // Gives up ownership without releasing: the caller now owns the reference.
  T* Detach() noexcept {
    T* object = _object;
    _object = nullptr;
    return object;
  }

 private:
  void Exchange(VELHandle& other) noexcept {
    T* object = _object;
    _object = other._object;
    other._object = object;
  }

  T* _object = nullptr;
};

// A handle on any object. Built from a pointer it adds a reference; Adopt
// takes over a reference that the caller already owns.
class VEL_API VELBaseUnknown_var : public VELHandle<VELBaseUnknown, VELBaseUnknown_var> {
 public:
  VELBaseUnknown_var() noexcept = default;
  VELBaseUnknown_var(VELBaseUnknown* object)  // NOLINT: implicit by design
      : VELHandle(object, AddingReference{}) {}
  VELBaseUnknown_var& operator=(VELBaseUnknown* object) {
    VELBaseUnknown_var copy(object);
    Swap(copy);
    return *this;
  }

  static VELBaseUnknown_var Adopt(VELBaseUnknown* object) noexcept {
    return VELBaseUnknown_var(object, AdoptingReference{});
  }
  using VELHandle::Detach;

 private:
  VELBaseUnknown_var(VELBaseUnknown* object, AdoptingReference adopting) noexcept
      : VELHandle(object, adopting) {}
};

// A typed handle on interface T: built from any object pointer, it casts
// through QueryInterface and adopts the reference that the cast added. It is
// empty, without raising, when the pointer is null or the object lacks the
// interface; only a dereference of the empty handle raises.
template <class T>
class VELInterface_var : public VELHandle<T, VELInterface_var<T>> {
  using Base = VELHandle<T, VELInterface_var<T>>;

 public:
  VELInterface_var() noexcept = default;
  VELInterface_var(VELBaseUnknown* object)  // NOLINT: implicit by design
      : Base(Cast(object), typename Base::AdoptingReference{}) {}
  VELInterface_var(const VELBaseUnknown_var& handle) : VELInterface_var(handle.GetPointer()) {}

 private:
  static T* Cast(VELBaseUnknown* object) {
    if (!object) return nullptr;
    void* found = nullptr;
    if (object->QueryInterface(T::InterfaceId(), &found) >= 0 && found)
      return static_cast<T*>(static_cast<VELBaseUnknown*>(found));
    return nullptr;
  }
};

// ---------------------------------------------------------------------------
// Meta-classes: one per class name for the life of the process.
enum ENUMTypeOfClass : int {
  VELTypeOfClassInterface = 0,
  VELTypeOfClassImplementation = 1,
  VELTypeOfClassDataExtension = 2,
};

class VEL_API VELMetaClass {
 public:
  const char* GetClassName() const noexcept;
  ENUMTypeOfClass GetTypeOfClass() const noexcept;
  const VELMetaClass* GetBase() const noexcept;
  const char* GetLateType() const noexcept;
  const char* GetGroupName() const noexcept;
  std::size_t GetObjectSize() const noexcept;

  // Non-zero when `typeName` is this class's name or the name of one of its bases.
  int IsAKindOf(const char* typeName) const;
  // Declares that this (extension) class extends objects of type `extended`.
  void SetExtensionOf(const VELMetaClass* extended);

 protected:
  VELMetaClass() = default;
  ~VELMetaClass() = default;
};

// Makes the class's meta-object on the first call and gives the same one after.
VEL_API VELMetaClass* fct_RetrieveMetaObject(const char* className, ENUMTypeOfClass typeOfClass,
                                             const VELMetaClass* base, const char* lateType,
                                             const char* groupName, std::size_t objectSize);
// An existing meta-object, or null.
VEL_API VELMetaClass* fct_FindMetaObject(const char* typeName);

// ---------------------------------------------------------------------------
// Dictionary and creation.
using VELFactory = IUnknown* (*)(VELBaseUnknown* object, VELBaseUnknown* extended);
using VELCreationFunction = VELBaseUnknown* (*)();

// A static entry for the module's life: the class implements the interface,
// and its objects are made through the factory.
class VEL_API VELFillDictionary {
 public:
  VELFillDictionary(const VELMetaClass* classMeta, const VELMetaClass* interfaceMeta,
                    VELFactory factory, VELFactory second, int flag);
  // Creation by name; 1 when registered.
  static unsigned char RegisterFunctionCreation(const char* className,
                                                VELCreationFunction creation);
};

// The runtime's object adapter, called by a factory export. For an extension
// class and a product object it gives the product's one extension of that
// class, making it through `creation` the first time; the result holds one
// reference for the caller and points at the `iid` interface, or is null.
VEL_API IUnknown* ToCreateBOA(VELBaseUnknown* object, VELBaseUnknown* extended,
                              const VELMetaClass* classMeta, const IID& iid,
                              VELCreationFunction creation);

// ---------------------------------------------------------------------------
// Lists, indexed from 1. Pointer lists own nothing.
class VEL_API VELRawCollPV {
 public:
  explicit VELRawCollPV(int initialCapacity = 0);
  virtual ~VELRawCollPV();
  VELRawCollPV(const VELRawCollPV&) = delete;
  VELRawCollPV& operator=(const VELRawCollPV&) = delete;

  // Appends at the end (null included) and gives the new number of entries.
  int Append(void* pointer);
  // 1-based; an index out of range raises VELError.
  void*& operator[](int index);
  void* operator[](int index) const;
  int Size() const noexcept { return _size; }
  // Empties the list and frees its storage (mode 1).
  void RemoveAll(int mode = 1) noexcept;

 private:
  void** _items = nullptr;
  int _size = 0;
  int _capacity = 0;
};

class VEL_API VELListPtrVELBaseUnknown : public VELRawCollPV {
 public:
  explicit VELListPtrVELBaseUnknown(int initialCapacity = 0) : VELRawCollPV(initialCapacity) {}
  ~VELListPtrVELBaseUnknown() override;
  int Append(VELBaseUnknown* object) { return VELRawCollPV::Append(object); }
  VELBaseUnknown* operator[](int index) const {
    return static_cast<VELBaseUnknown*>(VELRawCollPV::operator[](index));
  }
};

class VEL_API VELListValVELBaseUnknown_var {
 public:
  VELListValVELBaseUnknown_var() noexcept = default;
  ~VELListValVELBaseUnknown_var();
  VELListValVELBaseUnknown_var(const VELListValVELBaseUnknown_var&) = delete;
  VELListValVELBaseUnknown_var& operator=(const VELListValVELBaseUnknown_var&) = delete;

  void Append(const VELBaseUnknown_var& handle);
  // Appends copies of every handle of `other`, in order.
  void Append(const VELListValVELBaseUnknown_var& other);
  // 1-based; an index out of range raises VELError.
  VELBaseUnknown_var& operator[](int index);
  const VELBaseUnknown_var& operator[](int index) const;
  int Size() const noexcept { return _size; }
  // Keeps the first handle of each object (by GetImpl(0)); linear time.
  void RemoveDuplicates();
  void RemoveAll() noexcept;

 private:
  void Reserve(int capacity);
  VELBaseUnknown_var* _items = nullptr;
  int _size = 0;
  int _capacity = 0;
};

// ---------------------------------------------------------------------------
// Environment: S_OK (0) when the variable is defined. When `value` is not
// null it receives the variable's text, owned by the host.
VEL_API HRESULT VELGetEnvValue(const char* name, const char** value);
