// The shading-and-colours extension, reached as the host reaches it: by
// casting a product to KEPIProductShadingAndColors. What it writes, what it
// announces, what a person then sees, and what it answers.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/GhostLook.h"
#include "support/ProductFixture.h"
#include "velhost/Alive.h"
#include "velhost/Faults.h"
#include "velhost/Record.h"
#include "velhost/Scene.h"

namespace kepmrl::test {
namespace {

using velhost::FaultKind;
using velhost::Op;

// The top bit is set, so it counts as a failure, and it differs from E_FAIL (0x80004005). A test
// can thus tell a status passed on from the host from the E_FAIL the extension answers when no
// material could be made.
constexpr HRESULT kInjected = static_cast<HRESULT>(0x80041234u);

// The result keeps the order of the calls, so comparing whole lists also checks that the pick is
// written before the opacities, and tests may take element 0 as the pick write.
std::vector<std::string> Writes(const std::vector<velhost::HostCall>& calls) {
  return velhost::record::Lines(calls, {Op::SetVisProperties});
}

// "Op args" without the object, for calls on materials whose names vary.
std::vector<std::string> OpArgs(const std::vector<velhost::HostCall>& calls, std::vector<Op> ops) {
  // Lines come out in the order of the calls, whatever the order of `ops`. A SetColor call with
  // args "type=0 rgb=1,1,1" gives "SetColor type=0 rgb=1,1,1"; a call without args gives the bare
  // name, with no trailing space.
  std::vector<std::string> lines;
  for (const velhost::HostCall& call : calls) {
    bool wanted = false;
    for (Op op : ops) wanted = wanted || call.op == op;
    if (!wanted) continue;
    std::string line = velhost::OpName(call.op);
    if (!call.args.empty()) line += " " + call.args;
    lines.push_back(line);
  }
  return lines;
}

// `callNumber` starts at 1 and counts calls of `op` from the arming on, so writes made by an
// earlier Ghost do not shift it. For SetVisProperties in a full Ghost or Restore, 1 is the pick
// write, 2 and 3 the two opacity writes. The status need not be a failure: one test injects
// S_FALSE. Disarm before a call that must succeed.
void ArmStatus(Op op, std::int64_t callNumber, HRESULT status = kInjected,
               bool persistent = false) {
  velhost::Fault fault;
  fault.op = op;
  fault.callNumber = callNumber;
  fault.kind = velhost::FaultKind::Status;
  fault.status = status;
  fault.persistent = persistent;
  velhost::faults::Arm(fault);
}

// The allocation answers null instead of a status, so there is no injected code to pass on: the
// operations are expected to answer E_FAIL by themselves.
void ArmNoMemory() {
  velhost::Fault fault;
  fault.op = Op::OperatorNew;
  fault.kind = velhost::FaultKind::Null;
  velhost::faults::Arm(fault);
}

// Starts each test from a fresh SmallProduct and a snapshot of how it looks. Tests follow one
// pattern: get the extension, change the product under Recorded, check the calls and the look,
// then Restore and compare with the snapshot. A test that calls Build again must take `before`
// again if it means to compare with it.
class ExtensionTest : public ProductFixture {
 protected:
  void SetUp() override {
    ProductFixture::SetUp();
    Build(SmallProduct());
    // Taken before a test asks for the extension, so it holds the product's look from before the
    // extension exists.
    before = scene->DisplayAll();
  }

  // Every occurrence of the product is seen through, at `opacity`, in `colour`.
  void ExpectAllSeen(unsigned opacity, const velhost::Rgb& colour, bool pickable) {
    // The extension writes its properties on asm alone, so looping over all the nodes is what
    // checks that the parts below take on the change.
    for (int node = 0; node < scene->Size(); ++node) {
      SCOPED_TRACE(scene->Name(node));
      const velhost::Look look = scene->Displayed(node);
      EXPECT_EQ(look.opacity, opacity);
      EXPECT_EQ(look.colour, colour);
      EXPECT_EQ(look.pickable, pickable);
    }
  }
  // Compares what is displayed, node by node, and not the calls made: a Restore may write more
  // than was changed and still pass.
  void ExpectAsBefore() { EXPECT_EQ(scene->DisplayAll(), before); }

