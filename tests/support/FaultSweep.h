#pragma once
// FaultSweep: runs one operation again and again with a host fault armed at
// call k = 1, 2, 3, ... of a chosen operation (or of any host call), until the
// operation completes without reaching the fault. After every attempt it
// checks, with the fault disarmed, that:
//   - a Throw fault that was reached came out of the operation as the
//     injected VELError (code velhost::kFaultErrorCode), or as
//     velhost::InjectedNoMemory from a list append, unchanged, and that
//     no other exception ever came out (the host's allocator shows a Throw
//     fault as no memory: then nothing may come out);
//   - the caller's own check passes (the object still restores, say);
//   - once the caller's teardown is done, the scene reports no object still
//     referenced and the host counts nothing alive (no object, extension,
//     material, render-map entry, path element, notification or list).
// The first attempt that fails stops the sweep, with k in the failure trace.
//
// Typical use, with the objects held by the test:
//
//   std::optional<velhost::Scene> scene;
//   KEPIProductShadingAndColors_var extension;
//   const SweepOutcome outcome = SweepFaults({
//       .setup = [&] { scene.emplace(description); extension = ExtensionOf(scene->Object(0)); },
//       .operation = [&] { extension->Ghost(1); },
//       .check = [&] { EXPECT_EQ(extension->Restore(), S_OK); },
//       .teardown = [&] { extension = {}; return scene->Teardown(); }});
//   EXPECT_GT(outcome.attempts, 1);
//
// Each attempt starts from velhost::ResetProcessState() (render map, record
// and faults reset) before its setup runs, and resets it again after its
// teardown, once the leak checks are done.
//
// The sweep runs the call record during each attempt (to tell which call the
// fault hit): an operation must not use the record itself.
//
// Operations that give something up (velhost::OpKind::GiveUp) are never
// made to fail: the sweep skips them when it counts calls of one operation
// and the stand-in skips them for velhost::Op::Any.

#include <cstdint>
#include <functional>
#include <string>

#include "VELRuntime.h"
#include "velhost/Faults.h"
#include "velhost/Scene.h"

namespace kepmrl::test {

struct SweepCase {
  // Builds what the operation works on; runs before each attempt, unarmed.
  std::function<void()> setup;
  // The operation under test; runs with the fault armed.
  std::function<void()> operation;
  // Runs after each attempt with the fault disarmed; may be empty. The
  // argument tells whether the fault was reached in that attempt.
  std::function<void(bool faultReached)> check;
  // Gives up everything setup built (handles first, then the scene) and
  // gives the scene's teardown report.
  std::function<velhost::TeardownReport()> teardown;
};

struct SweepFault {
  velhost::Op op = velhost::Op::Any;
  velhost::FaultKind kind = velhost::FaultKind::Throw;
  HRESULT status = E_FAIL;  // for FaultKind::Status
  // A sweep that has not completed after this many attempts fails.
  std::int64_t maxAttempts = 100000;
  // The operation is a destruction: an injected throw must not come out.
  bool keptIn = false;
};

struct SweepOutcome {
  std::int64_t attempts = 0;       // attempts run, the last (completing) one included
  std::int64_t faultsReached = 0;  // attempts in which the fault was reached
  bool completed = false;          // an attempt ran without reaching the fault
};

SweepOutcome SweepFaults(const SweepCase& sweep, const SweepFault& fault = {});

// The operation that the fault of the latest attempt struck (its first
// failing call), or velhost::Op::Count when it was not reached: for checks.
velhost::Op LastStruck() noexcept;

// "Throw", "Status", "PartThenStatus", ...
const char* KindName(velhost::FaultKind kind);

// "Throw fault at call 7 of Any", for traces.
std::string Describe(const SweepFault& fault, std::int64_t callNumber);

}  // namespace kepmrl::test
