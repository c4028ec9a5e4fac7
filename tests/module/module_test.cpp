// The module boundary as the host meets it after load: what each class says
// it is, the factories, the marker, and creation when the allocator gives
// nothing.

#include "velhost/Module.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KEPIMrlGhostingServices.h"
#include "KEPIProductShadingAndColors.h"
#include "support/ProductFixture.h"
#include "velhost/Alive.h"
#include "velhost/Faults.h"
#include "velhost/Record.h"
#include "velhost/Scene.h"

namespace kepmrl::test {
namespace {

// Hands out one object of each class under the common base type, so that the tests can run the
// same checks over both in a loop.
class ModuleTest : public ProductFixture {
 protected:
  // Each class's objects, reached as the host reaches them.
  VELBaseUnknown_var Service() {
    // The local handle gives up its reference on return, so the result needs one of its own. Hence
    // the plain constructor and not Adopt, which takes over a reference that already exists.
    KEPIMrlGhostingServices_var service = CreateService();
    EXPECT_FALSE(service.IsNull());
    return VELBaseUnknown_var(service.GetPointer());
  }
  VELBaseUnknown_var AnExtension() {
    // Builds only when the test has no scene yet, so a scene that the test built itself is kept
    // and not replaced.
    if (!scene) Build(SmallProduct());
    return VELBaseUnknown_var(&Extension("p1"));
  }
};

// What the meta-object of one class must report about it.
struct ClassCase {
  const char* className;
  const char* interfaceName;
  ENUMTypeOfClass typeOfClass;
  const char* lateType;
};

// The order is relied on: index 0 is the service and 1 the extension, matching the object arrays
// in the tests, and 1 - i picks the other class.
const ClassCase kClasses[] = {
    {"KEPMrlGhostingServices", "KEPIMrlGhostingServices", VELTypeOfClassImplementation, "VELnull"},
    {"KEPMrlProductShadingAndColors", "KEPIProductShadingAndColors", VELTypeOfClassDataExtension,
     "ASMProduct"},
};

TEST_F(ModuleTest, EachClassDescribesItselfThroughItsOwnMetaObject) {
  // Built before recording starts, or AnExtension() would build the scene while the allocations
  // are being recorded.
  if (!scene) Build(SmallProduct());
  velhost::record::Start();
  // Elements of a braced list are evaluated left to right, so the service is allocated first. The
  // loop below relies on this when it pairs made[i] with kClasses[i].
  const VELBaseUnknown_var objects[] = {Service(), AnExtension()};
  velhost::record::Stop();
  // One object made each, of the size its class registered.
  const std::vector<std::string> made =
      velhost::record::Lines(velhost::record::Take(), {velhost::Op::OperatorNew});
  // Fatal, because the loop indexes both entries.
  ASSERT_EQ(made.size(), 2u);
  const VELMetaClass* interfaces[] = {KEPIMrlGhostingServices::MetaObject(),
                                      KEPIProductShadingAndColors::MetaObject()};
  for (int i = 0; i < 2; ++i) {
    const ClassCase& expected = kClasses[i];
    SCOPED_TRACE(expected.className);
    VELBaseUnknown* object = objects[i].GetPointer();
    const VELMetaClass* meta = object->GetMetaObject();
    ASSERT_NE(meta, nullptr);
    EXPECT_STREQ(object->IsA(), expected.className);
    EXPECT_STREQ(meta->GetClassName(), expected.className);
    EXPECT_EQ(meta->GetTypeOfClass(), expected.typeOfClass);
    // Compared by address: the base must be the interface's own meta-object, not merely one with
    // the same name.
    EXPECT_EQ(meta->GetBase(), interfaces[i]);
    EXPECT_STREQ(meta->GetLateType(), expected.lateType);
    EXPECT_STREQ(meta->GetGroupName(), "PUXAMrlSelectionCommands");
    EXPECT_GT(meta->GetObjectSize(), sizeof(VELBaseUnknown));
    // Ties the registered size to the real allocation: a registered size of 96 would need the line
    // "OperatorNew size=96".
    EXPECT_EQ(made[static_cast<std::size_t>(i)],
              "OperatorNew size=" + std::to_string(meta->GetObjectSize()));
  }
}

TEST_F(ModuleTest, IsAKindOfAnswersAsTheMetaObjectDoes) {
  // Mixes the classes, their interfaces, the common base, product types, an empty name and an
  // unknown one, so that both agreeing and refusing answers are compared.
  const char* names[] = {"KEPMrlGhostingServices",
                         "KEPIMrlGhostingServices",
                         "KEPMrlProductShadingAndColors",
                         "KEPIProductShadingAndColors",
                         "VELBaseUnknown",
                         "ASMProduct",
                         "KWBOccurrence",
                         "",
                         "NoSuchClass"};
  const VELBaseUnknown_var objects[] = {Service(), AnExtension()};
  for (int i = 0; i < 2; ++i) {
    VELBaseUnknown* object = objects[i].GetPointer();
    for (const char* name : names) {
      SCOPED_TRACE(std::string(kClasses[i].className) + " IsAKindOf " + name);
      EXPECT_EQ(object->IsAKindOf(name), object->GetMetaObject()->IsAKindOf(name));
    }
    // The loop shows only that two answers agree, which would also hold if both were 0 throughout.
    // These three checks pin down the answers themselves.
    EXPECT_NE(object->IsAKindOf(kClasses[i].className), 0);
    EXPECT_NE(object->IsAKindOf(kClasses[i].interfaceName), 0);
    EXPECT_EQ(object->IsAKindOf(kClasses[1 - i].className), 0);
  }
}

TEST_F(ModuleTest, MetaObjectsAreRetrievedOnceAtLoadAndCachedAfter) {
  const VELBaseUnknown_var service = Service();
  const VELBaseUnknown_var extension = AnExtension();
  const VELMetaClass* serviceMeta = service->GetMetaObject();
  const VELMetaClass* extensionMeta = extension->GetMetaObject();
  EXPECT_NE(serviceMeta, extensionMeta);

  // The objects and their meta-objects were fetched before recording, so only repeated use is seen
  // here, along with the making of one more object of each class.
  const std::vector<velhost::HostCall> calls = Recorded([&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(service->GetMetaObject(), serviceMeta);
      EXPECT_EQ(extension->GetMetaObject(), extensionMeta);
      service->IsA();
      extension->IsAKindOf("VELBaseUnknown");
    }
    const VELBaseUnknown_var another = Service();
    EXPECT_EQ(another->GetMetaObject(), serviceMeta);
    IUnknown* made = Plugin().extensionFactory(nullptr, nullptr);
    if (made) made->Release();
  });
  // Only lookups and registrations are filtered out of the record. Other host calls, such as
  // allocations for the new objects, are allowed.
  EXPECT_EQ(
      velhost::record::Lines(calls, {velhost::Op::RetrieveMetaObject, velhost::Op::FindMetaObject,
                                     velhost::Op::SetExtensionOf}),
      std::vector<std::string>{});
}

TEST_F(ModuleTest, ServiceFactoryNeverCreatesAService) {
  Build(SmallProduct());
  VELBaseUnknown* arguments[] = {nullptr, Object("asm")};
  for (VELBaseUnknown* object : arguments) {
    const std::vector<velhost::HostCall> calls =
        Recorded([&] { EXPECT_EQ(Plugin().serviceFactory(object, nullptr), nullptr); });
    // The factory does reach the host, exactly once, and still returns null, with or without an
    // object to work on.
    EXPECT_EQ(velhost::record::Lines(calls, {velhost::Op::ToCreateBOA}).size(), 1u);
    // A new service registers an opacity in render-map mode, so none here means none was
    // constructed. In legacy mode this holds anyway, and the count of living objects after the
    // loop decides.
    EXPECT_EQ(velhost::record::Lines(calls, {velhost::Op::RenderMapSetOpacity}).size(), 0u);
  }
  EXPECT_EQ(velhost::Alive().objects, 0);
}

TEST_F(ModuleTest, ExtensionFactoryMakesAFreshExtensionEachTime) {
  IUnknown* first = Plugin().extensionFactory(nullptr, nullptr);
  IUnknown* second = Plugin().extensionFactory(nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  // Steps down the inheritance chain one base at a time, so that the compiler can adjust the
  // pointer at each step. Nothing is checked at run time, so it is valid only for what the
  // extension factory made.
  const auto asExtension = [](IUnknown* made) {
    return static_cast<KEPIProductShadingAndColors*>(
        static_cast<VELBaseUnknown*>(static_cast<IDispatch*>(made)));
  };
  EXPECT_STREQ(asExtension(first)->IsA(), "KEPMrlProductShadingAndColors");
  EXPECT_STREQ(asExtension(second)->IsA(), "KEPMrlProductShadingAndColors");
  // Each keeps its own state: a change to one leaves the other unchanged.
  asExtension(first)->Ghost(1);
  // After Ghost(1) the first extension answers S_FALSE. The second was not ghosted and must answer
  // something else; with shared state both would give S_FALSE.
  EXPECT_EQ(asExtension(first)->SaveInitialState(), S_FALSE);
  EXPECT_NE(asExtension(second)->SaveInitialState(), S_FALSE);
  EXPECT_EQ(velhost::Alive().extensions, 2);
  // One Release each must bring the count from 2 to 0, so the factory hands its caller exactly one
  // reference.
  first->Release();
  second->Release();
  EXPECT_EQ(velhost::Alive().extensions, 0);
}

TEST_F(ModuleTest, EveryExtendedProductTypeGetsOneExtensionPerObject) {
  velhost::SceneDescription description;
  // The three types that the load steps register the extension for, with one node of each.
  for (const char* type : {"PCCMemKWBReference", "PCCMemKWBInstance", "KWBOccurrence"}) {
    velhost::NodeDescription node;
    node.name = type;
    node.type = type;
    description.Add(node);
  }
  Build(description);
  for (int node = 0; node < scene->Size(); ++node) {
    SCOPED_TRACE(scene->Name(node));
    const KEPIProductShadingAndColors_var first = ExtensionOf(scene->Object(node));
    // Asks again through another interface of the same node. The pointers must be equal, since a
    // second extension would hold separate state.
    const KEPIProductShadingAndColors_var again =
        ExtensionOf(scene->Interface(node, velhost::Iface::GeoVisu));
    ASSERT_FALSE(first.IsNull());
    EXPECT_EQ(first.GetPointer(), again.GetPointer());
    EXPECT_STREQ(first->IsA(), "KEPMrlProductShadingAndColors");
  }
  // Six requests on three nodes leave three extensions.
  EXPECT_EQ(velhost::Alive().extensions, 3);
}

TEST_F(ModuleTest, MarkerAlwaysAnswersOne) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Plugin().marker(), 1);
}

