// Where the full fault sweep's faults struck, placed in the plug-in's
// sources by the stack each struck from (tests/support/CallSites.h): every
// struck location lies in a host call site found in the sources, and every
// site is reached by a fault of each kind that can apply to it (status where
// the call returns a status, null where it may give null, the handed-back
// kinds where it fills an out-parameter, throws wherever it can throw), or
// stands on a list below with the reason. The lists are checked both ways:
// an entry that no longer holds fails too.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/CallSites.h"
#include "support/FaultSweep.h"
#include "support/FullSweep.h"
#include "support/TestHost.h"

namespace kepmrl::test {
namespace {

using velhost::FaultKind;

struct Explained {
  const char* file;
  const char* text;  // a part of the site's first line (or of the struck line)
  const char* reason;
  enum { kBoth, kLegacy, kRenderMap } mode = kBoth;
};

constexpr const char* kModule = "module/KEPMrlGhostingModule.cpp";
constexpr const char* kShading = "shading/KEPMrlProductShadingAndColors.cpp";
constexpr const char* kGhosting = "ghosting/KEPMrlGhostingServices.cpp";
constexpr const char* kHandleSet = "ghosting/HandleSet.cpp";
constexpr const char* kCapturePath = "shading/CapturePath.h";
constexpr const char* kIdentitySet = "shading/IdentitySet.h";
constexpr const char* kIdentitySetGrowth = "shading/IdentitySet.cpp";
constexpr const char* kRecordPool = "shading/RecordPool.cpp";
constexpr const char* kRecordPoolInline = "shading/RecordPool.h";
constexpr const char* kInherit = "module/KEPMrlInherit.h";
constexpr const char* kAtLoad =
    "made at load (or retrieved then and cached): load_fault_sweep_test sweeps the load in child "
    "processes";
constexpr const char* kRenderMapOnly = "render-map mode only";

// Sites that no fault of any kind reaches.
const Explained kUnreached[] = {
    {kModule, "VELGetEnvValue(", kAtLoad},
    {kModule, "RegisterFunctionCreation(kServicesClassName", kAtLoad},
    {kModule, "fct_RetrieveMetaObject(kServicesClassName", kAtLoad},
    {kModule, "fct_RetrieveMetaObject(kExtensionClassName", kAtLoad},
    {kModule, "fct_FindMetaObject(type)", kAtLoad},
    {kModule, "SetExtensionOf(typeMeta)", kAtLoad},
    {kShading, "material.AddReference();",
     "struck inside NewMaterial::AddReference, whose own line is credited"},
    {kGhosting, "SetOpacity(kSolidOpacity)", kRenderMapOnly, Explained::kLegacy},
    {kGhosting, "PLMSimRenderMap::Enable();", kRenderMapOnly, Explained::kLegacy},
    {kGhosting, "solid.RemoveDuplicates();", kRenderMapOnly, Explained::kLegacy},
    {kGhosting, "PushType(occurrence", kRenderMapOnly, Explained::kLegacy},
    {kGhosting, "const VELBaseUnknown_var copy(handle);", kRenderMapOnly, Explained::kLegacy},
    {kGhosting, "PLMSimRenderMap::PopType(handle);", kRenderMapOnly, Explained::kLegacy},
    {kGhosting, "PLMSimRenderMap::Disable();", kRenderMapOnly, Explained::kLegacy},
    {kGhosting, "PLMSimRenderMap::PopType(copy);", kRenderMapOnly, Explained::kLegacy},
    {kGhosting, "PLMSimRenderMap::PopType(*pushed);", kRenderMapOnly, Explained::kLegacy},
    {kGhosting, "const VELIPLMNavOccurrence_var navigation(occurrence);",
     "legacy mode's one-by-one ghosting only", Explained::kRenderMap},
    {kHandleSet, "const VELBaseUnknown_var released(std::move(entry.handle));",
     "moves the handle out and gives it up: no call that can fail"},
    {kShading, "VELI3DGeoVisu_var next(std::move(start));",
     "moves the handle on: no call that can fail"},
};

// Sites that faults reach, but not those of one kind that applies there.
struct KindExplained {
  const char* file;
  const char* text;
  FaultKind kind;
  const char* reason;
  decltype(Explained::kBoth) mode = Explained::kBoth;
};
// None today: every site that a fault reaches is reached by each kind that
// applies to it (the destructions included, where only throws are kept out
// but for the withdrawals, which faults of every kind reach).
const std::vector<KindExplained> kKindUnreached = {};

// Host calls and allocations that no host operation's name shows.
constexpr const char* kAllocates = "the plug-in's own allocation (GlobalNew)";
const Explained kImplicit[] = {
    {kHandleSet, "grown.reserve(capacity);", kAllocates},
    {kHandleSet, "_order.reserve(capacity);", kAllocates},
    {kHandleSet, "std::vector<Slot> grown(slots);", kAllocates},
    {kHandleSet, "_entries.push_back(Entry{key, true, handle});",
     "copies the handle (AddRef) into the entries"},
    {kHandleSet, "handles.reserve(", kAllocates},
    {kHandleSet, "handles.push_back(handle)", "copies the handle (AddRef)"},
    {kHandleSet, "}",
     "the end of Insert: its entry's copy of the handle, as the return "
     "address of its last call"},
    {kGhosting, "KEPMrlGhostingServices::KEPMrlGhostingServices()",
     "the base class's construction"},
    {kShading, "KEPMrlProductShadingAndColors::KEPMrlProductShadingAndColors()",
     "the base class's construction"},
    {kInherit, "KEPMrlInherit() = default;", "the interface's construction, below either class"},
    {kShading, "return recordPool.Make(", kAllocates},
    {kRecordPool, "_blocks.reserve(", kAllocates},
    {kRecordPool, "_blocks.push_back(", kAllocates},
    {kRecordPoolInline, "return MakeInNextBlock(",
     "a record in a new block (RecordPool::MakeInNextBlock): the block, or its material's "
     "reference"},
    {kIdentitySet, "return InsertElsewhere(key);",
     "the identity set's growth out of line (IdentitySet::InsertElsewhere)"},
    {kIdentitySetGrowth, "std::vector<std::uint64_t> table(slots, 0);", kAllocates},
    {kIdentitySetGrowth, "std::vector<Word*> covering(", kAllocates},
    {kIdentitySetGrowth, "_blocks.push_back(", kAllocates},
    {kHandleSet, "room.resize(count);", kAllocates},
    {kIdentitySetGrowth, "MakeRoom(", "the table's growth (IdentitySet::MakeRoom)"},
    {kIdentitySetGrowth, "Grow(", "the table's growth (IdentitySet::Grow)"},
    {kIdentitySetGrowth, "CoverChunks(", "the directory's growth (IdentitySet::CoverChunks)"},
    {kIdentitySetGrowth, "MakeChunk(", "a new bitmap (IdentitySet::MakeChunk)"},
    {kIdentitySetGrowth, "ReserveBitmaps(",
     "room made for the bitmaps (IdentitySet::ReserveBitmaps)"},
    {kIdentitySetGrowth, "GiveUpBitmaps(",
     "the bitmaps moved to the table (IdentitySet::GiveUpBitmaps)"},
    {kIdentitySetGrowth, "InsertInTable(", "the table's growth (IdentitySet::InsertInTable)"},
    {kShading, "captured.Insert(", "the identity set's growth (IdentitySet::Insert)"},
    {kShading, "IdentitySet captured(", "room made for the last capture's identities"},
    {kCapturePath, "_slots.push_back(std::make_unique<CaptureFrame>());", kAllocates},
    {kShading, "path.Push(next)", "a new frame slot (CapturePath::Push)"},
    {kShading, "overrideRecord = std::make_unique<KEPMrlRepProperties>(", kAllocates},
    {kShading, "return RestoreRepMaterial(geoVisu, overrideRecord.get());",
     "passes the handle by value (AddRef)"},
};

template <class Entry>
bool AppliesNow(const Entry& entry) {
  if (entry.mode == Explained::kBoth) return true;
  return (entry.mode == Explained::kLegacy) == LegacyMode();
}

template <class Entry>
bool Names(const Entry& entry, const CallSite& site) {
  return AppliesNow(entry) && site.file == entry.file &&
         site.text.find(entry.text) != std::string::npos;
}

// The text of a line of the plug-in's sources ("dir/file.cpp:123").
std::string LineAt(const std::string& where) {
  const auto colon = where.rfind(':');
  std::ifstream in(std::string(KEPMRL_SOURCE_DIR) + "/" + where.substr(0, colon));
  const int wanted = std::atoi(where.c_str() + colon + 1);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number)
    if (number == wanted) return line;
  return "";
}

// What the sweep struck at a site: the operations and kinds of its faults.
std::set<std::pair<velhost::Op, FaultKind>> StruckAt(const Placement& placement,
                                                     const CallSite& site) {
  std::set<std::pair<velhost::Op, FaultKind>> struck;
  for (const auto& [where, faults] : placement)
    if (Covers(site, where)) struck.insert(faults.begin(), faults.end());
  return struck;
}

// The kinds of fault that can reach a site: those the sweep fails any of
// its operations with (the operations being those that faults struck there).
std::set<FaultKind> KindsThatApply(const std::set<std::pair<velhost::Op, FaultKind>>& struck) {
  std::set<FaultKind> kinds;
  for (const auto& [op, kind] : struck)
    for (const FaultClass& faultClass : FaultClasses())
      if (Swept(op, faultClass.kind)) kinds.insert(faultClass.kind);
  return kinds;
}

class FaultSitesTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    FullSweep();
    ASSERT_FALSE(HasFailure()) << "the sweep failed: see FaultSweepTest";
    sites = ListCallSites(KEPMRL_SOURCE_DIR);
    placement = Place(FullSweep().strikes, Plugin().path, KEPMRL_SOURCE_DIR);
    ASSERT_FALSE(sites.empty()) << "no call site found in the sources";
    ASSERT_FALSE(placement.empty()) << "no fault could be placed in the sources";
  }
  std::vector<CallSite> sites;
  Placement placement;
};

