// The ghosting service on its own: creation and class identity, the legacy
// switch, ghosting and tinting single products, undoing one or all (with the
// host-call orders that matter), and what destruction leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Environment.h"
#include "KEPIMrlGhostingServices.h"
#include "KEPIProductShadingAndColors.h"
#include "VELVisualization.h"
#include "support/GhostLook.h"
#include "support/GhostingTestSupport.h"
#include "support/TestHost.h"
#include "velhost/Faults.h"
#include "velhost/Module.h"
#include "velhost/Process.h"
#include "velhost/Record.h"
#include "velhost/RenderMap.h"
#include "velhost/Scene.h"

namespace kepmrl::test {
namespace {

using velhost::Fault;
using velhost::FaultKind;
using velhost::Op;
using velhost::Rgb;
using velhost::Scene;

// Differs from the E_FAIL the service gives for a null or unrecorded product, so a test that sees
// this value knows the host's own status came through unchanged.
constexpr HRESULT kDenied = static_cast<HRESULT>(0x80070005u);

// The filter for tests that compare the order of render-map calls: whatever else the host was
// asked in between is left out of the comparison.
const std::vector<Op> kRenderMapOps{Op::RenderMapSetOpacity, Op::RenderMapRemoveColor,
                                    Op::RenderMapEnable,     Op::RenderMapDisable,
                                    Op::RenderMapPushType,   Op::RenderMapPopType};

// Pick-attribute writes dispatched on a node: one per Ghost, GhostWithColor
// or Restore that reached the product.
int PickWrites(const Scene& scene, int node, int pick) {
  // The scene's events pile up from one call to the next, so the count covers the scene's life so
  // far: three ghostings give 3 for pick 0, and one undo after them gives 1 for pick 1.
  int count = 0;
  for (const velhost::EventRecord& event : scene.Events())
    if (event.node == node && event.propertyType == VELVisPropertyPick && event.pick == pick)
      ++count;
  return count;
}

class ServiceTest : public ServiceSceneTest {
 protected:
  // Each test starts on a newly built bicycle. Tests that need another layout replace the scene
  // themselves, and those that destroy the service or the scene midway put a new one in its place
  // before going on.
  void SetUp() override {
    ServiceSceneTest::SetUp();
    Build(Bicycle());
  }
};

// --- creation, identity, mode ----------------------------------------------

TEST_F(ServiceTest, KnowsItsClassThroughItsMetaObject) {
  const VELMetaClass* meta = service->GetMetaObject();
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(service->GetMetaObject(), meta);
  EXPECT_STREQ(service->IsA(), "KEPMrlGhostingServices");
  EXPECT_STREQ(meta->GetClassName(), "KEPMrlGhostingServices");
  for (const char* name : {"KEPMrlGhostingServices", KEPIMrlGhostingServices::ClassName(),
                           "KEPMrlProductShadingAndColors", "VELnull", ""}) {
    // The results are compared as yes or no, since two nonzero answers may differ in value. This
    // shows that the service and its meta-object agree, not that either is right: the two checks
    // after the loop pin one yes and one no.
    SCOPED_TRACE(name);
    EXPECT_EQ(service->IsAKindOf(name) != 0, meta->IsAKindOf(name) != 0);
  }
  EXPECT_NE(service->IsAKindOf("KEPMrlGhostingServices"), 0);
  EXPECT_EQ(service->IsAKindOf("KEPMrlProductShadingAndColors"), 0);
}

// The variable is read once, at load: flipping it afterwards changes nothing.
TEST_F(ServiceTest, RegistersItsOpacityOnlyInRenderMapModeWhateverTheVariableSaysNow) {
  // The value is copied because changing the environment may invalidate the string getenv points
  // to. After the loop the pointer is tested for null but not read through.
  const char* saved = std::getenv("KEPMRL_OLD_GHOSTING");
  const std::string savedValue = saved ? saved : "";
  for (bool flip : {false, true}) {
    SCOPED_TRACE(flip ? "variable flipped after load" : "variable as at load");
    // The flip asks for the mode opposite to the loaded one. The expectations below still go by
    // LegacyMode(), which must therefore keep answering for the mode at load.
    if (flip && LegacyMode()) kepmrl::SetEnvironment("KEPMRL_OLD_GHOSTING", nullptr);
    if (flip && !LegacyMode()) kepmrl::SetEnvironment("KEPMRL_OLD_GHOSTING", "1");
    // In render-map mode the fixture's own service already has an opacity registered, so the
    // checks compare with this count and not with zero.
    const int before = velhost::RenderMap().opacities;
    KEPIMrlGhostingServices_var other;
    const auto creating = CallsOf([&] { other = CreateService(); });
    ASSERT_FALSE(other.IsNull());
    EXPECT_EQ(Count(creating, Op::RenderMapSetOpacity), LegacyMode() ? 0 : 1);
    // The total equals the number of opacity registrations, so creation makes no other render-map
    // call; in particular it does not enable the map.
    EXPECT_EQ(RenderMapCalls(creating), Count(creating, Op::RenderMapSetOpacity));
    EXPECT_EQ(velhost::RenderMap().opacities, before + (LegacyMode() ? 0 : 1));

    // Assigning an empty handle gives up the last reference, so the destructor runs inside the
    // recorded call.
    const auto destroying = CallsOf([&] { other = KEPIMrlGhostingServices_var(); });
    EXPECT_EQ(OpsAndObjects(destroying, kRenderMapOps),
              LegacyMode() ? std::vector<std::string>{}
                           : std::vector<std::string>{"RenderMapRemoveColor"})
        << "never enabled, so never disabled";
    EXPECT_EQ(velhost::RenderMap().opacities, before);
  }
  if (saved)
    kepmrl::SetEnvironment("KEPMRL_OLD_GHOSTING", savedValue.c_str());
  else
    kepmrl::SetEnvironment("KEPMRL_OLD_GHOSTING", nullptr);
}

TEST_F(ServiceTest, IsNotMadeWhenTheAllocatorHasNoMemory) {
  const int opacities = velhost::RenderMap().opacities;
  // The allocation itself yields null, so creation has to stop before the constructor, which would
  // have registered an opacity in render-map mode. The two checks at the end would show that
  // registration.
  ArmFault(Op::OperatorNew, FaultKind::Null);
  VELBaseUnknown* made = nullptr;
  const auto calls = CallsOf([&] { made = velhost::CreateByName("KEPMrlGhostingServices"); });
  velhost::faults::Disarm();
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(RenderMapCalls(calls), 0) << "nothing is constructed";
  EXPECT_EQ(velhost::RenderMap().opacities, opacities);
}

// --- ghosting and tinting one product ---------------------------------------

TEST_F(ServiceTest, GhostingOneObjectTwiceOrThroughAnotherInterfaceKeepsOneEntry) {
  const int seat = Node("Seat");
  ASSERT_EQ(service->GhostProduct(Object("Seat"), 0), S_OK);
  // Read after the first ghosting, so it already includes the reference the service's entry holds.
  // A second entry for the seat would raise it.
  const ULONG held = scene->State(seat).references;
  EXPECT_EQ(service->GhostProduct(Object("Seat"), 0), S_OK);
  // This is another interface pointer of the same seat. Entries must be matched by the object's
  // identity, for comparing raw pointers could record the seat twice.
  EXPECT_EQ(service->GhostProduct(scene->Interface(seat, velhost::Iface::GeoVisu), 0), S_OK);
  EXPECT_EQ(PickWrites(*scene, seat, 0), 3) << "the extension is asked every time";
  EXPECT_EQ(scene->State(seat).references, held) << "but the product is recorded once";

  EXPECT_EQ(service->UnghostAll(), S_OK);
  // Ghostings are not counted like nested locks: three of them are undone by a single restore.
  EXPECT_EQ(PickWrites(*scene, seat, 1), 1) << "restored once";
  EXPECT_EQ(service->UnghostProduct(Object("Seat")), E_FAIL) << "no longer recorded";
}

TEST_F(ServiceTest, ANullObjectOrOneWithoutExtensionIsRefusedAndNotRecorded) {
  EXPECT_EQ(service->GhostProduct(nullptr, 1), E_FAIL);
  EXPECT_EQ(service->GhostProductWithColor(nullptr, 2), E_FAIL);

  const ULONG references = scene->State(Node("Seat")).references;
  // The first cast is the one to the product's extension. With it refused there is nothing to
  // ghost, and a reference kept on the seat would show up in the count below.
  ArmFault(Op::QueryInterface, FaultKind::Status, 1, E_NOINTERFACE);
  EXPECT_EQ(service->GhostProduct(Object("Seat"), 1), E_FAIL);
  velhost::faults::Disarm();
  EXPECT_EQ(scene->State(Node("Seat")).references, references);

  // The calls are not filtered here, so a single host call of whatever kind would fail the test.
  const auto undoing = CallsOf([&] { EXPECT_EQ(service->UnghostAll(), S_OK); });
  EXPECT_TRUE(undoing.empty()) << "nothing was recorded, so nothing is called";
}

// A product without 3D visualisation makes GhostWithColor report a failed
// opacity change; the service passes it on and still undoes the product.
TEST_F(ServiceTest, AFailureStatusIsPassedOnAndTheProductIsStillUndone) {
  // The old scene is destroyed before the new one is built. Assigning alone would build the new
  // one first, and both would exist for a moment.
  scene.reset();
  velhost::SceneDescription description = Bicycle();
  description.nodes[description.Find("Seat")].missing = unsigned(velhost::Iface::GeoVisu);
  scene = std::make_unique<Scene>(description);
  const int seat = Node("Seat");

  // The failure strikes after the pick attribute has been switched off, as the check on pick
  // shows: a failed status does not mean an untouched product, so the service has to record it all
  // the same.
  ArmFault(Op::ValuesSetOpacity, FaultKind::Status, 1, kDenied);
  EXPECT_EQ(service->GhostProductWithColor(Object("Seat"), 1), kDenied);
  velhost::faults::Disarm();
  EXPECT_EQ(scene->State(seat).pick, 0);

  EXPECT_EQ(service->UnghostAll(), S_OK);
  EXPECT_EQ(scene->State(seat).pick, 1);
}

TEST_F(ServiceTest, AProductWhoseExtensionThrowsMidwayIsStillUndone) {
  // Both ways of ghosting go through the same steps, since each can be interrupted after it has
  // begun to change the product.
  const std::vector<std::pair<const char*, std::function<void(VELBaseUnknown*)>>> ghosts{
      {"GhostProduct", [&](VELBaseUnknown* object) { service->GhostProduct(object, 0); }},
      {"GhostProductWithColor",
       [&](VELBaseUnknown* object) { service->GhostProductWithColor(object, 3); }},
  };
  for (const auto& [name, ghost] : ghosts) {
    SCOPED_TRACE(name);
    const velhost::Look before = Displayed("Fork");
    // The pick attribute is written, then the first opacity write throws.
    ArmFault(Op::SetVisProperties, FaultKind::Throw, 2);
    EXPECT_THROW(ghost(Object("Fork")), VELError);
    velhost::faults::Disarm();
    EXPECT_EQ(scene->State(Node("Fork")).pick, 0) << "the product was changed";

    // The entry has to be there although the ghosting call never returned. If the service recorded
    // a product just on a normal return, this undo would find nothing and the fork would stay
    // unpickable.
    EXPECT_EQ(service->UnghostAll(), S_OK);
    EXPECT_EQ(Displayed("Fork"), before);
  }
}

// Types 0 to 3 have colours of their own and each other value tested falls back to black,
// including the near misses 4 and -1. In hexadecimal 256 is 0x100, whose low byte is 0, and 65537
// is 0x10001, whose low 16 bits are 1. INT_MIN has zeros in its low 16 bits and would turn red if
// cut to them.
TEST_F(ServiceTest, TintPassesTheWholeColourTypeOn) {
  struct Case {
    int colorType;
    Rgb colour;
  };
  const Rgb red{1, 0, 0}, green{0, 1, 0}, blue{0, 0, 1}, yellow{1, 1, 0}, black{0, 0, 0};
  // 256, 65537 and -256 would turn red, green and red if anything on the way
  // kept fewer than 32 bits.
  const std::vector<Case> cases{{0, red},       {1, green},    {2, blue},       {3, yellow},
                                {4, black},     {7, black},    {-1, black},     {256, black},
                                {65537, black}, {-256, black}, {INT_MIN, black}};
  // The tube is not undone between tints, so each one has to replace the colour of the one before.
  for (const Case& tint : cases) {
    SCOPED_TRACE(tint.colorType);
    EXPECT_EQ(service->GhostProductWithColor(Object("Tube"), tint.colorType), S_OK);
    EXPECT_EQ(Displayed("Tube").colour, tint.colour);
    EXPECT_EQ(Displayed("Tube").opacity, 25u);
  }
  // One undo takes back the whole series of tints, since the tube has a single entry.
  EXPECT_EQ(service->UnghostProduct(Object("Tube")), S_OK);
  EXPECT_EQ(Displayed("Tube").opacity, 100u);
}

// --- undoing one product -----------------------------------------------------

struct UnghostCase {
  const char* name;
  // Rows with this set are skipped in legacy mode.
  bool pushed;     // by a render-map GhostAllExcept
  bool shaded;     // by GhostProduct
  // No row sets this together with restoreFails: without the extension no restore is attempted.
  bool castFails;  // the extension cannot be reached any more
  bool restoreFails;
  // A withdrawn push counts as something undone. That is why a product both shaded and pushed
  // gives S_OK when its extension is out of reach, while one that was just shaded gives E_FAIL.
  HRESULT expected;
};

TEST_F(ServiceTest, UnghostProductAnswersForWhatThisServiceDid) {
  // The two rows without an extension come last because their tube stays ghosted in the scene. A
  // row placed after them would take that ghost for its look before.
  const std::vector<UnghostCase> cases{
      {"never recorded", false, false, false, false, E_FAIL},
      {"pushed only", true, false, false, false, S_OK},
      {"shaded", false, true, false, false, S_OK},
      {"shaded, restore fails", false, true, false, true, kDenied},
      {"shaded and pushed", true, true, false, false, S_OK},
      {"shaded and pushed, restore fails", true, true, false, true, kDenied},
      {"shaded and pushed, no extension", true, true, true, false, S_OK},
      {"shaded, no extension", false, true, true, false, E_FAIL},
  };
  for (const UnghostCase& c : cases) {
    if (c.pushed && LegacyMode()) continue;  // nothing is pushed in legacy mode
    SCOPED_TRACE(c.name);
    const velhost::Look before = Displayed("Tube");
    if (c.shaded) {
      ASSERT_EQ(service->GhostProduct(Object("Tube"), 0), S_OK);
    }
    if (c.pushed) {
      service->GhostAllExcept(Object("Bicycle"), Selection(*scene, {Node("Frame")}), 0);
      // GhostAllExcept has ghosted the root as well. That ghost is undone here so that the tube
      // keeps just its push; otherwise the tube would still show the root's ghost once its own
      // push is withdrawn.
      service->UnghostProduct(Object("Bicycle"));
    }
    // Taken after the setup, so the drop measured below is what the undo alone gives back.
    const ULONG references = scene->State(Node("Tube")).references;

    // Faults are armed after the setup, since their call numbers count from the arming: number 1
    // is then the first such call of the undo and not one made by GhostProduct.
    if (c.castFails) ArmFault(Op::QueryInterface, FaultKind::Status, 1, E_NOINTERFACE);
    if (c.restoreFails) ArmFault(Op::SetVisProperties, FaultKind::Status, 1, kDenied);
    HRESULT result = S_OK;
    const auto calls = CallsOf([&] { result = service->UnghostProduct(Object("Tube")); });
    velhost::faults::Disarm();

    EXPECT_EQ(result, c.expected);
    const std::vector<std::string> seen =
        OpsAndObjects(calls, {Op::RenderMapPopType, Op::SetVisProperties});
    // A full restore makes three attribute writes, and one whose first write fails stops there. A
    // product shaded and pushed thus gives one withdrawal and three writes, one and one when the
    // restore fails, and the withdrawal alone when the extension is out of reach.
    std::vector<std::string> wanted;
    if (c.pushed) wanted.push_back("RenderMapPopType Tube");
    if (c.shaded && !c.castFails) wanted.push_back("SetVisProperties Tube");
    if (c.shaded && !c.castFails && !c.restoreFails) {
      wanted.push_back("SetVisProperties Tube");
      wanted.push_back("SetVisProperties Tube");
    }
    EXPECT_EQ(seen, wanted) << "withdrawn first, restored second";
    EXPECT_FALSE(velhost::RenderMapHolds(Object("Tube")));
    // A push holds two references: the service's entry and the map's own. A
    // product whose restore failed stays recorded, holding its reference.
    const ULONG given = (c.pushed ? 2 : 0) + (c.shaded && !c.restoreFails ? 1 : 0);
    // For example, shaded and pushed gives back 2 + 1 = 3 references, and 2 + 0 = 2 when the
    // restore fails. Shaded without an extension gives back 1: the undo answers E_FAIL, yet the
    // entry is dropped.
    EXPECT_EQ(scene->State(Node("Tube")).references, references - given)
        << "every entry but a failed restore's is given up";
    // Without the extension the ghost could not be taken off, so the look is compared just for
    // rows where the undo went through.
    if (!c.restoreFails && !c.castFails) {
      EXPECT_EQ(Displayed("Tube").opacity, before.opacity);
    }

    if (c.restoreFails) {
      EXPECT_EQ(service->UnghostProduct(Object("Tube")), S_OK) << "tried again, and undone";
      EXPECT_EQ(Displayed("Tube"), before);
    }
    // This holds for every row by now: the entry went with the first undo, with the second try, or
    // because the product could not be reached.
    EXPECT_EQ(service->UnghostProduct(Object("Tube")), E_FAIL) << "nothing left";
    // The fork was pushed along with the tube and is still in the render map. Clearing it lets the
    // next row start from an empty record.
    service->UnghostAll();
  }
}

// --- undoing everything ------------------------------------------------------

TEST_F(ServiceTest, UnghostAllWithdrawsThenRestoresNewestFirstAndSaysWhetherItWorked) {
  // The seat is recorded before the rest, so an undo that runs newest first must reach it last in
  // both modes.
  ASSERT_EQ(service->GhostProduct(Object("Seat"), 0), S_OK);
  ASSERT_EQ(service->GhostAllExcept(Object("Bicycle"), Selection(*scene, {Node("Frame")}), 0),
            S_OK);
  HRESULT result = E_FAIL;
  const auto calls = CallsOf([&] { result = service->UnghostAll(); });
  EXPECT_EQ(result, S_OK);

  std::vector<std::string> wanted;
  if (!LegacyMode()) {
    wanted = {"RenderMapDisable"};
    std::vector<std::string> pops{"RenderMapPopType Tube", "RenderMapPopType Fork"};
    // Withdrawals run in ascending address order, which depends on where the scene's objects sit
    // in memory, so the expected pair is swapped when the fork lies lower.
    if (Below(*scene, Node("Fork"), Node("Tube"))) std::swap(pops[0], pops[1]);
    wanted.insert(wanted.end(), pops.begin(), pops.end());
    for (int i = 0; i < 3; ++i) wanted.push_back("SetVisProperties Bicycle");
    for (int i = 0; i < 3; ++i) wanted.push_back("SetVisProperties Seat");
  } else {
    // Legacy GhostAllExcept recorded every other part after the seat, in
    // identity order; they come back newest first, the seat last.
    std::vector<int> ghosted;
    for (const char* name : {"Rim", "Tyre", "RearWheel"}) ghosted.push_back(Node(name));
    // The swapped arguments sort the highest address first. Legacy mode records the parts in
    // ascending order, and newest first turns that round. The seat is not in this list: ghosted
    // again with the rest, it keeps its earlier entry.
    std::sort(ghosted.begin(), ghosted.end(), [&](int a, int b) { return Below(*scene, b, a); });
    for (int node : ghosted)
      for (int i = 0; i < 3; ++i) wanted.push_back("SetVisProperties " + scene->Name(node));
    for (int i = 0; i < 3; ++i) wanted.push_back("SetVisProperties Seat");
  }
  // The opacity's removal is in the filter though it is not among the wanted calls, which shows
  // that UnghostAll keeps the registration for later use.
  EXPECT_EQ(OpsAndObjects(calls, {Op::RenderMapDisable, Op::RenderMapPopType,
                                  Op::RenderMapRemoveColor, Op::SetVisProperties}),
            wanted);
  EXPECT_EQ(velhost::RenderMap().entries, 0);
  EXPECT_FALSE(velhost::RenderMap().enabled);

  const auto again = CallsOf([&] { EXPECT_EQ(service->UnghostAll(), S_OK); });
  EXPECT_TRUE(again.empty()) << "nothing left to undo, nothing called";
}

TEST_F(ServiceTest, UnghostAllReportsTheFirstFailedRestoreAndStillRestoresTheRest) {
  for (const char* name : {"Tube", "Fork", "Seat"}) service->GhostProduct(Object(name), 0);
  // Restores run Seat, Fork, Tube, three writes each: the fourth write is Fork's pick.
  ArmFault(Op::SetVisProperties, FaultKind::Status, 4, kDenied);
  // Writes 1 to 3 restore the seat, write 4 fails and ends the fork's restore, and the tube's
  // three writes still follow.
  EXPECT_EQ(service->UnghostAll(), kDenied);
  velhost::faults::Disarm();
  EXPECT_EQ(scene->State(Node("Seat")).pick, 1);
  EXPECT_EQ(scene->State(Node("Fork")).pick, 0) << "its restore failed";
  EXPECT_EQ(scene->State(Node("Tube")).pick, 1) << "restored after the failure";
  // The fork stays recorded, and so does the tube put back after it: the
  // next UnghostAll tries the fork again, then puts the tube back again.
  const auto calls = CallsOf([&] { EXPECT_EQ(service->UnghostAll(), S_OK); });
  // The seat is absent from this list: it was restored before the failure and is already
  // forgotten, while the failed fork and the older tube kept their entries.
  EXPECT_EQ(OpsAndObjects(calls, {Op::SetVisProperties}),
            (std::vector<std::string>{"SetVisProperties Fork", "SetVisProperties Fork",
                                      "SetVisProperties Fork", "SetVisProperties Tube",
                                      "SetVisProperties Tube", "SetVisProperties Tube"}));
  EXPECT_EQ(scene->State(Node("Fork")).pick, 1);
  for (const char* name : {"Fork", "Tube", "Seat"})
    EXPECT_EQ(service->UnghostProduct(Object(name)), E_FAIL) << name << ": undone, so forgotten";
}

// Kept in its place: undone newest first with the products ghosted after it.
TEST_F(ServiceTest, AProductThatCouldNotBeUndoneKeepsItsPlaceInTheOrder) {
  service->GhostProduct(Object("Tube"), 0);
  ArmFault(Op::SetVisProperties, FaultKind::Status, 1, kDenied);
  EXPECT_EQ(service->UnghostAll(), kDenied);
  velhost::faults::Disarm();
  service->GhostProduct(Object("Seat"), 0);
  service->GhostProduct(Object("Tube"), 0);  // already recorded: its place stays
  const auto calls = CallsOf([&] { EXPECT_EQ(service->UnghostAll(), S_OK); });
  // Had the tube been recorded anew by its second ghosting, it would be the newest entry and its
  // writes would come before the seat's.
  EXPECT_EQ(OpsAndObjects(calls, {Op::SetVisProperties}),
            (std::vector<std::string>{"SetVisProperties Seat", "SetVisProperties Seat",
                                      "SetVisProperties Seat", "SetVisProperties Tube",
                                      "SetVisProperties Tube", "SetVisProperties Tube"}));
}

TEST_F(ServiceTest, UnghostAllCountsAProductItCannotReachAsNothingToUndo) {
  for (const char* name : {"Tube", "Fork"}) service->GhostProduct(Object(name), 0);
  // Newest first: the first cast is the fork's.
  ArmFault(Op::QueryInterface, FaultKind::Status, 1, E_NOINTERFACE);
  // UnghostProduct answers E_FAIL for a product in this state, but here one that is out of reach
  // does not spoil the overall status. Unlike a failed restore, it is not kept for another try
  // either.
  EXPECT_EQ(service->UnghostAll(), S_OK);
  velhost::faults::Disarm();
  EXPECT_EQ(scene->State(Node("Tube")).pick, 1);
  EXPECT_EQ(scene->State(Node("Fork")).pick, 0) << "passed over";
  EXPECT_EQ(service->UnghostProduct(Object("Fork")), E_FAIL) << "and forgotten";
}

// A product's extension, made when it is first ghosted, records the look of
// everything below it, a ghost already put on a part included. Undoing the
// assembly after the part would put that ghost back, wherever the two sit in
// memory.
TEST_F(ServiceTest, UnghostAllUndoesAnAssemblyGhostedAfterItsPartFirst) {
  scene.reset();
  const velhost::SceneDescription description = Bicycle();
  for (bool partBelowAssembly : {true, false}) {
    SCOPED_TRACE(partBelowAssembly ? "part at the lower address" : "part at the higher address");
    velhost::SceneDescription shuffled = description;
    shuffled.shuffleSeed = SeedWhere(description, [&](const Scene& s) {
      return Below(s, s.Find("Tube"), s.Find("Frame")) == partBelowAssembly;
    });
    ASSERT_NE(shuffled.shuffleSeed, 0u);
    scene = std::make_unique<Scene>(shuffled);
    const std::vector<velhost::Look> before = scene->DisplayAll();

    // The frame's extension is made now and records the tube as already ghosted. Undone newest
    // first, the frame puts the tube's ghost back and the tube's own undo then brings its true
    // look. The other way round, the frame would put the ghost back last and it would stay.
    ASSERT_EQ(service->GhostProduct(Object("Tube"), 0), S_OK);
    ASSERT_EQ(service->GhostProduct(Object("Frame"), 0), S_OK);
    EXPECT_EQ(Displayed("Fork").colour, kGhostWhite);
    EXPECT_EQ(service->UnghostAll(), S_OK);
    EXPECT_EQ(scene->DisplayAll(), before);
    // The colour is written out so that the check does not rest on comparing two recorded looks
    // alone.
    EXPECT_EQ(Displayed("Tube").colour, (Rgb{0.8f, 0.1f, 0.1f}));

    FinishScene();
  }
}

// --- withdrawals that fail ------------------------------------------------------

// A withdrawal from the render map that fails is reported and leaves the entry
// recorded, so that undoing again withdraws it; a restore still runs.
TEST_F(ServiceTest, AFailedWithdrawalIsReportedAndTriedAgainByTheNextUndo) {
  if (LegacyMode()) GTEST_SKIP() << "legacy mode pushes nothing";
  struct Case {
    const char* name;
    bool all;        // UnghostAll, else UnghostProduct of the tube
    FaultKind kind;  // of the fault on the first withdrawal
  };
  for (const Case& c : {Case{"UnghostProduct, status", false, FaultKind::Status},
                        Case{"UnghostProduct, throw", false, FaultKind::Throw},
                        Case{"UnghostAll, status", true, FaultKind::Status},
                        Case{"UnghostAll, throw", true, FaultKind::Throw}}) {
    SCOPED_TRACE(c.name);
    // The tube is both shaded and pushed, so its undo has two steps and the test can see whether
    // the restore still runs after the withdrawal failed.
    ASSERT_EQ(service->GhostProduct(Object("Tube"), 0), S_OK);
    service->GhostAllExcept(Object("Bicycle"), Selection(*scene, {Node("Frame")}), 0);
    // The first withdrawal is the tube's in UnghostProduct, the lower address's in UnghostAll.
    const char* first = !c.all || Below(*scene, Node("Tube"), Node("Fork")) ? "Tube" : "Fork";
    // Matters for UnghostAll with a status fault, where the other part must still be withdrawn
    // after the first one failed.
    const char* second = std::string(first) == "Tube" ? "Fork" : "Tube";
    ArmFault(Op::RenderMapPopType, c.kind, 1, kDenied);
    HRESULT status = S_OK;
    if (c.kind == FaultKind::Throw) {
      EXPECT_THROW(c.all ? service->UnghostAll() : service->UnghostProduct(Object("Tube")),
                   VELError);
    } else {
      status = c.all ? service->UnghostAll() : service->UnghostProduct(Object("Tube"));
      EXPECT_EQ(status, kDenied) << "the first failure";
    }
    velhost::faults::Disarm();
    EXPECT_TRUE(velhost::RenderMapHolds(Object(first)));
    // After an exception nothing is expected yet of the remaining steps; the undo that follows has
    // to finish them.
    if (c.kind == FaultKind::Status) {
      EXPECT_EQ(scene->State(Node("Tube")).pick, 1) << "restored all the same";
      if (c.all) {
        EXPECT_FALSE(velhost::RenderMapHolds(Object(second))) << "the rest still withdrawn";
        EXPECT_EQ(scene->State(Node("Bicycle")).pick, 1);
      }
    }
    const auto again = CallsOf([&] {
      // For the tube alone after a status failure, the restore is already done and its entry gone,
      // so this S_OK comes from the withdrawal that was kept.
      EXPECT_EQ(c.all ? service->UnghostAll() : service->UnghostProduct(Object("Tube")), S_OK);
    });
    EXPECT_EQ(Count(again, Op::RenderMapPopType, first), 1) << "tried again";
    EXPECT_FALSE(velhost::RenderMapHolds(Object(first)));
    EXPECT_EQ(service->UnghostAll(), S_OK);
    EXPECT_EQ(velhost::RenderMap().entries, 0);
    EXPECT_EQ(scene->State(Node("Tube")).pick, 1);
  }
}

// Two steps of an undo fail with different statuses: the earlier is reported.
TEST_F(ServiceTest, WhenTwoStepsOfAnUndoFailTheFirstFailureIsReported) {
  // Unlike kDenied, so that the returned status tells which of the two failures was reported.
  constexpr HRESULT kLater = static_cast<HRESULT>(0x80045678u);
  struct Case {
    const char* name;
    bool all;  // UnghostAll, else UnghostProduct of the tube
    Fault first;
    Fault later;
  };
  const Fault firstWithdrawal{Op::RenderMapPopType, 1, FaultKind::Status, false, kDenied};
  const Fault firstWrite{Op::SetVisProperties, 1, FaultKind::Status, false, kLater};
  const Case cases[] = {
      {"UnghostProduct: withdrawal, then restore", false, firstWithdrawal, firstWrite},
      {"UnghostAll: withdrawal, then a restore", true, firstWithdrawal, firstWrite},
      // Restores go newest first, three writes each: the fourth write is the fork's pick.
      {"UnghostAll: two restores",
       true,
       {Op::SetVisProperties, 1, FaultKind::Status, false, kDenied},
       {Op::SetVisProperties, 4, FaultKind::Status, false, kLater}},
  };
  for (const Case& c : cases) {
    // The two rows that start with a withdrawal cannot run in legacy mode; the one with two
    // restores runs in both.
    if (LegacyMode() && c.first.op == Op::RenderMapPopType) continue;  // nothing pushed
    SCOPED_TRACE(c.name);
    for (const char* name : {"Tube", "Fork", "Seat"}) service->GhostProduct(Object(name), 0);
    if (!LegacyMode())
      service->GhostAllExcept(Object("Bicycle"), Selection(*scene, {Node("Frame")}), 0);
    velhost::faults::Arm(c.first);
    velhost::faults::ArmAlso(c.later);
    EXPECT_EQ(c.all ? service->UnghostAll() : service->UnghostProduct(Object("Tube")), kDenied);
    velhost::faults::Disarm();
    // Whatever is left, undone without faults.
    for (const char* name : {"Tube", "Fork", "Seat"}) {
      // Restoring straight through the extension does not depend on which products the service
      // still has recorded after the two faults.
      const KEPIProductShadingAndColors_var extension(Object(name));
      EXPECT_EQ(extension->Restore(), S_OK);
    }
    service->UnghostAll();
    if (const KEPIProductShadingAndColors_var bicycle(Object("Bicycle")); !bicycle.IsNull()) {
      EXPECT_EQ(bicycle->Restore(), S_OK);
    }
    EXPECT_EQ(velhost::RenderMap().entries, 0);
    // A new scene for each case keeps ghosts and recorded looks from reaching the next one.
    FinishScene();
    Build(Bicycle());
  }
}

// The destruction keeps a failed withdrawal in, whatever it is, and still
// withdraws the rest and drops its opacity.
TEST_F(ServiceTest, DestructionGivesUpAFailedWithdrawalAndStillWithdrawsTheRest) {
  if (LegacyMode()) GTEST_SKIP() << "legacy mode pushes nothing";
  for (const FaultKind kind : {FaultKind::Status, FaultKind::Throw}) {
    for (const Op op : {Op::RenderMapPopType, Op::RenderMapDisable}) {
      SCOPED_TRACE(std::string(velhost::OpName(op)) +
                   (kind == FaultKind::Throw ? ", throw" : ", status"));
      if (op == Op::RenderMapDisable && kind == FaultKind::Status) continue;  // gives no status
      service->GhostAllExcept(Object("Bicycle"), Selection(*scene, {Node("Frame")}), 0);
      const int opacities = velhost::RenderMap().opacities;
      const char* first = Below(*scene, Node("Tube"), Node("Fork")) ? "Tube" : "Fork";
      const char* second = std::string(first) == "Tube" ? "Fork" : "Tube";
      ArmFault(op, kind, 1, kDenied);
      std::vector<velhost::HostCall> calls;
      // An exception that leaves a destructor would normally end the process, so the service has
      // to swallow the host's. The calls are declared outside the macro because the checks below
      // need them.
      EXPECT_NO_THROW(calls = CallsOf([&] { service = KEPIMrlGhostingServices_var(); }));
      velhost::faults::Disarm();
      // Both withdrawals are attempted whichever call fails, and the opacity is dropped and the
      // map disabled in each case.
      EXPECT_EQ(Count(calls, Op::RenderMapPopType), 2);
      EXPECT_EQ(Count(calls, Op::RenderMapRemoveColor), 1);
      EXPECT_EQ(Count(calls, Op::RenderMapDisable), 1);
      EXPECT_FALSE(velhost::RenderMapHolds(Object(second)));
      // Just the thing whose call failed is left behind: the first part's entry when the
      // withdrawal failed, or the enabled map when disabling it threw.
      EXPECT_EQ(velhost::RenderMapHolds(Object(first)), op == Op::RenderMapPopType);
      EXPECT_EQ(velhost::RenderMap().enabled, op == Op::RenderMapDisable);
      EXPECT_EQ(velhost::RenderMap().opacities, opacities - 1);
      // What the host kept, only the host can drop now.
      velhost::ResetProcessState();
      // An entry left in the map holds a reference of its own on the product, so the host's state
      // has to be reset before the teardown is judged.
      EXPECT_TRUE(scene->Teardown().Clean());
      Build(Bicycle());
      service = CreateService();
    }
  }
}

// --- destruction -------------------------------------------------------------

TEST_F(ServiceTest, DestructionWithdrawsItsPushesDropsItsOpacityAndRestoresNothing) {
  const int opacities = velhost::RenderMap().opacities;
  ASSERT_EQ(service->GhostProduct(Object("Seat"), 0), S_OK);
  service->GhostAllExcept(Object("Bicycle"), Selection(*scene, {Node("Frame")}), 0);
  // Taken while the seat is ghosted: destroying the service must leave that ghost as it is,
  // because undoing it is left to the caller, who has to call UnghostAll beforehand.
  const velhost::Look seat = Displayed("Seat");

  const auto calls = CallsOf([&] { service = KEPIMrlGhostingServices_var(); });

  EXPECT_EQ(Count(calls, Op::SetVisProperties), 0) << "nothing is restored";
  EXPECT_EQ(Displayed("Seat"), seat);
  EXPECT_EQ(Displayed("Seat").opacity, 25u);
  if (LegacyMode()) {
    EXPECT_EQ(RenderMapCalls(calls), 0);
    return;
  }
  std::vector<std::string> pops{"RenderMapPopType Tube", "RenderMapPopType Fork"};
  if (Below(*scene, Node("Fork"), Node("Tube"))) std::swap(pops[0], pops[1]);
  // The order differs from UnghostAll, which disables the map before it withdraws anything. Here
  // the withdrawals come first, then the opacity goes, and the map is disabled last.
  EXPECT_EQ(
      OpsAndObjects(calls, kRenderMapOps),
      (std::vector<std::string>{pops[0], pops[1], "RenderMapRemoveColor", "RenderMapDisable"}));
  EXPECT_EQ(velhost::RenderMap().entries, 0);
  EXPECT_FALSE(velhost::RenderMap().enabled);
  EXPECT_EQ(velhost::RenderMap().opacities, opacities - 1);
}

// The render map is shared: a service drops its own opacity only, and leaves
// the map enabled when another service enabled it.
TEST_F(ServiceTest, DestructionLeavesAnotherServicesRenderMapAlone) {
  KEPIMrlGhostingServices_var other = CreateService();
  ASSERT_FALSE(other.IsNull());
  other->GhostAllExcept(Object("Bicycle"), Selection(*scene, {Node("Frame")}), 0);
  // The opacity the tube is drawn with under the other service's registration. It would change if
  // the dying service removed that registration instead of its own.
  const float drawn = velhost::RenderMapOpacityOf(Object("Tube"));

  // The fixture's service has pushed nothing and did not enable the map, so its destruction must
  // neither withdraw an entry nor disable the map.
  const auto calls = CallsOf([&] { service = KEPIMrlGhostingServices_var(); });
  EXPECT_EQ(Count(calls, Op::RenderMapDisable), 0);
  EXPECT_EQ(Count(calls, Op::RenderMapPopType), 0);
  EXPECT_EQ(velhost::RenderMapOpacityOf(Object("Tube")), drawn);
  if (!LegacyMode()) {
    EXPECT_FLOAT_EQ(drawn, 1.0f);
  }

  // Compared after the other service has undone its work: the look must change, which shows that
  // this service could still undo after the first one was gone.
  const std::vector<velhost::Look> ghosted = scene->DisplayAll();
  other->UnghostAll();
  other = KEPIMrlGhostingServices_var();
  EXPECT_NE(scene->DisplayAll(), ghosted);
}

}  // namespace
}  // namespace kepmrl::test
