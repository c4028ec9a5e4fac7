// The plug-in's operations at assembly scale, each beside its two baselines,
// measured in one run so that their ratios can be read from one report:
//   Walk/...            the stand-in's descendants query of the root: the least
//                       any implementation does to see every occurrence once;
//   <Operation>Floor/...  the very host calls the operation makes, bare;
//   <Operation>/...     the operation, reached the way the host reaches it.
// Every time is also given per occurrence (counter per_occurrence, in seconds)
// so that sizes compare. The mode is the plug-in's, fixed when it loads
// (KEPMRL_OLD_GHOSTING); bench/compare-modes.sh runs both. KEPMRL_BENCH_QUICK=1
// runs each benchmark once at its smallest sizes.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "BareHostCalls.h"
#include "BenchAssembly.h"
#include "BuiltModule.h"
#include "CallCheck.h"
#include "KEPIMrlGhostingServices.h"
#include "KEPIProductShadingAndColors.h"
#include "VELVisualization.h"
#include "velhost/Alive.h"
#include "velhost/Allocations.h"
#include "velhost/Module.h"
#include "velhost/Process.h"

namespace kepmrl::bench {
namespace {

// The bare loops are checked against the operations' recorded calls on
// every assembly a figure is taken on: whole up to kRecordedWholeUpTo
// occurrences, by a sample of the record beyond (CallCheck.h).
bool Sampled(int occurrences) { return occurrences > kRecordedWholeUpTo; }
// Once per benchmark and assembly in a run: its repetitions make the same calls.
bool CheckDue(const char* benchmark, const AssemblyKind& kind) {
  static std::set<std::string> checked;
  return checked.insert(std::string(benchmark) + "/" + kind.Name()).second;
}
// Parts ghosted and unghosted one by one in each iteration.
constexpr int kSampledParts = 1000;
constexpr float kSolidOpacity = 1.0f;
constexpr unsigned char kPickable = 1;

bool g_failed = false;

bool Quick() { return std::getenv("KEPMRL_BENCH_QUICK") != nullptr; }
bool Legacy() { return std::getenv("KEPMRL_OLD_GHOSTING") != nullptr; }

void Fail(benchmark::State& state, const std::string& why) {
  g_failed = true;
  state.SkipWithError(why.c_str());
}

bool LoadPlugin(std::string& error) {
  static velhost::Module module;
  return velhost::LoadModule(kepmrl::BuiltModulePath(), module, error);
}

KEPIMrlGhostingServices_var CreateService() {
  const VELBaseUnknown_var created =
      VELBaseUnknown_var::Adopt(velhost::CreateByName("KEPMrlGhostingServices"));
  return KEPIMrlGhostingServices_var(created);
}

void CountPer(benchmark::State& state, int items, const char* label) {
  state.counters["per_occurrence"] = benchmark::Counter(
      double(items), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["occurrences"] = double(items);
  state.SetLabel(std::string(Legacy() ? "legacy" : "rendermap") + " " + label);
}

// Tears the assembly down; what is left alive of it, or of what the plug-in
// made on it, is noted in `problem` (a benchmark must not fail while paused).
void TearDown(BenchAssembly& assembly, std::string& problem) {
  const std::string left = assembly.Teardown();
  if (!left.empty() && problem.empty()) problem = "left alive: " + left;
}

void FailOn(benchmark::State& state, const std::string& problem) {
  if (!problem.empty()) Fail(state, problem);
}

void Check(benchmark::State& state, const CallComparison& comparison) {
  if (comparison.same) return;
  Fail(state, "the bare loop does not make the operation's host calls, " + comparison.difference);
}

// ---------------------------------------------------------------------------

void Walk(benchmark::State& state, AssemblyKind kind) {
  BenchAssembly& assembly = SharedAssembly(kind);
  const VELBaseUnknown_var root(assembly.Root());
  int listed = 0;
  for (auto _ : state) {
    VELListValVELBaseUnknown_var descendants;
    VELSimVizServices::GetAllVizOccurrenceDescendants(root, descendants, 1, 0, -1);
    listed = descendants.Size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["listed"] = listed;
  CountPer(state, assembly.Occurrences(), "descendants query of the root");
}

// The root's extension made (the capture), then Restore, on a fresh assembly each time.
void Capture(benchmark::State& state, AssemblyKind kind) {
  std::unique_ptr<BenchAssembly> assembly;
  std::string problem;
  HRESULT restored = S_OK;
  bool extended = true;
  for (auto _ : state) {
    state.PauseTiming();
    if (assembly) TearDown(*assembly, problem);
    assembly = std::make_unique<BenchAssembly>(kind);
    state.ResumeTiming();
    const KEPIProductShadingAndColors_var extension(assembly->Root());
    if (extension.IsNull()) {
      extended = false;
      continue;
    }
    restored = extension->Restore();
  }
  if (assembly) TearDown(*assembly, problem);
  if (!extended) problem = "the root has no shading-and-colours extension";
  if (restored < 0) problem = "Restore failed";
  FailOn(state, problem);
  CountPer(state, kind.Occurrences(), "extension made, then Restore");
}

void CaptureFloor(benchmark::State& state, AssemblyKind kind) {
  const int depth = kind.level;  // balanced: levels below the root; chain: its length
  std::string problem;
  if (CheckDue(__func__, kind)) {
    // Two assemblies of one description: the same names, each captured once.
    const bool sampled = Sampled(kind.Occurrences());
    CallRecording operation;
    {
      BenchAssembly side(kind);
      operation = RecordedCalls(
          [&] {
            const KEPIProductShadingAndColors_var extension(side.Root());
            if (!extension.IsNull()) extension->Restore();
          },
          sampled);
      TearDown(side, problem);
    }
    CallRecording bareCalls;
    {
      BenchAssembly side(kind);
      bare::CaptureStore store(side.Occurrences(), depth);
      bareCalls = RecordedCalls(
          [&] {
            bare::Capture(side.Root(), store);
            bare::Restore(side.Root(), store);
          },
          sampled);
      store.Clear();
      TearDown(side, problem);
    }
    // The operation also makes the extension and holds a handle on it.
    Check(state, CompareHostCalls(operation, bareCalls, 8, 2));
  }

  std::unique_ptr<BenchAssembly> assembly;
  std::unique_ptr<bare::CaptureStore> store;
  for (auto _ : state) {
    state.PauseTiming();
    store.reset();
    if (assembly) TearDown(*assembly, problem);
    assembly = std::make_unique<BenchAssembly>(kind);
    store = std::make_unique<bare::CaptureStore>(assembly->Occurrences(), depth);
    state.ResumeTiming();
    benchmark::DoNotOptimize(bare::CaptureAndRestore(assembly->Root(), *store));
  }
  store.reset();
  if (assembly) TearDown(*assembly, problem);
  FailOn(state, problem);
  CountPer(state, kind.Occurrences(), "bare host calls of the capture and Restore");
}

// The heap in use by the whole process, as its allocator counts it: block
// headers and rounding included.
std::int64_t AllocatorInUse() {
  const struct mallinfo2 info = mallinfo2();
  return std::int64_t(info.uordblks + info.hblkhd);
}

// What the plug-in keeps per captured occurrence: the heap still in use once
// the root's extension is made, and the most in use while it was being made;
// as usable sizes, as the process pays for them (each block's header
// included), the runtime's lists apart, and as the allocator's own count.
void CaptureMemory(benchmark::State& state, AssemblyKind kind) {
  velhost::AllocationCounts counts;
  std::int64_t allocatorGrowth = 0;
  std::string problem;
  for (auto _ : state) {
    state.PauseTiming();
    BenchAssembly assembly(kind);
    state.ResumeTiming();
    const std::int64_t before = AllocatorInUse();
    velhost::StartCountingAllocations();
    {
      const KEPIProductShadingAndColors_var extension(assembly.Root());
      benchmark::DoNotOptimize(extension.GetPointer());
    }
    counts = velhost::StopCountingAllocations();
    allocatorGrowth = AllocatorInUse() - before;
    state.PauseTiming();
    TearDown(assembly, problem);
    state.ResumeTiming();
  }
  FailOn(state, problem);
  const double occurrences = kind.Occurrences();
  state.counters["occurrences"] = occurrences;
  if (!counts.available) {
    state.SetLabel("allocation counting unavailable in this build (sanitised)");
    return;
  }
  if (counts.allocations == 0) Fail(state, "the allocation counters saw no allocation");
  state.counters["retained_bytes_per_occurrence"] = double(counts.live) / occurrences;
  state.counters["retained_real_bytes_per_occurrence"] = double(counts.liveReal) / occurrences;
  state.counters["lists_real_bytes_per_occurrence"] = double(counts.listLiveReal) / occurrences;
  state.counters["own_real_bytes_per_occurrence"] =
      double(counts.liveReal - counts.listLiveReal) / occurrences;
  state.counters["allocator_bytes_per_occurrence"] = double(allocatorGrowth) / occurrences;
  state.counters["peak_bytes_per_occurrence"] = double(counts.peak) / occurrences;
  state.counters["peak_real_bytes_per_occurrence"] = double(counts.peakReal) / occurrences;
  state.counters["allocations_per_occurrence"] = double(counts.allocations) / occurrences;
  state.SetLabel(std::string(Legacy() ? "legacy" : "rendermap") + " heap kept by the capture");
}

// GhostAllExcept with about a tenth of the parts selected, then UnghostAll.
// Every extension involved is made once before the timed loop.
void GhostAllExcept(benchmark::State& state, AssemblyKind kind) {
  BenchAssembly& assembly = SharedAssembly(kind);
  KEPIMrlGhostingServices_var service = CreateService();
  if (service.IsNull()) return Fail(state, "no ghosting service");
  service->GhostAllExcept(assembly.Root(), assembly.Selection(), kPickable);
  service->UnghostAll();
  HRESULT restored = S_OK;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        service->GhostAllExcept(assembly.Root(), assembly.Selection(), kPickable));
    restored = service->UnghostAll();
  }
  if (restored < 0) Fail(state, "UnghostAll failed");
  state.counters["selected_parts"] = assembly.SelectedParts();
  CountPer(state, assembly.Occurrences(), "GhostAllExcept, then UnghostAll");
}

// Positions of the pushed handles in the order of their identity.
std::vector<int> IdentityOrder(const std::vector<VELBaseUnknown*>& pushed) {
  std::vector<int> order(pushed.size());
  for (std::size_t index = 0; index < order.size(); ++index) order[index] = int(index);
  const auto key = [&](int position) {
    VELBaseUnknown* object = pushed[std::size_t(position)];
    return object ? reinterpret_cast<std::uintptr_t>(object->GetImpl(0)) : 0;
  };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a) < key(b); });
  return order;
}

