/*
 * Runs an operation over and over with a fault armed at its first counted call, then its second,
 * and so on, until a run ends without reaching the fault. For each run SweepFaults resets the
 * process state, sets the case up, has RunArmed run the operation while the host calls are
 * recorded, and checks what came out and what teardown left alive. The recorded calls tell which
 * operation was struck, and that decides which exception ExpectFaultPassedOn demands. LastStruck
 * answers for the latest run only, from a variable shared by all sweeps.
 */
#include "support/FaultSweep.h"

#include <gtest/gtest.h>

#include <vector>

#include "velhost/Alive.h"
#include "velhost/Faults.h"
#include "velhost/Process.h"
#include "velhost/Record.h"

namespace kepmrl::test {
namespace {

// Set before RunArmed returns, so a case's check can already ask for the call struck in its own
// run. Count means that none was.
velhost::Op g_lastStruck = velhost::Op::Count;

// At most one of threwFault, threwNoMemory and otherException is set by a run, as one handler at
// most is entered.
struct Attempt {
  bool reached = false;
  velhost::Op struck = velhost::Op::Count;  // the call the fault hit
  bool threwFault = false;                  // the injected VELError, unchanged
  bool threwNoMemory = false;               // the injected InjectedNoMemory, unchanged
  std::string otherException;
};

// The call that the fault counted as its `callNumber`-th: the recorded calls
// are those the fault counts, and more.
velhost::Op StruckCall(const std::vector<velhost::HostCall>& calls, const SweepFault& fault,
                       std::int64_t callNumber) {
  // Heap requests are not recorded: only a fault armed on one strikes it.
  if (velhost::OpKindOf(fault.op) == velhost::OpKind::Heap) return fault.op;
  // Repeats the fault's own count over the records. For Op::Any and callNumber 2, with three calls
  // recorded of which the second cannot fail in this kind, the first counts 1 and the third counts
  // 2: the third was struck.
  std::int64_t counted = 0;
  for (const velhost::HostCall& call : calls) {
    if (fault.op != velhost::Op::Any && call.op != fault.op) continue;
    if (!velhost::faults::Applies(call.op, fault.kind)) continue;
    if (++counted == callNumber) return call.op;
  }
  return velhost::Op::Count;
}

Attempt RunArmed(const SweepCase& sweep, const SweepFault& fault, std::int64_t callNumber) {
  Attempt attempt;
  velhost::Fault armed;
  armed.op = fault.op;
  armed.callNumber = callNumber;
  armed.kind = fault.kind;
  armed.status = fault.status;
  // Recording has to span the calls the armed fault counts, or StruckCall would count differently
  // and name the wrong operation.
  velhost::record::Start();
  velhost::faults::Arm(armed);
  try {
    sweep.operation();
  } catch (const VELError& error) {
    // The code tells the injected error from a VELError the operation raised for a reason of its
    // own.
    if (error.Code() == velhost::kFaultErrorCode)
      attempt.threwFault = true;
    else
      attempt.otherException = std::string("VELError ") + error.what();
  } catch (const velhost::InjectedNoMemory&) {
    attempt.threwNoMemory = true;
  } catch (const std::exception& error) {
    attempt.otherException = error.what();
  } catch (...) {
    attempt.otherException = "an exception of unknown type";
  }
  // Disarmed before the checks and the teardown, whose host calls must not be struck.
  velhost::faults::Disarm();
  velhost::record::Stop();
  attempt.reached = velhost::faults::Reached();
  if (attempt.reached) attempt.struck = StruckCall(velhost::record::Take(), fault, callNumber);
  g_lastStruck = attempt.struck;
  return attempt;
}

void ExpectFaultPassedOn(const SweepFault& fault, const Attempt& attempt) {
  EXPECT_EQ(attempt.otherException, "") << "an exception other than the injected one came out";
  // Other kinds are reported to the caller of the host operation, not thrown, and a keptIn fault
  // must not get out: neither injected exception may appear.
  if (fault.kind != velhost::FaultKind::Throw || fault.keptIn) {
    EXPECT_FALSE(attempt.threwFault || attempt.threwNoMemory)
        << "a " << KindName(fault.kind) << " fault came out as a throw"
        << (fault.keptIn ? " of a destruction" : "");
    return;
  }
  // The host's allocator never throws: a Throw fault shows there as no memory.
  // A list that cannot grow raises InjectedNoMemory instead of VELError.
  const bool throws =
      attempt.reached && velhost::OpKindOf(attempt.struck) != velhost::OpKind::Alloc;
  const bool noMemory = throws && (attempt.struck == velhost::Op::ListAppend ||
                                   attempt.struck == velhost::Op::HandleListAppend ||
                                   velhost::OpKindOf(attempt.struck) == velhost::OpKind::Heap);
  // Both expectations hold for a run that missed the fault too: throws is then false and neither
  // exception may come out. A struck ListAppend makes noMemory true, so InjectedNoMemory is
  // demanded and VELError ruled out.
  EXPECT_EQ(attempt.threwFault, throws && !noMemory)
      << "the injected VELError " << (throws ? "did not reach" : "reached") << " the caller ("
      << velhost::OpName(attempt.struck) << ")";
  EXPECT_EQ(attempt.threwNoMemory, noMemory)
      << "the injected lack of memory " << (noMemory ? "did not reach" : "reached")
      << " the caller (" << velhost::OpName(attempt.struck) << ")";
}

// The teardown has run by the time its report is passed in, so the counts taken here show what
// outlived it.
void ExpectNothingLeft(const velhost::TeardownReport& report) {
  EXPECT_TRUE(report.Clean()) << "teardown: " << report.Describe();
  const velhost::AliveCounts alive = velhost::Alive();
  EXPECT_TRUE(alive.Nothing()) << "left alive: " << alive.Describe();
}

}  // namespace

velhost::Op LastStruck() noexcept { return g_lastStruck; }

const char* KindName(velhost::FaultKind kind) {
  switch (kind) {
    case velhost::FaultKind::Throw:
      return "Throw";
    case velhost::FaultKind::Status:
      return "Status";
    case velhost::FaultKind::Null:
      return "Null";
    case velhost::FaultKind::PartThenStatus:
      return "PartThenStatus";
    case velhost::FaultKind::AllThenStatus:
      return "AllThenStatus";
  }
  return "?";
}

std::string Describe(const SweepFault& fault, std::int64_t callNumber) {
  return std::string(KindName(fault.kind)) + " fault at call " + std::to_string(callNumber) +
         " of " + velhost::OpName(fault.op);
}

SweepOutcome SweepFaults(const SweepCase& sweep, const SweepFault& fault) {
  SweepOutcome outcome;
  // A fault that can never strike would end the sweep after one run as if it had completed.
  // Op::Any names no single operation to ask about.
  if (fault.op != velhost::Op::Any && !velhost::faults::Applies(fault.op, fault.kind)) {
    ADD_FAILURE() << KindName(fault.kind) << " faults do not apply to "
                  << velhost::OpName(fault.op);
    return outcome;
  }
  // An operation with three counted calls takes four runs: three reach the fault, the fourth does
  // not and completes the sweep, with attempts 4 and faultsReached 3. So maxAttempts must exceed
  // the number of counted calls by at least one.
  for (std::int64_t callNumber = 1; callNumber <= fault.maxAttempts; ++callNumber) {
    SCOPED_TRACE(Describe(fault, callNumber));
    velhost::ResetProcessState();
    // Runs before the fault is armed, so the host calls made here are not counted.
    sweep.setup();
    const Attempt attempt = RunArmed(sweep, fault, callNumber);
    ++outcome.attempts;
    if (attempt.reached) ++outcome.faultsReached;
    ExpectFaultPassedOn(fault, attempt);
    // Comes before the teardown, while what the operation left behind can still be looked at.
    if (sweep.check) sweep.check(attempt.reached);
    ExpectNothingLeft(sweep.teardown());
    velhost::ResetProcessState();
    // Stops at the first failing run, leaving completed false. HasFailure covers the whole current
    // test, so a failure from before the sweep ends it after one run too.
    if (::testing::Test::HasFailure()) return outcome;
    if (!attempt.reached) {
      outcome.completed = true;
      return outcome;
    }
  }
  ADD_FAILURE() << "the operation still reached the fault after " << fault.maxAttempts
                << " attempts";
  return outcome;
}

}  // namespace kepmrl::test
