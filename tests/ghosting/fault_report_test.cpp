// The full fault sweep's figures, printed for the reader: entry points and
// the faults that reached them, injections by fault class, and the host call
// sites of the sources with the kinds of fault that reached each. Checks
// that the two tallies of injections agree and that every kind of fault was
// placed somewhere in the sources.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/CallSites.h"
#include "support/FaultSweep.h"
#include "support/FullSweep.h"
#include "support/TestHost.h"

namespace kepmrl::test {
namespace {

class FaultReportTest : public HostTest {};

TEST_F(FaultReportTest, ReportsWhatTheSweepCovered) {
  const SweepCoverage& coverage = FullSweep();
  ASSERT_FALSE(HasFailure()) << "the sweep failed: see FaultSweepTest";
  const std::vector<CallSite> sites = ListCallSites(KEPMRL_SOURCE_DIR);
  const Placement placement = Place(coverage.strikes, Plugin().path, KEPMRL_SOURCE_DIR);

  std::ostringstream report;
  const auto reached =
      std::count_if(coverage.entryPoints.begin(), coverage.entryPoints.end(),
                    [](const EntryPointCoverage& entry) { return entry.injections > 0; });
  report << "fault sweep: " << coverage.entryPoints.size() << " entry points, " << reached
         << " reached by a fault (the load: see load_fault_sweep_test)\n";
  std::int64_t byClass = 0;
  for (const auto& [name, count] : coverage.injections) {
    report << "  injections, " << name << ": " << count << "\n";
    byClass += count;
  }
  report << "  injections in all: " << byClass << " in " << coverage.attempts << " attempts\n";
  std::int64_t byEntryPoint = 0;
  for (const EntryPointCoverage& entry : coverage.entryPoints) {
    report << "  " << entry.name << ": " << entry.injections << " injections\n";
    byEntryPoint += entry.injections;
  }
  std::map<velhost::FaultKind, int> sitesByKind;
  report << "  call sites listed from the sources: " << sites.size() << "\n";
  for (const CallSite& site : sites) {
    std::set<velhost::FaultKind> kinds;
    for (const auto& [where, faults] : placement)
      if (Covers(site, where))
        for (const auto& fault : faults) kinds.insert(fault.second);
    std::string reachedBy;
    for (velhost::FaultKind kind : kinds) {
      ++sitesByKind[kind];
      reachedBy += std::string(reachedBy.empty() ? "" : ", ") + KindName(kind);
    }
    if (reachedBy.empty()) reachedBy = site.giveUpOnly ? "none (gives up only)" : "none";
    report << "    " << site.Where() << "  " << reachedBy << "\n";
  }
  for (const FaultClass& faultClass : FaultClasses())
    if (!faultClass.persistent)
      report << "  sites reached by " << KindName(faultClass.kind)
             << " faults: " << sitesByKind[faultClass.kind] << "\n";
  std::cout << report.str();

  EXPECT_EQ(byClass, byEntryPoint) << "the tallies by class and by entry point differ";
  EXPECT_EQ(coverage.injections.size(), FaultClasses().size());
  for (const FaultClass& faultClass : FaultClasses())
    EXPECT_GT(sitesByKind[faultClass.kind], 0)
        << KindName(faultClass.kind) << " faults were placed nowhere in the sources";
}

}  // namespace
}  // namespace kepmrl::test