void GhostAllExceptFloor(benchmark::State& state, AssemblyKind kind) {
  BenchAssembly& assembly = SharedAssembly(kind);
  VELBaseUnknown* root = assembly.Root();
  const int depth = kind.level;  // balanced: levels below the root; chain: its length
  bare::CaptureStore rootStore(assembly.Occurrences(), depth);
  bare::Capture(root, rootStore);
  bare::Override override;
  {
    // The root's extension is made here, as the operation's warm-up makes it.
    const KEPIProductShadingAndColors_var extension(root);
    if (extension.IsNull()) return Fail(state, "the root has no shading-and-colours extension");
  }
  const int opacityIndex = PLMSimRenderMap::SetOpacity(kSolidOpacity);
  {
    bare::ServiceCalls calls(assembly.SelectedParts());
    calls.GhostAllExceptWithRenderMap(root, assembly.Selection(), rootStore, override, opacityIndex,
                                      kPickable);
    const std::vector<int> order = IdentityOrder(calls.Pushed());
    calls.UnghostAllWithRenderMap(root, rootStore, order);

    if (CheckDue(__func__, kind)) {
      const bool sampled = Sampled(assembly.Occurrences());
      KEPIMrlGhostingServices_var service = CreateService();
      const auto once = [&] {
        service->GhostAllExcept(root, assembly.Selection(), kPickable);
        service->UnghostAll();
      };
      once();  // as the bare loop's, the extension's override is then a replaced one
      const CallRecording operation = RecordedCalls(once, sampled);
      const CallRecording bareCalls = RecordedCalls(
          [&] {
            calls.GhostAllExceptWithRenderMap(root, assembly.Selection(), rootStore, override,
                                              opacityIndex, kPickable);
            calls.UnghostAllWithRenderMap(root, rootStore, order);
          },
          sampled);
      Check(state, CompareHostCalls(operation, bareCalls, 0, 0));
    }
    for (auto _ : state) {
      calls.GhostAllExceptWithRenderMap(root, assembly.Selection(), rootStore, override,
                                        opacityIndex, kPickable);
      calls.UnghostAllWithRenderMap(root, rootStore, order);
    }
  }
  PLMSimRenderMap::RemoveColor(opacityIndex);
  state.counters["selected_parts"] = assembly.SelectedParts();
  CountPer(state, assembly.Occurrences(), "bare host calls of GhostAllExcept and UnghostAll");
}