  std::vector<velhost::Look> before;
};

// ---------------------------------------------------------------------------
// Ghost

TEST_F(ExtensionTest, GhostWritesPickAndOpacityAnnouncesEachAndPutsWhiteOverride) {
  KEPIProductShadingAndColors& extension = Extension("asm");
  // Cleared after the extension is obtained, so that the events counted below come from Ghost
  // alone.
  scene->ClearEvents();
  // Starts as a failure, so that the S_OK expected below can only come from Ghost itself.
  HRESULT status = E_FAIL;
  const auto calls = Recorded([&] { status = extension.Ghost(1); });
  EXPECT_EQ(status, S_OK);

  // Asking for both operations in one list checks how they interleave: each write is announced
  // before the next one is made. The opacity takes two writes, type 1 and type 5, both with geom
  // 5, while the pick takes one.
  EXPECT_EQ(
      velhost::record::Lines(calls, {Op::SetVisProperties, Op::DispatchEvent}),
      (std::vector<std::string>{
          "SetVisProperties asm type=8 geom=0 pick=1", "DispatchEvent asm type=8 geom=0",
          "SetVisProperties asm type=1 geom=5 opacity=25", "DispatchEvent asm type=1 geom=5",
          "SetVisProperties asm type=5 geom=5 opacity=25", "DispatchEvent asm type=5 geom=5"}));
  const std::vector<velhost::EventRecord>& events = scene->Events();
  // Must be an ASSERT: the lines below index up to events[2], which would be out of range on a
  // shorter list.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].pick, 1);
  EXPECT_EQ(events[1].opacity, 25);
  EXPECT_EQ(events[2].opacity, 25);

  // The order is part of the check: types 0 to 2 get a coefficient and then a colour, types 3 and
  // 4 a coefficient alone, and the material is activated before the representation is told to
  // inherit it.
  EXPECT_EQ(OpArgs(calls, {Op::SetCoefficient, Op::SetColor, Op::SetMaterialPropertiesActivation,
                           Op::SetInheritanceMode, Op::SetRepValue}),
            (std::vector<std::string>{"SetCoefficient type=0 value=1", "SetColor type=0 rgb=1,1,1",
                                      "SetCoefficient type=1 value=1", "SetColor type=1 rgb=1,1,1",
                                      "SetCoefficient type=2 value=1", "SetColor type=2 rgb=1,1,1",
                                      "SetCoefficient type=3 value=0.8",
                                      "SetCoefficient type=4 value=0.1",
                                      "SetMaterialPropertiesActivation active=1",
                                      "SetInheritanceMode mode=4096", "SetRepValue value=1"}));
  // The representation's reference, the record's and the override's own.
  EXPECT_EQ(scene->State(Node("asm")).materialReferences, 3);
  // The material goes on first, then the mode that makes it override, then the value.
  std::vector<std::string> repWrites;
  for (const velhost::HostCall& call : calls)
    if (call.op == Op::SetMaterial || call.op == Op::SetInheritanceMode ||
        call.op == Op::SetRepValue)
      repWrites.push_back(velhost::OpName(call.op));
  EXPECT_EQ(repWrites,
            (std::vector<std::string>{"SetMaterial", "SetInheritanceMode", "SetRepValue"}));

  ExpectAllSeen(25, kGhostWhite, true);
  EXPECT_EQ(extension.Restore(), S_OK);
  ExpectAsBefore();
}

// Listeners hear of each change with the product, as the visual-properties
// interface the change was written through, and an empty path: for every
// operation that writes.
TEST_F(ExtensionTest, EveryChangeNotificationNamesTheProductAndAnEmptyPath) {
  KEPIProductShadingAndColors& extension = Extension("asm");
  // The order of the rows matters, since they share one extension. Each change is undone by the
  // row after it, and SetSemiTransparent has to start from the restored pick 1 and opacity 100: it
  // writes only what differs, so on a product already at pick 0 and opacity 75 it would announce
  // nothing.
  const std::pair<const char*, std::function<HRESULT()>> operations[] = {
      {"Ghost", [&] { return extension.Ghost(0); }},
      {"Restore", [&] { return extension.Restore(); }},
      {"GhostWithColor", [&] { return extension.GhostWithColor(1); }},
      {"Unghost", [&] { return extension.Unghost(); }},
      {"SetSemiTransparent", [&] { return extension.SetSemiTransparent(); }},
      {"Restore after it", [&] { return extension.Restore(); }}};
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    scene->ClearEvents();
    const auto calls = Recorded([&] { EXPECT_EQ(operation(), S_OK); });
    const std::vector<velhost::EventRecord>& events = scene->Events();
    EXPECT_EQ(events.size(),
              static_cast<std::size_t>(velhost::record::Lines(calls, {Op::DispatchEvent}).size()));
    // Without this, an operation that announces nothing would pass, as the loop below would have
    // no event to look at.
    ASSERT_FALSE(events.empty());
    for (const velhost::EventRecord& event : events) {
      EXPECT_EQ(event.node, Node("asm"));
      EXPECT_EQ(event.subject, "asm VELIVisProperties");
      EXPECT_EQ(event.path, "");
      // Each carries the values of its own kind, made from what was read.
      if (event.propertyType == VELVisPropertyPick) {
        // An event shows -1 for a value it does not carry, so a pick event must have opacity -1
        // and an opacity event pick -1. This catches one set of values being reused for both
        // kinds.
        EXPECT_EQ(event.opacity, -1);
        EXPECT_NE(event.pick, -1);
      } else {
        EXPECT_EQ(event.pick, -1) << "an opacity made from the pick's values";
        EXPECT_NE(event.opacity, -1);
      }
    }
    // Reads and writes pass 0 for their last two arguments: any other value shows here.
    for (const std::string& line :
         velhost::record::Lines(calls, {Op::SetVisProperties, Op::GetVisProperties}))
      EXPECT_EQ(line.find("extra="), std::string::npos) << line;
  }
}

TEST_F(ExtensionTest, GhostPickFlagZeroWritesZeroAnyOtherByteOne) {
  // The rows 2 and 255 show that the byte is turned into 0 or 1 and not written as it is: flag 255
  // must give pick=1, not pick=255.
  const struct {
    unsigned char flag;
    int pick;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {255, 1}};
  KEPIProductShadingAndColors& extension = Extension("asm");
  for (const auto& c : cases) {
    // An unsigned char would be streamed as a character; as an int, the trace shows the number.
    SCOPED_TRACE(int(c.flag));
    const auto calls = Recorded([&] { EXPECT_EQ(extension.Ghost(c.flag), S_OK); });
    // Guards the [0] below, which is undefined on an empty vector.
    ASSERT_FALSE(Writes(calls).empty());
    EXPECT_EQ(Writes(calls)[0],
              "SetVisProperties asm type=8 geom=0 pick=" + std::to_string(c.pick));
    ExpectAllSeen(25, kGhostWhite, c.pick == 1);
    EXPECT_EQ(extension.Restore(), S_OK);
    ExpectAsBefore();
  }
}

TEST_F(ExtensionTest, GhostWithoutModelEventsChangesOnlyTheMaterial) {
  velhost::SceneDescription description = SmallProduct();
  // Without this interface on asm, Ghost makes neither the pick write nor the opacity writes,
  // though it still answers S_OK and puts the white material on. That is why p3 is expected white
  // at opacity 100, not 25.
  description.nodes[description.Find("asm")].missing = unsigned(velhost::Iface::ModelEvents);
  Build(description);
  // The Build above made another scene, so the snapshot from SetUp no longer describes the product
  // under test.
  before = scene->DisplayAll();
  KEPIProductShadingAndColors& extension = Extension("asm");
  scene->ClearEvents();

  const auto calls = Recorded([&] { EXPECT_EQ(extension.Ghost(0), S_OK); });
  EXPECT_TRUE(Writes(calls).empty());
  EXPECT_TRUE(scene->Events().empty());
  const velhost::Look look = scene->Displayed(Node("p3"));
  EXPECT_EQ(look.colour, kGhostWhite);
  EXPECT_EQ(look.opacity, 100u);
  // The flags were set all the same: the state counts as changed until Restore.
  EXPECT_EQ(extension.SaveInitialState(), S_FALSE);
  EXPECT_EQ(extension.Restore(), S_OK);
  // Checks that the save is no longer refused, and leaves open which other status it gives on a
  // product without this interface.
  EXPECT_NE(extension.SaveInitialState(), S_FALSE);
  ExpectAsBefore();
}

// A step that fails makes the operation fail, while every other step of it
// still runs; either opacity write counts.
struct FailureCase {
  const char* name;
  Op op;
  std::int64_t callNumber;
  bool noMemory;  // the material's allocation gives null instead
  // kInjected where a host call gives the status, E_FAIL where the allocation gives null and the
  // extension has to choose one.
  HRESULT expected;
};

// With `noMemory` set, `op` and `callNumber` are not used, because ArmNoMemory picks the
// allocation itself. Such rows still name Op::OperatorNew and 1, which keeps the table readable.
void Arm(const FailureCase& c) {
  if (c.noMemory)
    ArmNoMemory();
  else
    ArmStatus(c.op, c.callNumber);
}

TEST_F(ExtensionTest, GhostReportsTheFirstFailureOfItsSteps) {
  const FailureCase cases[] = {
      {"pick setting", Op::ValuesSetPickAttr, 1, false, kInjected},
      {"pick write", Op::SetVisProperties, 1, false, kInjected},
      {"opacity setting", Op::ValuesSetOpacity, 1, false, kInjected},
      {"first opacity write", Op::SetVisProperties, 2, false, kInjected},
      {"second opacity write", Op::SetVisProperties, 3, false, kInjected},
      {"no material", Op::OperatorNew, 1, true, E_FAIL},
  };
  KEPIProductShadingAndColors& extension = Extension("asm");
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Arm(c);
    const auto calls = Recorded([&] { EXPECT_EQ(extension.Ghost(1), c.expected); });
    // Disarmed before the Restore below, which makes SetVisProperties calls of its own and has to
    // succeed for the next row to start from an unchanged product.
    velhost::faults::Disarm();
    EXPECT_TRUE(velhost::faults::Reached());
    // The override is still made, unless it is what failed.
    EXPECT_EQ(velhost::record::Lines(calls, {Op::SetMaterial}).size(), c.noMemory ? 0u : 1u);
    EXPECT_EQ(extension.Restore(), S_OK);
    ExpectAsBefore();
  }
}

