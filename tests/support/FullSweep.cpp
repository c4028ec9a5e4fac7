#include "support/FullSweep.h"

#include <execinfo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>

#include "support/FaultSweep.h"
#include "support/SweepWorld.h"
#include "support/TestHost.h"
#include "velhost/Faults.h"
#include "velhost/Process.h"
#include "velhost/RenderMap.h"

namespace kepmrl::test {
namespace {

using velhost::FaultKind;

// The faults that struck during the latest attempt, with their raw stacks.
struct RawStrike {
  velhost::Op op;
  FaultKind kind;
  std::vector<void*> frames;
};
std::vector<RawStrike> g_rawStrikes;

void KeepStrike(velhost::Op op, FaultKind kind) noexcept {
  try {
    void* frames[96];
    const int depth = backtrace(frames, 96);
    g_rawStrikes.push_back({op, kind, std::vector<void*>(frames, frames + depth)});
  } catch (...) {
    // Kept inside the host: a strike that cannot be kept is left unplaced.
  }
}

// Keeps every strike while it lives.
class StrikesKept {
 public:
  StrikesKept() { velhost::faults::SetStrikeHook(&KeepStrike); }
  ~StrikesKept() { velhost::faults::SetStrikeHook(nullptr); }
  StrikesKept(const StrikesKept&) = delete;
  StrikesKept& operator=(const StrikesKept&) = delete;
};

// A destruction whose withdrawal failed gave it up: the host keeps that
// entry, which only the host can now drop.
void ExpectOnlyAFailedWithdrawalLeftEntries(bool reached, bool persistent) {
  EXPECT_TRUE(reached) << "render map entries left without a fault";
  if (!persistent) {
    EXPECT_EQ(LastStruck(), velhost::Op::RenderMapPopType)
        << "render map entries left without a failed withdrawal";
    EXPECT_EQ(velhost::RenderMap().entries, 1);
  }
  velhost::ResetProcessState();
}

// The operations a sweep of the class arms one by one (Any: all at once).
// Throw faults go through the operations one by one, but the allocator
// (which cannot throw); a destruction is only thrown at by the calls that a
// host lets throw there: the render map's withdrawals.
std::vector<velhost::Op> ArmedOps(const FaultClass& faultClass, const EntryPoint& entry) {
  if (faultClass.kind != FaultKind::Throw) return {velhost::Op::Any};
  if (entry.givesUp) return {velhost::Op::RenderMapPopType, velhost::Op::RenderMapDisable};
  std::vector<velhost::Op> ops;
  for (int op = 0; op < static_cast<int>(velhost::Op::Count); ++op)
    if (Swept(static_cast<velhost::Op>(op), FaultKind::Throw))
      ops.push_back(static_cast<velhost::Op>(op));
  return ops;
}

// Sweeps one entry point with one fault class; false when a failure stopped it.
bool SweepEntryPoint(const EntryPoint& entry, const FaultClass& faultClass,
                     const std::string& pluginFile, SweepCoverage& coverage,
                     EntryPointCoverage& here) {
  SCOPED_TRACE(std::string(entry.name) + ", " + faultClass.name);
  World w;
  std::int64_t attempt = 0;
  velhost::Op armedOp = velhost::Op::Any;
  std::vector<std::string> lastCalls;  // the host calls of the latest attempt
  SweepCase sweep;
  sweep.setup = [&] {
    w.Reset();
    w.Build(entry.service);
    entry.prepare(w);
    g_rawStrikes.clear();
    ++attempt;
    velhost::record::Take();
    velhost::record::Start();
  };
  sweep.operation = [&] {
    // The harness arms call `attempt` once; from then on is the same
    // fault armed again, at once, to stay.
    if (faultClass.persistent) {
      velhost::Fault fault;
      fault.op = armedOp;
      fault.callNumber = attempt;
      fault.kind = faultClass.kind;
      fault.persistent = true;
      velhost::faults::Arm(fault);
    }
    entry.operation(w);
  };
  sweep.check = [&](bool reached) {
    velhost::record::Stop();
    lastCalls = velhost::record::Lines(velhost::record::Take());
    for (const RawStrike& raw : g_rawStrikes)
      coverage.strikes.insert({raw.op, raw.kind, OffsetsIn(raw.frames, pluginFile)});
    g_rawStrikes.clear();
    if (w.report) return;  // the operation tore the scene down
    if (w.service.IsNull() && velhost::RenderMap().entries > 0)
      ExpectOnlyAFailedWithdrawalLeftEntries(reached, faultClass.persistent);
    // A second fault while cleaning up, then a clean-up without one. Where
    // only the service changed products, the clean-up goes through it.
    const bool serviceOnly = entry.service && entry.changesThroughService && !w.service.IsNull();
    velhost::Fault second;
    second.callNumber = 1 + attempt % 5;
    second.kind = FaultKind::Throw;
    velhost::faults::Arm(second);
    UndoAll(w, true, false, serviceOnly);
    velhost::faults::Disarm();
    g_rawStrikes.clear();  // the clean-up's strikes are not the entry point's
    // After a thrown fault every status is a success and the look is as it
    // was. Not so after a status fault: one that fails a read of a capture
    // is not reported (by the rule of the capture), and leaves the product
    // looking as the capture read it, which the undo then puts back; so the
    // look after the service's own undo is checked for throws only.
    const bool throwOnly = faultClass.kind == FaultKind::Throw;
    // What the service changed, the service alone must undo: a product it
    // lost track of stays changed here.
    if (serviceOnly) {
      UndoAll(w, false, throwOnly, true);
      if (throwOnly) {
        EXPECT_EQ(Picture(*w.scene), w.before) << "not as it was after the service's undo";
      }
    }
    UndoAll(w, false, throwOnly);
    // A thrown fault changes nothing that cannot be undone.
    if (throwOnly) {
      EXPECT_EQ(Picture(*w.scene), w.before) << "not as it was after undoing";
    }
  };
  sweep.teardown = [&] {
    w.extensions.clear();
    w.service = KEPIMrlGhostingServices_var();
    if (w.report) return *w.report;
    return w.scene->Teardown();
  };
  for (velhost::Op op : ArmedOps(faultClass, entry)) {
    SweepFault fault;
    fault.op = op;
    fault.kind = faultClass.kind;
    fault.keptIn = entry.givesUp;
    armedOp = op;
    attempt = 0;
    const SweepOutcome outcome = SweepFaults(sweep, fault);
    EXPECT_TRUE(outcome.completed);
    here.completed = here.completed && outcome.completed;
    coverage.attempts += outcome.attempts;
    coverage.injections[faultClass.name] += outcome.faultsReached;
    here.injections += outcome.faultsReached;
    if (::testing::Test::HasFailure()) {
      std::cout << "the host calls of the failing attempt:\n";
      for (const std::string& call : lastCalls) std::cout << "  " << call << "\n";
      return false;
    }
  }
  return true;
}

SweepCoverage RunSweep() {
  const StrikesKept kept;
  const std::string pluginFile = std::filesystem::path(Plugin().path).filename().string();
  SweepCoverage coverage;
  for (const EntryPoint& entry : EntryPoints()) {
    EntryPointCoverage here{entry.name, 0, true};
    for (const FaultClass& faultClass : FaultClasses())
      if (!SweepEntryPoint(entry, faultClass, pluginFile, coverage, here)) {
        here.completed = false;
        coverage.entryPoints.push_back(here);
        return coverage;
      }
    coverage.entryPoints.push_back(here);
  }
  return coverage;
}

}  // namespace

const std::vector<FaultClass>& FaultClasses() {
  static const std::vector<FaultClass> classes{
      {"throw once", FaultKind::Throw, false},
      {"throw from then on", FaultKind::Throw, true},
      {"status once", FaultKind::Status, false},
      {"status from then on", FaultKind::Status, true},
      {"null once", FaultKind::Null, false},
      {"null from then on", FaultKind::Null, true},
      {"part handed back, then a failure, once", FaultKind::PartThenStatus, false},
      {"part handed back, then a failure, from then on", FaultKind::PartThenStatus, true},
      {"all handed back, then a failure, once", FaultKind::AllThenStatus, false},
      {"all handed back, then a failure, from then on", FaultKind::AllThenStatus, true}};
  return classes;
}

bool Swept(velhost::Op op, velhost::FaultKind kind) noexcept {
  if (!velhost::faults::Applies(op, kind)) return false;
  return kind != FaultKind::Throw || velhost::OpKindOf(op) != velhost::OpKind::Alloc;
}

const SweepCoverage& FullSweep() {
  static const SweepCoverage coverage = RunSweep();
  return coverage;
}

}  // namespace kepmrl::test