// The first round: GhostAllExcept then UnghostAll on an assembly whose
// root has no extension yet, so that the capture is the construction's; a
// fresh assembly and service every iteration.
void GhostAllExceptFirst(benchmark::State& state, AssemblyKind kind) {
  if (CreateService().IsNull()) return Fail(state, "no ghosting service");
  std::unique_ptr<BenchAssembly> assembly;
  KEPIMrlGhostingServices_var service;
  std::string problem;
  HRESULT restored = S_OK;
  for (auto _ : state) {
    state.PauseTiming();
    service = KEPIMrlGhostingServices_var();
    if (assembly) TearDown(*assembly, problem);
    assembly = std::make_unique<BenchAssembly>(kind);
    service = CreateService();
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        service->GhostAllExcept(assembly->Root(), assembly->Selection(), kPickable));
    restored = service->UnghostAll();
  }
  service = KEPIMrlGhostingServices_var();
  if (assembly) TearDown(*assembly, problem);
  if (restored < 0) problem = "UnghostAll failed";
  FailOn(state, problem);
  CountPer(state, kind.Occurrences(), "first GhostAllExcept, then UnghostAll");
}

void GhostAllExceptFirstFloor(benchmark::State& state, AssemblyKind kind) {
  const int depth = kind.level;
  std::string problem;
  // The pushes are the same on every assembly of the kind, and so their order.
  std::vector<int> order;
  {
    BenchAssembly side(kind);
    bare::CaptureStore store(side.Occurrences(), depth);
    auto override = std::make_unique<bare::Override>();
    const int opacityIndex = PLMSimRenderMap::SetOpacity(kSolidOpacity);
    bare::ServiceCalls calls(side.SelectedParts());
    if (CheckDue(__func__, kind)) {
      const bool sampled = Sampled(side.Occurrences());
      const CallRecording bareCalls = RecordedCalls(
          [&] {
            calls.GhostAllExceptWithRenderMap(side.Root(), side.Selection(), store, *override,
                                              opacityIndex, kPickable, true);
            Unrecorded([&] { order = IdentityOrder(calls.Pushed()); });
            calls.UnghostAllWithRenderMap(side.Root(), store, order, true);
          },
          sampled);
      store.Clear();
      override.reset();
      TearDown(side, problem);
      BenchAssembly other(kind);
      KEPIMrlGhostingServices_var service = CreateService();
      const CallRecording operation = RecordedCalls(
          [&] {
            service->GhostAllExcept(other.Root(), other.Selection(), kPickable);
            service->UnghostAll();
          },
          sampled);
      service = KEPIMrlGhostingServices_var();
      TearDown(other, problem);
      // The extension's making (the cast that makes it, its allocation and
      // the handle on it) and the later cast to it are what the bare loop
      // leaves out.
      Check(state, CompareHostCallsSkipping(operation, bareCalls, 8));
    } else {
      calls.GhostAllExceptWithRenderMap(side.Root(), side.Selection(), store, *override,
                                        opacityIndex, kPickable, true);
      order = IdentityOrder(calls.Pushed());
      calls.UnghostAllWithRenderMap(side.Root(), store, order, true);
      store.Clear();
      override.reset();
    }
    PLMSimRenderMap::RemoveColor(opacityIndex);
  }

  std::unique_ptr<BenchAssembly> assembly;
  std::unique_ptr<bare::CaptureStore> store;
  std::unique_ptr<bare::Override> override;
  std::unique_ptr<bare::ServiceCalls> calls;
  const int opacityIndex = PLMSimRenderMap::SetOpacity(kSolidOpacity);
  for (auto _ : state) {
    state.PauseTiming();
    calls.reset();
    override.reset();
    store.reset();
    if (assembly) TearDown(*assembly, problem);
    assembly = std::make_unique<BenchAssembly>(kind);
    store = std::make_unique<bare::CaptureStore>(assembly->Occurrences(), depth);
    override = std::make_unique<bare::Override>();
    calls = std::make_unique<bare::ServiceCalls>(assembly->SelectedParts());
    state.ResumeTiming();
    calls->GhostAllExceptWithRenderMap(assembly->Root(), assembly->Selection(), *store, *override,
                                       opacityIndex, kPickable, true);
    calls->UnghostAllWithRenderMap(assembly->Root(), *store, order, true);
  }
  calls.reset();
  override.reset();
  store.reset();
  if (assembly) TearDown(*assembly, problem);
  PLMSimRenderMap::RemoveColor(opacityIndex);
  FailOn(state, problem);
  CountPer(state, kind.Occurrences(), "bare host calls of the first GhostAllExcept and UnghostAll");
}

