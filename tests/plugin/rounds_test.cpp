// A working day with the service: round after round of ghosting and undoing,
// overlapping products, and the host's own edits in between. What is checked
// is what a person sees: after an undo, the assembly looks as it did just
// before that round's ghosting, the host's edits included; while ghosted, a
// ghost is white at opacity 25 and a selection keeps its own look.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KEPIProductShadingAndColors.h"
#include "support/GhostLook.h"
#include "support/GhostingTestSupport.h"
#include "velhost/Faults.h"
#include "velhost/Scene.h"

namespace kepmrl::test {
namespace {

using velhost::Look;
using velhost::Rgb;

const Rgb kBolt{0.80f, 0.70f, 0.20f};  // bolt_1's own colour, #ccb333

class RoundsTest : public ServiceSceneTest {
 protected:
  void SetUp() override {
    ServiceSceneTest::SetUp();
    Build(velhost::SampleScene());
  }

  void ExpectGhost(const char* name, bool pickable) const {
    SCOPED_TRACE(name);
    const Look look = Displayed(name);
    EXPECT_EQ(look.colour, kGhostWhite);
    EXPECT_EQ(look.opacity, 25u);
    EXPECT_EQ(look.pickable, pickable);
  }
  std::string Differences(const std::vector<Look>& expected) const {
    const std::vector<Look> shown = scene->DisplayAll();
    std::string text;
    for (int node = 0; node < scene->Size(); ++node)
      if (!(shown[node] == expected[node])) text += scene->Name(node) + " ";
    return text;
  }
};

// An assembly's extension made while one of its parts was ghosted must not
// bring that part's ghost back in a later round.
TEST_F(RoundsTest, APartGhostedInAnEarlierRoundStaysUndone) {
  const std::vector<Look> before = scene->DisplayAll();
  ASSERT_EQ(service->GhostProduct(Object("bolt_1"), 0), S_OK);
  ASSERT_EQ(service->GhostProduct(Object("housing"), 0), S_OK);
  ASSERT_EQ(service->UnghostAll(), S_OK);
  EXPECT_EQ(Differences(before), "");
  ASSERT_EQ(service->GhostProduct(Object("housing"), 0), S_OK);
  ExpectGhost("bolt_1", false);
  ASSERT_EQ(service->UnghostAll(), S_OK);
  EXPECT_EQ(Differences(before), "") << "shown differently after the second round";
  EXPECT_EQ(Displayed("bolt_1").colour, kBolt);
}

// Undoing the assembly alone leaves a part that the service still holds as
// ghosted ghosted, and not half put back.
TEST_F(RoundsTest, UndoingAnAssemblyLeavesAPartGhostedSinceStillGhosted) {
  const std::vector<Look> before = scene->DisplayAll();
  ASSERT_EQ(service->GhostProduct(Object("housing"), 0), S_OK);
  ASSERT_EQ(service->UnghostAll(), S_OK);
  ASSERT_EQ(service->GhostProduct(Object("bolt_1"), 1), S_OK);
  ASSERT_EQ(service->GhostProduct(Object("housing"), 0), S_OK);
  ASSERT_EQ(service->UnghostProduct(Object("housing")), S_OK);
  ExpectGhost("bolt_1", true);
  EXPECT_EQ(Displayed("bolt_2"), before[Node("bolt_2")]);
  ASSERT_EQ(service->UnghostProduct(Object("bolt_1")), S_OK);
  EXPECT_EQ(Differences(before), "");
}

// The host's user edits colours, opacities and pick attributes between
// rounds, on parts and on the ghosted assembly itself: undo keeps every edit.
TEST_F(RoundsTest, TheHostsOwnEditsBetweenRoundsSurviveTheNextUndo) {
  struct Edit {
    const char* node;
    Rgb colour;
    unsigned opacity;
    int pick;
  };
  const std::vector<Edit> edits{{"bolt_1", {1.0f, 0.0f, 0.0f}, 60, 0},
                                {"housing_cover", {0.1f, 0.2f, 0.9f}, 100, 1},
                                {"housing", {0.3f, 0.3f, 0.3f}, 80, 1},
                                {"gasket", {0.9f, 0.9f, 0.1f}, 40, 0}};
  for (std::size_t round = 0; round < edits.size(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Edit& edit = edits[round];
    ASSERT_TRUE(scene->SetColour(Node(edit.node), edit.colour));
    scene->SetOpacity(Node(edit.node), edit.opacity);
    scene->SetPick(Node(edit.node), edit.pick);
    const std::vector<Look> edited = scene->DisplayAll();

    ASSERT_EQ(
        service->GhostAllExcept(Object("gearbox"), Selection(*scene, {Node("input_stage")}), 0),
        S_OK);
    ExpectGhost("bolt_1", false);
    EXPECT_EQ(Displayed("input_gear").colour, edited[Node("input_gear")].colour);
    EXPECT_EQ(Displayed("input_gear").opacity, 100u) << "the selection stays solid";
    ASSERT_EQ(service->GhostProduct(Object("housing"), 1), S_OK);
    ASSERT_EQ(service->UnghostAll(), S_OK);
    EXPECT_EQ(Differences(edited), "") << "an edit was undone";
  }
}

// Round after round, nothing accumulates: each capture replaces the last.
TEST_F(RoundsTest, CapturesDoNotGrowRoundAfterRound) {
  std::vector<ULONG> afterFirst;
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(service->GhostProduct(Object("gearbox"), 0), S_OK);
    ASSERT_EQ(service->UnghostAll(), S_OK);
    std::vector<ULONG> references;
    for (int node = 0; node < scene->Size(); ++node)
      references.push_back(scene->State(node).references);
    if (round == 0) afterFirst = references;
    EXPECT_EQ(references, afterFirst) << "round " << round;
  }
}

// --- when the host's calls fail ---------------------------------------------

constexpr HRESULT kDenied = static_cast<HRESULT>(0x80070005u);
const Rgb kMotor{0.29f, 0.5f, 0.82f};
const Rgb kRed{1.0f, 0.0f, 0.0f};

// A drive whose motor sits below it, and beside it two parts, one of whose
// host gives no implementation for it.
velhost::SceneDescription Drive() {
  velhost::SceneDescription description;
  const int top = description.Assembly("top");
  const int drive = description.Assembly("drive", top);
  description.Part("motor", drive, kMotor);
  description.Part("gear", drive, {0.8f, 0.3f, 0.3f});
  description.Part("b", top, {0.2f, 0.6f, 0.2f});
  description.nodes[description.Part("a", top, {0.6f, 0.6f, 0.2f})].implNull = true;
  return description;
}

class FailingHostRoundsTest : public ServiceSceneTest {
 protected:
  void SetUp() override {
    ServiceSceneTest::SetUp();
    Build(Drive());
  }
  void ArmStatus(velhost::Op op, std::int64_t call,
                 velhost::FaultKind kind = velhost::FaultKind::Status) {
    ArmFault(op, kind, call, kDenied);
  }
};

// The drive's undo fails and the motor's, older, succeeds; retried, the
// drive puts back what its capture holds, the motor's ghost among it, and
// then the motor must be put back again after it.
TEST_F(FailingHostRoundsTest, ARetriedUndoDoesNotBringBackAnOlderProductsGhost) {
  const std::vector<Look> before = scene->DisplayAll();
  ASSERT_EQ(service->GhostProduct(Object("motor"), 0), S_OK);
  ASSERT_EQ(service->GhostProduct(Object("drive"), 0), S_OK);
  ArmStatus(velhost::Op::SetVisProperties, 1);  // the drive's pick, newest first
  EXPECT_EQ(service->UnghostAll(), kDenied);
  velhost::faults::Disarm();
  EXPECT_EQ(service->UnghostAll(), S_OK);
  EXPECT_EQ(scene->DisplayAll(), before);
  EXPECT_EQ(Displayed("motor").colour, kMotor);
  EXPECT_EQ(service->UnghostProduct(Object("motor")), E_FAIL) << "undone, so forgotten";
}

// Undone one by one, newest first, with the newer one's undo failing: the
// older one is put back but stays recorded, and the next UnghostAll puts it
// back again after the retried newer one.
TEST_F(FailingHostRoundsTest, AnOlderProductUndoneWhileANewerOneWaitsForItsRetryIsPutBackAfterIt) {
  const std::vector<Look> before = scene->DisplayAll();
  ASSERT_EQ(service->GhostProduct(Object("motor"), 0), S_OK);
  ASSERT_EQ(service->GhostProduct(Object("drive"), 0), S_OK);
  ArmStatus(velhost::Op::SetVisProperties, 1);
  EXPECT_EQ(service->UnghostProduct(Object("drive")), kDenied);
  velhost::faults::Disarm();
  EXPECT_EQ(service->UnghostProduct(Object("motor")), S_OK);
  EXPECT_EQ(Displayed("motor").opacity, 25u) << "below the drive, still ghosted";
  EXPECT_EQ(service->UnghostAll(), S_OK);
  EXPECT_EQ(scene->DisplayAll(), before);
}

// A SaveInitialState after a completed undo starts afresh: cut short by a
// failing navigation, it still does not put an earlier round's look back
// over the host's own edit.
TEST_F(FailingHostRoundsTest, SavingAfterAnUndoCapturesAfreshAndKeepsTheHostsEdit) {
  ASSERT_EQ(service->GhostProduct(Object("drive"), 0), S_OK);
  ASSERT_EQ(service->UnghostProduct(Object("drive")), S_OK);
  ASSERT_TRUE(scene->SetColour(Node("motor"), kRed));
  const std::vector<Look> edited = scene->DisplayAll();
  const KEPIProductShadingAndColors_var extension = ExtensionOf(Object("drive"));
  ArmStatus(velhost::Op::GetNavEntity, 1);  // the drive's own: nothing below is captured
  EXPECT_EQ(extension->SaveInitialState(), kDenied);
  velhost::faults::Disarm();
  ASSERT_EQ(service->GhostProduct(Object("drive"), 0), S_OK);
  EXPECT_EQ(Displayed("motor").colour, kGhostWhite);
  ASSERT_EQ(service->UnghostProduct(Object("drive")), S_OK);
  EXPECT_EQ(scene->DisplayAll(), edited);
  EXPECT_EQ(Displayed("motor").colour, kRed);
}

// A fresh capture whose read of the values fails: the change leaves them as
// the host has them and says so, and the undo writes nothing for them, so
// the host's opacity edit survives and the rest is put back as usual.
TEST_F(FailingHostRoundsTest, AValueTheFreshCaptureCouldNotReadIsNeitherChangedNorPutBack) {
  for (std::int64_t read : {1, 2}) {  // the pick's read (and so both), the opacity's
    SCOPED_TRACE(read == 1 ? "pick unread" : "opacity unread");
    ASSERT_EQ(service->GhostProduct(Object("drive"), 0), S_OK);
    ASSERT_EQ(service->UnghostProduct(Object("drive")), S_OK);
    scene->SetOpacity(Node("drive"), 40);
    ASSERT_TRUE(scene->SetColour(Node("motor"), kRed));
    const std::vector<Look> edited = scene->DisplayAll();
    ArmStatus(velhost::Op::GetVisProperties, read);
    EXPECT_EQ(service->GhostProduct(Object("drive"), 0), kDenied);
    velhost::faults::Disarm();
    EXPECT_EQ(Displayed("motor").colour, kGhostWhite);
    EXPECT_EQ(Displayed("drive").opacity, 40u) << "not changed, since it cannot be put back";
    EXPECT_EQ(Displayed("drive").pickable, read == 1) << "the pick is changed only once read";
    ASSERT_EQ(service->UnghostProduct(Object("drive")), S_OK);
    EXPECT_EQ(scene->DisplayAll(), edited);
    scene->SetOpacity(Node("drive"), 100);
  }
}

// The first of the two opacity writes counts as much as the second, in each
// operation that makes them; both are still made.
TEST_F(FailingHostRoundsTest, AFailedFirstOpacityWriteIsReported) {
  const std::vector<Look> before = scene->DisplayAll();
  const KEPIProductShadingAndColors_var extension = ExtensionOf(Object("b"));
  ArmStatus(velhost::Op::SetVisProperties, 2);
  EXPECT_EQ(service->GhostProduct(Object("b"), 0), kDenied);
  velhost::faults::Disarm();
  EXPECT_EQ(Displayed("b").colour, kGhostWhite);
  EXPECT_EQ(Displayed("b").opacity, 100u) << "its own opacity was not written";
  ArmStatus(velhost::Op::SetVisProperties, 2);
  EXPECT_EQ(service->UnghostProduct(Object("b")), kDenied);
  velhost::faults::Disarm();
  EXPECT_EQ(Displayed("b").colour, kGhostWhite) << "stopped before the materials";
  EXPECT_EQ(service->UnghostProduct(Object("b")), S_OK);
  EXPECT_EQ(scene->DisplayAll(), before);
  ArmStatus(velhost::Op::SetVisProperties, 2);
  EXPECT_EQ(extension->SetSemiTransparent(), kDenied);
  velhost::faults::Disarm();
  EXPECT_EQ(extension->Restore(), S_OK);
  EXPECT_EQ(scene->DisplayAll(), before);
}

// An object whose host gives no implementation is one object whichever of
// its interfaces it comes through: ghosted through one, undone through
// another.
TEST_F(FailingHostRoundsTest, AnObjectWithoutImplementationIsOneEntryWhateverItsInterface) {
  const std::vector<Look> before = scene->DisplayAll();
  VELBaseUnknown* navigation = scene->Interface(Node("a"), velhost::Iface::NavOccurrence);
  ASSERT_EQ(service->GhostProduct(navigation, 0), S_OK);
  ASSERT_EQ(service->GhostProduct(Object("a"), 0), S_OK);
  EXPECT_EQ(Displayed("a").opacity, 25u);
  EXPECT_EQ(service->UnghostProduct(Object("a")), S_OK);
  EXPECT_EQ(scene->DisplayAll(), before);
  EXPECT_EQ(service->UnghostProduct(navigation), E_FAIL) << "one entry, undone";
  if (!LegacyMode()) {
    // Pushed as the query gives it, withdrawn through another interface.
    ASSERT_EQ(service->GhostAllExcept(Object("top"), Selection(*scene, {Node("a")}), 0), S_OK);
    EXPECT_TRUE(Displayed("a").renderMap);
    EXPECT_EQ(service->UnghostProduct(navigation), S_OK);
    EXPECT_FALSE(Displayed("a").renderMap) << "withdrawn";
    EXPECT_EQ(service->UnghostAll(), S_OK);
    EXPECT_EQ(scene->DisplayAll(), before);
  } else {
    // Ghosted one by one through the navigation interface the query gives.
    ASSERT_EQ(service->GhostAllExcept(Object("top"), Selection(*scene, {Node("b")}), 0), S_OK);
    EXPECT_EQ(Displayed("a").opacity, 25u);
    EXPECT_EQ(service->UnghostProduct(Object("a")), S_OK);
    EXPECT_EQ(Displayed("a"), before[Node("a")]);
    EXPECT_EQ(service->UnghostAll(), S_OK);
    EXPECT_EQ(scene->DisplayAll(), before);
  }
}

}  // namespace
}  // namespace kepmrl::test
