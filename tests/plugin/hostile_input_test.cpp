// Hostile and odd input: null objects, objects lacking an interface, odd
// selections, colour types and pick flags over their whole range, very deep
// and looping product structures, listeners that call back in while a
// notification is delivered, and a service destroyed under ghosted
// products. Where the reference model can say what must happen, the steps
// go through the SequenceRunner, which compares statuses, stored values,
// what is displayed and references after every step; the rest is checked
// here directly.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KEPIMrlGhostingServices.h"
#include "KEPIProductShadingAndColors.h"
#include "support/SequenceRunner.h"
#include "support/TestHost.h"
#include "velhost/Alive.h"
#include "velhost/RenderMap.h"
#include "velhost/Scene.h"

namespace kepmrl::test {
namespace {

using velhost::Iface;

// Root
// +-- Sub
// |   +-- A  red
// |   +-- B  blue
// +-- C  green
// D  yellow, a product of its own beside Root
velhost::SceneDescription Product() {
  velhost::SceneDescription description;
  const int root = description.Assembly("Root");
  const int sub = description.Assembly("Sub", root);
  description.Part("A", sub, {0.9f, 0.1f, 0.1f});
  description.Part("B", sub, {0.1f, 0.1f, 0.9f});
  description.Part("C", root, {0.1f, 0.8f, 0.1f});
  description.Part("D", -1, {0.9f, 0.9f, 0.1f});
  return description;
}

enum Node { kRoot, kSub, kA, kB, kC, kD };

Target At(int node, int pointer = 0) { return Target{node, pointer}; }

Step On(StepOp op, Target target, int service = 0) {
  Step step = MakeStep(op, service);
  step.target = target;
  return step;
}

Step Except(Target root, std::vector<Target> selection, unsigned char pick = 1) {
  Step step = On(StepOp::GhostAllExcept, root);
  step.selection = std::move(selection);
  step.pickFlag = pick;
  return step;
}

std::vector<std::string> Picture(const velhost::Scene& scene) {
  std::vector<std::string> picture;
  const std::vector<velhost::Look> looks = scene.DisplayAll();
  for (int n = 0; n < scene.Size(); ++n) {
    const velhost::Look& l = looks[n];
    picture.push_back(scene.Name(n) + " " + std::to_string(l.opacity) + " " +
                      std::to_string(l.pickable) + " " + std::to_string(l.colour.r) + "," +
                      std::to_string(l.colour.g) + "," + std::to_string(l.colour.b) + " " +
                      std::to_string(l.renderMap));
  }
  return picture;
}

class HostileInputTest : public HostTest {
 protected:
  // Plays `steps` (after creating service 0) against the model; the runner's
  // Finish undoes everything and checks that nothing is left alive.
  void Play(const velhost::SceneDescription& description, const std::vector<Step>& steps) {
    SequenceRunner runner(description, LegacyMode());
    std::vector<Step> all{MakeStep(StepOp::NewService)};
    all.insert(all.end(), steps.begin(), steps.end());
    for (const Step& step : all) {
      const std::string wrong = runner.Run(step);
      ASSERT_EQ(wrong, "") << Describe(step);
    }
    EXPECT_EQ(runner.Finish(), "");
  }