// The root's extension destroyed, as the host drops it; it is made (the
// capture) outside the timed region each iteration.
void ExtensionDestruction(benchmark::State& state, AssemblyKind kind) {
  BenchAssembly assembly(kind);
  std::string problem;
  if (KEPIProductShadingAndColors_var(assembly.Root()).IsNull())
    return Fail(state, "the root has no shading-and-colours extension");
  velhost::ReleaseExtensionsOf(assembly.Root());
  for (auto _ : state) {
    state.PauseTiming();
    benchmark::DoNotOptimize(KEPIProductShadingAndColors_var(assembly.Root()).GetPointer());
    state.ResumeTiming();
    velhost::ReleaseExtensionsOf(assembly.Root());
  }
  TearDown(assembly, problem);
  FailOn(state, problem);
  CountPer(state, kind.Occurrences(), "the root's extension destroyed");
}

void ExtensionDestructionFloor(benchmark::State& state, AssemblyKind kind) {
  BenchAssembly assembly(kind);
  const int depth = kind.level;
  std::string problem;
  if (CheckDue(__func__, kind)) {
    const bool sampled = Sampled(kind.Occurrences());
    benchmark::DoNotOptimize(KEPIProductShadingAndColors_var(assembly.Root()).GetPointer());
    const CallRecording operation =
        RecordedCalls([&] { velhost::ReleaseExtensionsOf(assembly.Root()); }, sampled);
    bare::CaptureStore store(assembly.Occurrences(), depth);
    bare::Capture(assembly.Root(), store);
    const CallRecording bareCalls = RecordedCalls([&] { bare::Release(store); }, sampled);
    // The extension's own release and freeing are the operation's alone.
    Check(state, CompareHostCalls(operation, bareCalls, 2, 2));
  }
  std::unique_ptr<bare::CaptureStore> store;
  for (auto _ : state) {
    state.PauseTiming();
    store = std::make_unique<bare::CaptureStore>(assembly.Occurrences(), depth);
    bare::Capture(assembly.Root(), *store);
    state.ResumeTiming();
    bare::Release(*store);
  }
  store.reset();
  TearDown(assembly, problem);
  FailOn(state, problem);
  CountPer(state, kind.Occurrences(), "bare host calls of the extension's destruction");
}