TEST_F(ExtensionTest, GhostWhoseOpacitySettingFailsWritesNoOpacity) {
  KEPIProductShadingAndColors& extension = Extension("asm");
  ArmStatus(Op::ValuesSetOpacity, 1);
  // An opacity that could not be set in the values is not sent at all, so both opacity writes drop
  // out. The pick is written before that step and the material put on after it, and both still
  // happen: p1 ends up white and not pickable, but at 100.
  const auto calls = Recorded([&] { EXPECT_EQ(extension.Ghost(0), kInjected); });
  EXPECT_EQ(Writes(calls), std::vector<std::string>{"SetVisProperties asm type=8 geom=0 pick=0"});
  const velhost::Look look = scene->Displayed(Node("p1"));
  EXPECT_EQ(look.opacity, 100u);
  EXPECT_EQ(look.colour, kGhostWhite);
  EXPECT_FALSE(look.pickable);
}

// ---------------------------------------------------------------------------
// SetSemiTransparent

TEST_F(ExtensionTest, SemiTransparentWritesOnlyWhatDiffers) {
  const struct {
    const char* name;
    int pick;
    unsigned opacity;
    // The exact calls expected, in order. An empty list means the product already has pick 0 and
    // opacity 75, so nothing is written.
    std::vector<std::string> writes;
    // Whether a white material is made. It follows the opacity and not the pick: a product already
    // at 75 keeps its own colour even when its pick is changed.
    bool override;
  } cases[] = {
      {"already 75, not pickable", 0, 75, {}, false},
      {"already 75, pickable", 1, 75, {"SetVisProperties asm type=8 geom=0 pick=0"}, false},
      {"opaque, not pickable",
       0,
       100,
       {"SetVisProperties asm type=1 geom=5 opacity=75",
        "SetVisProperties asm type=5 geom=5 opacity=75"},
       true},
      {"opaque, pickable",
       1,
       100,
       {"SetVisProperties asm type=8 geom=0 pick=0",
        "SetVisProperties asm type=1 geom=5 opacity=75",
        "SetVisProperties asm type=5 geom=5 opacity=75"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velhost::SceneDescription description = SmallProduct();
    description.nodes[description.Find("asm")].pick = c.pick;
    description.nodes[description.Find("asm")].opacity = c.opacity;
    Build(description);
    before = scene->DisplayAll();
    KEPIProductShadingAndColors& extension = Extension("asm");
    const auto calls = Recorded([&] { EXPECT_EQ(extension.SetSemiTransparent(), S_OK); });
    EXPECT_EQ(Writes(calls), c.writes);
    EXPECT_EQ(velhost::record::Lines(calls, {Op::MaterialConstruct}).size(), c.override ? 1u : 0u);
    const velhost::Look look = scene->Displayed(Node("p3"));
    EXPECT_EQ(look.opacity, 75u);
    EXPECT_FALSE(look.pickable);
    // Compared with the flag, so the rows without an override also check that p3 did not turn
    // white.
    EXPECT_EQ(look.colour == kGhostWhite, c.override);
    EXPECT_EQ(extension.Restore(), S_OK);
    ExpectAsBefore();
  }
}

TEST_F(ExtensionTest, SemiTransparentAfterGhostStartsFromTheInitialValues) {
  KEPIProductShadingAndColors& extension = Extension("asm");
  ASSERT_EQ(extension.Ghost(1), S_OK);
  // Counted while the ghost's material is alive. One more is made below, so an equal count
  // afterwards means that the ghost's was released.
  const int ghostMaterials = int(velhost::Alive().materials);
  const auto calls = Recorded([&] { EXPECT_EQ(extension.SetSemiTransparent(), S_OK); });
  // Ghost(1) left pick 1 and opacity 25, so both differ from the target of 0 and 75 and all three
  // writes are due.
  EXPECT_EQ(Writes(calls),
            (std::vector<std::string>{"SetVisProperties asm type=8 geom=0 pick=0",
                                      "SetVisProperties asm type=1 geom=5 opacity=75",
                                      "SetVisProperties asm type=5 geom=5 opacity=75"}));
  // The ghost's material was given up for a new white one.
  EXPECT_EQ(velhost::record::Lines(calls, {Op::MaterialConstruct}).size(), 1u);
  EXPECT_EQ(velhost::Alive().materials, ghostMaterials);
  ExpectAllSeen(75, kGhostWhite, false);

  // At 75 already: no write, no new material.
  const auto again = Recorded([&] { EXPECT_EQ(extension.SetSemiTransparent(), S_OK); });
  EXPECT_TRUE(Writes(again).empty());
  EXPECT_TRUE(velhost::record::Lines(again, {Op::MaterialConstruct}).empty());
  EXPECT_EQ(extension.Restore(), S_OK);
  ExpectAsBefore();
}

TEST_F(ExtensionTest, SemiTransparentReportsAFailedPickChangeAndStillGoesOn) {
  const FailureCase cases[] = {
      {"pick setting", Op::ValuesSetPickAttr, 1, false, kInjected},
      {"pick write", Op::SetVisProperties, 1, false, kInjected},
      {"first opacity write", Op::SetVisProperties, 2, false, kInjected},
      {"no material", Op::OperatorNew, 1, true, E_FAIL},
  };
  KEPIProductShadingAndColors& extension = Extension("asm");
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Arm(c);
    EXPECT_EQ(extension.SetSemiTransparent(), c.expected);
    velhost::faults::Disarm();
    // Holds even when the first opacity write fails: the second one still goes out and is enough
    // to show p2 at 75.
    EXPECT_EQ(scene->Displayed(Node("p2")).opacity, 75u);
    EXPECT_EQ(extension.Restore(), S_OK);
    ExpectAsBefore();
  }
}

// Unlike Ghost, this operation gives up before the material when the opacity cannot be set or its
// second write fails. The pick was already written by then, so Restore still has something to put
// back.
TEST_F(ExtensionTest, SemiTransparentStopsAtAFailedOpacityChange) {
  const FailureCase cases[] = {
      {"opacity setting", Op::ValuesSetOpacity, 1, false, kInjected},
      {"second opacity write", Op::SetVisProperties, 3, false, kInjected},
  };
  KEPIProductShadingAndColors& extension = Extension("asm");
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ArmStatus(c.op, c.callNumber);
    const auto calls = Recorded([&] { EXPECT_EQ(extension.SetSemiTransparent(), c.expected); });
    velhost::faults::Disarm();
    EXPECT_TRUE(velhost::record::Lines(calls, {Op::MaterialConstruct}).empty());
    EXPECT_EQ(extension.Restore(), S_OK);
    ExpectAsBefore();
  }
}

