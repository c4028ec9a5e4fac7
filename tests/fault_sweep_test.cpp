// The full fault sweep: every entry point of the plug-in (both constructions
// and destructions, the six operations of the extension and the five of the
// service; the load has its own sweep in a child process per fault) run with
// host call k = 1, 2, ... failing, once and from then on, in each fault class
// that applies, until it completes without reaching the fault. After every
// attempt: only the injected exception came out, unchanged; everything can
// still be undone and destroyed, also with a second fault armed during that
// clean-up; and once torn down nothing is alive or referenced. It ends by
// printing what it covered, and the places where the plug-in calls the host
// that no injection reached.

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "KEPIMrlGhostingServices.h"
#include "KEPIProductShadingAndColors.h"
#include "VELVisualization.h"
#include "support/CallSites.h"
#include "support/FaultSweep.h"
#include "support/TestHost.h"
#include "velhost/Faults.h"
#include "velhost/Process.h"
#include "velhost/Record.h"
#include "velhost/RenderMap.h"
#include "velhost/Scene.h"

namespace {

// The stack at the most recent throw of an injected fault's exception.
std::vector<void*> g_injectedThrowFrames;

}  // namespace

// Sees every exception thrown in the process before it is thrown, so that an
// injected one can be placed in the plug-in's sources. Passes on at once.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (type && ((*type == typeid(VELError) &&
                static_cast<VELError*>(thrown)->Code() == velhost::kFaultErrorCode) ||
               *type == typeid(velhost::InjectedNoMemory))) {
    void* frames[96];
    const int depth = backtrace(frames, 96);
    g_injectedThrowFrames.assign(frames, frames + depth);
  }
  next(thrown, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1

namespace kepmrl::test {
namespace {

using velhost::FaultKind;

// Root (assembly)
// +-- Sub (assembly, a material of its own)
// |   +-- A  red
// |   +-- B  blue, lacking the model-events interface
// +-- C  green, with other state in the inheritance word
velhost::SceneDescription SweepScene() {
  velhost::SceneDescription description;
  const int root = description.Assembly("Root");
  const int sub = description.Assembly("Sub", root);
  description.nodes[sub].material = velhost::Rgb{0.5f, 0.5f, 0.4f};
  description.Part("A", sub, {0.9f, 0.1f, 0.1f});
  const int b = description.Part("B", sub, {0.1f, 0.1f, 0.9f});
  description.nodes[b].missing = static_cast<unsigned>(velhost::Iface::ModelEvents);
  const int c = description.Part("C", root, {0.1f, 0.8f, 0.1f});
  description.nodes[c].inheritanceWord = 0x3u << 24 | 7u;
  return description;
}

// What a person sees and what the host stores, references left out.
std::vector<std::string> Picture(const velhost::Scene& scene) {
  std::vector<std::string> picture;
  for (int n = 0; n < scene.Size(); ++n) {
    const velhost::Look look = scene.Displayed(n);
    const velhost::NodeState s = scene.State(n);
    picture.push_back(scene.Name(n) + ": opacity " + std::to_string(look.opacity) + " pick " +
                      std::to_string(look.pickable) + " colour " + std::to_string(look.colour.r) +
                      "," + std::to_string(look.colour.g) + "," + std::to_string(look.colour.b) +
                      " map " + std::to_string(look.renderMap) + " stored " +
                      std::to_string(s.pick) + "/" + std::to_string(s.opacityOwn) + "/" +
                      std::to_string(s.opacityBelow) + " word " +
                      std::to_string(s.inheritanceWord) + " value " + std::to_string(s.repValue));
  }
  return picture;
}

// What one attempt works on.
struct World {
  std::optional<velhost::Scene> scene;
  KEPIMrlGhostingServices_var service;
  std::vector<KEPIProductShadingAndColors_var> extensions;
  std::optional<velhost::TeardownReport> report;  // when the operation tore the scene down
  std::vector<std::string> before;

  VELBaseUnknown* Object(const char* name) const { return scene->Object(scene->Find(name)); }
  VELBaseUnknown* Navigation(const char* name) const {
    return scene->Interface(scene->Find(name), velhost::Iface::NavOccurrence);
  }
  KEPIProductShadingAndColors& Extension(const char* name) {
    extensions.push_back(ExtensionOf(Object(name)));
    if (extensions.back().IsNull()) ThrowErrorNullVar();
    return *extensions.back().GetPointer();
  }
  void Reset() {
    extensions.clear();
    service = KEPIMrlGhostingServices_var();
    report.reset();
    scene.reset();
    before.clear();
  }
  void Build(bool withService) {
    scene.emplace(SweepScene());
    before = Picture(*scene);
    if (withService) service = CreateService();
  }
};

struct EntryPoint {
  const char* name;
  bool service;                           // the world has a service to start with
  bool givesUp;                           // runs in a destructor: no throw faults
  std::function<void(World&)> prepare;    // unarmed, after the world is built
  std::function<void(World&)> operation;  // armed
  bool changesThroughService = true;      // with a service: only the service changes products
};

class Selection {
 public:
  explicit Selection(std::initializer_list<VELBaseUnknown*> objects) {
    for (VELBaseUnknown* object : objects) _list.Append(object);
  }
  const VELRawCollPV& List() const { return _list; }

 private:
  VELRawCollPV _list;
};

std::vector<EntryPoint> EntryPoints() {
  auto nothing = [](World&) {};
  return {
      {"service construction", false, false, nothing,
       [](World& w) { w.service = CreateService(); }},
      {"service destruction", true, true,
       [](World& w) {
         w.service->GhostProduct(w.Object("A"), 1);
         w.service->GhostAllExcept(w.Object("Root"), Selection{w.Object("Sub")}.List(), 1);
       },
       [](World& w) { w.service = KEPIMrlGhostingServices_var(); }},
      // A cast that the host fails gives no extension: nothing to call.
      {"extension construction", false, false, nothing,
       [](World& w) { w.extensions.push_back(ExtensionOf(w.Object("Root"))); }},
      {"extension destruction", false, true,
       [](World& w) {
         w.Extension("Root").Ghost(1);
         w.Extension("A").GhostWithColor(2);
         w.Extension("Sub").SaveInitialState();
         w.extensions.clear();
       },
       [](World& w) { w.report = w.scene->Teardown(); }},
      // Beyond the list: what the runtime asks of the classes.
      {"class identity", true, false, [](World& w) { w.Extension("Sub"); },
       [](World& w) {
         w.service->IsAKindOf("KEPIMrlGhostingServices");
         w.service->IsA();
         w.extensions.back()->IsAKindOf("KEPIProductShadingAndColors");
         w.extensions.back()->IsA();
       }},
      {"factory exports", false, false, nothing,
       [](World& w) {
         Plugin().serviceFactory(nullptr, nullptr);
         IUnknown* made = Plugin().extensionFactory(w.Object("C"), nullptr);
         if (made) made->Release();
       }},
      {"Ghost", false, false, [](World& w) { w.Extension("Root").Ghost(1); },
       [](World& w) { w.extensions.back()->Ghost(0); }},
      {"Unghost", false, false, [](World& w) { w.Extension("Root").Ghost(1); },
       [](World& w) { w.extensions.back()->Unghost(); }},
      {"SetSemiTransparent", false, false, [](World& w) { w.Extension("Sub").Ghost(1); },
       [](World& w) { w.extensions.back()->SetSemiTransparent(); }},
      {"Restore", false, false,
       [](World& w) {
         w.Extension("A").GhostWithColor(0);
         w.Extension("Root").Ghost(1);
       },
       [](World& w) { w.extensions.back()->Restore(); }},
      {"SaveInitialState", false, false, [](World& w) { w.Extension("Root"); },
       [](World& w) { w.extensions.back()->SaveInitialState(); }},
      // The capture before this one threw between its two appends, so the
      // capture lists are out of step when this one starts.
      {"SaveInitialState after a failed one", false, false,
       [](World& w) {
         KEPIProductShadingAndColors& extension = w.Extension("Root");
         velhost::Fault second;
         second.op = velhost::Op::ListAppend;
         second.callNumber = 2;
         velhost::faults::Arm(second);
         EXPECT_THROW(extension.SaveInitialState(), velhost::InjectedNoMemory);
         velhost::faults::Disarm();
       },
       [](World& w) { w.extensions.back()->SaveInitialState(); }},
      {"GhostWithColor", false, false, [](World& w) { w.Extension("Sub").Ghost(1); },
       [](World& w) { w.extensions.back()->GhostWithColor(3); }},
      {"GhostProduct", true, false, nothing,
       [](World& w) { w.service->GhostProduct(w.Navigation("Root"), 1); }},
      {"GhostProductWithColor", true, false, nothing,
       [](World& w) { w.service->GhostProductWithColor(w.Object("Sub"), 2); }},
      {"UnghostProduct", true, false,
       [](World& w) {
         w.service->GhostProduct(w.Object("A"), 1);
         w.service->GhostAllExcept(w.Object("Root"), Selection{w.Object("A")}.List(), 0);
       },
       [](World& w) { w.service->UnghostProduct(w.Navigation("A")); },
       // The assembly's capture holds the part's ghost, so after an undo
       // interrupted half-way the service alone does not bring the part's own
       // look back; the extensions' restores that follow do.
       false},
      {"GhostAllExcept", true, false, nothing,
       [](World& w) {
         w.service->GhostAllExcept(w.Object("Root"), Selection{w.Object("A"), nullptr}.List(), 1);
       }},
      {"UnghostAll", true, false,
       [](World& w) {
         w.service->GhostProduct(w.Object("A"), 1);
         w.service->GhostAllExcept(w.Object("Root"), Selection{w.Object("Sub")}.List(), 1);
         w.service->GhostProductWithColor(w.Object("C"), 1);
       },
       [](World& w) { w.service->UnghostAll(); }},
  };
}

// Undoes everything that can be undone: the service's UnghostAll, then
// Restore on every extension. With `faultAllowed` the injected exception
// may come out of any of them (and is swallowed here); otherwise nothing
// may throw, and each must succeed when `mustSucceed`.
void UndoAll(World& w, bool faultAllowed, bool mustSucceed, bool serviceOnly = false) {
  auto guarded = [&](const std::string& what, const std::function<HRESULT()>& call) {
    try {
      const HRESULT status = call();
      if (mustSucceed) {
        EXPECT_EQ(status, S_OK) << what;
      }
    } catch (const VELError& error) {
      if (!faultAllowed || error.Code() != velhost::kFaultErrorCode)
        ADD_FAILURE() << what << " threw " << error.what();
    } catch (const velhost::InjectedNoMemory& error) {
      if (!faultAllowed) ADD_FAILURE() << what << " threw " << error.what();
    } catch (...) {
      ADD_FAILURE() << what << " threw an exception of another type";
    }
  };
  if (!w.service.IsNull()) guarded("UnghostAll", [&] { return w.service->UnghostAll(); });
  if (serviceOnly) return;
  for (int n = 0; n < w.scene->Size(); ++n) {
    if (!w.scene->State(n).hasExtension) continue;
    guarded("Restore of " + w.scene->Name(n), [&] {
      const KEPIProductShadingAndColors_var extension(w.scene->Object(n));
      if (extension.IsNull()) {
        ADD_FAILURE() << w.scene->Name(n) << ": its extension cannot be reached";
        return S_OK;
      }
      return extension->Restore();
    });
  }
}

struct Coverage {
  int entryPointsReached = 0;
  std::vector<std::pair<std::string, std::int64_t>> perEntryPoint;
  std::int64_t attempts = 0;
  std::map<std::string, std::int64_t> injections;  // by fault class
  std::vector<std::vector<std::uintptr_t>> throwStacks;
};

// The sweep's figures are checked against these lists: a listed call site
// that no thrown injection reaches, and a struck location that no listed
// site covers, must each stand here with the reason, in the mode it holds
// for; an unreached site's entry that no longer applies fails too.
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
constexpr const char* kAtLoad =
    "made at load (or retrieved then and cached): load_fault_sweep_test sweeps the load in child "
    "processes";
constexpr const char* kRenderMapOnly = "render-map mode only";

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
    {kGhosting, "const VELIPLMNavOccurrence_var navigation(occurrence);",
     "legacy mode's one-by-one ghosting only", Explained::kRenderMap},
    {kHandleSet, "const VELBaseUnknown_var released(std::move(entry.handle));",
     "moves the handle out and gives it up: no call that can fail"},
};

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
    {kShading, "return recordPool.Make(", kAllocates},
    {kShading, "_blocks.reserve(", kAllocates},
    {kShading, "_ascending.push_back(", kAllocates},
    {kShading, "_slots.push_back(std::make_unique<CaptureFrame>());", kAllocates},
    {kShading, "std::vector<std::uintptr_t> old(", kAllocates},
    {kShading, "overrideRecord = std::make_unique<KEPMrlRepProperties>(", kAllocates},
    {kShading, "return RestoreRepMaterial(geoVisu, overrideRecord.get());",
     "passes the handle by value (AddRef)"},
};

bool AppliesNow(const Explained& entry) {
  if (entry.mode == Explained::kBoth) return true;
  return (entry.mode == Explained::kLegacy) == LegacyMode();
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

class FaultSweepTest : public HostTest {};

TEST_F(FaultSweepTest, EveryEntryPointSurvivesEveryHostFault) {
  struct Class {
    const char* name;
    FaultKind kind;
    bool persistent;
  };
  const Class classes[] = {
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
  const std::string pluginFile = std::filesystem::path(Plugin().path).filename().string();
  Coverage coverage;
  for (const EntryPoint& entry : EntryPoints()) {
    bool reachedHere = false;
    std::int64_t injectedHere = 0;
    for (const Class& faultClass : classes) {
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
        g_injectedThrowFrames.clear();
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
        if (reached && faultClass.kind == FaultKind::Throw && !g_injectedThrowFrames.empty())
          coverage.throwStacks.push_back(OffsetsIn(g_injectedThrowFrames, pluginFile));
        if (w.report) return;  // the operation tore the scene down
        if (w.service.IsNull() && velhost::RenderMap().entries > 0) {
          // A destruction whose withdrawal failed gave it up: the host keeps
          // that entry, which only the host can now drop.
          EXPECT_TRUE(reached) << "render map entries left without a fault";
          if (!faultClass.persistent) {
            EXPECT_EQ(LastStruck(), velhost::Op::RenderMapPopType)
                << "render map entries left without a failed withdrawal";
            EXPECT_EQ(velhost::RenderMap().entries, 1);
          }
          velhost::ResetProcessState();
        }
        // A second fault while cleaning up, then a clean-up without one. Where
        // only the service changed products, the clean-up goes through it.
        const bool serviceOnly =
            entry.service && entry.changesThroughService && !w.service.IsNull();
        velhost::Fault second;
        second.callNumber = 1 + attempt % 5;
        second.kind = FaultKind::Throw;
        velhost::faults::Arm(second);
        UndoAll(w, true, false, serviceOnly);
        velhost::faults::Disarm();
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
      // Throw faults go through the operations one by one: the allocator
      // cannot throw (it gives null, which the null class covers).
      // A destruction is only thrown at by the calls that a host lets throw
      // there: the render map's withdrawals.
      std::vector<velhost::Op> ops{velhost::Op::Any};
      if (faultClass.kind == FaultKind::Throw && entry.givesUp) {
        ops = {velhost::Op::RenderMapPopType, velhost::Op::RenderMapDisable};
      } else if (faultClass.kind == FaultKind::Throw) {
        ops.clear();
        for (int op = 0; op < static_cast<int>(velhost::Op::Count); ++op)
          if (velhost::OpKindOf(static_cast<velhost::Op>(op)) != velhost::OpKind::GiveUp &&
              velhost::OpKindOf(static_cast<velhost::Op>(op)) != velhost::OpKind::Alloc)
            ops.push_back(static_cast<velhost::Op>(op));
      }
      for (velhost::Op op : ops) {
        SweepFault fault;
        fault.op = op;
        fault.kind = faultClass.kind;
        fault.keptIn = entry.givesUp;
        armedOp = op;
        attempt = 0;
        const SweepOutcome outcome = SweepFaults(sweep, fault);
        EXPECT_TRUE(outcome.completed);
        coverage.attempts += outcome.attempts;
        coverage.injections[faultClass.name] += outcome.faultsReached;
        reachedHere = reachedHere || outcome.faultsReached > 0;
        injectedHere += outcome.faultsReached;
        if (HasFailure()) {
          std::cout << "the host calls of the failing attempt:\n";
          for (const std::string& call : lastCalls) std::cout << "  " << call << "\n";
          return;
        }
      }
      if (HasFailure()) return;
    }
    if (reachedHere) ++coverage.entryPointsReached;
    coverage.perEntryPoint.emplace_back(entry.name, injectedHere);
  }

  // Where the injected throws struck, in the plug-in's sources.
  std::set<std::uintptr_t> offsets;
  for (const auto& stack : coverage.throwStacks) offsets.insert(stack.begin(), stack.end());
  const auto located = Symbolize(Plugin().path, offsets);
  std::set<std::string> struck;
  for (const auto& stack : coverage.throwStacks) {
    std::vector<std::string> locations;
    for (std::uintptr_t offset : stack)
      if (located.count(offset)) locations.push_back(located.at(offset));
    for (const std::string& where : PluginLocations(locations, KEPMRL_SOURCE_DIR))
      struck.insert(where);
  }
  const std::vector<CallSite> sites = ListCallSites(KEPMRL_SOURCE_DIR);
  std::vector<const CallSite*> unreached;
  int reachedSites = 0;
  for (const CallSite& site : sites) {
    const bool hit = std::any_of(struck.begin(), struck.end(),
                                 [&](const std::string& where) { return Covers(site, where); });
    if (hit)
      ++reachedSites;
    else
      unreached.push_back(&site);
  }
  // Every entry point is reached by some fault, but those that only give up
  // (Release, SubReference, Destroy; the service's in legacy mode, which has
  // no render-map entries to withdraw).
  for (const auto& [name, count] : coverage.perEntryPoint) {
    const bool givesUpOnly =
        name == "extension destruction" || (name == "service destruction" && LegacyMode());
    EXPECT_EQ(count == 0, givesUpOnly) << name << ": " << count << " injections";
  }
  // Every struck location lies in a listed site or stands explained.
  for (const std::string& where : struck) {
    if (std::any_of(sites.begin(), sites.end(),
                    [&](const CallSite& site) { return Covers(site, where); }))
      continue;
    const std::string file = where.substr(0, where.rfind(':'));
    const std::string line = LineAt(where);
    const Explained* explained = nullptr;
    for (const Explained& entry : kImplicit)
      if (file == entry.file &&
          (std::string(entry.text) == "}" ? line == "}" : line.find(entry.text) != line.npos))
        explained = &entry;
    EXPECT_NE(explained, nullptr) << "struck outside every listed site, unexplained: " << where
                                  << "  " << line;
  }
  // (Which of them are struck hangs on the build's inlining and on whether
  // the global operator new can be faulted: not every one need be.)
  // Every listed site is reached, gives up only, is the allocator's (null
  // faults only), or stands explained; an explanation that no longer applies fails.
  for (const Explained& entry : kUnreached) {
    if (!AppliesNow(entry)) continue;
    const bool unreachedStill =
        std::any_of(unreached.begin(), unreached.end(), [&](const CallSite* site) {
          return site->file == entry.file && site->text.find(entry.text) != std::string::npos;
        });
    EXPECT_TRUE(unreachedStill) << "explained as unreached but reached, or gone: " << entry.file
                                << "  " << entry.text;
  }
  for (const CallSite* site : unreached) {
    if (site->giveUpOnly || site->text.find("new ") != std::string::npos) continue;
    const bool explained =
        std::any_of(std::begin(kUnreached), std::end(kUnreached), [&](const Explained& entry) {
          return AppliesNow(entry) && site->file == entry.file &&
                 site->text.find(entry.text) != std::string::npos;
        });
    EXPECT_TRUE(explained) << "a host call site no injection reaches: " << site->Where() << "  "
                           << site->text;
  }
  std::int64_t injections = 0;
  std::cout << "fault sweep: " << EntryPoints().size() << " entry points, "
            << coverage.entryPointsReached
            << " reached by a fault (the load: see "
               "load_fault_sweep_test)\n";
  for (const auto& [name, count] : coverage.injections) {
    std::cout << "  injections, " << name << ": " << count << "\n";
    injections += count;
  }
  std::cout << "  injections in all: " << injections << " in " << coverage.attempts
            << " attempts\n";
  std::cout << "  call sites listed from the sources: " << sites.size() << "; reached by a "
            << "thrown injection: " << reachedSites << "\n";
  for (const auto& [name, count] : coverage.perEntryPoint)
    std::cout << "  " << name << ": " << count << " injections\n";
  for (const CallSite* site : unreached) {
    const char* why = site->giveUpOnly ? " (gives up only: never faulted)"
                      : site->text.find("new ") != std::string::npos
                          ? " (allocator: null faults only)"
                          : "";
    std::cout << "  not reached" << why << ": " << site->Where() << "  " << site->text << "\n";
  }
  EXPECT_FALSE(sites.empty()) << "no call site found in the sources";
  EXPECT_FALSE(struck.empty()) << "no injected throw could be placed in the sources";
}

}  // namespace
}  // namespace kepmrl::test