  // The statuses that the plug-in gave, for the checks written out here.
  struct Direct {
    velhost::Scene scene;
    KEPIMrlGhostingServices_var service = CreateService();
    explicit Direct(const velhost::SceneDescription& description) : scene(description) {}
    VELBaseUnknown* Object(int node) const { return scene.Object(node); }
    ~Direct() {
      service = KEPIMrlGhostingServices_var();
      const velhost::TeardownReport report = scene.Teardown();
      EXPECT_TRUE(report.Clean()) << report.Describe();
    }
  };
};

TEST_F(HostileInputTest, NullObjectsAreRefusedOrSkipped) {
  {
    Direct d(Product());
    VELRawCollPV nothing;
    EXPECT_EQ(d.service->GhostProduct(nullptr, 1), E_FAIL);
    EXPECT_EQ(d.service->GhostProductWithColor(nullptr, 2), E_FAIL);
    EXPECT_EQ(d.service->UnghostProduct(nullptr), E_FAIL);
    EXPECT_EQ(d.service->GhostAllExcept(nullptr, nothing, 1), E_FAIL);
    EXPECT_FALSE(velhost::RenderMap().enabled) << "a null root enables nothing";
    // A selection of nulls leaves nothing out.
    VELRawCollPV nulls;
    nulls.Append(nullptr);
    nulls.Append(nullptr);
    EXPECT_EQ(d.service->GhostAllExcept(d.Object(kRoot), nulls, 1), S_OK);
    EXPECT_EQ(d.scene.Displayed(kA).opacity, 25u);
    EXPECT_EQ(velhost::RenderMap().entries, 0);
    EXPECT_EQ(d.service->UnghostAll(), S_OK);
  }
  Play(Product(), {On(StepOp::GhostProduct, At(-1)), On(StepOp::GhostProductWithColor, At(-1)),
                   On(StepOp::UnghostProduct, At(-1)), Except(At(-1), {At(kA)}),
                   Except(At(kRoot), {At(-1), At(kA), At(-1)}), On(StepOp::UnghostAll, At(-1))});
}

// Each interface missing in turn, from a part and from the assembly above it:
// every operation keeps to the model, and undoing puts back whatever could
// be changed.
TEST_F(HostileInputTest, ObjectsLackingEachInterfaceInTurn) {
  const Iface interfaces[] = {Iface::VisProperties, Iface::ModelEvents, Iface::GeoVisu,
                              Iface::NavOccurrence, Iface::NavEntity};
  for (Iface missing : interfaces) {
    for (int node : {kA, kSub}) {
      SCOPED_TRACE("node " + std::to_string(node) + " lacking interface " +
                   std::to_string(static_cast<unsigned>(missing)));
      velhost::SceneDescription description = Product();
      description.nodes[node].missing = static_cast<unsigned>(missing);
      std::vector<Step> steps;
      for (int pointer = 0; pointer <= 5; ++pointer) {
        steps.push_back(On(StepOp::GhostProduct, At(node, pointer)));
        steps.push_back(On(StepOp::SetSemiTransparent, At(node, pointer)));
        steps.push_back(On(StepOp::SaveInitialState, At(node, pointer)));
        Step colour = On(StepOp::GhostWithColor, At(node, pointer));
        colour.colorType = 2;
        steps.push_back(colour);
        steps.push_back(On(StepOp::UnghostProduct, At(node, pointer)));
        steps.push_back(Except(At(kRoot), {At(node, pointer)}));
        steps.push_back(On(StepOp::Restore, At(node, pointer)));
        steps.push_back(On(StepOp::UnghostAll, At(-1)));
      }
      Play(description, steps);
      if (HasFailure()) return;
    }
  }
}

TEST_F(HostileInputTest, EmptyDuplicatedAndForeignSelections) {
  Play(Product(),
       {Except(At(kRoot), {}), On(StepOp::UnghostAll, At(-1)),
        Except(At(kRoot), {At(kA), At(kA, 1), At(kA, 4), At(kA)}), On(StepOp::UnghostAll, At(-1)),
        // Not below the root at all, and the root itself.
        Except(At(kSub), {At(kD), At(kC)}), Except(At(kRoot), {At(kRoot)}),
        On(StepOp::UnghostAll, At(-1))});
  if (HasFailure()) return;

  // What the two modes make of a selection of everything, listed many times.
  Direct d(Product());
  VELRawCollPV huge;
  for (int i = 0; i < 20000; ++i) huge.Append(d.Object(i % 2 ? kRoot : kSub));
  const HRESULT status = d.service->GhostAllExcept(d.Object(kRoot), huge, 1);
  if (LegacyMode()) {
    EXPECT_EQ(status, E_FAIL) << "nothing is left to ghost";
    EXPECT_EQ(d.scene.Displayed(kA).opacity, 100u);
  } else {
    EXPECT_EQ(status, S_OK);
    EXPECT_EQ(velhost::RenderMap().entries, 3) << "each part pushed once";
    EXPECT_TRUE(d.scene.Displayed(kA).renderMap);
    EXPECT_EQ(d.scene.Displayed(kSub).opacity, 25u) << "the assembly is ghosted";
  }
  EXPECT_EQ(d.service->UnghostAll(), S_OK);
  EXPECT_EQ(velhost::RenderMap().entries, 0);
}

TEST_F(HostileInputTest, ColourTypesAcrossTheWhole32BitRange) {
  const velhost::Rgb red{1, 0, 0}, green{0, 1, 0}, blue{0, 0, 1}, yellow{1, 1, 0}, black{0, 0, 0};
  const struct {
    int colorType;
    velhost::Rgb shown;
  } cases[] = {{INT_MIN, black},
               {INT_MIN + 1, black},
               {-256, black},
               {-1, black},
               {0, red},
               {1, green},
               {2, blue},
               {3, yellow},
               {4, black},
               {7, black},
               {256, black},
               {0x10000, black},
               {0x7FFF0000, black},
               {INT_MAX, black}};
  Direct d(Product());
  for (const auto& c : cases) {
    SCOPED_TRACE("colour type " + std::to_string(c.colorType));
    EXPECT_EQ(d.service->GhostProductWithColor(d.Object(kSub), c.colorType), S_OK);
    EXPECT_EQ(d.scene.Displayed(kA).colour, c.shown);
    EXPECT_EQ(d.scene.Displayed(kA).opacity, 25u);
    EXPECT_FALSE(d.scene.Displayed(kA).pickable);
  }
  EXPECT_EQ(d.service->UnghostAll(), S_OK);
  EXPECT_EQ(d.scene.Displayed(kA).colour, (velhost::Rgb{0.9f, 0.1f, 0.1f}));
  // The scene's four and the last override: every earlier one was given up.
  EXPECT_EQ(velhost::Alive().materials, 5);
}

TEST_F(HostileInputTest, PickFlagsBeyondZeroAndOne) {
  Direct d(Product());
  const KEPIProductShadingAndColors_var extension = ExtensionOf(d.Object(kC));
  ASSERT_FALSE(extension.IsNull());
  for (int flag = 0; flag <= 255; ++flag) {
    ASSERT_EQ(extension->Ghost(static_cast<unsigned char>(flag)), S_OK);
    ASSERT_EQ(d.scene.State(kC).pick, flag ? 1 : 0) << "pick flag " << flag;
    ASSERT_EQ(d.service->GhostAllExcept(d.Object(kRoot), VELRawCollPV(), flag), S_OK);
    ASSERT_EQ(d.scene.State(kRoot).pick, flag ? 1 : 0) << "pick flag " << flag;
  }
  EXPECT_EQ(extension->Restore(), S_OK);
  EXPECT_EQ(d.service->UnghostAll(), S_OK);
  EXPECT_EQ(d.scene.State(kC).pick, 1);
  EXPECT_EQ(d.scene.State(kRoot).pick, 1);
}

// A product a million occurrences deep (a hundred thousand unless
// KEPMRL_HEAVY is set), ghosted and undone through the service.
TEST_F(HostileInputTest, AVeryDeepProductIsGhostedAndUndoneThroughTheService) {
  const int length = std::getenv("KEPMRL_HEAVY") ? 1'000'000 : 100'000;
  Direct d(velhost::ChainScene(length));
  const int last = length - 1;
  const velhost::Look before = d.scene.Displayed(last);
  VELRawCollPV nothing;
  EXPECT_EQ(d.service->GhostAllExcept(d.Object(0), nothing, 0), S_OK);
  EXPECT_EQ(d.scene.Displayed(last).opacity, 25u);
  EXPECT_FALSE(d.scene.Displayed(last).pickable);
  EXPECT_EQ(d.service->UnghostAll(), S_OK);
  EXPECT_EQ(d.scene.Displayed(last), before);
}

// Navigation whose entities list their own ancestors, themselves and
// objects of another branch: every capture ends, and what it recorded is put
// back.
TEST_F(HostileInputTest, NavigationWithCycles) {
  velhost::SceneDescription description = Product();
  description.nodes[kA].extraChildren = {kRoot, kSub, kA};  // up, up, itself
  description.nodes[kSub].extraChildren = {kC, kSub};       // across, itself
  description.nodes[kC].extraChildren = {kA};               // across into the other branch
  Play(description, {On(StepOp::GhostProduct, At(kRoot)), On(StepOp::SaveInitialState, At(kSub)),
                     On(StepOp::GhostProduct, At(kA)), Except(At(kRoot), {At(kB)}),
                     On(StepOp::SetSemiTransparent, At(kC)), On(StepOp::UnghostAll, At(-1)),
                     On(StepOp::SaveInitialState, At(kRoot)), On(StepOp::Restore, At(kRoot))});
}

// Objects for which the host gives no implementation (GetImpl(0) is null):
// each is still ghosted, recorded and put back on its own.
TEST_F(HostileInputTest, ObjectsWithoutAnImplementation) {
  velhost::SceneDescription description = Product();
  description.nodes[kA].implNull = true;
  description.nodes[kB].implNull = true;
  Direct d(description);
  const std::vector<std::string> before = Picture(d.scene);
  EXPECT_EQ(d.service->GhostProduct(d.Object(kA), 1), S_OK);
  EXPECT_EQ(d.service->GhostProductWithColor(d.Object(kB), 2), S_OK);
  EXPECT_EQ(d.scene.Displayed(kA).opacity, 25u);
  EXPECT_EQ(d.scene.Displayed(kB).colour, (velhost::Rgb{0, 0, 1}));
  EXPECT_EQ(d.service->GhostProductWithColor(d.Object(kSub), 0), S_OK);
  EXPECT_EQ(d.service->UnghostAll(), S_OK);
  EXPECT_EQ(Picture(d.scene), before);
}

// A listener of a product that calls back into the service or an extension
// while its notification is being delivered: nothing breaks, nothing leaks,
// and what was changed can be undone.
TEST_F(HostileInputTest, ListenersThatCallBackIn) {
  struct Case {
    const char* name;
    // The service's world, the notifying product's extension, another's.
    std::function<void(Direct&, KEPIProductShadingAndColors&, KEPIProductShadingAndColors&)>
        callBack;
  };
  const Case cases[] = {
      {"ghosts other products through the service",
       [](Direct& d, auto&, auto&) {
         d.service->GhostProduct(d.Object(kC), 1);
         d.service->GhostProductWithColor(d.Object(kB), 1);
       }},
      {"undoes everything", [](Direct& d, auto&, auto&) { d.service->UnghostAll(); }},
      {"undoes the product itself",
       [](Direct& d, auto&, auto&) { d.service->UnghostProduct(d.Object(kA)); }},
      {"saves, restores and ghosts its own extension",
       [](Direct&, KEPIProductShadingAndColors& own, auto&) {
         own.SaveInitialState();
         own.Restore();
         own.SetSemiTransparent();
       }},
      {"ghosts another extension",
       [](Direct&, auto&, KEPIProductShadingAndColors& other) {
         other.Ghost(0);
         other.Unghost();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Direct d(Product());
    const std::vector<std::string> before = Picture(d.scene);
    const KEPIProductShadingAndColors_var own = ExtensionOf(d.Object(kA));
    const KEPIProductShadingAndColors_var other = ExtensionOf(d.Object(kC));
    int depth = 0;
    int calls = 0;
    d.scene.AddListener(kA, [&](const VELNotification&) {
      if (depth > 0) return;  // one level down: the call back notifies too
      ++depth;
      ++calls;
      c.callBack(d, *own.GetPointer(), *other.GetPointer());
      --depth;
    });
    d.service->GhostProduct(d.Object(kA), 1);
    d.service->GhostAllExcept(d.Object(kRoot), VELRawCollPV(), 1);
    d.service->UnghostProduct(d.Object(kA));
    d.service->GhostProductWithColor(d.Object(kA), 3);
    // A product recorded after A: UnghostAll is still walking when A calls back.
    d.service->GhostProduct(d.Object(kB), 1);
    d.service->UnghostAll();
    EXPECT_GT(calls, 0) << "the listener never heard anything";
    // Whatever the calls back left, undoing through the extensions puts it back.
    depth = 1;
    d.service->UnghostAll();
    for (int node : {kRoot, kSub, kA, kB, kC}) {
      const KEPIProductShadingAndColors_var extension = ExtensionOf(d.Object(node));
      EXPECT_EQ(extension->Restore(), S_OK) << d.scene.Name(node);
    }
    EXPECT_EQ(Picture(d.scene), before);
  }
}

// The service goes while products stay ghosted and occurrences stay pushed:
// its pushes go with it, the products stay ghosted, and their extensions
// still put them back.
TEST_F(HostileInputTest, ServiceDestroyedWhileProductsStayGhosted) {
  {
    Direct d(Product());
    const std::vector<std::string> before = Picture(d.scene);
    VELRawCollPV selection;
    selection.Append(d.Object(kB));
    ASSERT_EQ(d.service->GhostProduct(d.Object(kA), 1), S_OK);
    ASSERT_EQ(d.service->GhostAllExcept(d.Object(kRoot), selection, 1), S_OK);
    d.service = KEPIMrlGhostingServices_var();
    EXPECT_EQ(velhost::RenderMap().entries, 0) << "a service takes its pushes with it";
    EXPECT_FALSE(velhost::RenderMap().enabled);
    EXPECT_EQ(d.scene.Displayed(kA).opacity, 25u) << "nothing is restored at destruction";
    // Render-map mode ghosted the root, and B is no longer drawn solid.
    if (!LegacyMode()) {
      EXPECT_EQ(d.scene.Displayed(kB).opacity, 25u);
    }
    // Newest first: the root's (or C's) extension was made after A was
    // ghosted and recorded A's override, so A is undone last.
    for (int node : {kRoot, kC, kA}) EXPECT_EQ(ExtensionOf(d.Object(node))->Restore(), S_OK);
    EXPECT_EQ(Picture(d.scene), before);
  }
  Play(Product(), {On(StepOp::GhostProduct, At(kA)), Except(At(kRoot), {At(kB)}),
                   MakeStep(StepOp::NewService, 1), Except(At(kSub), {At(kA)}, 0),
                   MakeStep(StepOp::DropService), On(StepOp::Restore, At(kA)),
                   On(StepOp::UnghostAll, At(-1), 1), On(StepOp::Restore, At(kRoot)),
                   MakeStep(StepOp::DropService, 1)});
}

}  // namespace
}  // namespace kepmrl::test
