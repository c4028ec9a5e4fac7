// The extension's representation side: which objects a capture visits and in
// what order, what it records of each, the status it gives, the override
// material and putting recorded materials back, over navigation that is
// deep, shared, cyclic or faulty.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "KEPIProductShadingAndColors.h"
#include "support/GhostLook.h"
#include "support/ProductFixture.h"
#include "velhost/Alive.h"
#include "velhost/Faults.h"
#include "velhost/Record.h"
#include "velhost/Scene.h"

namespace kepmrl::test {
namespace {

using velhost::Op;

// Runs the extension against a scene built by the test host and judges it by the host calls
// recorded and the object states left behind. A test takes a SceneDescription, alters it, and
// passes it to Build, which makes the scene, so changes to a description count only from the next
// Build. Extension(product) then captures as it is made, and SaveInitialState captures once more.
// Recorded collects the calls a lambda causes, and Visited, Args and velhost::record::Lines filter
// them by operation. Faults are armed just around the call under test and disarmed before the
// checks that follow.
constexpr HRESULT kFailure = static_cast<HRESULT>(0x80045678u);

// GetRep serves as the mark of a visit: a capture asks each object it records for its
// representation, so these lines in call order are the capture order. An object that is met but
// not recorded leaves no line.
std::vector<std::string> Visited(const std::vector<velhost::HostCall>& calls) {
  return velhost::record::Lines(calls, {Op::GetRep});
}

// The arguments of each call of `op`, in order.
std::vector<std::string> Args(const std::vector<velhost::HostCall>& calls, Op op) {
  // The argument text names no object, for example "mode=291", so a caller ties a value to its
  // object by position in the capture order.
  std::vector<std::string> args;
  for (const velhost::HostCall& call : calls)
    if (call.op == op) args.push_back(call.args);
  return args;
}

// Takes the list by value, so a case table's names can be passed in and prefixed without changing
// the table. "a1" becomes "GetRep a1", the form of the recorder's lines.
std::vector<std::string> GetReps(std::vector<std::string> names) {
  for (std::string& name : names) name = "GetRep " + name;
  return names;
}

// The tests count on Extension giving the same object for the same product until the next Build:
// Ghost and Restore are often reached through separate calls, and Restore can only undo the
// override if it works from the capture made before Ghost.
class CaptureTest : public ProductFixture {
 protected:
  // Makes the product's extension, which captures, and gives what it visited.
  std::vector<std::string> CaptureOf(std::string_view product) {
    // The extension has to be made inside the lambda, because making it is what captures. Tests
    // therefore call this before any other use of that product's extension; afterwards the first
    // capture would already have gone by unrecorded.
    return Visited(Recorded([&] { Extension(product); }));
  }
  // The status of a second capture, which visits the same objects again.
  HRESULT CaptureStatus(std::string_view product) { return Extension(product).SaveInitialState(); }
};

// asm > (a > (a1 > a11, a2), b > b1)
velhost::SceneDescription ThreeLevels() {
  velhost::SceneDescription description;
  // Added first, so asm is node 0, and tests that write nodes[0] mean the product at the top.
  const int root = description.Assembly("asm");
  const int a = description.Assembly("a", root);
  const int a1 = description.Assembly("a1", a);
  // Each part gets a grey of its own, so a material put back on the wrong part shows up when looks
  // are compared.
  description.Part("a11", a1, {0.3f, 0.3f, 0.3f});
  description.Part("a2", a, {0.4f, 0.4f, 0.4f});
  const int b = description.Assembly("b", root);
  description.Part("b1", b, {0.5f, 0.5f, 0.5f});
  return description;
}

TEST_F(CaptureTest, CaptureGoesDepthFirstParentsBeforeChildren) {
  Build(ThreeLevels());
  EXPECT_EQ(CaptureOf("asm"), GetReps({"asm", "a", "a1", "a11", "a2", "b", "b1"}));
  EXPECT_EQ(CaptureOf("a"), GetReps({"a", "a1", "a11", "a2"}));
}

// Captures add up rather than replace one another: making the extension takes one reference on
// each object and SaveInitialState takes a second, which gives the 2 expected below. Objects
// outside the captured product must stay at their initial count.
TEST_F(CaptureTest, EveryCaptureHoldsOneReferenceOnEachObjectItVisits) {
  Build(ThreeLevels());
  // Read before the extension exists, since making it already takes references.
  std::vector<ULONG> initial;
  for (int node = 0; node < scene->Size(); ++node) initial.push_back(scene->State(node).references);
  KEPIProductShadingAndColors& extension = Extension("a");
  ASSERT_EQ(extension.SaveInitialState(), S_OK);
  for (int node = 0; node < scene->Size(); ++node) {
    SCOPED_TRACE(scene->Name(node));
    // Picks a, a1, a11 and a2 by their first letter. asm starts with the same letter but lies
    // above the captured product, so it is ruled out by name.
    const bool below = scene->Name(node) != "asm" && scene->Name(node)[0] == 'a';
    EXPECT_EQ(scene->State(node).references, initial[node] + (below ? 2u : 0u));
  }
}

TEST_F(CaptureTest, WhatIsVisitedHangsOnTheInterfacesAndTheNavigation) {
  const struct {
    const char* name;
    std::function<void(velhost::NodeDescription&)> change;  // applied to "a"
    std::vector<std::string> visited;
  } cases[] = {
      {"without 3D visualisation: neither recorded nor walked into",
       [](velhost::NodeDescription& n) { n.missing = unsigned(velhost::Iface::GeoVisu); },
       {"asm", "b", "b1"}},
      {"without navigation: recorded, its children not visited",
       [](velhost::NodeDescription& n) { n.missing = unsigned(velhost::Iface::NavOccurrence); },
       {"asm", "a", "b", "b1"}},
      {"a representation of another class: recorded, children visited",
       [](velhost::NodeDescription& n) { n.rep = velhost::RepKind::Surfacic; },
       {"asm", "a", "a1", "a11", "a2", "b", "b1"}},
      {"no representation: recorded, children visited",
       [](velhost::NodeDescription& n) { n.rep = velhost::RepKind::None; },
       {"asm", "a", "a1", "a11", "a2", "b", "b1"}},
      {"its entity fails",
       [](velhost::NodeDescription& n) { n.navEntityStatus = kFailure; },
       {"asm", "a", "b", "b1"}},
      {"no entity",
       [](velhost::NodeDescription& n) { n.navEntityNull = true; },
       {"asm", "a", "b", "b1"}},
      {"its child list fails",
       [](velhost::NodeDescription& n) { n.listChildrenStatus = kFailure; },
       {"asm", "a", "b", "b1"}},
      {"null entries in its child list",
       [](velhost::NodeDescription& n) { n.nullChildren = 2; },
       {"asm", "a", "a1", "a11", "a2", "b", "b1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh description for each case, so that one case's change does not carry over into the
    // next.
    velhost::SceneDescription description = ThreeLevels();
    c.change(description.nodes[description.Find("a")]);
    Build(description);
    const std::vector<velhost::Look> before = scene->DisplayAll();
    EXPECT_EQ(CaptureOf("asm"), GetReps(c.visited));
    // The round trip checks that the capture and the override agree on which objects they cover:
    // whatever the walk left out must look the same afterwards too.
    ASSERT_EQ(Extension("asm").Ghost(1), S_OK);
    ASSERT_EQ(Extension("asm").Restore(), S_OK);
    EXPECT_EQ(scene->DisplayAll(), before);
  }
}

TEST_F(CaptureTest, ACaptureOfAProductWithout3DVisualisationRecordsNothing) {
  velhost::SceneDescription description = ThreeLevels();
  // Node 0 is asm itself, so the walk stops at its very first object. That counts as success with
  // nothing held, not as a failure.
  description.nodes[0].missing = unsigned(velhost::Iface::GeoVisu);
  Build(description);
  const ULONG references = References("a");
  EXPECT_TRUE(CaptureOf("asm").empty());
  EXPECT_EQ(CaptureStatus("asm"), S_OK);
  EXPECT_EQ(References("a"), references);
}

// The capture's status: that of the entity lookup, or of the last child
// captured, after that child's whole subtree.
TEST_F(CaptureTest, CaptureStatusIsThatOfTheLastChildCaptured) {
  // Positive, so a success code by the HRESULT convention, yet different from S_OK. It shows that
  // the status is handed on as it is and not reduced to success or failure.
  constexpr HRESULT kSomething = 2;
  const struct {
    const char* name;
    std::vector<std::pair<const char*, HRESULT>> entityStatus;
    HRESULT listStatusOfAsm;
    HRESULT expected;
  } cases[] = {
      {"every lookup succeeds", {}, S_OK, S_OK},
      {"the first child fails, the last succeeds", {{"a", kFailure}}, S_OK, S_OK},
      {"the last child fails", {{"b", kFailure}}, S_OK, kFailure},
      {"the last child's own last child fails", {{"b1", kFailure}}, S_OK, kFailure},
      {"a deeper failure, then a good child", {{"a11", kFailure}}, S_OK, S_OK},
      {"the last child's lookup gives a status of its own", {{"b1", kSomething}}, S_OK, kSomething},
      {"the child list fails: the entity lookup's", {{"asm", kSomething}}, kFailure, kSomething},
      {"the product's lookup fails", {{"asm", kFailure}}, S_OK, kFailure},
  };
  // Each captured child overwrites the status of the one before. With a11 failing, a1 ends with
  // the failure, but a2 then succeeds and so does b, giving S_OK. With b1 failing nothing comes
  // after it, so its failure passes through b up to asm.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velhost::SceneDescription description = ThreeLevels();
    for (const auto& [name, status] : c.entityStatus)
      description.nodes[description.Find(name)].navEntityStatus = status;
    // A failing child list does not count towards the status. With asm's lookup giving 2 and its
    // list failing, no child is captured to overwrite the 2, so 2 is the result.
    description.nodes[0].listChildrenStatus = c.listStatusOfAsm;
    Build(description);
    EXPECT_EQ(CaptureStatus("asm"), c.expected);
  }
}

TEST_F(CaptureTest, AProductWithoutChildrenGivesTheEntityLookupsStatus) {
  constexpr HRESULT kSomething = 2;
  velhost::SceneDescription description;
  velhost::NodeDescription leaf;
  leaf.name = "leaf";
  // With no child to overwrite it, the leaf's own lookup status is what the capture returns.
  leaf.navEntityStatus = kSomething;
  description.Add(leaf);
  Build(description);
  EXPECT_EQ(CaptureOf("leaf"), GetReps({"leaf"}));
  EXPECT_EQ(CaptureStatus("leaf"), kSomething);
}

TEST_F(CaptureTest, WhatAFailingChildRecordedStaysAndIsRestored) {
  velhost::SceneDescription description = ThreeLevels();
  // b is recorded before its entity is looked up, so the failure costs only what lies below it: of
  // the seven objects, b1 alone is missed.
  description.nodes[description.Find("b")].navEntityStatus = kFailure;
  Build(description);
  const std::vector<velhost::Look> before = scene->DisplayAll();
  KEPIProductShadingAndColors& extension = Extension("asm");
  ASSERT_EQ(extension.Ghost(1), S_OK);
  const auto calls = Recorded([&] { EXPECT_EQ(extension.Restore(), S_OK); });
  EXPECT_EQ(velhost::record::Lines(calls, {Op::SetMaterial}).size(), 6u);  // b1 not captured
  EXPECT_EQ(scene->DisplayAll(), before);
}

TEST_F(CaptureTest, RecordsKeepTheLow23InheritanceBitsAndTheSetting) {
  velhost::SceneDescription description = ThreeLevels();
  velhost::NodeDescription& part = description.nodes[description.Find("a11")];
  // The two high bits set here, 31 and 23, lie just outside the 23 that are kept (0 to 22). 0x123
  // is 291, the mode expected in fourth place, where a11 stands in capture order.
  part.inheritanceWord = 0x80800000u | 0x123u;
  part.repValue = -7;
  velhost::NodeDescription& assembly = description.nodes[0];
  // All 23 low bits set: 0x7FFFFF is 8388607, the largest mode a record can hold.
  assembly.inheritanceWord = 0xFF000000u | 0x7FFFFFu;
  Build(description);
  const velhost::NodeState a11 = scene->State(Node("a11"));
  const velhost::NodeState root = scene->State(Node("asm"));

  KEPIProductShadingAndColors& extension = Extension("asm");
  ASSERT_EQ(extension.Ghost(1), S_OK);
  const auto calls = Recorded([&] { EXPECT_EQ(extension.Restore(), S_OK); });
  // In capture order: asm, a, a1, a11, a2, b, b1.
  EXPECT_EQ(Args(calls, Op::SetInheritanceMode),
            (std::vector<std::string>{"mode=8388607", "mode=0", "mode=0", "mode=291", "mode=0",
                                      "mode=0", "mode=0"}));
  // Restore passes only the low bits, yet the whole word must match the one read before the
  // override, so the high bits have to come through both Ghost and Restore unchanged.
  EXPECT_EQ(scene->State(Node("a11")).inheritanceWord, a11.inheritanceWord);
  EXPECT_EQ(scene->State(Node("a11")).repValue, -7);
  EXPECT_EQ(scene->State(Node("asm")).inheritanceWord, root.inheritanceWord);
}

TEST_F(CaptureTest, ARepresentationWithoutMaterialGetsNullBack) {
  Build(ThreeLevels());
  KEPIProductShadingAndColors& extension = Extension("a");
  ASSERT_EQ(extension.Ghost(1), S_OK);
  // Makes sure the override really gave the assembly a material; without this the check for its
  // absence at the end would prove nothing.
  EXPECT_TRUE(scene->State(Node("a")).hasMaterial);
  const auto calls = Recorded([&] { EXPECT_EQ(extension.Restore(), S_OK); });
  // a is the first object captured, so its material is the first put back. The null has to be
  // passed on explicitly: skipping objects without a material would leave the override on them.
  EXPECT_EQ(Args(calls, Op::SetMaterial)[0], "material=null");
  EXPECT_FALSE(scene->State(Node("a")).hasMaterial);
}

TEST_F(CaptureTest, ASecondOverrideGivesUpBothReferencesOfTheFirstBeforeMakingItsOwn) {
  Build(ThreeLevels());
  KEPIProductShadingAndColors& extension = Extension("a2");
  ASSERT_EQ(extension.Ghost(1), S_OK);
  const auto calls = Recorded([&] { EXPECT_EQ(extension.GhostWithColor(3), S_OK); });
  // SetMaterial is in the filter although none is expected among the first four lines: a material
  // set before the old one was destroyed would take one of those places and fail the checks.
  const std::vector<std::string> lines = velhost::record::Lines(
      calls, {Op::SubReference, Op::DestroyMaterial, Op::MaterialConstruct, Op::SetMaterial});
  ASSERT_GE(lines.size(), 4u);
  // Cuts the material's identity out of the first line, after the operation's name, so the next
  // lines can be checked to concern the same material.
  const std::string first = lines[0].substr(lines[0].find(' ') + 1);
  EXPECT_EQ(lines[0], "SubReference " + first);
  EXPECT_EQ(lines[1], "SubReference " + first);
  EXPECT_EQ(lines[2], "DestroyMaterial " + first);
  // Compares only the start of the line, since the new material's identity is not known
  // beforehand.
  EXPECT_EQ(lines[3].rfind("MaterialConstruct", 0), 0u) << lines[3];
  // The representation let go of the first when it took the second.
  EXPECT_EQ(scene->State(Node("a2")).materialReferences, 3);
  EXPECT_EQ(scene->State(Node("a2")).materialColour, velhost::Rgb({1, 1, 0}));
}

TEST_F(CaptureTest, WithoutMemoryForAMaterialTheRepresentationIsLeftAlone) {
  Build(ThreeLevels());
  const std::vector<velhost::Look> before = scene->DisplayAll();
  const velhost::NodeState initial = scene->State(Node("a2"));
  for (int colouredForm = 0; colouredForm < 2; ++colouredForm) {
    SCOPED_TRACE(colouredForm ? "coloured" : "white");
    KEPIProductShadingAndColors& extension = Extension("a2");
    // Counted before the override is made. An equal count after the failed call means that the
    // previous override was freed and nothing took its place.
    const std::int64_t materials = velhost::Alive().materials;
    ASSERT_EQ(extension.Ghost(1), S_OK);  // a previous override to give up
    // Puts the captured material back first, so that the representation is in its initial state
    // when the failing call comes and any change that call makes to it can be seen.
    ASSERT_EQ(extension.Restore(), S_OK);
    velhost::Fault noMemory;
    // Allocation gives null instead of memory, so the override fails with E_FAIL before it reaches
    // the representation.
    noMemory.op = Op::OperatorNew;
    noMemory.kind = velhost::FaultKind::Null;
    velhost::faults::Arm(noMemory);
    const auto calls = Recorded([&] {
      EXPECT_EQ(colouredForm ? extension.GhostWithColor(0) : extension.Ghost(1), E_FAIL);
    });
    // Disarmed before the checks, so that Restore and the next round run without the fault.
    velhost::faults::Disarm();
    EXPECT_TRUE(
        velhost::record::Lines(calls, {Op::SetMaterial, Op::SetInheritanceMode, Op::SetRepValue})
            .empty());
    EXPECT_EQ(velhost::Alive().materials, materials);  // the previous one is gone, no new one
    const velhost::NodeState state = scene->State(Node("a2"));
    EXPECT_EQ(state.materialColour, initial.materialColour);
    EXPECT_EQ(state.inheritanceWord, initial.inheritanceWord);
    EXPECT_EQ(state.repValue, initial.repValue);
    EXPECT_EQ(extension.Restore(), S_OK);
    EXPECT_EQ(scene->DisplayAll(), before);
  }
}

// Objects whose implementation the host does not give are still restored:
// the two capture lists stay in step.
TEST_F(CaptureTest, ObjectsWithoutAnImplementationKeepTheListsInStep) {
  velhost::SceneDescription description = ThreeLevels();
  // asm comes first in capture order and a1 third. A list that skipped an object without an
  // implementation would pair records with the wrong objects from the start, and again further
  // down.
  description.nodes[0].implNull = true;
  description.nodes[description.Find("a1")].implNull = true;
  Build(description);
  const std::vector<velhost::Look> before = scene->DisplayAll();
  std::vector<velhost::NodeState> states;
  for (int node = 0; node < scene->Size(); ++node) states.push_back(scene->State(node));

  KEPIProductShadingAndColors& extension = Extension("asm");
  ASSERT_EQ(extension.GhostWithColor(0), S_OK);
  ASSERT_EQ(extension.Restore(), S_OK);
  EXPECT_EQ(scene->DisplayAll(), before);
  for (int node = 0; node < scene->Size(); ++node) {
    SCOPED_TRACE(scene->Name(node));
    EXPECT_EQ(scene->State(node).hasMaterial, states[node].hasMaterial);
    EXPECT_EQ(scene->State(node).materialColour, states[node].materialColour);
  }
}

TEST_F(CaptureTest, AnObjectReachedByTwoPathsIsRecordedOnceWhereFirstReached) {
  velhost::SceneDescription description = ThreeLevels();
  // Lists a2 a second time, below b, after b's own child b1. The walk has by then recorded it
  // under a.
  description.nodes[description.Find("b")].extraChildren = {description.Find("a2")};
  Build(description);
  const ULONG references = References("a2");
  EXPECT_EQ(CaptureOf("asm"), GetReps({"asm", "a", "a1", "a11", "a2", "b", "b1"}));
  // One reference although two paths lead to it: meeting an object again takes nothing more.
  EXPECT_EQ(References("a2"), references + 1);
  // Met again below b, after a failing sibling: passed over, the status kept.
  description.nodes[description.Find("b1")].navEntityStatus = kFailure;
  // The description is changed after the first Build, so a new scene is needed for the failure to
  // take effect. Passing over a2 must not reset the status to S_OK: b1 is the last child actually
  // captured, and its failure goes up through b to asm.
  Build(description);
  EXPECT_EQ(CaptureStatus("asm"), kFailure);
}

// top > (x0 > x1 > ... , y0 > y1 > ...), and each x_i and y_i also lists the
// other chain's next entity: every level is shared, so the paths double at
// each level while the objects grow by two.
velhost::SceneDescription CrossingLattice(int levels) {
  velhost::SceneDescription description;
  // The chains are followed by node index, not by reference, because adding a node may move the
  // others in memory.
  const int top = description.Assembly("top");
  int x = description.Assembly("x0", top);
  int y = description.Assembly("y0", top);
  for (int level = 1; level < levels; ++level) {
    const int nextX = description.Assembly("x" + std::to_string(level), x);
    const int nextY = description.Assembly("y" + std::to_string(level), y);
    // Both nodes of the next level must exist before the crossing links can name them. An extra
    // child is listed after the node's own child.
    description.nodes[x].extraChildren = {nextY};
    description.nodes[y].extraChildren = {nextX};
    x = nextX;
    y = nextY;
  }
  return description;
}

TEST_F(CaptureTest, CrossingNavigationIsCapturedOnceAnObjectInTheOrderFirstReached) {
  Build(CrossingLattice(3));
  // From x0 the walk goes down to x1 and x2, then takes x1's extra child y2. Back at x0 it takes
  // the extra child y1, whose children y2 and x2 are both recorded already. y0 comes last, from
  // top, and finds nothing new below it.
  EXPECT_EQ(CaptureOf("top"), GetReps({"top", "x0", "x1", "x2", "y2", "y1", "y0"}));
  for (const char* name : {"x1", "y2"}) {
    SCOPED_TRACE(name);
    // The scene's own, the capture's one.
    EXPECT_EQ(References(name), 2u);
  }
  const std::vector<velhost::Look> before = scene->DisplayAll();
  ASSERT_EQ(Extension("top").Ghost(0), S_OK);
  const auto restore = Recorded([&] { ASSERT_EQ(Extension("top").Restore(), S_OK); });
  // Three levels of two objects and top make seven. A shared object recorded twice would be
  // restored twice and raise the count.
  EXPECT_EQ(Args(restore, Op::SetMaterial).size(), 7u) << "each material put back once";
  EXPECT_EQ(scene->DisplayAll(), before);
}

// Fifty thousand levels, two objects each: 2^50000 paths, captured in one
// walk over the objects and their links, each object held once.
// On both layouts: objects met in ascending address order and objects met out
// of it are kept apart by the capture, and both must be found again.
TEST_F(CaptureTest, ALargeCrossingLatticeIsCapturedInLinearTime) {
  const int levels = 50'000;
  for (const std::uint64_t seed : {0u, 9u}) {
    SCOPED_TRACE(seed);
    velhost::SceneDescription description = CrossingLattice(levels);
    description.shuffleSeed = seed;
    Build(description);
    // The result is not needed: making the extension does the capture whose references are checked
    // next.
    Extension("top");
    // Samples from both ends: level 1 is the first that two parents share, as x0 and y0 are listed
    // by top alone, and level 49999 is the deepest.
    for (const std::string name : {"x1", "y1", "x49999", "y49999"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(References(name), 2u);
    }
    const std::vector<velhost::Look> before = scene->DisplayAll();
    ASSERT_EQ(Extension("top").Ghost(1), S_OK);
    ASSERT_EQ(Extension("top").Restore(), S_OK);
    EXPECT_EQ(scene->DisplayAll(), before);
  }
}

TEST_F(CaptureTest, NavigationThatListsAnAncestorEnds) {
  const struct {
    const char* name;
    const char* node;
    const char* listsAgain;
    std::vector<std::string> visited;
  } cases[] = {
      {"a part lists the product", "a11", "asm", {"asm", "a", "a1", "a11", "a2", "b", "b1"}},
      {"a part lists its parent", "a11", "a1", {"asm", "a", "a1", "a11", "a2", "b", "b1"}},
      {"an assembly lists itself", "b", "b", {"asm", "a", "a1", "a11", "a2", "b", "b1"}},
      // Not on the path of b1, but captured already.
      {"a part lists an uncle", "b1", "a", {"asm", "a", "a1", "a11", "a2", "b", "b1"}},
  };
  // Each case adds one link back to an object already recorded. A walk that followed it would go
  // round without end, so finishing with each of the seven objects visited once is the proof.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velhost::SceneDescription description = ThreeLevels();
    description.nodes[description.Find(c.node)].extraChildren = {description.Find(c.listsAgain)};
    Build(description);
    const std::vector<velhost::Look> before = scene->DisplayAll();
    EXPECT_EQ(CaptureOf("asm"), GetReps(c.visited));
    ASSERT_EQ(Extension("asm").Ghost(1), S_OK);
    ASSERT_EQ(Extension("asm").Restore(), S_OK);
    EXPECT_EQ(scene->DisplayAll(), before);
  }
}

// Far deeper than a walk on the call stack survives. KEPMRL_HEAVY makes it a
// million occurrences.
TEST_F(CaptureTest, AVeryDeepChainIsCapturedGhostedAndRestored) {
  // Only the variable's presence counts, so any value turns the long run on, even 0 or an empty
  // one.
  const int length = std::getenv("KEPMRL_HEAVY") ? 1'000'000 : 100'000;
  Build(velhost::ChainScene(length));
  // The last node added is the deepest link, so its look tells whether the override and the
  // restoring got all the way down.
  const int last = scene->Size() - 1;
  const velhost::Look before = scene->Displayed(last);

  KEPIProductShadingAndColors& extension = Extension("link_0");
  ASSERT_EQ(extension.Ghost(1), S_OK);
  EXPECT_EQ(scene->Displayed(last).colour, kGhostWhite);
  EXPECT_EQ(scene->Displayed(last).opacity, 25u);
  ASSERT_EQ(extension.Restore(), S_OK);
  EXPECT_EQ(scene->Displayed(last), before);
}

// An entity that GetNavEntity hands back with a failure is given back, and
// nothing below it is walked: the walk goes on beside it.
TEST_F(CaptureTest, TheChildrenOfAnEntityHandedBackWithAFailureAreNotWalked) {
  Build(ThreeLevels());
  // Made before the fault is armed, so that the capture done on making it does not use up the
  // counted GetNavEntity calls.
  KEPIProductShadingAndColors& extension = Extension("asm");
  for (const velhost::FaultKind kind :
       {velhost::FaultKind::PartThenStatus, velhost::FaultKind::AllThenStatus}) {
    velhost::Fault fault;
    fault.op = Op::GetNavEntity;
    fault.callNumber = 2;  // a's, after asm's
    fault.kind = kind;
    fault.status = kFailure;
    velhost::faults::Arm(fault);
    HRESULT status = S_OK;
    const auto calls = Recorded([&] { status = extension.SaveInitialState(); });
    velhost::faults::Disarm();
    // a itself is still recorded, because its representation is asked for before its entity is
    // looked up; a1, a11 and a2 are not reached.
    EXPECT_EQ(Visited(calls), GetReps({"asm", "a", "b", "b1"}));
    // a's list must not even be asked for, although the lookup handed back an entity. b1 is in the
    // list because a part is asked for children like any other object.
    EXPECT_EQ(velhost::record::Lines(calls, {Op::ListChildEntities}),
              (std::vector<std::string>{"ListChildEntities asm", "ListChildEntities b",
                                        "ListChildEntities b1"}));
    EXPECT_EQ(status, S_OK) << "b, the last child, was captured";
  }
}

}  // namespace
}  // namespace kepmrl::test
