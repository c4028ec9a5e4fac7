// A working day with the service: round after round of ghosting and undoing,
// overlapping products, and the host's own edits in between. What is checked
// is what a person sees: after an undo, the assembly looks as it did just
// before that round's ghosting, the host's edits included; while ghosted, a
// ghost is white at opacity 25 and a selection keeps its own look.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/GhostLook.h"
#include "support/GhostingTestSupport.h"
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

}  // namespace
}  // namespace kepmrl::test
