#pragma once
// The full fault sweep: every entry point of the plug-in (see SweepWorld.h)
// run with host call k = 1, 2, ... failing, once and from then on, in each
// fault class that applies, until it completes without reaching the fault.
// After every attempt: only the injected exception came out, unchanged;
// everything can still be undone and destroyed, also with a second fault
// armed during that clean-up; and once torn down nothing is alive or
// referenced. Every fault that strikes is kept with the stack it struck
// from, so that the site tests can place it in the plug-in's sources.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/CallSites.h"
#include "velhost/Record.h"

namespace kepmrl::test {

struct FaultClass {
  const char* name;  // "status from then on"
  velhost::FaultKind kind;
  bool persistent;
};
const std::vector<FaultClass>& FaultClasses();

struct EntryPointCoverage {
  std::string name;
  std::int64_t injections = 0;  // attempts in which a fault was reached
  bool completed = false;       // every sweep of it completed
};

struct SweepCoverage {
  std::vector<EntryPointCoverage> entryPoints;
  std::map<std::string, std::int64_t> injections;  // by fault class
  std::int64_t attempts = 0;
  std::set<Strike> strikes;  // every fault that struck, by operation, kind and stack
};

// Runs the sweep the first time it is asked for in the process (its
// failures are the asking test's) and gives what it covered.
const SweepCoverage& FullSweep();

// Whether the sweep fails `op` with faults of `kind`: those that apply,
// but throws at the allocator, which cannot throw (null faults cover it).
bool Swept(velhost::Op op, velhost::FaultKind kind) noexcept;

}  // namespace kepmrl::test