// The service destroyed after GhostAllExcept, without UnghostAll: it
// withdraws its render-map entries and gives up its handles. The ghost is
// undone outside the timed region each iteration.
void ServiceDestruction(benchmark::State& state, AssemblyKind kind) {
  BenchAssembly& assembly = SharedAssembly(kind);
  if (CreateService().IsNull()) return Fail(state, "no ghosting service");
  std::string problem;
  for (auto _ : state) {
    state.PauseTiming();
    KEPIMrlGhostingServices_var service = CreateService();
    service->GhostAllExcept(assembly.Root(), assembly.Selection(), kPickable);
    state.ResumeTiming();
    service = KEPIMrlGhostingServices_var();
    state.PauseTiming();
    const KEPIProductShadingAndColors_var extension(assembly.Root());
    if (extension.IsNull() || extension->Restore() < 0) problem = "Restore failed";
    state.ResumeTiming();
  }
  FailOn(state, problem);
  state.counters["selected_parts"] = assembly.SelectedParts();
  CountPer(state, assembly.Occurrences(), "the service destroyed after GhostAllExcept");
}

void ServiceDestructionFloor(benchmark::State& state, AssemblyKind kind) {
  BenchAssembly& assembly = SharedAssembly(kind);
  VELBaseUnknown* root = assembly.Root();
  bare::CaptureStore rootStore(assembly.Occurrences(), kind.level);
  bare::Capture(root, rootStore);
  bare::Override override;
  if (KEPIProductShadingAndColors_var(root).IsNull())
    return Fail(state, "the root has no shading-and-colours extension");
  std::vector<int> order;
  {
    bare::ServiceCalls calls(assembly.SelectedParts());
    const int opacityIndex = PLMSimRenderMap::SetOpacity(kSolidOpacity);
    calls.GhostAllExceptWithRenderMap(root, assembly.Selection(), rootStore, override, opacityIndex,
                                      kPickable);
    order = IdentityOrder(calls.Pushed());
    calls.DestroyService(opacityIndex, order);
    bare::Restore(root, rootStore);
  }
  if (CheckDue(__func__, kind)) {
    const bool sampled = Sampled(assembly.Occurrences());
    KEPIMrlGhostingServices_var service = CreateService();
    service->GhostAllExcept(root, assembly.Selection(), kPickable);
    const CallRecording operation =
        RecordedCalls([&] { service = KEPIMrlGhostingServices_var(); }, sampled);
    KEPIProductShadingAndColors_var(root)->Restore();
    bare::ServiceCalls calls(assembly.SelectedParts());
    const int opacityIndex = PLMSimRenderMap::SetOpacity(kSolidOpacity);
    calls.GhostAllExceptWithRenderMap(root, assembly.Selection(), rootStore, override, opacityIndex,
                                      kPickable);
    const CallRecording bareCalls =
        RecordedCalls([&] { calls.DestroyService(opacityIndex, order); }, sampled);
    bare::Restore(root, rootStore);
    // The service's own release and freeing are the operation's alone.
    Check(state, CompareHostCalls(operation, bareCalls, 2, 2));
  }
  for (auto _ : state) {
    state.PauseTiming();
    bare::ServiceCalls calls(assembly.SelectedParts());
    const int opacityIndex = PLMSimRenderMap::SetOpacity(kSolidOpacity);
    calls.GhostAllExceptWithRenderMap(root, assembly.Selection(), rootStore, override, opacityIndex,
                                      kPickable);
    state.ResumeTiming();
    calls.DestroyService(opacityIndex, order);
    state.PauseTiming();
    bare::Restore(root, rootStore);
    state.ResumeTiming();
  }
  state.counters["selected_parts"] = assembly.SelectedParts();
  CountPer(state, assembly.Occurrences(), "bare host calls of the service's destruction");
}