// ---------------------------------------------------------------------------
// Restore, Unghost, SaveInitialState

TEST_F(ExtensionTest, RestoreOfAnUnchangedProductWritesItsInitialStateAgain) {
  // Obtaining the extension already captures the product's state, so Restore has values and
  // materials to write although neither a change nor a SaveInitialState came first.
  KEPIProductShadingAndColors& extension = Extension("asm");
  const auto calls = Recorded([&] { EXPECT_EQ(extension.Restore(), S_OK); });
  EXPECT_EQ(Writes(calls),
            (std::vector<std::string>{"SetVisProperties asm type=8 geom=0 pick=1",
                                      "SetVisProperties asm type=1 geom=5 opacity=100",
                                      "SetVisProperties asm type=5 geom=5 opacity=100"}));
  // Every bag representation captured gets its material back.
  EXPECT_EQ(velhost::record::Lines(calls, {Op::SetMaterial}).size(), 5u);
  ExpectAsBefore();
}

TEST_F(ExtensionTest, RestoreWhosePickWriteFailsKeepsTheOpacityChangeOutstanding) {
  KEPIProductShadingAndColors& extension = Extension("asm");
  ASSERT_EQ(extension.Ghost(1), S_OK);
  const std::vector<velhost::Look> ghosted = scene->DisplayAll();
  // Armed after Ghost, so call 1 is Restore's pick write. Its failure ends the Restore there: no
  // opacity or material is written, the look stays the ghosted one, and a save is refused until a
  // later Restore succeeds.
  ArmStatus(Op::SetVisProperties, 1);
  EXPECT_EQ(extension.Restore(), kInjected);
  velhost::faults::Disarm();
  EXPECT_EQ(scene->DisplayAll(), ghosted);
  EXPECT_EQ(extension.SaveInitialState(), S_FALSE);
  EXPECT_EQ(extension.Restore(), S_OK);
  ExpectAsBefore();
  EXPECT_EQ(extension.SaveInitialState(), S_OK);
}