TEST_F(FaultSitesTest, EveryStruckLocationLiesInAListedSiteOrStandsExplained) {
  // (Which of the implicit ones are struck hangs on the build's inlining and
  // on whether the global operator new can be faulted: not every one need be.)
  for (const auto& [where, faults] : placement) {
    if (std::any_of(sites.begin(), sites.end(),
                    [&](const CallSite& site) { return Covers(site, where); }))
      continue;
    const std::string file = where.substr(0, where.rfind(':'));
    const std::string line = LineAt(where);
    const bool explained =
        std::any_of(std::begin(kImplicit), std::end(kImplicit), [&](const Explained& entry) {
          return file == entry.file &&
                 (std::string(entry.text) == "}" ? line == "}"
                                                 : line.find(entry.text) != std::string::npos);
        });
    EXPECT_TRUE(explained) << "struck outside every listed site, unexplained: " << where << "  "
                           << line;
  }
}

TEST_F(FaultSitesTest, EveryCallSiteIsReachedOrStandsExplained) {
  std::vector<const CallSite*> unreached;
  for (const CallSite& site : sites)
    if (StruckAt(placement, site).empty()) unreached.push_back(&site);
  for (const Explained& entry : kUnreached) {
    if (!AppliesNow(entry)) continue;
    EXPECT_TRUE(std::any_of(unreached.begin(), unreached.end(),
                            [&](const CallSite* site) { return Names(entry, *site); }))
        << "explained as unreached but reached, or gone: " << entry.file << "  " << entry.text;
  }
  for (const CallSite* site : unreached) {
    if (site->giveUpOnly) continue;  // never faulted
    EXPECT_TRUE(std::any_of(std::begin(kUnreached), std::end(kUnreached),
                            [&](const Explained& entry) { return Names(entry, *site); }))
        << "a host call site no fault reaches: " << site->Where() << "  " << site->text;
  }
}

TEST_F(FaultSitesTest, EverySiteIsReachedByEachKindThatAppliesToIt) {
  std::set<const KindExplained*> stillHolding;
  for (const CallSite& site : sites) {
    const auto struck = StruckAt(placement, site);
    for (FaultKind kind : KindsThatApply(struck)) {
      if (std::any_of(struck.begin(), struck.end(),
                      [&](const auto& fault) { return fault.second == kind; }))
        continue;
      const KindExplained* explained = nullptr;
      for (const KindExplained& entry : kKindUnreached)
        if (entry.kind == kind && Names(entry, site)) explained = &entry;
      if (explained) {
        stillHolding.insert(explained);
        continue;
      }
      ADD_FAILURE() << KindName(kind) << " faults apply to " << site.Where()
                    << " but none reach it  " << site.text;
    }
  }
  for (const KindExplained& entry : kKindUnreached) {
    if (!AppliesNow(entry)) continue;
    EXPECT_TRUE(stillHolding.count(&entry))
        << "explained as not reached by " << KindName(entry.kind)
        << " faults, but reached, or gone: " << entry.file << "  " << entry.text;
  }
}

}  // namespace
}  // namespace kepmrl::test
