// The stand-in component runtime on its own: reference counts, casts and
// identity, meta-classes, data extensions, creation by name, lists, the call
// record, faults, the environment lookup and module loading. Small test
// classes stand in for host objects and for a module's classes; the plug-in
// is not loaded here.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../hostsim/runtime/ObjectState.h"
#include "BuiltModule.h"
#include "Environment.h"
#include "KEPIMrlGhostingServices.h"
#include "KEPIProductShadingAndColors.h"
#include "VELRuntime.h"
#include "velhost/Allocations.h"
#include "velhost/Faults.h"
#include "velhost/Module.h"
#include "velhost/Process.h"
#include "velhost/Record.h"

namespace {

using velhost::Fault;
using velhost::FaultKind;
using velhost::Op;
namespace detail = velhost::detail;

constexpr const char* kProduct = "RuntimeTestProduct";  // extended by the test extension
constexpr const char* kPart = "RuntimeTestPart";        // derives from kProduct
constexpr const char* kOther = "RuntimeTestOther";      // a product nobody extends

// In the call record this identifier is written with its bytes in hex, 1 to 8 becoming
// 0102-030405060708. The record test compares that text, so a change here needs the same change
// there.
const IID IID_TestFace = {0x7E570001u, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// An interface that test objects offer through a sub-object of their own.
class TestFace : public VELBaseUnknown {
 public:
  static const IID& InterfaceId() { return IID_TestFace; }
  virtual int Answer() = 0;

 protected:
  // SubObjectOf ties the new interface to its owner's reference count instead of giving it one of
  // its own. AddRef and Release through a TestFace therefore act on the whole object.
  explicit TestFace(SubObjectOf sub) : VELBaseUnknown(sub) {}
};
using TestFace_var = VELInterface_var<TestFace>;

// A host-like object: its TestFace is a separate pointer sharing its count.
class TestObject : public VELBaseUnknown {
 public:
  // The meta-class is looked up once, here, so the type name must be registered before the object
  // is made; an unknown name leaves _meta null. A null destroyed pointer means that nobody counts
  // the deletion.
  explicit TestObject(const char* type = kProduct, int* destroyed = nullptr)
      : _meta(fct_FindMetaObject(type)), _destroyed(destroyed) {}
  ~TestObject() override {
    if (_destroyed) ++*_destroyed;
  }

  // Answers IID_TestFace itself and leaves all other identifiers to the base. The caller receives
  // a VELBaseUnknown pointer to the face, not to the object, and owns one reference.
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!(iid == IID_TestFace)) return VELBaseUnknown::QueryInterface(iid, object);
    // The reference belongs to the caller. Raising the object's count is enough, since the face
    // shares it and the caller may later call Release on the face.
    AddRef();
    *object = static_cast<VELBaseUnknown*>(&_face);
    return S_OK;
  }
  const VELMetaClass* GetMetaObject() const override { return _meta; }
  // A borrowed pointer: no reference is added, and it is good only while the object lives.
  VELBaseUnknown* Face() { return &_face; }

 private:
  struct FaceImpl final : TestFace {
    explicit FaceImpl(VELBaseUnknown* owner) : TestFace(SubObjectOf{owner}) {}
    int Answer() override { return 42; }
  };
  const VELMetaClass* _meta;
  int* _destroyed;
  // Lives inside the object, so it needs no allocation and goes away with it. Its owner pointer is
  // the enclosing object, whose base is already built when this initializer runs.
  FaceImpl _face{this};
};

// Overrides nothing, so it reports its type as VELBaseUnknown and offers neither a TestFace nor an
// extension. Tests use it where a cast has to fail.
class BareObject : public VELBaseUnknown {};

// A module-like data extension.
int g_extensionsMade = 0;
// While true, MakeExtension returns null in place of an extension. SetUp clears it, so one test's
// setting does not reach the next.
bool g_creationGivesNull = false;

// Declared ahead because TestExtension::GetMetaObject calls it, while its definition needs
// sizeof(TestExtension) and so has to come after the class.
const VELMetaClass* ExtensionMeta();

// Notes during construction what a real extension could already reach at that moment: the object
// it is bound to, and an interface of that object. The tests read both fields afterwards. The
// interface methods only report success.
class TestExtension : public KEPIProductShadingAndColors {
 public:
  TestExtension() {
    ++g_extensionsMade;
    // Read in the constructor body on purpose: the runtime must have bound the extension to its
    // object before this point. The result is null when the extension was made without an object.
    boundTo = detail::ExtendedObject(this);
    TestFace_var face(this);  // forwarded to the object being extended
    // Using -> on a null handle throws VELError, so the null case is tested first. 42 means that
    // the cast reached the object's face, -1 that there was none to reach.
    faceAnswer = face.IsNull() ? -1 : face->Answer();
  }
  HRESULT Ghost(unsigned char) override { return S_OK; }
  HRESULT Unghost() override { return S_OK; }
  HRESULT SetSemiTransparent() override { return S_OK; }
  HRESULT Restore() override { return S_OK; }
  HRESULT SaveInitialState() override { return S_OK; }
  HRESULT GhostWithColor(int) override { return S_OK; }
  const VELMetaClass* GetMetaObject() const override { return ExtensionMeta(); }

  // Borrowed, for comparing only; the extension takes no reference to its object through this
  // field.
  VELBaseUnknown* boundTo = nullptr;
  int faceAnswer = 0;
};

// The creation function handed to ToCreateBOA. With the switch set no constructor runs, so
// g_extensionsMade stays as it was.
VELBaseUnknown* MakeExtension() { return g_creationGivesNull ? nullptr : new TestExtension(); }

// Builds the meta-class on the first call and returns the same one from then on. kProduct must be
// registered before that first call, because the link to the extended class is looked up by name
// and made just once.
const VELMetaClass* ExtensionMeta() {
  static VELMetaClass* meta = [] {
    VELMetaClass* made = fct_RetrieveMetaObject("RuntimeTestExtension", VELTypeOfClassDataExtension,
                                                KEPIProductShadingAndColors::MetaObject(),
                                                "VELnull", "RuntimeTests", sizeof(TestExtension));
    // Names the class whose objects get this extension. Classes derived from it are covered too,
    // which is why kPart needs no link of its own.
    made->SetExtensionOf(fct_FindMetaObject(kProduct));
    return made;
  }();
  return meta;
}

// The factory registered for the pair of extension class and interface. The cast to the interface
// calls it with the object to extend; a test may also call it with two nulls to get an extension
// bound to nothing.
IUnknown* ExtensionFactory(VELBaseUnknown* object, VELBaseUnknown* extended) {
  return ToCreateBOA(object, extended, ExtensionMeta(), IID_KEPIProductShadingAndColors,
                     MakeExtension);
}

// A module-like stand-alone component whose destructor calls the host.
HRESULT g_serviceGoneStatus = S_OK;