// Legacy mode's floor: the occurrences that GhostAllExcept ghosts one by one
// are worked out before the timed loop, each with its bare capture.
void GhostAllExceptOneByOneFloor(benchmark::State& state, AssemblyKind kind) {
  BenchAssembly& assembly = SharedAssembly(kind);
  VELBaseUnknown* root = assembly.Root();
  const auto listed = [](VELBaseUnknown* object) {
    std::vector<VELBaseUnknown*> objects;
    VELListValVELBaseUnknown_var descendants;
    VELSimVizServices::GetAllVizOccurrenceDescendants(VELBaseUnknown_var(object), descendants, 1, 0,
                                                      -1);
    for (int position = 1; position <= descendants.Size(); ++position)
      objects.push_back(descendants[position].GetPointer());
    return objects;
  };
  std::unordered_set<VELBaseUnknown*> solid;
  for (int position = 1; position <= assembly.Selection().Size(); ++position)
    for (VELBaseUnknown* object :
         listed(static_cast<VELBaseUnknown*>(assembly.Selection()[position])))
      solid.insert(object);
  bare::ServiceCalls::OneByOne left;
  for (VELBaseUnknown* object : listed(root))
    if (!solid.contains(object)) left.byListing.push_back(object);
  left.byIdentity = left.byListing;
  std::stable_sort(left.byIdentity.begin(), left.byIdentity.end(),
                   [](VELBaseUnknown* a, VELBaseUnknown* b) {
                     return reinterpret_cast<std::uintptr_t>(a->GetImpl(0)) <
                            reinterpret_cast<std::uintptr_t>(b->GetImpl(0));
                   });
  std::vector<std::unique_ptr<bare::CaptureStore>> stores;
  std::vector<bare::Override> overrides(left.byIdentity.size());
  for (std::size_t index = 0; index < left.byIdentity.size(); ++index) {
    VELBaseUnknown* occurrence = left.byIdentity[index];
    stores.push_back(std::make_unique<bare::CaptureStore>(1, 1));
    bare::Capture(occurrence, *stores.back());
    const KEPIProductShadingAndColors_var extension(occurrence);  // made before the loop
    left.stores.push_back(stores.back().get());
    left.overrides.push_back(&overrides[index]);
  }

  bare::ServiceCalls calls(int(left.byIdentity.size()));
  calls.GhostAllExceptOneByOne(root, assembly.Selection(), left, kPickable);
  calls.UnghostAllOneByOne(left);
  if (CheckDue(__func__, kind)) {
    const bool sampled = Sampled(assembly.Occurrences());
    KEPIMrlGhostingServices_var service = CreateService();
    const auto once = [&] {
      service->GhostAllExcept(root, assembly.Selection(), kPickable);
      service->UnghostAll();
    };
    once();  // as the bare loop's, every override is then a replaced one
    const CallRecording operation = RecordedCalls(once, sampled);
    const CallRecording bareCalls = RecordedCalls(
        [&] {
          calls.GhostAllExceptOneByOne(root, assembly.Selection(), left, kPickable);
          calls.UnghostAllOneByOne(left);
        },
        sampled);
    Check(state, CompareHostCalls(operation, bareCalls, 0, 0));
  }
  for (auto _ : state) {
    calls.GhostAllExceptOneByOne(root, assembly.Selection(), left, kPickable);
    calls.UnghostAllOneByOne(left);
  }
  state.counters["selected_parts"] = assembly.SelectedParts();
  CountPer(state, assembly.Occurrences(), "bare host calls of GhostAllExcept and UnghostAll");
}