TEST_F(ModuleTest, CreationGivesNullAndConstructsNothingWithoutMemory) {
  Build(SmallProduct());
  // Makes the allocation itself give null for as long as the fault is armed, so a retry inside the
  // plug-in would fail as well.
  velhost::Fault noMemory;
  noMemory.op = velhost::Op::OperatorNew;
  noMemory.kind = velhost::FaultKind::Null;
  noMemory.persistent = true;

  // Each of the first two creations releases what it made, so the counts are back at zero when the
  // next case checks them.
  struct Creation {
    const char* name;
    std::function<bool()> create;  // true when something was made
  };
  const Creation creations[] = {
      {"service by name",
       [] {
         VELBaseUnknown* made = velhost::CreateByName("KEPMrlGhostingServices");
         if (made) made->Release();
         return made != nullptr;
       }},
      {"extension factory",
       [] {
         IUnknown* made = Plugin().extensionFactory(nullptr, nullptr);
         if (made) made->Release();
         return made != nullptr;
       }},
      // Last: once made, the product keeps its extension.
      {"extension by cast", [&] { return !ExtensionOf(Object("p1")).IsNull(); }},
  };
  for (const Creation& creation : creations) {
    SCOPED_TRACE(creation.name);
    velhost::faults::Arm(noMemory);
    std::vector<velhost::HostCall> calls = Recorded([&] { EXPECT_FALSE(creation.create()); });
    velhost::faults::Disarm();
    // Proves that an allocation was attempted. Without this, a creation that gave null for some
    // other reason would pass.
    EXPECT_TRUE(velhost::faults::Reached());
    // Nothing constructed: no construction's host calls after the allocation.
    EXPECT_EQ(velhost::record::Lines(calls, {velhost::Op::GetVisProperties, velhost::Op::GetRep,
                                             velhost::Op::RenderMapSetOpacity}),
              std::vector<std::string>{});
    EXPECT_EQ(velhost::Alive().objects, 0);
    EXPECT_EQ(velhost::Alive().extensions, 0);
    // The same call must succeed once the fault is disarmed, so the failure came from the missing
    // memory and left nothing behind that blocks a later attempt.
    EXPECT_TRUE(creation.create()) << "with memory again";
  }
}

}  // namespace
}  // namespace kepmrl::test