TEST_F(ExtensionTest, RestoreStopsAtAFailedSecondOpacityWrite) {
  KEPIProductShadingAndColors& extension = Extension("asm");
  ASSERT_EQ(extension.Ghost(1), S_OK);
  ArmStatus(Op::SetVisProperties, 3);
  const auto calls = Recorded([&] { EXPECT_EQ(extension.Restore(), kInjected); });
  velhost::faults::Disarm();
  // The failed third write returns before the materials are put back, so p1 still shows the
  // ghost's white although its pick and first opacity write went through.
  EXPECT_TRUE(velhost::record::Lines(calls, {Op::SetMaterial}).empty());
  EXPECT_EQ(scene->Displayed(Node("p1")).colour, kGhostWhite);
  // Both changes count as undone: a save is no longer refused.
  EXPECT_EQ(extension.SaveInitialState(), S_OK);
}

// A Restore stopped before the materials leaves the ghost on show: the next
// change must not take that half-restored look for the product's own.
TEST_F(ExtensionTest, ARestoreStoppedAtAWriteKeepsTheCaptureForTheNextChange) {
  KEPIProductShadingAndColors& extension = Extension("asm");
  for (std::int64_t failingWrite : {1, 2}) {  // the pick, the first opacity write
    SCOPED_TRACE(failingWrite == 1 ? "pick write fails" : "first opacity write fails");
    ASSERT_EQ(extension.Ghost(1), S_OK);
    ArmStatus(Op::SetVisProperties, failingWrite);
    EXPECT_EQ(extension.Restore(), kInjected);
    velhost::faults::Disarm();
    EXPECT_EQ(scene->Displayed(Node("p1")).colour, kGhostWhite);
    // Runs while p1 is still white. The last Restore can only give the first look back if this
    // Ghost kept the materials captured before the loop's first change and did not capture the
    // white ones.
    ASSERT_EQ(extension.Ghost(0), S_OK);
    EXPECT_EQ(extension.Restore(), S_OK);
    ExpectAsBefore();
  }
}

