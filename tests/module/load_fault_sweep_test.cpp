// The load under host faults, thrown, status and null, once and from then
// on: for each k, a child process arms the fault at host call k, loads the
// plug-in (its static initialisers run then), checks that it works in the
// mode it should, and exits; the parent checks that it exited cleanly. A
// throw must not end the process: the load step it strikes is abandoned and
// what that step did not register is missing, visibly (the service cannot be
// made, a product has no extension), while the rest works. A null fault
// strikes only where the host may give null (a meta-object looked up by
// name). This executable never loads the plug-in itself, so that every child
// loads it afresh.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "BuiltModule.h"
#include "KEPIMrlGhostingServices.h"
#include "velhost/Alive.h"
#include "velhost/Faults.h"
#include "velhost/Module.h"
#include "velhost/Process.h"
#include "velhost/Record.h"
#include "velhost/RenderMap.h"
#include "velhost/Scene.h"

namespace kepmrl::test {
namespace {

// Child exit codes.
enum Outcome : int {
  kCompleted = 0,  // worked, the fault was not reached
  kReached = 1,    // worked, the fault was reached
  kLoadFailed = 10,
  kBadMarker,
  kWrongMode,
  kNoService,
  kGhostFailed,
  kLeftAlive,
  kReachedLacking = 2,  // worked as far as it was registered; the rest visibly missing
};

// The operation that the fault struck: the k-th call it counted.
velhost::Op Struck(const std::vector<velhost::HostCall>& calls, const velhost::Fault& fault) {
  std::int64_t counted = 0;
  for (const velhost::HostCall& call : calls)
    if (velhost::faults::Applies(call.op, fault.kind) && ++counted == fault.callNumber)
      return call.op;
  return velhost::Op::Count;
}

int LoadUnderFault(const velhost::Fault& fault) {
  velhost::Module module;
  std::string error;
  velhost::record::Start();
  velhost::faults::Arm(fault);
  const bool loaded = velhost::LoadModule(kepmrl::BuiltModulePath(), module, error);
  const bool reached = velhost::faults::Reached();
  velhost::faults::Disarm();
  velhost::record::Stop();
  const velhost::Op struck = reached ? Struck(velhost::record::Take(), fault) : velhost::Op::Count;
  if (!loaded) return kLoadFailed;
  if (!module.marker || module.marker() != 1) return kBadMarker;

  // A failed environment lookup counts as the variable being absent.
  const bool legacy =
      std::getenv("KEPMRL_OLD_GHOSTING") != nullptr && struck != velhost::Op::GetEnvValue;
  // A load step that a throw abandoned, or a product type that was not found,
  // may leave the service or the extension unregistered.
  const bool mayLack =
      reached && (fault.kind == velhost::FaultKind::Throw || struck == velhost::Op::FindMetaObject);
  int outcome = reached ? kReached : kCompleted;
  {
    velhost::SceneDescription description;
    const int root = description.Assembly("Root");
    description.Part("Part", root, {0.8f, 0.2f, 0.2f});
    velhost::Scene scene(description);
    const std::vector<velhost::Look> before = scene.DisplayAll();
    {
      const KEPIMrlGhostingServices_var service(
          VELBaseUnknown_var::Adopt(velhost::CreateByName("KEPMrlGhostingServices")));
      if (service.IsNull() && !mayLack) return kNoService;
      if (service.IsNull()) {
        outcome = kReachedLacking;
      } else {
        // Only render-map mode registers an opacity.
        if ((velhost::RenderMap().opacities == 0) != legacy) outcome = kWrongMode;
        const HRESULT ghosted = service->GhostProduct(scene.Object(root), 1);
        if (ghosted == E_FAIL && mayLack && scene.DisplayAll() == before) {
          if (outcome != kWrongMode) outcome = kReachedLacking;  // no extension to be found
        } else {
          if (ghosted != S_OK) outcome = kGhostFailed;
          if (scene.Displayed(1).opacity != 25) outcome = kGhostFailed;
        }
        if (service->UnghostAll() != S_OK) outcome = kGhostFailed;
        if (scene.DisplayAll() != before) outcome = kGhostFailed;
      }
    }
    if (!scene.Teardown().Clean()) outcome = kLeftAlive;
  }
  velhost::ResetProcessState();
  if (!velhost::Alive().Nothing()) outcome = kLeftAlive;
  return outcome;
}

// Runs `run` in a child; its exit code, or -1 when it did not exit.
int InChild(const std::function<int()>& run) {
  std::cout.flush();
  const pid_t child = fork();
  if (child < 0) return -2;
  if (child == 0) std::exit(run());  // exit: the leak check runs too
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -2;
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(LoadFaultSweep, TheLoadSurvivesEveryHostFault) {
  struct Class {
    const char* name;
    velhost::FaultKind kind;
    bool persistent;
  };
  const Class classes[] = {{"throw once", velhost::FaultKind::Throw, false},
                           {"throw from then on", velhost::FaultKind::Throw, true},
                           {"status once", velhost::FaultKind::Status, false},
                           {"status from then on", velhost::FaultKind::Status, true},
                           {"null once", velhost::FaultKind::Null, false},
                           {"null from then on", velhost::FaultKind::Null, true}};
  std::int64_t injections = 0;
  std::int64_t children = 0;
  std::int64_t lacking = 0;
  for (const Class& faultClass : classes) {
    std::int64_t reachedHere = 0;
    for (std::int64_t k = 1;; ++k) {
      velhost::Fault fault;
      fault.callNumber = k;
      fault.kind = faultClass.kind;
      fault.persistent = faultClass.persistent;
      const int outcome = InChild([&] { return LoadUnderFault(fault); });
      ++children;
      ASSERT_TRUE(outcome == kCompleted || outcome == kReached || outcome == kReachedLacking)
          << faultClass.name << " fault at host call " << k << ": the child "
          << (outcome == -1 ? "did not exit (a crash?)" : "exited with " + std::to_string(outcome));
      if (outcome == kCompleted) break;
      ++reachedHere;
      if (outcome == kReachedLacking) ++lacking;
      ASSERT_LT(k, 10000) << "the load never completes without reaching the fault";
    }
    std::cout << "load sweep, " << faultClass.name << ": " << reachedHere << " injections\n";
    injections += reachedHere;
  }
  std::cout << "load sweep: " << injections << " injections in " << children
            << " child processes\n";
  // The environment lookup at least returns a status that can fail.
  EXPECT_GT(injections, 0);
  // Abandoned steps and unknown types show as something missing.
  EXPECT_GT(lacking, 0);
}

// A product type that the lookup does not find is still handed on: each of
// the three registrations is made, with whatever the lookup gave. The
// sweep above sees outcomes only; this reads the call record.
TEST(LoadFaultSweep, ATypeLookupThatGivesNullIsStillRegistered) {
  for (std::int64_t lookup = 1; lookup <= 3; ++lookup) {
    SCOPED_TRACE("lookup " + std::to_string(lookup) + " gives null");
    const int registrations = InChild([lookup] {
      velhost::Fault fault;
      fault.op = velhost::Op::FindMetaObject;
      fault.kind = velhost::FaultKind::Null;
      fault.callNumber = lookup;
      velhost::Module module;
      std::string error;
      velhost::record::Start();
      velhost::faults::Arm(fault);
      const bool loaded = velhost::LoadModule(kepmrl::BuiltModulePath(), module, error);
      const bool reached = velhost::faults::Reached();
      velhost::faults::Disarm();
      velhost::record::Stop();
      const std::vector<velhost::HostCall> calls = velhost::record::Take();
      velhost::ResetProcessState();
      if (!loaded || !reached) return 100;
      return static_cast<int>(velhost::record::Lines(calls, {velhost::Op::SetExtensionOf}).size());
    });
    EXPECT_EQ(registrations, 3);
  }
}

}  // namespace
}  // namespace kepmrl::test
