// Ghosting all of a product but a selection, in the mode the plug-in loaded
// in: what a person sees during and after, the render-map calls, legacy
// mode's subtraction and its result, and what an exception leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "KEPIMrlGhostingServices.h"
#include "VELVisualization.h"
#include "support/GhostLook.h"
#include "support/GhostingTestSupport.h"
#include "support/TestHost.h"
#include "velhost/Alive.h"
#include "velhost/Faults.h"
#include "velhost/Record.h"
#include "velhost/RenderMap.h"
#include "velhost/Scene.h"

namespace kepmrl::test {
namespace {

using velhost::Fault;
using velhost::FaultKind;
using velhost::Look;
using velhost::Op;
using velhost::Rgb;
using velhost::Scene;
using velhost::SceneDescription;

bool Within(const Scene& scene, int node, const std::vector<int>& tops) {
  for (int at = node; at >= 0; at = scene.Description(at).parent)
    if (std::find(tops.begin(), tops.end(), at) != tops.end()) return true;
  return false;
}

// An occurrence the display model can judge plainly: geometry of its own,
// listed, every interface there, on a bag representation.
bool Plain(const Scene& scene, int node) {
  const velhost::NodeDescription& description = scene.Description(node);
  return description.geometry && description.listed && description.missing == 0 &&
         !description.implNull && description.rep == velhost::RepKind::Bag;
}

bool AncestorHasGeometry(const Scene& scene, int node) {
  for (int at = scene.Description(node).parent; at >= 0; at = scene.Description(at).parent)
    if (scene.Description(at).geometry) return true;
  return false;
}

// A sub-assembly to keep solid: the first one below a root that has plain
// parts and no geometric assembly above it (one would hand its ghost down
// in legacy mode).
int SubAssemblyToKeep(const Scene& scene) {
  for (int node = 0; node < scene.Size(); ++node) {
    if (scene.Description(node).parent < 0 || scene.Children(node).empty()) continue;
    if (AncestorHasGeometry(scene, node)) continue;
    for (int child : scene.Children(node))
      if (Plain(scene, child)) return node;
  }
  return -1;
}

class GhostAllExceptTest : public ServiceSceneTest {};

// --- what a person sees ------------------------------------------------------

struct LookCase {
  const char* name;
  SceneDescription description;
  std::vector<const char*> keep;  // empty: a sub-assembly picked from the scene
};

std::vector<LookCase> LookCases() {
  return {
      {"sample product", velhost::SampleScene(), {}},
      {"bicycle", Bicycle(), {"Frame", "Seat"}},
      {"bicycle, wheels with a hub of their own", Bicycle(true), {"Frame", "Seat"}},
      {"bicycle, keeping the wheels with their hub", Bicycle(true), {"Wheels"}},
  };
}

// Shuffle seeds to run a case with: creation order, two arbitrary ones, and
// for a geometric assembly one that puts it above one of its parts and one
// that puts it below all of them (legacy mode ghosts in address order).
std::vector<std::uint64_t> SeedsFor(const SceneDescription& description) {
  std::vector<std::uint64_t> seeds{0, 5, 1234};
  const int hub = description.Find("Wheels");
  if (hub < 0 || !description.nodes[hub].geometry) return seeds;
  const auto partBelowHub = [](const Scene& s) {
    const int wheels = s.Find("Wheels");
    for (const char* part : {"Rim", "Tyre", "RearWheel"})
      if (Below(s, s.Find(part), wheels)) return true;
    return false;
  };
  seeds.push_back(SeedWhere(description, partBelowHub));
  seeds.push_back(SeedWhere(description, [&](const Scene& s) { return !partBelowHub(s); }));
  return seeds;
}

TEST_F(GhostAllExceptTest, ShowsTheSelectionSolidAndTheRestGhostedThenExactlyAsBefore) {
  for (const LookCase& c : LookCases()) {
    for (std::uint64_t seed : SeedsFor(c.description)) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      SceneDescription description = c.description;
      description.shuffleSeed = seed;
      Build(description);
      std::vector<int> keep;
      for (const char* name : c.keep) keep.push_back(Node(name));
      if (keep.empty()) keep.push_back(SubAssemblyToKeep(*scene));
      ASSERT_GE(keep.back(), 0) << "no sub-assembly to keep solid";
      const int root = scene->Roots().front();
      Selection selection;
      for (int node : keep) selection.Add(scene->Object(node));

      const std::vector<Look> before = scene->DisplayAll();
      EXPECT_EQ(service->GhostAllExcept(scene->Object(root), selection, 0), S_OK);

      int solid = 0, ghosted = 0;
      for (int node = 0; node < scene->Size(); ++node) {
        if (!Plain(*scene, node)) continue;
        SCOPED_TRACE(scene->Name(node));
        const Look now = scene->Displayed(node);
        if (Within(*scene, node, keep)) {
          ++solid;
          EXPECT_EQ(now.opacity, before[node].opacity);
          EXPECT_EQ(now.colour, before[node].colour);
          EXPECT_EQ(now.renderMap, !LegacyMode());
        } else {
          ++ghosted;
          EXPECT_EQ(now.opacity, 25u);
          EXPECT_EQ(now.colour, kGhostWhite);
          EXPECT_FALSE(now.pickable);
          EXPECT_FALSE(now.renderMap);
        }
      }
      EXPECT_GT(solid, 0);
      EXPECT_GT(ghosted, 0);

      EXPECT_EQ(service->UnghostAll(), S_OK);
      const std::vector<Look> after = scene->DisplayAll();
      for (int node = 0; node < scene->Size(); ++node)
        EXPECT_EQ(after[node], before[node]) << scene->Name(node);

      FinishScene();
    }
  }
}

// Each occurrence of the selection goes into the render map once, in the
// order the descendants query lists them, selection by selection.
TEST_F(GhostAllExceptTest, PushesTheSelectionInTheQuerysOrderOnceEach) {
  if (LegacyMode()) GTEST_SKIP() << "legacy mode pushes nothing";
  Build(Bicycle(true));
  std::vector<std::string> expected;
  for (const char* kept : {"Wheels", "Frame", "FrontWheel"}) {
    VELListValVELBaseUnknown_var listed;
    ASSERT_EQ(VELSimVizServices::GetAllVizOccurrenceDescendants(VELBaseUnknown_var(Object(kept)),
                                                                listed, 1, 0, -1),
              S_OK);
    for (int position = 1; position <= listed.Size(); ++position) {
      const std::string name = scene->Name(scene->NodeOf(listed[position].GetPointer()));
      if (std::find(expected.begin(), expected.end(), name) == expected.end())
        expected.push_back(name);
    }
  }
  const auto calls = CallsOf([&] {
    service->GhostAllExcept(Object("Bicycle"),
                            Selection(*scene, {Node("Wheels"), Node("Frame"), Node("FrontWheel")}),
                            0);
  });
  std::vector<std::string> pushed;
  for (const velhost::HostCall& call : calls)
    if (call.op == velhost::Op::RenderMapPushType) pushed.push_back(call.object);
  EXPECT_EQ(pushed, expected);
  EXPECT_EQ(service->UnghostAll(), S_OK);
}

TEST_F(GhostAllExceptTest, AnEmptySelectionGhostsTheRootAloneAndPushesNothing) {
  Build(Bicycle());
  Selection nothing;
  HRESULT result = E_FAIL;
  const auto calls =
      CallsOf([&] { result = service->GhostAllExcept(Object("Bicycle"), nothing, 1); });
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(Count(calls, Op::RenderMapEnable), LegacyMode() ? 0 : 1);
  EXPECT_EQ(Count(calls, Op::RenderMapPushType), 0);
  if (LegacyMode()) {
    EXPECT_EQ(Count(calls, Op::GetAllVizOccurrenceDescendants), 0);
  }
  EXPECT_TRUE(scene->State(Node("Bicycle")).hasExtension);
  EXPECT_FALSE(scene->State(Node("Tube")).hasExtension) << "only the root is ghosted";
  EXPECT_EQ(Displayed("Tube").opacity, 25u);
  EXPECT_TRUE(Displayed("Tube").pickable);
  EXPECT_EQ(service->UnghostAll(), S_OK);
}

TEST_F(GhostAllExceptTest, ANullRootIsRefusedWithoutAnyHostCall) {
  Build(Bicycle());
  const Selection selection(*scene, {Node("Frame")});
  const auto calls =
      CallsOf([&] { EXPECT_EQ(service->GhostAllExcept(nullptr, selection, 0), E_FAIL); });
  EXPECT_TRUE(calls.empty()) << OpsAndObjects(calls).front();
  EXPECT_FALSE(velhost::RenderMap().enabled);
  const auto undoing = CallsOf([&] { EXPECT_EQ(service->UnghostAll(), S_OK); });
  EXPECT_EQ(Count(undoing, Op::RenderMapDisable), 0) << "it never enabled the map";
}

// The frame's parts are below both selected objects: pushed once a call (or
// subtracted once), and held once over two calls, with the map enabled once.
TEST_F(GhostAllExceptTest, OverlappingSelectionsAndRepeatedCallsCountEachOccurrenceOnce) {
  Build(Bicycle());
  const Selection selection(*scene, {Node("Frame"), Node("Tube")});
  const auto first =
      CallsOf([&] { EXPECT_EQ(service->GhostAllExcept(Object("Bicycle"), selection, 0), S_OK); });
  const auto second =
      CallsOf([&] { EXPECT_EQ(service->GhostAllExcept(Object("Bicycle"), selection, 0), S_OK); });
  for (const char* part : {"Tube", "Fork"}) {
    SCOPED_TRACE(part);
    EXPECT_EQ(Count(first, Op::RenderMapPushType, part), LegacyMode() ? 0 : 1);
    EXPECT_EQ(Count(second, Op::RenderMapPushType, part), LegacyMode() ? 0 : 1);
    EXPECT_EQ(Displayed(part).opacity, 100u);
  }
  EXPECT_EQ(Count(first, Op::RenderMapEnable) + Count(second, Op::RenderMapEnable),
            LegacyMode() ? 0 : 1);
  EXPECT_EQ(Displayed("Seat").opacity, 25u);

  const auto undoing = CallsOf([&] { EXPECT_EQ(service->UnghostAll(), S_OK); });
  EXPECT_EQ(Count(undoing, Op::RenderMapPopType), LegacyMode() ? 0 : 2);
  if (LegacyMode()) {
    EXPECT_EQ(RenderMapCalls(first) + RenderMapCalls(second), 0);
  }
}

TEST_F(GhostAllExceptTest, SelectingEverythingGhostsNothingThatShows) {
  Build(Bicycle());
  const std::vector<Look> before = scene->DisplayAll();
  const Selection selection(*scene, {Node("Frame"), Node("Wheels"), Node("Seat")});
  // Legacy mode has nothing left to ghost; render-map mode ghosts the root
  // and draws every part over it.
  EXPECT_EQ(service->GhostAllExcept(Object("Bicycle"), selection, 0), LegacyMode() ? E_FAIL : S_OK);
  for (const char* part : {"Tube", "Fork", "Rim", "Tyre", "RearWheel", "Seat"}) {
    SCOPED_TRACE(part);
    EXPECT_EQ(Displayed(part).opacity, before[Node(part)].opacity);
    EXPECT_EQ(Displayed(part).colour, before[Node(part)].colour);
    if (LegacyMode()) {
      EXPECT_FALSE(scene->State(Node(part)).hasExtension);
    }
  }
  EXPECT_EQ(service->UnghostAll(), S_OK);
}

// The root's ghost failing does not stop the selection from being drawn
// solid in render-map mode; legacy mode goes on to the next part.
TEST_F(GhostAllExceptTest, AFailedGhostDoesNotStopTheRest) {
  Build(Bicycle());
  const Selection selection(*scene, {Node("Frame")});
  // The first cast made is the root's to its extension (render-map mode) or
  // the first part's to its navigation interface (legacy mode).
  ArmFault(Op::QueryInterface, FaultKind::Status, 1, E_NOINTERFACE);
  const HRESULT result = service->GhostAllExcept(Object("Bicycle"), selection, 0);
  velhost::faults::Disarm();
  if (LegacyMode()) {
    EXPECT_EQ(result, S_OK) << "the status of the last part, which was ghosted";
    int ghosted = 0;
    for (const char* part : {"Rim", "Tyre", "RearWheel", "Seat"})
      ghosted += Displayed(part).opacity == 25u ? 1 : 0;
    EXPECT_EQ(ghosted, 3);
  } else {
    EXPECT_EQ(result, E_FAIL);
    EXPECT_EQ(Displayed("Seat").opacity, 100u) << "the root is not ghosted";
    EXPECT_TRUE(velhost::RenderMapHolds(Object("Tube")));
    EXPECT_TRUE(velhost::RenderMapHolds(Object("Fork")));
  }
  EXPECT_EQ(service->UnghostAll(), S_OK);
  EXPECT_FALSE(velhost::RenderMapHolds(Object("Tube")));
}

// Render-map mode: a failed descendants query or push leaves part of the
// selection drawn ghosted, and says so, though every other query and push is
// made; the first failure among the root's ghost, the queries and the pushes
// is the answer. Legacy mode keeps the last part's status (its queries'
// statuses are not looked at).
TEST_F(GhostAllExceptTest, AFailedQueryOrPushIsReportedInRenderMapMode) {
  constexpr HRESULT kRefused = static_cast<HRESULT>(0x80041234u);
  const struct {
    const char* name;
    Fault fault;
    std::vector<const char*> solid;  // still drawn solid, render-map mode
    HRESULT legacy;                  // no pushes there; the first query is the root's
  } cases[] = {
      {"the second push fails",
       Fault{Op::RenderMapPushType, 2, FaultKind::Status, false, kRefused},
       {"Tube", "Seat"},
       S_OK},
      {"the first query fails",
       Fault{Op::GetAllVizOccurrenceDescendants, 1, FaultKind::Status, false, kRefused},
       {"Seat"},
       E_FAIL},
      {"every push fails",
       Fault{Op::RenderMapPushType, 1, FaultKind::Status, true, kRefused},
       {},
       S_OK},
  };
  Build(Bicycle());
  const Selection selection(*scene, {Node("Frame"), Node("Seat")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velhost::faults::Arm(c.fault);
    const HRESULT result = service->GhostAllExcept(Object("Bicycle"), selection, 0);
    velhost::faults::Disarm();
    if (LegacyMode()) {
      EXPECT_EQ(result, c.legacy);
    } else {
      EXPECT_EQ(result, kRefused);
      for (const char* part : c.solid) EXPECT_EQ(Displayed(part).opacity, 100u) << part;
    }
    EXPECT_EQ(service->UnghostAll(), S_OK);
  }
}

// Render-map mode: when the root's own ghosting fails as well as a query,
// the root's failure is the one reported, since it comes first.
TEST_F(GhostAllExceptTest, TheRootsFailureComesBeforeTheQueriesInRenderMapMode) {
  if (LegacyMode()) GTEST_SKIP() << "legacy mode reports the last part's status";
  constexpr HRESULT kRootRefused = static_cast<HRESULT>(0x80041234u);
  Build(Bicycle());
  const std::vector<Look> before = scene->DisplayAll();
  velhost::faults::Arm(Fault{Op::SetVisProperties, 1, FaultKind::Status, false, kRootRefused});
  velhost::faults::ArmAlso(
      Fault{Op::GetAllVizOccurrenceDescendants, 1, FaultKind::Status, false, E_FAIL});
  EXPECT_EQ(service->GhostAllExcept(Object("Bicycle"), Selection(*scene, {Node("Frame")}), 0),
            kRootRefused);
  velhost::faults::Disarm();
  EXPECT_EQ(Displayed("Tube").colour, kGhostWhite) << "the failed query left it unpushed";
  EXPECT_EQ(service->UnghostAll(), S_OK);
  EXPECT_EQ(scene->DisplayAll(), before);
}

// UnghostAll keeps the opacity registration: the next call enables the map
// again and draws under the same opacity, without registering another.
TEST_F(GhostAllExceptTest, GhostingAgainAfterUnghostAllUsesTheSameOpacity) {
  Build(Bicycle());
  const Selection selection(*scene, {Node("Frame")});
  ASSERT_EQ(service->GhostAllExcept(Object("Bicycle"), selection, 0), S_OK);
  const float drawn = velhost::RenderMapOpacityOf(Object("Tube"));
  ASSERT_EQ(service->UnghostAll(), S_OK);
  const auto again =
      CallsOf([&] { EXPECT_EQ(service->GhostAllExcept(Object("Bicycle"), selection, 0), S_OK); });
  EXPECT_EQ(Count(again, Op::RenderMapSetOpacity), 0);
  EXPECT_EQ(Count(again, Op::RenderMapEnable), LegacyMode() ? 0 : 1);
  EXPECT_EQ(velhost::RenderMapOpacityOf(Object("Tube")), drawn);
  EXPECT_EQ(Displayed("Seat").opacity, 25u);
  EXPECT_EQ(service->UnghostAll(), S_OK);
}

// A wide product: every part but one sub-assembly's is ghosted (one by one
// in legacy mode) and all of it comes back. KEPMRL_HEAVY makes it 10^5 parts.
TEST_F(GhostAllExceptTest, AWideProductIsGhostedAndRestoredWhole) {
  const bool heavy = std::getenv("KEPMRL_HEAVY") != nullptr;
  Build(velhost::BalancedScene(heavy ? 10 : 6, heavy ? 5 : 4));
  const int root = scene->Roots().front();
  const int kept = scene->Children(root).front();
  const std::vector<Look> before = scene->DisplayAll();
  ASSERT_EQ(service->GhostAllExcept(scene->Object(root), Selection(*scene, {kept}), 0), S_OK);
  int ghosted = 0;
  for (int node = 0; node < scene->Size(); ++node) {
    if (!scene->Description(node).geometry) continue;
    const bool solid = Within(*scene, node, {kept});
    ghosted += solid ? 0 : 1;
    ASSERT_EQ(scene->Displayed(node).opacity, solid ? before[node].opacity : 25u)
        << scene->Name(node);
  }
  EXPECT_GT(ghosted, 0);
  ASSERT_EQ(service->UnghostAll(), S_OK);
  EXPECT_EQ(scene->DisplayAll(), before);
}

// --- legacy mode's subtraction -------------------------------------------------

// A part without the navigation-occurrence interface reaches GhostProduct as
// null and fails: legacy mode answers with the status of whatever part comes
// last in address order.
TEST_F(GhostAllExceptTest, LegacyModeAnswersForThePartLastInAddressOrder) {
  SceneDescription description;
  const int root = description.Assembly("Root");
  description.Part("Kept", root, {0.3f, 0.3f, 0.9f});
  description.Part("Plain", root, {0.9f, 0.3f, 0.3f});
  const int odd = description.Part("NoNav", root, {0.3f, 0.9f, 0.3f});
  description.nodes[odd].missing = unsigned(velhost::Iface::NavOccurrence);
  for (bool oddIsLast : {true, false}) {
    SCOPED_TRACE(oddIsLast ? "the part that fails is last" : "a part that works is last");
    SceneDescription shuffled = description;
    shuffled.shuffleSeed = SeedWhere(description, [&](const Scene& s) {
      return Below(s, s.Find("Plain"), s.Find("NoNav")) == oddIsLast;
    });
    ASSERT_NE(shuffled.shuffleSeed, 0u);
    Build(shuffled);
    const Look untouched = Displayed("NoNav");
    const HRESULT result =
        service->GhostAllExcept(Object("Root"), Selection(*scene, {Node("Kept")}), 1);
    if (LegacyMode()) {
      EXPECT_EQ(result, oddIsLast ? E_FAIL : S_OK);
      EXPECT_EQ(Displayed("NoNav"), untouched) << "it could not be ghosted";
      EXPECT_EQ(Displayed("Plain").opacity, 25u);
    } else {
      EXPECT_EQ(result, S_OK) << "the root's status, whatever the parts";
    }
    EXPECT_EQ(Displayed("Kept").opacity, 100u);
    EXPECT_EQ(service->UnghostAll(), S_OK);
    FinishScene();
  }
}

// Legacy mode records each part under its navigation interface; undoing it by
// any other pointer of the part finds the same entry.
TEST_F(GhostAllExceptTest, EachGhostedPartCanBeUndoneOnItsOwn) {
  Build(Bicycle());
  ASSERT_EQ(service->GhostAllExcept(Object("Bicycle"), Selection(*scene, {Node("Frame")}), 0),
            S_OK);
  const char* part = LegacyMode() ? "Rim" : "Tube";  // ghosted, or pushed
  EXPECT_EQ(service->UnghostProduct(scene->Interface(Node(part), velhost::Iface::VisProperties)),
            S_OK);
  EXPECT_EQ(service->UnghostProduct(Object(part)), E_FAIL);
  if (LegacyMode()) {
    EXPECT_EQ(Displayed("Rim").opacity, 100u);
  }
  if (!LegacyMode()) {
    EXPECT_FALSE(velhost::RenderMapHolds(Object("Tube")));
  }
  EXPECT_EQ(service->UnghostAll(), S_OK);
}

// --- exceptions -----------------------------------------------------------------

// An exception from the host reaches the caller; what was done before it
// stays recorded and is undone, and every temporary list is given back.
TEST_F(GhostAllExceptTest, AnExceptionLeavesWhatWasDoneUndoableAndNothingBehind) {
  struct Case {
    const char* name;
    Op op;
    std::int64_t callNumber;
  };
  const std::vector<Case> cases{
      {"first descendants query", Op::GetAllVizOccurrenceDescendants, 1},
      {"second descendants query", Op::GetAllVizOccurrenceDescendants, 2},
      {"removing duplicates", Op::RemoveDuplicates, 1},
      {"second push", Op::RenderMapPushType, 2},
      {"the root's or a part's ghost", Op::SetVisProperties, 2},
      {"a later part's ghost", Op::SetVisProperties, 5},
  };
  Build(Bicycle());
  const std::vector<Look> before = scene->DisplayAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArmFault(c.op, FaultKind::Throw, c.callNumber);
    bool threw = false;
    try {
      service->GhostAllExcept(Object("Bicycle"), Selection(*scene, {Node("Frame"), Node("Seat")}),
                              0);
    } catch (const VELError& error) {
      threw = true;
      EXPECT_EQ(error.Code(), velhost::kFaultErrorCode);
    }
    const bool reached = velhost::faults::Reached();
    velhost::faults::Disarm();
    EXPECT_EQ(threw, reached);
    EXPECT_EQ(velhost::Alive().handleLists, 0) << "temporary lists given back";
    EXPECT_EQ(service->UnghostAll(), S_OK);
    EXPECT_EQ(scene->DisplayAll(), before);
    EXPECT_EQ(velhost::RenderMap().entries, 0);
  }
}

}  // namespace
}  // namespace kepmrl::test
