// CapturePath and CaptureFrame on a live scene: a frame walks its object's
// children in the navigation's order and owns, until it is left, every
// reference the navigation handed back (the entity's, the children not yet
// walked, also those of a listing that failed half-way); the path keeps one
// slot a depth and gives up the deepest frame first; a frame shows the walk
// each entry a few entries before it gets there, for fetching ahead.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "VELVisualization.h"
#include "shading/CapturePath.h"
#include "support/TestHost.h"
#include "velhost/Faults.h"
#include "velhost/Ops.h"
#include "velhost/Scene.h"

namespace kepmrl::test {
namespace {

using velhost::Scene;
using velhost::SceneDescription;

// Root above an assembly of two parts and three parts of its own.
SceneDescription Structure() {
  SceneDescription description;
  const int root = description.Assembly("Root");
  const int assembly = description.Assembly("A", root);
  for (const char* name : {"A0", "A1"}) description.Part(name, assembly, {0.2f, 0.3f, 0.4f});
  for (const char* name : {"P0", "P1", "P2"}) description.Part(name, root, {0.5f, 0.5f, 0.5f});
  return description;
}

std::vector<ULONG> References(const Scene& scene) {
  std::vector<ULONG> references;
  for (const char* name : {"Root", "A", "A0", "A1", "P0", "P1", "P2"})
    references.push_back(scene.State(scene.Find(name)).references);
  return references;
}

VELI3DGeoVisu_var GeoVisuOf(const Scene& scene, const char* name) {
  return VELI3DGeoVisu_var(scene.Object(scene.Find(name)));
}

// A scene, the references its objects had before the test, and the check
// that a path, once gone, has given every one back.
class CapturePathTest : public HostTest {
 protected:
  void ExpectAllGivenBack() {
    EXPECT_EQ(References(scene), before) << "leaving gives back every reference, once";
    EXPECT_TRUE(scene.Teardown().Clean());
  }
  Scene scene{Structure()};
  const std::vector<ULONG> before = References(scene);
};

TEST_F(CapturePathTest, AFrameWalksTheChildrenAndGivesBackWhatItWasHanded) {
  {
    CapturePath path;
    VELI3DGeoVisu_var root = GeoVisuOf(scene, "Root");
    CaptureFrame& frame = path.Push(root);
    EXPECT_TRUE(root.IsNull()) << "the frame took the handle over";
    frame.ListChildren();
    EXPECT_EQ(frame.Status(), S_OK);
    std::vector<VELBaseUnknown*> children;
    VELIPLMNavEntity* entry = nullptr;
    while (frame.Next(entry)) {
      children.push_back(entry ? entry->GetImpl(0) : nullptr);
      // The first two walked, each given back as the walk leaves it; the
      // others are met but left to the frame.
      if (children.size() <= 2) frame.ReleaseCurrent();
    }
    const std::vector<VELBaseUnknown*> expected{
        scene.Object(scene.Find("A")), scene.Object(scene.Find("P0")),
        scene.Object(scene.Find("P1")), scene.Object(scene.Find("P2"))};
    EXPECT_EQ(children, expected);
    EXPECT_NE(References(scene), before) << "the frame still holds what it was handed";
  }
  ExpectAllGivenBack();
}

TEST_F(CapturePathTest, OneSlotADepthReusedAndTheDeepestGivenUpFirst) {
  {
    CapturePath path;
    VELI3DGeoVisu_var root = GeoVisuOf(scene, "Root");
    path.Push(root).ListChildren();
    VELI3DGeoVisu_var first = GeoVisuOf(scene, "A");
    CaptureFrame* slot = &path.Push(first);
    slot->ListChildren();
    path.Pop();
    VELI3DGeoVisu_var second = GeoVisuOf(scene, "P1");
    EXPECT_EQ(&path.Push(second), slot) << "the depth's slot serves the next object met there";
    EXPECT_FALSE(path.Empty());
    // Unwound here with two frames entered, as when a host call throws.
  }
  ExpectAllGivenBack();
}

TEST_F(CapturePathTest, AListingThatFailsHalfWayIsGivenBackNotWalked) {
  {
    CapturePath path;
    VELI3DGeoVisu_var root = GeoVisuOf(scene, "Root");
    CaptureFrame& frame = path.Push(root);
    velhost::Fault fault;
    fault.op = velhost::Op::ListChildEntities;
    fault.kind = velhost::FaultKind::PartThenStatus;
    fault.status = E_FAIL;
    velhost::faults::Arm(fault);
    frame.ListChildren();
    velhost::faults::Disarm();
    EXPECT_TRUE(velhost::faults::Reached());
    EXPECT_EQ(frame.Status(), S_OK) << "the listing's failure is not the capture's status";
    VELIPLMNavEntity* entry = nullptr;
    EXPECT_FALSE(frame.Next(entry)) << "what a failed listing appended is not walked";
    EXPECT_NE(References(scene), before) << "the half handed back is held until the frame is left";
  }
  ExpectAllGivenBack();
}

// What a frame shows the walk's fetching ahead, and when, recorded beside
// what the walk reaches.
struct SeenAhead {
  bool wanted = true;
  std::vector<std::string>* events;
  bool Wanted() const noexcept { return wanted; }
  void operator()(VELIPLMNavEntity* entry) const noexcept {
    events->push_back("ahead " + std::to_string(reinterpret_cast<std::uintptr_t>(entry)));
  }
};

TEST(CaptureFrameAheadTest, EachEntryIsShownOnceBeforeTheWalkReachesItAndNoFurtherAhead) {
  SceneDescription description;
  const int root = description.Assembly("Root");
  constexpr int kChildren = kKEPMrlPrefetchDistance + 5;
  for (int child = 0; child < kChildren; ++child)
    description.Part("P" + std::to_string(child), root, {0.5f, 0.5f, 0.5f});
  Scene scene(description);
  for (const bool wanted : {true, false}) {
    SCOPED_TRACE(wanted ? "wanted" : "not wanted");
    std::vector<std::string> events;
    const SeenAhead ahead{wanted, &events};
    {
      CapturePath path;
      VELI3DGeoVisu_var rootVisu(scene.Object(scene.Find("Root")));
      CaptureFrame& frame = path.Push(rootVisu);
      frame.ListChildren(ahead);
      VELIPLMNavEntity* entry = nullptr;
      while (frame.Next(entry, ahead))
        events.push_back("walk " + std::to_string(reinterpret_cast<std::uintptr_t>(entry)));
    }
    std::vector<std::string> walked;
    std::vector<std::string> shown;
    for (const std::string& event : events) {
      const std::string entry = event.substr(event.find(' ') + 1);
      if (event.starts_with("walk ")) {
        walked.push_back(entry);
        continue;
      }
      shown.push_back(entry);
      // Shown at most the fetching distance before the walk gets there.
      EXPECT_LE(shown.size(), walked.size() + kKEPMrlPrefetchDistance + 1);
    }
    ASSERT_EQ(walked.size(), std::size_t(kChildren));
    if (!wanted) {
      EXPECT_TRUE(shown.empty()) << "nothing is shown while nothing is wanted";
      continue;
    }
    // Every entry once, in the walk's order, each before the walk reaches it.
    EXPECT_EQ(shown, walked);
    for (std::size_t index = 0; index < walked.size(); ++index) {
      const auto shownAt = std::find(events.begin(), events.end(), "ahead " + walked[index]);
      const auto walkedAt = std::find(events.begin(), events.end(), "walk " + walked[index]);
      EXPECT_LT(shownAt, walkedAt) << "entry " << index;
    }
  }
  EXPECT_TRUE(scene.Teardown().Clean());
}

}  // namespace
}  // namespace kepmrl::test