// At opacity 75 already, SetSemiTransparent only changes the pick: a write
// of it that fails is reported, and still counts as a change outstanding.
TEST_F(ExtensionTest, SemiTransparentAt75WhosePickWriteFailsSaysSoAndKeepsTheChange) {
  velhost::SceneDescription description = SmallProduct();
  description.nodes[description.Find("asm")].opacity = 75;
  Build(description);
  before = scene->DisplayAll();
  KEPIProductShadingAndColors& extension = Extension("asm");
  // With the opacity at 75 already, the pick write is the first and only property write of the
  // operation, so this fault hits it.
  ArmStatus(Op::SetVisProperties, 1);
  EXPECT_EQ(extension.SetSemiTransparent(), kInjected);
  velhost::faults::Disarm();
  EXPECT_EQ(scene->Displayed(Node("asm")).pickable, true) << "the write failed";
  EXPECT_EQ(extension.SaveInitialState(), S_FALSE) << "a change is outstanding";
  EXPECT_EQ(extension.Restore(), S_OK);
  ExpectAsBefore();
}

TEST_F(ExtensionTest, UnghostGivesWhatRestoreGives) {
  const struct {
    const char* name;
    std::int64_t failingWrite;  // 0: none
    HRESULT expected;
  } cases[] = {{"all written", 0, S_OK},
               {"pick write fails", 1, kInjected},
               {"second opacity write fails", 3, kInjected}};
  KEPIProductShadingAndColors& extension = Extension("asm");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> writes[2];
    HRESULT results[2];
    // Pass 0 runs Restore and pass 1 Unghost, each on a freshly ghosted product and with the same
    // fault, so that their statuses and writes can be compared one to one.
    for (int viaUnghost = 0; viaUnghost < 2; ++viaUnghost) {
      ASSERT_EQ(extension.Ghost(1), S_OK);
      if (c.failingWrite) ArmStatus(Op::SetVisProperties, c.failingWrite);
      writes[viaUnghost] = Writes(Recorded(
          [&] { results[viaUnghost] = viaUnghost ? extension.Unghost() : extension.Restore(); }));
      velhost::faults::Disarm();
      // A pass with a failed write leaves the product partly ghosted; this undoes the rest, so
      // that the second pass starts from the same state as the first.
      ASSERT_EQ(extension.Restore(), S_OK);
    }
    EXPECT_EQ(results[0], c.expected);
    EXPECT_EQ(results[1], c.expected);
    EXPECT_EQ(writes[1], writes[0]);
  }
}

// The opacity is read only once the pick was: a failed pick read leaves the
// opacity unread, a failed opacity read changes nothing after it.
TEST_F(ExtensionTest, SaveInitialStateReadsTheOpacityOnlyAfterThePick) {
  KEPIProductShadingAndColors& extension = Extension("asm");
  // Pairs of the read that fails and the reads expected: when read 1, the pick, fails, there is no
  // second read; when read 2, the opacity, fails, both were made.
  for (const auto& [failing, reads] : {std::pair{1, 1u}, {2, 2u}}) {
    SCOPED_TRACE(failing);
    ArmStatus(Op::GetVisProperties, failing);
    // A failed read does not show in the answer: the save still gives S_OK.
    const auto calls = Recorded([&] { EXPECT_EQ(extension.SaveInitialState(), S_OK); });
    velhost::faults::Disarm();
    EXPECT_EQ(velhost::record::Lines(calls, {Op::GetVisProperties}).size(), reads);
  }
}