// Its destructor makes two host calls, a list append and an environment lookup, so that tests can
// watch how the runtime treats calls made while a module's object is being deleted.
class TestService : public KEPIMrlGhostingServices {
 public:
  ~TestService() override {
    VELRawCollPV list;
    list.Append(nullptr);
    // The result goes to a global because the object is gone by the time a test can look. The
    // variable is not set, so the lookup gives E_FAIL unless an armed fault puts another status in
    // its place.
    g_serviceGoneStatus = VELGetEnvValue("VELHOST_RUNTIME_TEST_NEVER_SET", nullptr);
  }
  HRESULT GhostProduct(VELBaseUnknown*, unsigned char) override { return S_OK; }
  HRESULT GhostProductWithColor(VELBaseUnknown*, int) override { return S_OK; }
  HRESULT UnghostProduct(VELBaseUnknown*) override { return S_OK; }
  HRESULT GhostAllExcept(VELBaseUnknown*, const VELRawCollPV&, unsigned char) override {
    return S_OK;
  }
  HRESULT UnghostAll() override { return S_OK; }
};

VELBaseUnknown* MakeService() { return new TestService(); }
// A creation function that fails, for the cases where the runtime has to pass on null.
VELBaseUnknown* MakeNothing() { return nullptr; }

// What a module registers at load, done once for the process.
void RegisterTestClasses() {
  // The static initializer runs the lambda on the first call and later calls do nothing. The order
  // inside matters: kProduct comes first because kPart names it as its base and ExtensionMeta
  // looks it up.
  static const bool registered = [] {
    const VELMetaClass* asm_ = fct_FindMetaObject("ASMProduct");
    const VELMetaClass* product = fct_RetrieveMetaObject(kProduct, VELTypeOfClassImplementation,
                                                         asm_, "VELnull", "RuntimeTests", 0);
    fct_RetrieveMetaObject(kPart, VELTypeOfClassImplementation, product, "VELnull", "RuntimeTests",
                           0);
    // A sibling of kProduct: both derive from ASMProduct, but the extension is linked to kProduct,
    // so objects of this class do not get it.
    fct_RetrieveMetaObject(kOther, VELTypeOfClassImplementation, asm_, "VELnull", "RuntimeTests",
                           0);
    // Ties together the extension's class, the interface it answers and the factory that makes it.
    // This entry is what lets a cast of a product to KEPIProductShadingAndColors find
    // ExtensionFactory. It is static so that it outlives this function.
    static const VELFillDictionary entry(ExtensionMeta(), KEPIProductShadingAndColors::MetaObject(),
                                         ExtensionFactory, nullptr, 1);
    return true;
  }();
  (void)registered;
}

// Creation reference adopted, so every test object goes away with its scope.
template <class T = TestObject, class... A>
VELBaseUnknown_var Make(A... args) {
  // A new object starts with one reference. Adopt takes that one over without adding another, so
  // the count is 1 after Make and the object is deleted when the handle goes.
  return VELBaseUnknown_var::Adopt(new T(args...));
}

class RuntimeTest : public ::testing::Test {
 protected:
  // The snapshot is taken last, after the registration and the reset, so that nothing these two
  // create or drop is charged to the test.
  void SetUp() override {
    RegisterTestClasses();
    velhost::ResetProcessState();
    g_extensionsMade = 0;
    g_creationGivesNull = false;
    _before = detail::Count();
  }
  // The test body's local handles are gone by now, so a difference from the snapshot means a
  // reference that was never given up or was given up too often. Extensions are held by their
  // object beyond the handles that made them, so tests release them explicitly.
  void TearDown() override {
    velhost::ResetProcessState();
    const detail::Counters& now = detail::Count();
    EXPECT_EQ(now.objects, _before.objects) << "objects left alive";
    EXPECT_EQ(now.extensions, _before.extensions) << "extensions left alive";
    EXPECT_EQ(now.materials, _before.materials) << "materials left alive";
    EXPECT_EQ(now.handleLists, _before.handleLists) << "handle lists left holding storage";
  }

 private:
  // The counts as they stood when the test began. Comparing with these rather than with zero
  // allows for objects that live as long as the process.
  detail::Counters _before;
};

// ---------------------------------------------------------------------------