// GhostProduct then UnghostProduct on one part after another.
void GhostUnghostParts(benchmark::State& state, AssemblyKind kind) {
  BenchAssembly& assembly = SharedAssembly(kind);
  const std::vector<VELBaseUnknown*> parts = assembly.SampleParts(kSampledParts);
  KEPIMrlGhostingServices_var service = CreateService();
  if (service.IsNull()) return Fail(state, "no ghosting service");
  for (VELBaseUnknown* part : parts) {
    service->GhostProduct(part, kPickable);
    service->UnghostProduct(part);
  }
  HRESULT restored = S_OK;
  for (auto _ : state) {
    for (VELBaseUnknown* part : parts) {
      benchmark::DoNotOptimize(service->GhostProduct(part, kPickable));
      const HRESULT status = service->UnghostProduct(part);
      if (status < 0) restored = status;
    }
  }
  if (restored < 0) Fail(state, "UnghostProduct failed");
  CountPer(state, int(parts.size()), "GhostProduct, then UnghostProduct, per part");
}

void GhostUnghostPartsFloor(benchmark::State& state, AssemblyKind kind) {
  BenchAssembly& assembly = SharedAssembly(kind);
  const std::vector<VELBaseUnknown*> parts = assembly.SampleParts(kSampledParts);
  std::vector<std::unique_ptr<bare::CaptureStore>> stores;
  for (VELBaseUnknown* part : parts) {
    stores.push_back(std::make_unique<bare::CaptureStore>(1, 1));
    bare::Capture(part, *stores.back());
    const KEPIProductShadingAndColors_var extension(part);  // made before the loop
  }
  std::vector<bare::Override> overrides(parts.size());
  bare::ServiceCalls calls(1);
  for (std::size_t index = 0; index < parts.size(); ++index) {
    calls.GhostProduct(parts[index], *stores[index], overrides[index], kPickable);
    calls.UnghostProduct(parts[index], *stores[index]);
  }
  if (!parts.empty()) {
    // One part ghosted and unghosted: a short record, kept whole at every size.
    KEPIMrlGhostingServices_var service = CreateService();
    const auto once = [&] {
      service->GhostProduct(parts[0], kPickable);
      service->UnghostProduct(parts[0]);
    };
    once();  // as the bare loop's, the extension's override is then a replaced one
    const CallRecording operation = RecordedCalls(once);
    const CallRecording bareCalls = RecordedCalls([&] {
      calls.GhostProduct(parts[0], *stores[0], overrides[0], kPickable);
      calls.UnghostProduct(parts[0], *stores[0]);
    });
    Check(state, CompareHostCalls(operation, bareCalls, 0, 0));
  }
  for (auto _ : state) {
    for (std::size_t index = 0; index < parts.size(); ++index) {
      calls.GhostProduct(parts[index], *stores[index], overrides[index], kPickable);
      calls.UnghostProduct(parts[index], *stores[index]);
    }
  }
  CountPer(state, int(parts.size()), "bare host calls of GhostProduct and UnghostProduct");
}