TEST_F(ExtensionTest, SaveInitialStateAfterAChangeIsRefusedAndReadsNothing) {
  KEPIProductShadingAndColors& extension = Extension("asm");
  ASSERT_EQ(extension.Ghost(1), S_OK);
  // An unchanged count on p3 shows that the refused save took no further hold on the parts below
  // asm.
  const ULONG references = References("p3");
  const auto calls = Recorded([&] { EXPECT_EQ(extension.SaveInitialState(), S_FALSE); });
  EXPECT_TRUE(velhost::record::Lines(calls, {Op::GetVisProperties, Op::GetRep}).empty());
  EXPECT_EQ(References("p3"), references);
  EXPECT_EQ(extension.Restore(), S_OK);
  ExpectAsBefore();
}

TEST_F(ExtensionTest, SaveInitialStateReadsAgainAndItsCaptureIsRestoredLast) {
  // Both extensions are obtained before anything changes, so each has captured p1 with its own
  // material. The ghosting through `part` then lies outside what `assembly` counts as its own
  // changes, which is why its save below is accepted.
  KEPIProductShadingAndColors& assembly = Extension("asm");
  KEPIProductShadingAndColors& part = Extension("p1");
  ASSERT_EQ(part.Ghost(1), S_OK);

  const auto calls = Recorded([&] { EXPECT_EQ(assembly.SaveInitialState(), S_OK); });
  EXPECT_EQ(velhost::record::Lines(calls, {Op::GetVisProperties}),
            (std::vector<std::string>{"GetVisProperties asm type=8 geom=0",
                                      "GetVisProperties asm type=12 geom=5"}));
  // The second capture saw p1 ghosted: restoring the assembly leaves the
  // material of that later capture on it.
  ASSERT_EQ(assembly.Restore(), S_OK);
  EXPECT_EQ(scene->State(Node("p1")).materialColour, kGhostWhite);
  EXPECT_EQ(scene->Displayed(Node("p2")), before[Node("p2")]);
  // This extension's capture dates from before its Ghost, so it still has p1's first material to
  // put over the white one.
  ASSERT_EQ(part.Restore(), S_OK);
  ExpectAsBefore();
}

// ---------------------------------------------------------------------------
// GhostWithColor

TEST_F(ExtensionTest, GhostWithColorTintsEverythingBelowInTheChosenColour) {
  // 0 to 3 give red, green, blue and yellow. Any other number tried here gives black and S_OK, not
  // an error: 4 is just past the range, 7 well past it, -1 below it.
  const struct {
    int colorType;
    velhost::Rgb colour;
    const char* components;
  } cases[] = {{0, {1, 0, 0}, "1,0,0"}, {1, {0, 1, 0}, "0,1,0"}, {2, {0, 0, 1}, "0,0,1"},
               {3, {1, 1, 0}, "1,1,0"}, {4, {0, 0, 0}, "0,0,0"}, {7, {0, 0, 0}, "0,0,0"},
               {-1, {0, 0, 0}, "0,0,0"}};
  KEPIProductShadingAndColors& extension = Extension("asm");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.colorType);
    const auto calls = Recorded([&] { EXPECT_EQ(extension.GhostWithColor(c.colorType), S_OK); });
    const std::string rgb = std::string(" rgb=") + c.components;
    EXPECT_EQ(OpArgs(calls, {Op::SetColor}),
              (std::vector<std::string>{"SetColor type=0" + rgb, "SetColor type=1" + rgb,
                                        "SetColor type=2" + rgb}));
    // GhostWithColor takes no pick flag and writes 0, so the tinted product cannot be picked,
    // unlike after Ghost(1).
    EXPECT_EQ(Writes(calls)[0], "SetVisProperties asm type=8 geom=0 pick=0");
    ExpectAllSeen(25, c.colour, false);
    EXPECT_EQ(extension.Restore(), S_OK);
    ExpectAsBefore();
  }
}