TEST_F(RuntimeTest, ReferenceCountIsSharedWithSubObjectsAndDeletesAtZero) {
  // The count goes 1, 2, 3, 2, 1, 0, with the calls spread over the object and its face. Both must
  // change the same number, and the deletion must come at zero whichever pointer reaches it.
  int destroyed = 0;
  const std::int64_t objects = detail::Count().objects;
  auto* object = new TestObject(kProduct, &destroyed);
  EXPECT_EQ(detail::ReferenceCount(object), 1u);
  EXPECT_EQ(detail::Count().objects, objects + 1) << "sub-objects are not counted";
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Face()->AddRef(), 3u);
  EXPECT_EQ(detail::ReferenceCount(object->Face()), 3u);
  EXPECT_EQ(object->Face()->Release(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(destroyed, 0);
  // After this line neither object nor its face may be touched; the results are read from the
  // local counter and the global count instead.
  EXPECT_EQ(object->Face()->Release(), 0u);  // the last reference, given up through the face
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(detail::Count().objects, objects);
}

TEST_F(RuntimeTest, TypedHandlesCastByInterfaceAndShareIdentity) {
  VELBaseUnknown_var object = Make();
  VELBaseUnknown_var bare = Make<BareObject>();
  // The downcast is valid because Make without arguments creates a TestObject. The pointer is
  // borrowed from the object handle, which outlives its uses here.
  VELBaseUnknown* face = static_cast<TestObject*>(object.GetPointer())->Face();

  const TestFace_var none(static_cast<VELBaseUnknown*>(nullptr));
  // BareObject does not know the interface, so the cast leaves an empty handle instead of
  // throwing. The error comes only when the handle is used.
  const TestFace_var missing(bare);
  EXPECT_TRUE(none.IsNull());
  EXPECT_TRUE(missing.IsNull());
  EXPECT_THROW(none->Answer(), VELError);
  EXPECT_EQ(detail::ReferenceCount(bare.GetPointer()), 1u) << "a failed cast keeps no reference";

  const TestFace_var viaObject(object);
  const TestFace_var viaFace(face);
  ASSERT_FALSE(viaObject.IsNull());
  // Handles compare by pointer. The face equals itself, but it differs from the object that
  // contains it, although both share one identity through GetImpl.
  EXPECT_TRUE(viaObject == face);
  EXPECT_TRUE(viaObject != object.GetPointer()) << "an interface is a pointer of its own";
  EXPECT_EQ(viaObject.GetPointer(), viaFace.GetPointer());
  EXPECT_EQ(viaObject->Answer(), 42);
  EXPECT_EQ(viaObject->GetImpl(0), object.GetPointer());
  // Three references: the one held by object and one each for viaObject and viaFace.
  EXPECT_EQ(detail::ReferenceCount(face), 3u);

  // Casting to the base interface is the way to an object's identity: from the face it leads back
  // to the owner, not to the face itself.
  const VELInterface_var<VELBaseUnknown> base(face);
  EXPECT_TRUE(base == object.GetPointer()) << "the base interface of a sub-object is its owner";
}

// Both kinds of handle share one base: copies add a reference, moves and
// swaps pass theirs on, assigning over a handle gives up the old one, and a
// handle assigned itself keeps its own.
TEST_F(RuntimeTest, HandlesOfBothKindsCountReferencesAlike) {
  VELBaseUnknown_var object = Make();
  VELBaseUnknown* face = static_cast<TestObject*>(object.GetPointer())->Face();
  // Reads the count through the face, which is the same number as the object's, so both kinds of
  // handle can be checked with it.
  const auto count = [face] { return detail::ReferenceCount(face); };
  // Runs the same steps for either handle type. With held at 2 (object and made), the count goes 3
  // after the copy, stays 3 through the move, the swap and the self-assignment, rises to 4 at
  // moved = made, and falls to 3 and then 2.
  const auto check = [&](const auto& made) {
    using Handle = std::remove_cvref_t<decltype(made)>;
    const ULONG held = count();
    {
      Handle copy(made);
      EXPECT_EQ(count(), held + 1);
      Handle moved(std::move(copy));
      EXPECT_TRUE(copy.IsNull());  // NOLINT(bugprone-use-after-move)
      EXPECT_EQ(count(), held + 1);
      Handle swapped;
      swapped.Swap(moved);
      EXPECT_TRUE(moved.IsNull());
      EXPECT_EQ(swapped.GetPointer(), made.GetPointer());
      const Handle& same = swapped;
      // Self-assignment through an alias. The handle must neither lose its reference nor gain a
      // second one, so the count stays at held + 1.
      swapped = same;
      EXPECT_EQ(count(), held + 1);
      moved = made;
      EXPECT_EQ(count(), held + 2);
      // Two effects at once: moved gives up the reference it had and takes over the one from
      // swapped, so the count falls by one in total.
      moved = std::move(swapped);
      EXPECT_EQ(count(), held + 1) << "the handle moved over gave its reference up";
      moved = Handle();
      EXPECT_EQ(count(), held);
      EXPECT_THROW(moved->GetImpl(0), VELError);
    }
    // The handles in the block were all empty when it ended, so their destructors must not release
    // anything again.
    EXPECT_EQ(count(), held);
  };
  // The temporary handle lives until check returns, and its reference is part of held.
  check(VELBaseUnknown_var(face));
  check(TestFace_var(face));

  // Adopt takes over a reference that the caller owns; Detach hands it back.
  face->AddRef();
  VELBaseUnknown_var adopted = VELBaseUnknown_var::Adopt(face);
  EXPECT_EQ(count(), 2u);
  // Detach empties the handle without a Release, so the count stays at 2 and the caller owes the
  // Release that follows.
  VELBaseUnknown* detached = adopted.Detach();
  EXPECT_TRUE(adopted.IsNull());
  EXPECT_EQ(count(), 2u);
  detached->Release();
  adopted = face;
  EXPECT_EQ(count(), 2u) << "a handle assigned a pointer adds a reference";
  adopted = nullptr;
  EXPECT_EQ(count(), 1u);
}

TEST_F(RuntimeTest, MetaClassesAreMadeOnceAndAnswerForTheirBases) {
  const VELMetaClass* asm_ = fct_FindMetaObject("ASMProduct");
  ASSERT_NE(asm_, nullptr);
  // The first call with a name creates the meta-class. The second one differs in kind, base,
  // interface, group and size, and must still return this object unchanged, with size 24 and not
  // 99.
  VELMetaClass* first = fct_RetrieveMetaObject("RuntimeTestMeta", VELTypeOfClassImplementation,
                                               fct_FindMetaObject(kPart), "VELnull", "G1", 24);
  VELMetaClass* second = fct_RetrieveMetaObject("RuntimeTestMeta", VELTypeOfClassDataExtension,
                                                asm_, "ASMProduct", "G2", 99);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(fct_FindMetaObject("RuntimeTestMeta"), first);
  EXPECT_STREQ(first->GetClassName(), "RuntimeTestMeta");
  EXPECT_EQ(first->GetTypeOfClass(), VELTypeOfClassImplementation) << "the first call stands";
  EXPECT_EQ(first->GetObjectSize(), 24u);
  EXPECT_STREQ(first->GetGroupName(), "G1");
  EXPECT_EQ(fct_FindMetaObject("NoSuchType"), nullptr);
  EXPECT_EQ(fct_FindMetaObject(nullptr), nullptr);

  // The base chain runs from RuntimeTestMeta through kPart, kProduct and ASMProduct to
  // VELBaseUnknown. A name is matched as a whole, so the shortened RuntimeTestMet is refused, and
  // so are a sibling class and null.
  const struct {
    const char* name;
    int kind;
  } cases[] = {{"RuntimeTestMeta", 1},
               {kPart, 1},
               {kProduct, 1},
               {"ASMProduct", 1},
               {"VELBaseUnknown", 1},
               {kOther, 0},
               {"KWBOccurrence", 0},
               {"RuntimeTestMet", 0},
               {nullptr, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(first->IsAKindOf(c.name) != 0, c.kind != 0) << (c.name ? c.name : "null");

  // These types were not registered by this test; the runtime knows them by itself and places them
  // below ASMProduct.
  for (const char* type : {"PCCMemKWBReference", "PCCMemKWBInstance", "KWBOccurrence"}) {
    const VELMetaClass* meta = fct_FindMetaObject(type);
    ASSERT_NE(meta, nullptr) << type;
    EXPECT_TRUE(meta->IsAKindOf("ASMProduct")) << type;
  }

  VELBaseUnknown_var object = Make(kPart);
  EXPECT_STREQ(object->IsA(), kPart);
  EXPECT_TRUE(object->IsAKindOf(kProduct));
  EXPECT_FALSE(object->IsAKindOf(kOther));
  VELBaseUnknown_var bare = Make<BareObject>();
  EXPECT_STREQ(bare->IsA(), "VELBaseUnknown");
}

TEST_F(RuntimeTest, ExtensionIsMadeOncePerObjectBoundBeforeItsConstructorBody) {
  VELBaseUnknown_var product = Make();
  VELBaseUnknown* face = static_cast<TestObject*>(product.GetPointer())->Face();
  {
    // The first cast makes the extension and the object keeps it. The second starts from the face,
    // arrives at the same object and finds the extension already there, so the constructor has run
    // once.
    const KEPIProductShadingAndColors_var first(product);
    const KEPIProductShadingAndColors_var again(face);  // through another interface
    ASSERT_FALSE(first.IsNull());
    EXPECT_EQ(first.GetPointer(), again.GetPointer());
    EXPECT_EQ(g_extensionsMade, 1);
    EXPECT_TRUE(detail::HasExtension(product.GetPointer()));
    EXPECT_TRUE(detail::HasExtension(face));

    // Valid because the factory registered for this interface makes TestExtension objects and
    // nothing else.
    auto* extension = static_cast<TestExtension*>(first.GetPointer());
    EXPECT_EQ(extension->boundTo, product.GetPointer());
    EXPECT_EQ(extension->faceAnswer, 42) << "the constructor's cast reached its object";
    EXPECT_EQ(detail::ExtendedObject(extension), product.GetPointer());
    // An extension has no identity of its own: GetImpl leads to the product it extends, while IsA
    // still names the extension's class.
    EXPECT_EQ(first->GetImpl(0), product.GetPointer());
    EXPECT_STREQ(first->IsA(), "RuntimeTestExtension");
    const TestFace_var forwarded(first.GetPointer());
    EXPECT_TRUE(forwarded == face) << "a cast the extension cannot answer goes to its object";
    // The base interface is one that the extension answers itself, so this cast is not forwarded
    // to the product. A sub-object differs here, since it gives its owner.
    const VELInterface_var<VELBaseUnknown> itself(first.GetPointer());
    EXPECT_TRUE(itself == first.GetPointer());

    VELBaseUnknown_var other = Make();
    // Extensions are kept per object, so a second product of the same class gets one of its own.
    const KEPIProductShadingAndColors_var second(other);
    ASSERT_FALSE(second.IsNull());
    EXPECT_NE(second.GetPointer(), first.GetPointer());
    EXPECT_EQ(g_extensionsMade, 2);
    detail::ReleaseExtensions(other.GetPointer());
  }
  // Counted after the handles have gone out of scope. The product's extension is still alive,
  // which shows that the object holds it, and the release below must lower the count by exactly
  // one.
  const std::int64_t alive = detail::Count().extensions;
  detail::ReleaseExtensions(face);  // any interface of the object will do
  EXPECT_EQ(detail::Count().extensions, alive - 1);
  EXPECT_FALSE(detail::HasExtension(product.GetPointer()));
}

TEST_F(RuntimeTest, ExtensionLookupFollowsTheObjectsClassAndItsBases) {
  // kPart is extended through its base kProduct. kOther and KWBOccurrence share just ASMProduct
  // with it, which lies above the extended class and so does not count.
  const struct {
    const char* type;
    bool extended;
  } cases[] = {{kProduct, true}, {kPart, true}, {kOther, false}, {"KWBOccurrence", false}};
  for (const auto& c : cases) {
    VELBaseUnknown_var object = Make(c.type);
    const KEPIProductShadingAndColors_var extension(object);
    EXPECT_EQ(!extension.IsNull(), c.extended) << c.type;
    detail::ReleaseExtensions(object.GetPointer());
  }
  VELBaseUnknown_var bare = Make<BareObject>();
  EXPECT_TRUE(KEPIProductShadingAndColors_var(bare).IsNull());
}

TEST_F(RuntimeTest, CreationThatGivesNothingCachesNothing) {
  VELBaseUnknown_var product = Make();
  g_creationGivesNull = true;
  EXPECT_TRUE(KEPIProductShadingAndColors_var(product).IsNull());
  // A failed creation must not be remembered, neither as an extension nor as a lasting refusal.
  // Otherwise the cast further down, with creation working again, would stay null.
  EXPECT_FALSE(detail::HasExtension(product.GetPointer()));
  g_creationGivesNull = false;
  EXPECT_FALSE(KEPIProductShadingAndColors_var(product).IsNull()) << "a later cast tries again";
  EXPECT_EQ(g_extensionsMade, 1);
  detail::ReleaseExtensions(product.GetPointer());
}

TEST_F(RuntimeTest, ExtensionMadeWithoutAnObjectIsFreshAndAnswersOnlyForItself) {
  const std::int64_t extensions = detail::Count().extensions;
  // With no object there is nowhere to keep the extension, so each call makes a new one and the
  // caller holds its sole reference.
  IUnknown* first = ExtensionFactory(nullptr, nullptr);
  IUnknown* second = ExtensionFactory(nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(detail::Count().extensions, extensions + 2);
  // The factory returns an IUnknown pointer, while the checks need VELBaseUnknown, so the pointer
  // is cast down in two steps through IDispatch.
  auto* extension = static_cast<VELBaseUnknown*>(static_cast<IDispatch*>(first));
  EXPECT_EQ(detail::ExtendedObject(extension), nullptr);
  EXPECT_EQ(extension->GetImpl(0), extension);
  // There is no object to forward the cast to, so an interface the extension does not offer gives
  // null.
  EXPECT_TRUE(TestFace_var(extension).IsNull());
  EXPECT_EQ(detail::ReferenceCount(extension), 1u);
  first->Release();
  second->Release();
  EXPECT_EQ(detail::Count().extensions, extensions);
}

TEST_F(RuntimeTest, CreationByNameAndStandAloneComponents) {
  EXPECT_EQ(VELFillDictionary::RegisterFunctionCreation("RuntimeTestService", MakeService), 1);
  // The return value tells whether the name was taken: 1 for a new name, 0 for a name already
  // registered or null. MakeNothing must not replace MakeService, as the creation below shows.
  EXPECT_EQ(VELFillDictionary::RegisterFunctionCreation("RuntimeTestService", MakeNothing), 0)
      << "the first registration stands";
  EXPECT_EQ(VELFillDictionary::RegisterFunctionCreation(nullptr, MakeService), 0);

  VELBaseUnknown_var service =
      VELBaseUnknown_var::Adopt(velhost::CreateByName("RuntimeTestService"));
  ASSERT_FALSE(service.IsNull());
  EXPECT_EQ(detail::ReferenceCount(service.GetPointer()), 1u);
  EXPECT_FALSE(KEPIMrlGhostingServices_var(service).IsNull());
  EXPECT_EQ(velhost::CreateByName("NoSuchComponent"), nullptr);
  EXPECT_EQ(velhost::CreateByName(nullptr), nullptr);

  const std::int64_t objects = detail::Count().objects;
  const VELMetaClass* meta = KEPIMrlGhostingServices::MetaObject();
  // With no object and no extended object, ToCreateBOA makes a stand-alone component, checks that
  // it offers the requested interface and returns one reference.
  IUnknown* made = ToCreateBOA(nullptr, nullptr, meta, IID_KEPIMrlGhostingServices, MakeService);
  ASSERT_NE(made, nullptr);
  auto* asInterface = static_cast<VELBaseUnknown*>(static_cast<IDispatch*>(made));
  EXPECT_EQ(detail::ReferenceCount(asInterface), 1u) << "the caller's reference only";
  asInterface->Release();
  EXPECT_EQ(detail::Count().objects, objects);
  EXPECT_EQ(ToCreateBOA(nullptr, nullptr, meta, IID_KEPIMrlGhostingServices, MakeNothing), nullptr);
  EXPECT_EQ(ToCreateBOA(nullptr, nullptr, meta, IID_KEPIMrlGhostingServices, nullptr), nullptr);
  // Here a TestService is really created, then found to lack TestFace. The object count below
  // proves that it was released and not left behind.
  EXPECT_EQ(ToCreateBOA(nullptr, nullptr, meta, IID_TestFace, MakeService), nullptr)
      << "a component without the interface is given back";
  EXPECT_EQ(detail::Count().objects, objects);
  EXPECT_STREQ(KEPIMrlGhostingServices::MetaObject()->GetBase()->GetClassName(), "VELBaseUnknown");
  EXPECT_EQ(KEPIMrlGhostingServices::MetaObject(), fct_FindMetaObject("KEPIMrlGhostingServices"));
}

// ---------------------------------------------------------------------------
// Lists

TEST_F(RuntimeTest, PointerListsAreOneBasedAndCheckTheirIndex) {
  int a = 0, b = 0;
  VELRawCollPV list;
  EXPECT_EQ(list.Append(&a), 1);
  EXPECT_EQ(list.Append(nullptr), 2);
  EXPECT_EQ(list.Append(&b), 3);
  EXPECT_EQ(list[1], &a);
  EXPECT_EQ(list[2], nullptr);
  EXPECT_EQ(list[3], &b);
  // Valid indexes run from 1 to Size. Zero, a negative index and one past the end of three entries
  // throw instead of reading outside the list.
  for (int index : {0, -1, 4}) EXPECT_THROW(list[index], VELError) << index;
  list.RemoveAll(1);
  EXPECT_EQ(list.Size(), 0);
  EXPECT_THROW(list[1], VELError);
  EXPECT_EQ(list.Append(&a), 1) << "usable after RemoveAll";

  VELBaseUnknown_var object = Make();
  // The 2 does not fill the list: the first Append still lands at index 1.
  VELListPtrVELBaseUnknown objects(2);
  objects.Append(object.GetPointer());
  EXPECT_EQ(objects[1], object.GetPointer());
  EXPECT_EQ(detail::ReferenceCount(object.GetPointer()), 1u) << "pointer lists own nothing";
}

TEST_F(RuntimeTest, HandleListsHoldOneReferencePerHandle) {
  VELBaseUnknown_var a = Make();
  VELBaseUnknown_var b = Make();
  const std::int64_t lists = detail::Count().handleLists;
  {
    VELListValVELBaseUnknown_var list;
    EXPECT_EQ(detail::Count().handleLists, lists) << "an empty list holds no storage";
    list.Append(a);
    // An empty handle is kept as an entry of its own and takes up index 2; it simply holds no
    // reference.
    list.Append(VELBaseUnknown_var());
    list.Append(b);
    EXPECT_EQ(detail::Count().handleLists, lists + 1);
    // The argument is a reference into the list's own storage, so Append must not lose the handle
    // if it moves that storage to make room.
    list.Append(list[1]);
    list.Append(list[1]);  // a handle of the list itself, while the list grows
    list.Append(list);     // appended to itself: ten handles
    ASSERT_EQ(list.Size(), 10);
    const VELBaseUnknown* expected[] = {a.GetPointer(), nullptr, b.GetPointer(), a.GetPointer(),
                                        a.GetPointer()};
    for (int i = 1; i <= 10; ++i) EXPECT_TRUE(list[i] == expected[(i - 1) % 5]) << i;
    // The five entries a, null, b, a, a are doubled by the self-append, so a stands in the list
    // six times. With the local handle that makes seven references.
    EXPECT_EQ(detail::ReferenceCount(a.GetPointer()), 7u);
    for (int index : {0, -1, 11}) EXPECT_THROW(list[index], VELError) << index;
    list.RemoveAll();
    EXPECT_EQ(list.Size(), 0);
    EXPECT_EQ(detail::Count().handleLists, lists);
    EXPECT_EQ(detail::ReferenceCount(a.GetPointer()), 1u);
    // Leaves one handle in the list at the end of the block, so that the destructor, and not
    // RemoveAll, has to give up the reference and the storage.
    list.Append(b);
  }
  EXPECT_EQ(detail::ReferenceCount(b.GetPointer()), 1u);
  EXPECT_EQ(detail::Count().handleLists, lists);
}

// An object whose identity lookup gives null. It must still count as itself and not be merged with
// the empty handles in the list.
class ImplNullObject : public TestObject {
 public:
  VELBaseUnknown* GetImpl(int) override { return nullptr; }
};

TEST_F(RuntimeTest, RemoveDuplicatesKeepsTheFirstHandleOfEachObject) {
  VELBaseUnknown_var a = Make();
  VELBaseUnknown_var b = Make();
  VELBaseUnknown_var n = Make<ImplNullObject>();
  VELBaseUnknown* aFace = static_cast<TestObject*>(a.GetPointer())->Face();
  VELBaseUnknown* bFace = static_cast<TestObject*>(b.GetPointer())->Face();

  // Objects are compared by identity, not by pointer. Of the nine handles, b drops out because
  // bFace came first, both aFace entries because a did, and the second null and second n as plain
  // repeats. Four remain, in order of first appearance and with their original pointers.
  VELListValVELBaseUnknown_var list;
  for (VELBaseUnknown* p :
       std::vector<VELBaseUnknown*>{bFace, a.GetPointer(), nullptr, n.GetPointer(), aFace,
                                    b.GetPointer(), nullptr, n.GetPointer(), aFace})
    list.Append(VELBaseUnknown_var(p));
  list.RemoveDuplicates();

  const std::vector<VELBaseUnknown*> expected{bFace, a.GetPointer(), nullptr, n.GetPointer()};
  ASSERT_EQ(list.Size(), static_cast<int>(expected.size()));
  for (int i = 1; i <= list.Size(); ++i) EXPECT_TRUE(list[i] == expected[i - 1]) << i;
  // One reference for the local handle and one for the entry that was kept.
  EXPECT_EQ(detail::ReferenceCount(a.GetPointer()), 2u)
      << "dropped handles give up their reference";
  EXPECT_EQ(detail::ReferenceCount(b.GetPointer()), 2u);
  EXPECT_EQ(detail::ReferenceCount(n.GetPointer()), 2u);
}

TEST_F(RuntimeTest, RemoveDuplicatesOfAMillionHandlesFinishes) {
  // Each object appears a thousand times among the million handles. Comparing each pair of handles
  // would take about 500 billion steps, so the removal has to do with far fewer.
  constexpr int kObjects = 1000;
  constexpr int kHandles = 1000000;
  std::vector<VELBaseUnknown_var> objects;
  for (int i = 0; i < kObjects; ++i) objects.push_back(Make());
  VELListValVELBaseUnknown_var list;
  for (int i = 0; i < kHandles; ++i) {
    VELBaseUnknown* object = objects[static_cast<std::size_t>(i % kObjects)].GetPointer();
    // Odd positions go in through the face, even ones as the object itself. As 1000 is even, an
    // object comes up in the same form each time.
    list.Append(VELBaseUnknown_var(i % 2 ? static_cast<TestObject*>(object)->Face() : object));
  }
  list.RemoveDuplicates();
  ASSERT_EQ(list.Size(), kObjects);
  // The first thousand handles name the objects in order, so entry i must belong to objects[i -
  // 1]. GetImpl leads from a face back to its object before the comparison.
  for (int i = 1; i <= kObjects; ++i)
    ASSERT_TRUE(list[i]->GetImpl(0) == objects[static_cast<std::size_t>(i - 1)].GetPointer()) << i;
}

// ---------------------------------------------------------------------------
// Call record and faults

TEST_F(RuntimeTest, RecordKeepsOutermostCallsAndCallsOutToModuleCode) {
  VELBaseUnknown_var product = Make();
  const std::string name = velhost::NameOf(product.GetPointer());
  velhost::record::Start();
  {
    const KEPIProductShadingAndColors_var extension(product);
    // Declared after the extension handle and therefore destroyed before it. The last two expected
    // lines depend on this: first the list releases the product, then the handle releases the
    // extension.
    VELListValVELBaseUnknown_var list;
    list.Append(product);
    list.RemoveDuplicates();  // asks GetImpl of every handle: host-internal
  }
  velhost::record::Stop();
  product->GetImpl(0);  // not recorded: the record is off
  const auto calls = velhost::record::Take();
  // Calls appear in the order in which they begin, so the outer QueryInterface stands before the
  // calls made by the factory and the constructor inside it.
  const std::vector<std::string> expected{
      "QueryInterface " + name + " iid=KEPIProductShadingAndColors",
      // The factory and the extension's constructor are module code: their calls count.
      "ToCreateBOA " + name + " class=RuntimeTestExtension",
      "OperatorNew size=" + std::to_string(sizeof(TestExtension)),
      "QueryInterface ext:" + name + " iid=" + "{7E570001-1111-2222-0102-030405060708}",
      "Release " + name,  // the constructor's face handle, given back to the product
      "HandleListAppend " + name,
      "RemoveDuplicates",
      "Release " + name,
      "Release ext:" + name,
  };
  // GetImpl is in the filter although no such line is expected. That shows that neither the calls
  // made inside RemoveDuplicates nor the one made after Stop entered the record.
  EXPECT_EQ(velhost::record::Lines(
                calls, {Op::QueryInterface, Op::ToCreateBOA, Op::OperatorNew, Op::Release,
                        Op::HandleListAppend, Op::RemoveDuplicates, Op::GetImpl}),
            expected);
  // Take hands the calls over and leaves the record empty.
  EXPECT_TRUE(velhost::record::Take().empty());
  detail::ReleaseExtensions(product.GetPointer());
}

// A bounded record keeps the first calls between two Takes and counts the
// rest, so that a long run's record stays small.
TEST_F(RuntimeTest, BoundedRecordKeepsTheFirstCallsAndCountsTheRest) {
  VELBaseUnknown_var product = Make();
  // The bound is 3 and five calls follow, so three are kept and two are counted as dropped.
  velhost::record::Start(3);
  for (int i = 0; i < 5; ++i) product->GetImpl(0);
  std::uint64_t dropped = 0;
  EXPECT_EQ(velhost::record::Take(dropped).size(), 3u);
  EXPECT_EQ(dropped, 2u);
  product->GetImpl(0);
  EXPECT_EQ(velhost::record::Take(dropped).size(), 1u) << "each Take starts the bound afresh";
  EXPECT_EQ(dropped, 0u);
  velhost::record::Stop();
}

// A sampled record keeps windows of consecutive calls at a fixed stride,
// numbered from its start, and counts every call; calls made between Stop
// and Resume are neither kept nor numbered.
TEST_F(RuntimeTest, SampledRecordKeepsWindowsAndResumeGoesOnNumbering) {
  VELBaseUnknown_var product = Make();
  VELBaseUnknown_var other = Make();
  // Windows of 2 calls at a stride of 5: a call is kept when its number modulo 5 is 0 or 1.
  velhost::record::StartSampled(2, 5);
  // Calls 0 to 11: kept are 0, 1, 5, 6, 10, 11 (product on 0 to 5, other from 6 on).
  for (int i = 0; i < 6; ++i) product->GetImpl(0);
  velhost::record::Stop();
  for (int i = 0; i < 3; ++i) product->GetImpl(0);  // left out, not numbered
  // Goes on at number 6, the second call of the window that began with 5. Had the three calls in
  // between been numbered, or the numbering restarted, the names below would come out differently.
  velhost::record::Resume();
  for (int i = 0; i < 6; ++i) other->GetImpl(0);
  velhost::record::Stop();
  std::uint64_t dropped = 0;
  const std::vector<velhost::HostCall> calls = velhost::record::Take(dropped);
  std::vector<std::string> names;
  for (const velhost::HostCall& call : calls) names.push_back(call.object);
  const std::string first = velhost::NameOf(product.GetPointer());
  const std::string second = velhost::NameOf(other.GetPointer());
  EXPECT_EQ(names, (std::vector<std::string>{first, first, first, second, second, second}));
  EXPECT_EQ(dropped, 6u) << "12 calls made while recording, 6 kept";
  velhost::record::Start();
  product->GetImpl(0);
  product->GetImpl(0);
  EXPECT_EQ(velhost::record::Take().size(), 2u) << "a plain Start keeps every call again";
  velhost::record::Stop();
}

// Failed is a cast that returned an error status and left an empty handle; Threw is one that a
// VELError broke off.
enum class Outcome { Ok, Failed, Threw };

// Casts `object` `times` times under `fault`: one counted host call each
// (the base cast's own reference is host-internal, the handle's Release gives up).
std::vector<Outcome> CastUnder(const Fault& fault, VELBaseUnknown* object, int times) {
  velhost::faults::Arm(fault);
  std::vector<Outcome> outcomes;
  for (int i = 0; i < times; ++i) {
    try {
      // The handle is made and destroyed inside the try block, so a successful cast gives its
      // reference back before the next one. If the constructor throws, no handle exists and no
      // reference may remain.
      const VELInterface_var<VELBaseUnknown> face(object);
      outcomes.push_back(face.IsNull() ? Outcome::Failed : Outcome::Ok);
    } catch (const VELError& error) {
      EXPECT_EQ(error.Code(), velhost::kFaultErrorCode);
      // The message carries the number of the call that failed, counted from 1 since Arm. One cast
      // is one counted call, so it equals i + 1, also when the fault is armed for any operation.
      EXPECT_STREQ(error.what(),
                   ("injected fault: QueryInterface call " + std::to_string(i + 1)).c_str());
      outcomes.push_back(Outcome::Threw);
    }
  }
  velhost::faults::Disarm();
  return outcomes;
}

TEST_F(RuntimeTest, FaultsFailTheKthCallOnceOrFromThenOn) {
  using O = Outcome;
  // A fault lists the operation, the number of the call it strikes, its kind, whether it persists,
  // and the status to return. For example, 2 with Status and false fails the second cast alone;
  // with true it fails the second and those after it.
  const struct {
    const char* name;
    Fault fault;
    std::vector<Outcome> outcomes;
  } cases[] = {
      {"status once",
       {Op::QueryInterface, 2, FaultKind::Status, false, E_FAIL},
       {O::Ok, O::Failed, O::Ok, O::Ok}},
      {"status persistent",
       {Op::QueryInterface, 2, FaultKind::Status, true, E_FAIL},
       {O::Ok, O::Failed, O::Failed, O::Failed}},
      {"throw once",
       {Op::QueryInterface, 3, FaultKind::Throw, false, E_FAIL},
       {O::Ok, O::Ok, O::Threw, O::Ok}},
      {"any op, status",
       {Op::Any, 1, FaultKind::Status, false, E_FAIL},
       {O::Failed, O::Ok, O::Ok, O::Ok}},
      {"any op, throw persistent",
       {Op::Any, 4, FaultKind::Throw, true, E_FAIL},
       {O::Ok, O::Ok, O::Ok, O::Threw}},
      {"another op",
       {Op::GetEnvValue, 1, FaultKind::Status, true, E_FAIL},
       {O::Ok, O::Ok, O::Ok, O::Ok}},
      {"null does not apply",
       {Op::Any, 1, FaultKind::Null, true, E_FAIL},
       {O::Ok, O::Ok, O::Ok, O::Ok}},
  };
  VELBaseUnknown_var object = Make();
  for (const auto& c : cases) {
    EXPECT_EQ(CastUnder(c.fault, object.GetPointer(), 4), c.outcomes) << c.name;
    // In this table a fault that was reached also changed an outcome, so an untouched row must
    // report that it was not reached. That holds for another operation and for a Null fault, which
    // a cast has no use for.
    const bool failedOnce = c.outcomes != std::vector<Outcome>(4, O::Ok);
    EXPECT_EQ(velhost::faults::Reached(), failedOnce) << c.name;
  }
  // Checked after all rows: casts that failed or threw have left no reference behind.
  EXPECT_EQ(detail::ReferenceCount(object.GetPointer()), 1u);
}

TEST_F(RuntimeTest, AllocatorFaultsGiveNullAndGiveUpCallsNeverFail) {
  velhost::faults::Arm({Op::OperatorNew, 2, FaultKind::Null, false, E_FAIL});
  VELBaseUnknown_var first = Make();
  // The allocator returns null for the second allocation. The new expression then skips the
  // constructor and yields null, so there is nothing to delete, and the third allocation works
  // again because the fault does not persist.
  TestObject* second = new TestObject();
  VELBaseUnknown_var third = Make();
  EXPECT_FALSE(first.IsNull());
  EXPECT_EQ(second, nullptr);
  EXPECT_FALSE(third.IsNull());

  velhost::faults::Arm({Op::OperatorNew, 1, FaultKind::Throw, false, E_FAIL});
  EXPECT_EQ(new TestObject(), nullptr) << "the allocator never throws";

  // Armed to throw at any call from the first one on. Release and RemoveAll still pass, and the
  // count of zero below shows that they are not even counted, so cleanup does not shift the
  // numbering of a fault.
  velhost::faults::Arm({Op::Any, 1, FaultKind::Throw, true, E_FAIL});
  EXPECT_NO_THROW(first = VELBaseUnknown_var());  // Release: gives up, never fails
  VELBaseUnknown* raw = third.Detach();
  EXPECT_NO_THROW(raw->Release());
  VELRawCollPV list;
  EXPECT_NO_THROW(list.RemoveAll());
  EXPECT_EQ(velhost::faults::Counted(), 0);
  // A list that cannot grow says so as the lack of memory it is.
  EXPECT_THROW(list.Append(nullptr), velhost::InjectedNoMemory);
  // A failed Append leaves the list as it was before the call.
  EXPECT_EQ(list.Size(), 0);
  velhost::faults::Arm({Op::HandleListAppend, 1, FaultKind::Throw, false, E_FAIL});
  VELListValVELBaseUnknown_var handles;
  VELBaseUnknown_var object = Make();
  EXPECT_THROW(handles.Append(object), velhost::InjectedNoMemory);
  EXPECT_EQ(handles.Size(), 0);
  // The handle list took no reference for the entry it could not store.
  EXPECT_EQ(detail::ReferenceCount(object.GetPointer()), 1u);
  velhost::faults::Disarm();
}

TEST_F(RuntimeTest, ModuleDestructorsCallTheHostAsModuleCodeButNeverThrow) {
  VELBaseUnknown_var service = VELBaseUnknown_var::Adopt(MakeService());
  // Taken while the service is alive, because the next assignment deletes it.
  const std::string name = velhost::NameOf(service.GetPointer());
  velhost::record::Start();
  // Drops the last reference, so the destructor runs inside this Release. Its two host calls are
  // recorded although they are nested, because they come from module code.
  service = VELBaseUnknown_var();
  EXPECT_EQ(velhost::record::Lines(velhost::record::Take()),
            (std::vector<std::string>{"Release " + name, "ListAppend",
                                      "GetEnvValue name=VELHOST_RUNTIME_TEST_NEVER_SET"}));
  EXPECT_EQ(g_serviceGoneStatus, E_FAIL);

  // Inside a destructor a Throw fault does not count; a status fault does.
  const std::int64_t objects = detail::Count().objects;
  service = VELBaseUnknown_var::Adopt(MakeService());
  ASSERT_FALSE(service.IsNull());
  // Armed for any operation and persistent, so the destructor's calls would be struck if they
  // counted. A throw leaving a destructor would end the process; instead the fault stays unreached
  // and the object is fully deleted.
  velhost::faults::Arm({Op::Any, 1, FaultKind::Throw, true, E_FAIL});
  EXPECT_NO_THROW(service = VELBaseUnknown_var());
  EXPECT_FALSE(velhost::faults::Reached());
  EXPECT_EQ(detail::Count().objects, objects);
  velhost::faults::Disarm();
  service = VELBaseUnknown_var::Adopt(MakeService());
  ASSERT_FALSE(service.IsNull());
  // A status can be returned from a destructor's call without harm, so this fault does strike.
  // E_OUTOFMEMORY in place of the usual E_FAIL shows that it came from the fault.
  velhost::faults::Arm({Op::GetEnvValue, 1, FaultKind::Status, false, E_OUTOFMEMORY});
  service = VELBaseUnknown_var();
  EXPECT_EQ(g_serviceGoneStatus, E_OUTOFMEMORY);
}

// ---------------------------------------------------------------------------
// Names, environment, modules

TEST_F(RuntimeTest, NamesOfObjects) {
  VELBaseUnknown_var product = Make();
  VELBaseUnknown* face = static_cast<TestObject*>(product.GetPointer())->Face();
  VELBaseUnknown_var other = Make();
  const std::string name = velhost::NameOf(product.GetPointer());
  // rfind with position 0 finds a match at the very start or not at all, so this tests the prefix:
  // the class name and a number sign.
  EXPECT_EQ(name.rfind(std::string(kProduct) + "#", 0), 0u) << name;
  EXPECT_EQ(velhost::NameOf(face), name);
  EXPECT_NE(velhost::NameOf(other.GetPointer()), name);
  EXPECT_EQ(velhost::NameOf(nullptr), "null");
  {
    const KEPIProductShadingAndColors_var extension(product);
    EXPECT_EQ(velhost::NameOf(extension.GetPointer()), "ext:" + name);
  }
  detail::ReleaseExtensions(product.GetPointer());

  VELBaseUnknown_var m1 = Make<BareObject>();
  VELBaseUnknown_var m2 = Make<BareObject>();
  // Marking changes how the object is named: material and a number instead of its class name, with
  // a different number for each marked object.
  detail::MarkMaterial(m1.GetPointer());
  detail::MarkMaterial(m2.GetPointer());
  const std::string first = velhost::NameOf(m1.GetPointer());
  EXPECT_EQ(first.rfind("material#", 0), 0u) << first;
  EXPECT_NE(velhost::NameOf(m2.GetPointer()), first);
  EXPECT_EQ(velhost::NameOf(m1.GetPointer()), first) << "stable";
}

// Sets or, with a null value, removes an environment variable for one scope and restores the
// earlier state at its end. The name is kept as a pointer and must outlive the guard, as the
// literals used here do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : _name(name) {
    // Copied into a string before the variable is changed, since the pointer from getenv may no
    // longer be good after that.
    if (const char* old = std::getenv(name)) _old = old;
    if (value)
      kepmrl::SetEnvironment(name, value);
    else
      kepmrl::SetEnvironment(name, nullptr);
  }
  ~ScopedEnv() {
    if (_old)
      kepmrl::SetEnvironment(_name, _old->c_str());
    else
      kepmrl::SetEnvironment(_name, nullptr);
  }

 private:
  const char* _name;
  // Empty means that the variable was not set before, which differs from a variable set to an
  // empty text.
  std::optional<std::string> _old;
};

TEST_F(RuntimeTest, EnvironmentLookup) {
  constexpr const char* kName = "VELHOST_RUNTIME_TEST_VARIABLE";
  const struct {
    const char* value;
    HRESULT status;
  } cases[] = {{"0", S_OK}, {"", S_OK}, {"some text", S_OK}, {nullptr, E_FAIL}};
  for (const auto& c : cases) {
    const ScopedEnv env(kName, c.value);
    // A lookup that fails must leave the caller's pointer alone, so this text has to survive the
    // unset case. A variable set to an empty text counts as found.
    const char* value = "untouched";
    EXPECT_EQ(VELGetEnvValue(kName, &value), c.status) << (c.value ? c.value : "unset");
    EXPECT_STREQ(value, c.value ? c.value : "untouched");
    // The output pointer may be null when the caller only wants to know whether the variable is
    // set.
    EXPECT_EQ(VELGetEnvValue(kName, nullptr), c.status);
  }
  const ScopedEnv env(kName, "1");
  velhost::faults::Arm({Op::GetEnvValue, 1, FaultKind::Status, false, E_OUTOFMEMORY});
  EXPECT_EQ(VELGetEnvValue(kName, nullptr), E_OUTOFMEMORY);
  EXPECT_EQ(VELGetEnvValue(kName, nullptr), S_OK);
}

// What the stand-in counts of the heap: each block that the global operator
// new hands out, plain or over-aligned (the Windows C library keeps those
// apart), at its usable size, and the same size again when it is deleted.
// Not where another operator new comes first (a sanitiser's, valgrind's).
TEST(AllocationCounting, CountsPlainAndOverAlignedBlocksBothWays) {
  // A first, empty round that just asks whether counting is available; the measured round starts
  // further down.
  velhost::StartCountingAllocations();
  const bool counting = velhost::StopCountingAllocations().available;
  if (!counting || !velhost::faults::GlobalNewWatched())
    GTEST_SKIP() << "the process's operator new is not the stand-in's";
  constexpr std::align_val_t kWide{256};
  velhost::StartCountingAllocations();
  // The operator is called directly and not through a new expression, whose allocation a compiler
  // may leave out when the block is never used.
  void* plain = ::operator new(1000);
  void* wide = ::operator new(1000, kWide);
  // Worked out while the block is alive but checked after counting has stopped, so that nothing
  // the test framework allocates can enter the counts.
  const bool aligned = reinterpret_cast<std::uintptr_t>(wide) % 256 == 0;
  ::operator delete(plain);
  ::operator delete(wide, kWide);
  const velhost::AllocationCounts counts = velhost::StopCountingAllocations();
  EXPECT_TRUE(aligned);
  EXPECT_EQ(counts.allocations, 2);
  EXPECT_EQ(counts.frees, 2);
  EXPECT_EQ(counts.live, 0) << "each block given back at the size it was counted at";
  // Both blocks are alive together, so the peak holds at least 2 times 1000 bytes. It may be more,
  // because blocks are counted at their usable size.
  EXPECT_GE(counts.peak, 2000);
  EXPECT_GT(counts.peakReal, counts.peak) << "each block's header counted too";
}

TEST(ModuleLoading, MissingFileOrExportFailsWithOneLine) {
  velhost::Module module;
  std::string error;
  EXPECT_FALSE(velhost::LoadModule("/nonexistent/libNothing.so", module, error));
  // The text after the prefix comes from the system and varies, so just the beginning is compared,
  // and then that the message has no line break.
  EXPECT_EQ(error.rfind("cannot load module '/nonexistent/libNothing.so': ", 0), 0u) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);

  // A library that loads but is no module: the system's own.
#if defined(_WIN32)
  constexpr const char* kNoModule = "kernel32.dll";
#else
  constexpr const char* kNoModule = "libm.so.6";
#endif
  error.clear();
  EXPECT_FALSE(velhost::LoadModule(kNoModule, module, error));
  // The library itself loads, so the failure must come from the search for the exports, and the
  // message has to name the missing one.
  EXPECT_NE(error.find("lacks the export 'CreateBOAKEPIMrlGhostingServicesKEPMrlGhostingServices'"),
            std::string::npos)
      << error;
  EXPECT_EQ(module.handle, nullptr) << "nothing filled in on failure";

  {
    // A path given in the variable is returned as it stands; the file need not exist for this
    // check.
    const ScopedEnv env("KEPMRL_MODULE", "/somewhere/libX.so");
    EXPECT_EQ(kepmrl::BuiltModulePath(), "/somewhere/libX.so");
  }
  // With the variable removed, the path falls back to the built module, recognized here by part of
  // its name. The guard puts back a value set by whoever runs the tests.
  const ScopedEnv env("KEPMRL_MODULE", nullptr);
  EXPECT_NE(kepmrl::BuiltModulePath().find("KEPMrlGhosting"), std::string::npos);
}

}  // namespace