// ---------------------------------------------------------------------------

using Body = void (*)(benchmark::State&, AssemblyKind);

int CaptureIterations(const AssemblyKind& kind) {
  // Each iteration builds a fresh assembly outside the timed region: enough
  // iterations for a steady figure without building a million occurrences often.
  return std::max(3, 1000000 / kind.Occurrences());
}

benchmark::internal::Benchmark* Register(const char* name, Body body, const AssemblyKind& kind,
                                         bool rebuilds) {
  benchmark::internal::Benchmark* benchmark =
      benchmark::RegisterBenchmark((std::string(name) + "/" + kind.Name()).c_str(),
                                   [body, kind](benchmark::State& state) { body(state, kind); });
  benchmark->Unit(benchmark::kMillisecond);
  if (Quick())
    benchmark->Iterations(1);
  else if (rebuilds)
    benchmark->Iterations(CaptureIterations(kind));
  return benchmark;
}

void RegisterAll() {
  std::vector<AssemblyKind> kinds;
  const std::vector<int> depths = Quick() ? std::vector<int>{3} : std::vector<int>{3, 4, 5, 6};
  const std::vector<int> chains =
      Quick() ? std::vector<int>{1000} : std::vector<int>{1000, 10000, 100000};
  for (const Layout layout : {Layout::Creation, Layout::Shuffled}) {
    for (const int depth : depths) kinds.push_back({Shape::Balanced, depth, layout});
    for (const int length : chains) kinds.push_back({Shape::Chain, length, layout});
  }

  for (const AssemblyKind& kind : kinds) {
    Register("Walk", Walk, kind, false);
    Register("Capture", Capture, kind, true);
    Register("CaptureFloor", CaptureFloor, kind, true);
    Register("CaptureMemory", CaptureMemory, kind, false)->Iterations(1);
    Register("ExtensionDestruction", ExtensionDestruction, kind, true);
    Register("ExtensionDestructionFloor", ExtensionDestructionFloor, kind, true);
    Register("GhostAllExcept", GhostAllExcept, kind, false);
    Register("GhostAllExceptFloor", Legacy() ? GhostAllExceptOneByOneFloor : GhostAllExceptFloor,
             kind, false);
    if (!Legacy()) {
      // Render-map mode's own: their bare loops are the render map's.
      Register("GhostAllExceptFirst", GhostAllExceptFirst, kind, true);
      Register("GhostAllExceptFirstFloor", GhostAllExceptFirstFloor, kind, true);
      Register("ServiceDestruction", ServiceDestruction, kind, true);
      Register("ServiceDestructionFloor", ServiceDestructionFloor, kind, true);
    }
    if (kind.shape != Shape::Balanced) continue;
    Register("GhostUnghostParts", GhostUnghostParts, kind, false);
    Register("GhostUnghostPartsFloor", GhostUnghostPartsFloor, kind, false);
  }
}

}  // namespace
}  // namespace kepmrl::bench

int main(int argc, char** argv) {
  using namespace kepmrl::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string error;
  if (!LoadPlugin(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TeardownSharedAssemblies();
  velhost::ResetProcessState();
  const velhost::AliveCounts alive = velhost::Alive();
  if (!alive.Nothing()) {
    std::fprintf(stderr, "left alive after the benchmarks: %s\n", alive.Describe().c_str());
    g_failed = true;
  }
  return g_failed ? 1 : 0;
}
