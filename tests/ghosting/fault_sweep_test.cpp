// The full fault sweep (tests/support/FullSweep.h): every entry point of the
// plug-in survives every host fault, in every class that applies, once and
// from then on; the load has its own sweep in a child process per fault
// (load_fault_sweep_test). Where the faults struck in the sources is checked
// by fault_sites_test.cpp, the figures by fault_report_test.cpp: the three
// suites make one executable, which runs the sweep once.

#include <gtest/gtest.h>

#include "support/FullSweep.h"
#include "support/TestHost.h"

namespace kepmrl::test {
namespace {

class FaultSweepTest : public HostTest {};

TEST_F(FaultSweepTest, EveryEntryPointSurvivesEveryHostFault) {
  const SweepCoverage& coverage = FullSweep();
  ASSERT_FALSE(HasFailure());
  // Every entry point is reached by some fault, but those that only give up
  // (Release, SubReference, Destroy; the service's in legacy mode, which has
  // no render-map entries to withdraw).
  for (const EntryPointCoverage& entry : coverage.entryPoints) {
    EXPECT_TRUE(entry.completed) << entry.name;
    const bool givesUpOnly = entry.name == "extension destruction" ||
                             (entry.name == "service destruction" && LegacyMode());
    EXPECT_EQ(entry.injections == 0, givesUpOnly)
        << entry.name << ": " << entry.injections << " injections";
  }
}

}  // namespace
}  // namespace kepmrl::test
