// The load under host faults. A throw at load could only end the host's
// process, so the load is swept with status and null faults, once and from
// then on: for each k, a child process arms the fault at host call k, loads
// the plug-in (its static initialisers run then), checks that it works in
// the mode it should, and exits; the parent checks that it exited cleanly.
// This executable never loads the plug-in itself, so that every child loads
// it afresh.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "BuiltModule.h"
#include "KEPIMrlGhostingServices.h"
#include "velhost/Host.h"
#include "velhost/Record.h"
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
  int outcome = reached ? kReached : kCompleted;
  {
    velhost::SceneDescription description;
    const int root = description.Assembly("Root");
    description.Part("Part", root, {0.8f, 0.2f, 0.2f});
    velhost::Scene scene(description);
    {
      const KEPIMrlGhostingServices_var service(
          VELBaseUnknown_var::Adopt(velhost::CreateByName("KEPMrlGhostingServices")));
      if (service.IsNull()) return kNoService;
      // Only render-map mode registers an opacity.
      if ((velhost::RenderMap().opacities == 0) != legacy) outcome = kWrongMode;
      if (service->GhostProduct(scene.Object(root), 1) != S_OK) outcome = kGhostFailed;
      if (scene.Displayed(1).opacity != 25) outcome = kGhostFailed;
      if (service->UnghostAll() != S_OK) outcome = kGhostFailed;
    }
    if (!scene.Teardown().Clean()) outcome = kLeftAlive;
  }
  velhost::ResetProcessState();
  if (!velhost::Alive().Nothing()) outcome = kLeftAlive;
  return outcome;
}

// Runs the load in a child; its exit code, or -1 when it did not exit.
int InChild(const velhost::Fault& fault) {
  std::cout.flush();
  const pid_t child = fork();
  if (child < 0) return -2;
  if (child == 0) std::exit(LoadUnderFault(fault));  // exit: the leak check runs too
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -2;
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(LoadFaultSweep, TheLoadSurvivesEveryStatusAndNullFault) {
  struct Class {
    const char* name;
    velhost::FaultKind kind;
    bool persistent;
  };
  const Class classes[] = {{"status once", velhost::FaultKind::Status, false},
                           {"status from then on", velhost::FaultKind::Status, true},
                           {"null once", velhost::FaultKind::Null, false},
                           {"null from then on", velhost::FaultKind::Null, true}};
  std::int64_t injections = 0;
  std::int64_t children = 0;
  for (const Class& faultClass : classes) {
    std::int64_t reachedHere = 0;
    for (std::int64_t k = 1;; ++k) {
      velhost::Fault fault;
      fault.callNumber = k;
      fault.kind = faultClass.kind;
      fault.persistent = faultClass.persistent;
      const int outcome = InChild(fault);
      ++children;
      ASSERT_TRUE(outcome == kCompleted || outcome == kReached)
          << faultClass.name << " fault at host call " << k << ": the child "
          << (outcome == -1 ? "did not exit (a crash?)" : "exited with " + std::to_string(outcome));
      if (outcome == kCompleted) break;
      ++reachedHere;
      ASSERT_LT(k, 10000) << "the load never completes without reaching the fault";
    }
    std::cout << "load sweep, " << faultClass.name << ": " << reachedHere << " injections\n";
    injections += reachedHere;
  }
  std::cout << "load sweep: " << injections << " injections in " << children
            << " child processes\n";
  // The environment lookup at least returns a status that can fail.
  EXPECT_GT(injections, 0);
}

}  // namespace
}  // namespace kepmrl::test