// Two steps fail with different statuses: the earlier one is reported, and
// every step still runs.
TEST_F(ExtensionTest, WhenTwoStepsFailTheFirstFailureIsReported) {
  // Differs from both kInjected and E_FAIL, so the status returned tells which of the two failing
  // steps was reported.
  constexpr HRESULT kLater = static_cast<HRESULT>(0x80045678u);
  struct Case {
    const char* name;
    std::function<HRESULT(KEPIProductShadingAndColors&)> run;
    velhost::Fault first;
    velhost::Fault later;
  };
  const velhost::Fault pickWrite{Op::SetVisProperties, 1, FaultKind::Status, false, kInjected};
  const velhost::Fault noMaterial{Op::OperatorNew, 1, FaultKind::Null, false, E_FAIL};
  // In the row that starts with the pick setting, the second opacity write is call 2 and not 3: a
  // pick that could not be set is not written, so the opacity writes move up by one. Where the
  // pick write itself fails, it still counts as call 1.
  const Case cases[] = {
      {"Ghost: pick write, then no material", [](auto& e) { return e.Ghost(1); }, pickWrite,
       noMaterial},
      {"Ghost: pick setting, then the second opacity write",
       [](auto& e) { return e.Ghost(1); },
       {Op::ValuesSetPickAttr, 1, FaultKind::Status, false, kInjected},
       {Op::SetVisProperties, 2, FaultKind::Status, false, kLater}},
      {"GhostWithColor: pick write, then no material", [](auto& e) { return e.GhostWithColor(1); },
       pickWrite, noMaterial},
      {"GhostWithColor: pick write, then the second opacity write",
       [](auto& e) { return e.GhostWithColor(1); },
       pickWrite,
       {Op::SetVisProperties, 3, FaultKind::Status, false, kLater}},
      {"SetSemiTransparent: pick write, then the opacity setting",
       [](auto& e) { return e.SetSemiTransparent(); },
       pickWrite,
       {Op::ValuesSetOpacity, 1, FaultKind::Status, false, kLater}},
      {"SetSemiTransparent: pick write, then no material",
       [](auto& e) { return e.SetSemiTransparent(); }, pickWrite, noMaterial},
  };
  KEPIProductShadingAndColors& extension = Extension("asm");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velhost::faults::Arm(c.first);
    // Added beside the first fault, so that both are armed during the one run below.
    velhost::faults::ArmAlso(c.later);
    EXPECT_EQ(c.run(extension), kInjected);
    velhost::faults::Disarm();
    EXPECT_EQ(extension.Restore(), S_OK);
    ExpectAsBefore();
  }
}

TEST_F(ExtensionTest, GhostWithColorReportsTheFirstFailureOfItsSteps) {
  const FailureCase cases[] = {
      {"pick setting", Op::ValuesSetPickAttr, 1, false, kInjected},
      {"pick write", Op::SetVisProperties, 1, false, kInjected},
      {"opacity setting", Op::ValuesSetOpacity, 1, false, kInjected},
      {"first opacity write", Op::SetVisProperties, 2, false, kInjected},
      {"second opacity write", Op::SetVisProperties, 3, false, kInjected},
      {"no material", Op::OperatorNew, 1, true, E_FAIL},
  };
  KEPIProductShadingAndColors& extension = Extension("asm");
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Arm(c);
    EXPECT_EQ(extension.GhostWithColor(2), c.expected);
    velhost::faults::Disarm();
    // Colour 2 is blue. The tint is expected in all rows but the one without a material: here,
    // unlike in SetSemiTransparent, a failed opacity step does not stop the override from being
    // made.
    EXPECT_EQ(scene->Displayed(Node("p3")).colour == velhost::Rgb({0, 0, 1}), !c.noMemory);
    EXPECT_EQ(extension.Restore(), S_OK);
    ExpectAsBefore();
  }
}

TEST_F(ExtensionTest, GhostWithColorWithoutGeoVisuGivesTheOpacityStatusAndKeepsNoOverride) {
  velhost::SceneDescription description = SmallProduct();
  description.nodes[description.Find("asm")].missing = unsigned(velhost::Iface::GeoVisu);
  Build(description);
  KEPIProductShadingAndColors& extension = Extension("asm");
  // Counted once the extension exists, so the figure already includes whatever its construction
  // holds, and later differences come from the operations.
  const std::int64_t materials = velhost::Alive().materials;
  // The white form makes an override record even without a representation to put it on.
  ASSERT_EQ(extension.Ghost(1), S_OK);
  EXPECT_EQ(velhost::Alive().materials, materials + 1);

  const auto calls = Recorded([&] { EXPECT_EQ(extension.GhostWithColor(0), S_OK); });
  EXPECT_TRUE(velhost::record::Lines(calls, {Op::MaterialConstruct}).empty());
  // Back at the starting count: GhostWithColor released the record that Ghost had made and, with
  // no representation to tint, made none in its place.
  EXPECT_EQ(velhost::Alive().materials, materials);

  const struct {
    const char* name;
    Op op;
    std::int64_t callNumber;
    HRESULT status;
    HRESULT expected;
  } cases[] = {{"opacity setting fails", Op::ValuesSetOpacity, 1, kInjected, kInjected},
               {"second opacity write fails", Op::SetVisProperties, 3, kInjected, kInjected},
               {"first opacity write fails", Op::SetVisProperties, 2, kInjected, kInjected},
               {"second opacity write answers S_FALSE", Op::SetVisProperties, 3, S_FALSE, S_FALSE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArmStatus(c.op, c.callNumber, c.status);
    EXPECT_EQ(extension.GhostWithColor(1), c.expected);
    velhost::faults::Disarm();
  }
  // Four more runs, three of them with failures, have left no material behind.
  EXPECT_EQ(velhost::Alive().materials, materials);
  EXPECT_EQ(extension.Restore(), S_OK);
}

}  // namespace
}  // namespace kepmrl::test
