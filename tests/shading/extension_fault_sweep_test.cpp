// Every host call that the extension makes, made to fail in turn: for each
// operation and for the construction, a fault at call 1, 2, 3, ... until the
// operation completes. Whatever fails, the fault reaches the caller as it
// was raised, nothing leaks, and the product can still be put back.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/FaultSweep.h"
#include "support/TestHost.h"
#include "velhost/Faults.h"
#include "velhost/Scene.h"

namespace kepmrl::test {
namespace {

using velhost::FaultKind;
using velhost::Op;

// Bag representations and another class, a shared part, a null child entry,
// an object whose implementation the host does not give.
velhost::SceneDescription SweptProduct() {
  velhost::SceneDescription description;
  const int root = description.Assembly("asm");
  const int p1 = description.Part("p1", root, {0.6f, 0.3f, 0.2f});
  const int sub = description.Assembly("sub", root);
  description.nodes[sub].rep = velhost::RepKind::Surfacic;
  description.nodes[sub].nullChildren = 1;
  description.nodes[sub].extraChildren = {p1};
  const int p3 = description.Part("p3", sub, {0.1f, 0.2f, 0.9f});
  description.nodes[p3].implNull = true;
  description.Part("p2", root, {0.2f, 0.7f, 0.3f});
  return description;
}

struct Operation {
  const char* name;
  bool ghostFirst;     // set up a ghosted product to work on
  bool makesMaterial;  // reaches the host's allocator
  bool captures;       // walks the navigation
  std::function<void(KEPIProductShadingAndColors&)> run;
};

const Operation kOperations[] = {
    {"Ghost", false, true, false, [](KEPIProductShadingAndColors& e) { e.Ghost(1); }},
    {"Unghost", true, false, false, [](KEPIProductShadingAndColors& e) { e.Unghost(); }},
    {"SetSemiTransparent", false, true, false,
     [](KEPIProductShadingAndColors& e) { e.SetSemiTransparent(); }},
    {"Restore", true, false, false, [](KEPIProductShadingAndColors& e) { e.Restore(); }},
    {"SaveInitialState", false, false, true,
     [](KEPIProductShadingAndColors& e) { e.SaveInitialState(); }},
    {"GhostWithColor", false, true, false,
     [](KEPIProductShadingAndColors& e) { e.GhostWithColor(2); }},
    {"SetSemiTransparent after Ghost", true, true, false,
     [](KEPIProductShadingAndColors& e) { e.SetSemiTransparent(); }},
};

struct Product {
  std::optional<velhost::Scene> scene;
  KEPIProductShadingAndColors_var extension;
  std::vector<velhost::Look> before;

  void Build() {
    scene.emplace(SweptProduct());
    before = scene->DisplayAll();
  }
  VELBaseUnknown* Root() const { return scene->Object(scene->Find("asm")); }
  // Put back, the product looks as it did before anything ran.
  void ExpectRestores(bool mustSucceed) {
    extension = ExtensionOf(Root());
    ASSERT_FALSE(extension.IsNull());
    const HRESULT restored = extension->Restore();
    if (mustSucceed) {
      EXPECT_EQ(restored, S_OK);
    }
    EXPECT_EQ(scene->DisplayAll(), before);
  }
  // And it still works as a new one would: it saves again, ghosts and puts back.
  void ExpectStillWorks() {
    EXPECT_EQ(extension->SaveInitialState(), S_OK);
    EXPECT_EQ(extension->Ghost(1), S_OK);
    EXPECT_EQ(extension->Restore(), S_OK);
    EXPECT_EQ(scene->DisplayAll(), before);
  }
  velhost::TeardownReport Teardown() {
    extension = KEPIProductShadingAndColors_var();
    velhost::TeardownReport report = scene->Teardown();
    scene.reset();
    return report;
  }
};

SweepCase OperationCase(Product& product, const Operation& operation) {
  return {.setup =
              [&product, &operation] {
                product.Build();
                product.extension = ExtensionOf(product.Root());
                if (operation.ghostFirst) product.extension->Ghost(1);
              },
          .operation = [&product, &operation] { operation.run(*product.extension.GetPointer()); },
          .check =
              [&product](bool) {
                product.ExpectRestores(true);
                product.ExpectStillWorks();
              },
          .teardown = [&product] { return product.Teardown(); }};
}

// A construction that fails makes no extension; the next request makes one.
// Its initial reads may have failed with a status, so its Restore may fail
// too, but then it changes nothing.
SweepCase ConstructionCase(Product& product, bool restoreMustSucceed) {
  return {
      .setup = [&product] { product.Build(); },
      .operation = [&product] { product.extension = ExtensionOf(product.Root()); },
      .check = [&product, restoreMustSucceed](bool) { product.ExpectRestores(restoreMustSucceed); },
      .teardown = [&product] { return product.Teardown(); }};
}

struct Kind {
  const char* name;
  SweepFault fault;
};

const Kind kKinds[] = {
    {"throw at any call", {.op = Op::Any, .kind = FaultKind::Throw}},
    {"failure status at any call", {.op = Op::Any, .kind = FaultKind::Status, .status = E_FAIL}},
    {"no memory", {.op = Op::OperatorNew, .kind = FaultKind::Null}},
    {"part handed back, then a failure", {.op = Op::Any, .kind = FaultKind::PartThenStatus}},
    {"all handed back, then a failure", {.op = Op::Any, .kind = FaultKind::AllThenStatus}},
    {"no memory for the extension's own records", {.op = Op::GlobalNew, .kind = FaultKind::Throw}},
    {"no memory for the host's list of children",
     {.op = Op::HostListGrowth, .kind = FaultKind::Throw}},
};

class ExtensionFaultSweep : public HostTest {};

TEST_F(ExtensionFaultSweep, EveryOperation) {
  for (const Kind& kind : kKinds) {
    for (const Operation& operation : kOperations) {
      SCOPED_TRACE(std::string(operation.name) + ", " + kind.name);
      Product product;
      const SweepOutcome outcome = SweepFaults(OperationCase(product, operation), kind.fault);
      EXPECT_TRUE(outcome.completed);
      const bool fills = kind.fault.kind == FaultKind::PartThenStatus ||
                         kind.fault.kind == FaultKind::AllThenStatus;
      // Its own records are made where a material is made and by a capture
      // (when the process's operator new can be faulted at all).
      const bool heap = kind.fault.op == Op::GlobalNew;
      if (heap && !velhost::faults::GlobalNewWatched()) continue;
      const bool listGrowth = kind.fault.op == Op::HostListGrowth;
      const bool reachable = kind.fault.kind == FaultKind::Null ? operation.makesMaterial
                             : fills || listGrowth              ? operation.captures
                             : heap ? operation.makesMaterial || operation.captures
                                    : true;
      EXPECT_EQ(outcome.faultsReached > 0, reachable);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST_F(ExtensionFaultSweep, Construction) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    Product product;
    if (kind.fault.op == Op::GlobalNew && !velhost::faults::GlobalNewWatched()) continue;
    const bool restoreMustSucceed = kind.fault.kind != FaultKind::Status;
    const SweepOutcome outcome =
        SweepFaults(ConstructionCase(product, restoreMustSucceed), kind.fault);
    EXPECT_TRUE(outcome.completed);
    EXPECT_GT(outcome.faultsReached, 0);
  }
}

}  // namespace
}  // namespace kepmrl::test
