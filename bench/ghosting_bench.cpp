// The plug-in's operations at assembly scale, each beside its two baselines,
// measured in one run so that their ratios can be read from one report:
//   Walk/...            the stand-in's descendants query of the root: the least
//                       any implementation does to see every occurrence once;
//   <Operation>Floor/...  the very host calls the operation makes, bare;
//   <Operation>/...     the operation, reached the way the host reaches it;
//   Paired<Operation>/... the operation and its floor in pairs, one right
//                       after the other, the ratio taken pair by pair.
// Every time is also given per occurrence (counter per_occurrence, in seconds)
// so that sizes compare. The mode is the plug-in's, fixed when it loads
// (KEPMRL_OLD_GHOSTING); bench/compare-modes.sh runs both. KEPMRL_BENCH_QUICK=1
// runs each benchmark once at its smallest sizes.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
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
// `countAlive` as BenchAssembly::Teardown's.
void TearDown(BenchAssembly& assembly, std::string& problem, bool countAlive = true) {
  const std::string left = assembly.Teardown(countAlive);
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

// ---------------------------------------------------------------------------
// An operation and its floor, each a side of one measurement. A side is made
// ready once (Begin: the floor's checks its calls against the operation's
// there), then every iteration: what comes before its run (Prepare,
// untimed), the run (timed), what undoes it (Finish, untimed). The sides are
// measured alone (<Operation>/..., <Operation>Floor/...) or in pairs
// (Paired<Operation>/...): the operation and its floor one right after the
// other, in turn first, the ratio taken pair by pair, so that both meet the
// same memory (on this kind of machine its latency drifts by two times over
// seconds, which repetitions seconds apart cannot cancel).

enum class Side { Operation, Floor };

class Measured {
 public:
  explicit Measured(AssemblyKind kind) : _kind(kind) {}
  virtual ~Measured() = default;
  Measured(const Measured&) = delete;
  Measured& operator=(const Measured&) = delete;

  const AssemblyKind& Kind() const { return _kind; }
  virtual const char* Label(Side side) const = 0;
  // Whether the sides work on objects of their own, so that both can be
  // prepared before either runs; if not, each is prepared, run and finished
  // before the other.
  virtual bool Apart() const { return true; }
  // Whether the sides have untimed work around each run.
  virtual bool Staged() const { return true; }

  virtual void Begin(benchmark::State& /*state*/, Side /*side*/) {}
  virtual void Prepare(Side /*side*/) {}
  virtual void Run(Side side) = 0;
  virtual void Finish(Side /*side*/) {}
  // After the last run: what is left undone, and what went wrong.
  virtual void Close() {}
  // Then what went wrong fails the benchmark.
  void End(benchmark::State& state) const { FailOn(state, _problem); }

  // The first problem is kept.
  void Note(const std::string& problem) {
    if (_problem.empty()) _problem = problem;
  }
  // Both sides' objects alive at once (Apart, measured in pairs): an
  // assembly torn down then does not count what is alive (AliveSince checks
  // both sides together instead).
  void SetAlongside() { _alongside = true; }

 protected:
  std::string& Problem() { return _problem; }
  void TearDownAssembly(std::unique_ptr<BenchAssembly>& assembly) {
    if (assembly) TearDown(*assembly, _problem, !_alongside);
    assembly.reset();
  }

 private:
  AssemblyKind _kind;
  std::string _problem;
  bool _alongside = false;
};

// The allocator keeps small freed blocks aside and coalesces them only when
// a large block (64 KiB and more) is next asked for or freed, so that their
// freeing is paid for by whatever makes that request: the run timed next, a
// run that frees storage of its own (the service's destruction, not its
// floor, whose storage outlives the run) or the untimed work between runs.
// Every timed run is settled before it starts (untimed) and before it ends
// (timed): it pays for the blocks it freed, and only for those. glibc
// coalesces them whenever a setting changes; this sets the fast-bin limit to
// the value it has by default (64 * sizeof(size_t) / 4 bytes).
void SettleAllocator() { mallopt(M_MXFAST, 64 * int(sizeof(std::size_t)) / 4); }

void Alone(benchmark::State& state, Measured& measured, Side side) {
  measured.Begin(state, side);
  const bool staged = measured.Staged();
  bool prepared = false;
  for (auto _ : state) {
    if (staged) {
      state.PauseTiming();
      if (prepared) measured.Finish(side);
      measured.Prepare(side);
      prepared = true;
      SettleAllocator();
      state.ResumeTiming();
    }
    measured.Run(side);
    SettleAllocator();
  }
  if (prepared) measured.Finish(side);
  measured.Close();
  measured.End(state);
  CountPer(state, measured.Kind().Occurrences(), measured.Label(side));
}

double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double TimedRun(Measured& measured, Side side) {
  SettleAllocator();
  const double start = ThreadSeconds();
  measured.Run(side);
  SettleAllocator();
  return ThreadSeconds() - start;
}

// The value below which `share` of the sorted `values` lie.
double Quantile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double at = share * double(values.size() - 1);
  const auto below = std::size_t(at);
  const std::size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (values[above] - values[below]) * (at - double(below));
}

// Every iteration one pair: the operation and its floor, one right after
// the other, the floor first every other pair. The benchmark's time is the
// operation's (CPU time of the thread); the counters give the median of the
// pairs' ratios with its quartiles, the median of each order's, and the two
// sides' median times. Nothing either side makes may outlive its pair.
void Paired(benchmark::State& state, Measured& measured) {
  const bool apart = measured.Apart();
  const velhost::AliveCounts beforeAll = velhost::Alive();
  if (apart) measured.SetAlongside();
  measured.Begin(state, Side::Operation);
  measured.Begin(state, Side::Floor);
  std::vector<double> ratios;
  std::vector<double> ratiosByOrder[2];  // the operation first, the floor first
  std::vector<double> operationTimes;
  std::vector<double> floorTimes;
  bool floorFirst = false;
  for (auto _ : state) {
    const Side first = floorFirst ? Side::Floor : Side::Operation;
    const Side second = floorFirst ? Side::Operation : Side::Floor;
    double firstTime = 0;
    double secondTime = 0;
    if (apart) {
      const velhost::AliveCounts before = velhost::Alive();
      measured.Prepare(first);
      measured.Prepare(second);
      firstTime = TimedRun(measured, first);
      secondTime = TimedRun(measured, second);
      // Undone in the reverse order: an assembly counts what was alive
      // before it when it checks that nothing of it is left.
      measured.Finish(second);
      measured.Finish(first);
      measured.Note(AliveSince(before));
    } else {
      measured.Prepare(first);
      firstTime = TimedRun(measured, first);
      measured.Finish(first);
      measured.Prepare(second);
      secondTime = TimedRun(measured, second);
      measured.Finish(second);
    }
    const double operationTime = floorFirst ? secondTime : firstTime;
    const double floorTime = floorFirst ? firstTime : secondTime;
    state.SetIterationTime(operationTime);
    operationTimes.push_back(operationTime);
    floorTimes.push_back(floorTime);
    if (floorTime > 0) {
      ratios.push_back(operationTime / floorTime);
      ratiosByOrder[floorFirst ? 1 : 0].push_back(operationTime / floorTime);
    }
    floorFirst = !floorFirst;
  }
  measured.Close();
  if (apart) measured.Note(AliveSince(beforeAll));
  measured.End(state);
  const double occurrences = measured.Kind().Occurrences();
  state.counters["x_floor"] = Quantile(ratios, 0.5);
  state.counters["x_floor_q1"] = Quantile(ratios, 0.25);
  state.counters["x_floor_q3"] = Quantile(ratios, 0.75);
  // What runs second meets the caches and the allocator as the first left
  // them, which can favour one order: each order's median (bench/ratios.py
  // weighs the two alike).
  state.counters["x_floor_operation_first"] = Quantile(ratiosByOrder[0], 0.5);
  state.counters["x_floor_floor_first"] = Quantile(ratiosByOrder[1], 0.5);
  state.counters["pairs"] = double(ratios.size());
  state.counters["median_per_occurrence"] = Quantile(operationTimes, 0.5) / occurrences;
  state.counters["floor_median_per_occurrence"] = Quantile(floorTimes, 0.5) / occurrences;
  CountPer(state, measured.Kind().Occurrences(),
           (std::string(measured.Label(Side::Operation)) + ", paired with its floor").c_str());
}

// The root's extension made (the capture), then Restore, on a fresh assembly
// each time; the floor on a fresh assembly of the same description.
class CaptureMeasured final : public Measured {
 public:
  using Measured::Measured;
  const char* Label(Side side) const override {
    return side == Side::Operation ? "extension made, then Restore"
                                   : "bare host calls of the capture and Restore";
  }
  void Begin(benchmark::State& state, Side side) override {
    if (side == Side::Floor && CheckDue("CaptureFloor", Kind())) CheckCalls(state);
  }
  void Prepare(Side side) override {
    if (side == Side::Operation) {
      _operationAssembly = std::make_unique<BenchAssembly>(Kind());
      return;
    }
    _floorAssembly = std::make_unique<BenchAssembly>(Kind());
    _store = std::make_unique<bare::CaptureStore>(_floorAssembly->Occurrences(), Kind().level);
  }
  void Run(Side side) override {
    if (side == Side::Floor) {
      benchmark::DoNotOptimize(bare::CaptureAndRestore(_floorAssembly->Root(), *_store));
      return;
    }
    const KEPIProductShadingAndColors_var extension(_operationAssembly->Root());
    if (extension.IsNull()) {
      _extended = false;
      return;
    }
    const HRESULT restored = extension->Restore();
    if (restored < 0) _restored = restored;
  }
  void Finish(Side side) override {
    if (side == Side::Floor) _store.reset();
    TearDownAssembly(side == Side::Operation ? _operationAssembly : _floorAssembly);
  }
  void Close() override {
    if (!_extended) Note("the root has no shading-and-colours extension");
    if (_restored < 0) Note("Restore failed");
  }

 private:
  void CheckCalls(benchmark::State& state) {
    // Two assemblies of one description: the same names, each captured once.
    const bool sampled = Sampled(Kind().Occurrences());
    CallRecording operation;
    {
      BenchAssembly side(Kind());
      operation = RecordedCalls(
          [&] {
            const KEPIProductShadingAndColors_var extension(side.Root());
            if (!extension.IsNull()) extension->Restore();
          },
          sampled);
      TearDown(side, Problem());
    }
    CallRecording bareCalls;
    {
      BenchAssembly side(Kind());
      bare::CaptureStore store(side.Occurrences(), Kind().level);
      bareCalls = RecordedCalls(
          [&] {
            bare::Capture(side.Root(), store);
            bare::Restore(side.Root(), store);
          },
          sampled);
      store.Clear();
      TearDown(side, Problem());
    }
    // The operation also makes the extension and holds a handle on it.
    Check(state, CompareHostCalls(operation, bareCalls, 8, 2));
  }

  std::unique_ptr<BenchAssembly> _operationAssembly;
  std::unique_ptr<BenchAssembly> _floorAssembly;
  std::unique_ptr<bare::CaptureStore> _store;
  bool _extended = true;
  HRESULT _restored = S_OK;
};

// A later round: GhostAllExcept with about a tenth of the parts selected,
// then UnghostAll, on the one assembly of its kind; every extension involved
// is made in Begin. The floor is render-map mode's (legacy mode's stands
// alone below).
class LaterRoundMeasured final : public Measured {
 public:
  using Measured::Measured;
  ~LaterRoundMeasured() override {
    _calls.reset();
    if (_opacityIndex >= 0) PLMSimRenderMap::RemoveColor(_opacityIndex);
  }

  const char* Label(Side side) const override {
    return side == Side::Operation ? "GhostAllExcept, then UnghostAll"
                                   : "bare host calls of GhostAllExcept and UnghostAll";
  }
  bool Apart() const override { return false; }
  bool Staged() const override { return false; }

  void Begin(benchmark::State& state, Side side) override {
    BenchAssembly& assembly = SharedAssembly(Kind());
    state.counters["selected_parts"] = assembly.SelectedParts();
    if (side == Side::Operation) return BeginOperation(state, assembly);
    BeginFloor(state, assembly);
  }
  void Run(Side side) override {
    BenchAssembly& assembly = SharedAssembly(Kind());
    if (side == Side::Operation) {
      benchmark::DoNotOptimize(
          _service->GhostAllExcept(assembly.Root(), assembly.Selection(), kPickable));
      const HRESULT restored = _service->UnghostAll();
      if (restored < 0) Note("UnghostAll failed");
      return;
    }
    _calls->GhostAllExceptWithRenderMap(assembly.Root(), assembly.Selection(), *_rootStore,
                                        _override, _opacityIndex, kPickable);
    _calls->UnghostAllWithRenderMap(assembly.Root(), *_rootStore, _order);
  }

 private:
  void BeginOperation(benchmark::State& state, BenchAssembly& assembly) {
    _service = CreateService();
    if (_service.IsNull()) return Fail(state, "no ghosting service");
    _service->GhostAllExcept(assembly.Root(), assembly.Selection(), kPickable);
    _service->UnghostAll();
  }

  void BeginFloor(benchmark::State& state, BenchAssembly& assembly) {
    VELBaseUnknown* root = assembly.Root();
    _rootStore = std::make_unique<bare::CaptureStore>(assembly.Occurrences(), Kind().level);
    bare::Capture(root, *_rootStore);
    {
      // The root's extension is made here, as the operation's warm-up makes it.
      const KEPIProductShadingAndColors_var extension(root);
      if (extension.IsNull()) return Fail(state, "the root has no shading-and-colours extension");
    }
    _opacityIndex = PLMSimRenderMap::SetOpacity(kSolidOpacity);
    _calls = std::make_unique<bare::ServiceCalls>(assembly.SelectedParts());
    _calls->GhostAllExceptWithRenderMap(root, assembly.Selection(), *_rootStore, _override,
                                        _opacityIndex, kPickable);
    _order = IdentityOrder(_calls->Pushed());
    _calls->UnghostAllWithRenderMap(root, *_rootStore, _order);
    if (!CheckDue("GhostAllExceptFloor", Kind())) return;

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
          _calls->GhostAllExceptWithRenderMap(root, assembly.Selection(), *_rootStore, _override,
                                              _opacityIndex, kPickable);
          _calls->UnghostAllWithRenderMap(root, *_rootStore, _order);
        },
        sampled);
    Check(state, CompareHostCalls(operation, bareCalls, 0, 0));
  }

  KEPIMrlGhostingServices_var _service;
  std::unique_ptr<bare::CaptureStore> _rootStore;
  bare::Override _override;
  int _opacityIndex = -1;
  std::unique_ptr<bare::ServiceCalls> _calls;
  std::vector<int> _order;
};

// The first round: GhostAllExcept then UnghostAll on an assembly whose root
// has no extension yet, so that the capture is the construction's; a fresh
// assembly and service every iteration, the floor on an assembly of its own.
class FirstRoundMeasured final : public Measured {
 public:
  using Measured::Measured;
  ~FirstRoundMeasured() override {
    if (_opacityIndex >= 0) PLMSimRenderMap::RemoveColor(_opacityIndex);
  }

  const char* Label(Side side) const override {
    return side == Side::Operation ? "first GhostAllExcept, then UnghostAll"
                                   : "bare host calls of the first GhostAllExcept and UnghostAll";
  }

  void Begin(benchmark::State& state, Side side) override {
    if (side == Side::Operation) {
      if (CreateService().IsNull()) Fail(state, "no ghosting service");
      return;
    }
    // The pushes are the same on every assembly of the kind, and so their order.
    BeginFloor(state);
    _opacityIndex = PLMSimRenderMap::SetOpacity(kSolidOpacity);
  }
  void Prepare(Side side) override {
    if (side == Side::Operation) {
      _operationAssembly = std::make_unique<BenchAssembly>(Kind());
      _service = CreateService();
      return;
    }
    _floorAssembly = std::make_unique<BenchAssembly>(Kind());
    _store = std::make_unique<bare::CaptureStore>(_floorAssembly->Occurrences(), Kind().level);
    _override = std::make_unique<bare::Override>();
    _calls = std::make_unique<bare::ServiceCalls>(_floorAssembly->SelectedParts());
  }
  void Run(Side side) override {
    if (side == Side::Operation) {
      benchmark::DoNotOptimize(_service->GhostAllExcept(
          _operationAssembly->Root(), _operationAssembly->Selection(), kPickable));
      const HRESULT restored = _service->UnghostAll();
      if (restored < 0) Note("UnghostAll failed");
      return;
    }
    _calls->GhostAllExceptWithRenderMap(_floorAssembly->Root(), _floorAssembly->Selection(),
                                        *_store, *_override, _opacityIndex, kPickable, true);
    _calls->UnghostAllWithRenderMap(_floorAssembly->Root(), *_store, _order, true);
  }
  void Finish(Side side) override {
    if (side == Side::Operation) {
      _service = KEPIMrlGhostingServices_var();
      TearDownAssembly(_operationAssembly);
      return;
    }
    _calls.reset();
    _override.reset();
    _store.reset();
    TearDownAssembly(_floorAssembly);
  }

 private:
  void BeginFloor(benchmark::State& state) {
    BenchAssembly side(Kind());
    bare::CaptureStore store(side.Occurrences(), Kind().level);
    auto override = std::make_unique<bare::Override>();
    const int opacityIndex = PLMSimRenderMap::SetOpacity(kSolidOpacity);
    bare::ServiceCalls calls(side.SelectedParts());
    if (CheckDue("GhostAllExceptFirstFloor", Kind())) {
      const bool sampled = Sampled(side.Occurrences());
      const CallRecording bareCalls = RecordedCalls(
          [&] {
            calls.GhostAllExceptWithRenderMap(side.Root(), side.Selection(), store, *override,
                                              opacityIndex, kPickable, true);
            Unrecorded([&] { _order = IdentityOrder(calls.Pushed()); });
            calls.UnghostAllWithRenderMap(side.Root(), store, _order, true);
          },
          sampled);
      store.Clear();
      override.reset();
      TearDown(side, Problem());
      BenchAssembly other(Kind());
      KEPIMrlGhostingServices_var service = CreateService();
      const CallRecording operation = RecordedCalls(
          [&] {
            service->GhostAllExcept(other.Root(), other.Selection(), kPickable);
            service->UnghostAll();
          },
          sampled);
      service = KEPIMrlGhostingServices_var();
      TearDown(other, Problem());
      // The extension's making (the cast that makes it, its allocation and
      // the handle on it) and the later cast to it are what the bare loop
      // leaves out.
      Check(state, CompareHostCallsSkipping(operation, bareCalls, 8));
    } else {
      calls.GhostAllExceptWithRenderMap(side.Root(), side.Selection(), store, *override,
                                        opacityIndex, kPickable, true);
      _order = IdentityOrder(calls.Pushed());
      calls.UnghostAllWithRenderMap(side.Root(), store, _order, true);
      store.Clear();
      override.reset();
    }
    PLMSimRenderMap::RemoveColor(opacityIndex);
  }

  std::vector<int> _order;
  int _opacityIndex = -1;
  std::unique_ptr<BenchAssembly> _operationAssembly;
  KEPIMrlGhostingServices_var _service;
  std::unique_ptr<BenchAssembly> _floorAssembly;
  std::unique_ptr<bare::CaptureStore> _store;
  std::unique_ptr<bare::Override> _override;
  std::unique_ptr<bare::ServiceCalls> _calls;
};

// The root's extension destroyed, as the host drops it; it is made (the
// capture) before each run, on a fresh assembly each time, as the capture's
// are; the floor on a fresh assembly of the same description. A side that
// kept one assembly for all its runs would meet the same memory in every
// pair, and what that memory costs (where the host put it) would not cancel.
class ExtensionDestructionMeasured final : public Measured {
 public:
  using Measured::Measured;
  const char* Label(Side side) const override {
    return side == Side::Operation ? "the root's extension destroyed"
                                   : "bare host calls of the extension's destruction";
  }

  void Begin(benchmark::State& state, Side side) override {
    if (side == Side::Operation) {
      BenchAssembly assembly(Kind());
      const bool extended = !KEPIProductShadingAndColors_var(assembly.Root()).IsNull();
      velhost::ReleaseExtensionsOf(assembly.Root());
      TearDown(assembly, Problem());
      if (!extended) Fail(state, "the root has no shading-and-colours extension");
      return;
    }
    if (CheckDue("ExtensionDestructionFloor", Kind())) CheckCalls(state);
  }
  void Prepare(Side side) override {
    if (side == Side::Operation) {
      _operationAssembly = std::make_unique<BenchAssembly>(Kind());
      benchmark::DoNotOptimize(
          KEPIProductShadingAndColors_var(_operationAssembly->Root()).GetPointer());
      return;
    }
    _floorAssembly = std::make_unique<BenchAssembly>(Kind());
    _store = std::make_unique<bare::CaptureStore>(_floorAssembly->Occurrences(), Kind().level);
    bare::Capture(_floorAssembly->Root(), *_store);
  }
  void Run(Side side) override {
    if (side == Side::Operation)
      velhost::ReleaseExtensionsOf(_operationAssembly->Root());
    else
      bare::Release(*_store);
  }
  void Finish(Side side) override {
    if (side == Side::Floor) _store.reset();
    TearDownAssembly(side == Side::Operation ? _operationAssembly : _floorAssembly);
  }

 private:
  void CheckCalls(benchmark::State& state) {
    BenchAssembly assembly(Kind());
    const bool sampled = Sampled(Kind().Occurrences());
    benchmark::DoNotOptimize(KEPIProductShadingAndColors_var(assembly.Root()).GetPointer());
    const CallRecording operation =
        RecordedCalls([&] { velhost::ReleaseExtensionsOf(assembly.Root()); }, sampled);
    CallRecording bareCalls;
    {
      bare::CaptureStore store(assembly.Occurrences(), Kind().level);
      bare::Capture(assembly.Root(), store);
      bareCalls = RecordedCalls([&] { bare::Release(store); }, sampled);
    }
    TearDown(assembly, Problem());
    // The extension's own release and freeing are the operation's alone.
    Check(state, CompareHostCalls(operation, bareCalls, 2, 2));
  }

  std::unique_ptr<BenchAssembly> _operationAssembly;
  std::unique_ptr<BenchAssembly> _floorAssembly;
  std::unique_ptr<bare::CaptureStore> _store;
};

// The service destroyed after GhostAllExcept, without UnghostAll: it
// withdraws its render-map entries and gives up its handles. The ghost is
// made before each run and undone after it, on the one assembly of its kind.
class ServiceDestructionMeasured final : public Measured {
 public:
  using Measured::Measured;
  const char* Label(Side side) const override {
    return side == Side::Operation ? "the service destroyed after GhostAllExcept"
                                   : "bare host calls of the service's destruction";
  }
  bool Apart() const override { return false; }

  void Begin(benchmark::State& state, Side side) override {
    BenchAssembly& assembly = SharedAssembly(Kind());
    state.counters["selected_parts"] = assembly.SelectedParts();
    if (side == Side::Operation) {
      if (CreateService().IsNull()) Fail(state, "no ghosting service");
      return;
    }
    BeginFloor(state, assembly);
  }
  void Prepare(Side side) override {
    BenchAssembly& assembly = SharedAssembly(Kind());
    if (side == Side::Operation) {
      _service = CreateService();
      _service->GhostAllExcept(assembly.Root(), assembly.Selection(), kPickable);
      return;
    }
    _calls = std::make_unique<bare::ServiceCalls>(assembly.SelectedParts());
    _opacityIndex = PLMSimRenderMap::SetOpacity(kSolidOpacity);
    _calls->GhostAllExceptWithRenderMap(assembly.Root(), assembly.Selection(), *_rootStore,
                                        _override, _opacityIndex, kPickable);
  }
  void Run(Side side) override {
    if (side == Side::Operation)
      _service = KEPIMrlGhostingServices_var();
    else
      _calls->DestroyService(_opacityIndex, _order);
  }
  void Finish(Side side) override {
    VELBaseUnknown* root = SharedAssembly(Kind()).Root();
    if (side == Side::Floor) {
      bare::Restore(root, *_rootStore);
      _calls.reset();
      return;
    }
    const KEPIProductShadingAndColors_var extension(root);
    if (extension.IsNull() || extension->Restore() < 0) Note("Restore failed");
  }

 private:
  void BeginFloor(benchmark::State& state, BenchAssembly& assembly) {
    VELBaseUnknown* root = assembly.Root();
    _rootStore = std::make_unique<bare::CaptureStore>(assembly.Occurrences(), Kind().level);
    bare::Capture(root, *_rootStore);
    if (KEPIProductShadingAndColors_var(root).IsNull())
      return Fail(state, "the root has no shading-and-colours extension");
    {
      bare::ServiceCalls calls(assembly.SelectedParts());
      const int opacityIndex = PLMSimRenderMap::SetOpacity(kSolidOpacity);
      calls.GhostAllExceptWithRenderMap(root, assembly.Selection(), *_rootStore, _override,
                                        opacityIndex, kPickable);
      _order = IdentityOrder(calls.Pushed());
      calls.DestroyService(opacityIndex, _order);
      bare::Restore(root, *_rootStore);
    }
    if (!CheckDue("ServiceDestructionFloor", Kind())) return;
    const bool sampled = Sampled(assembly.Occurrences());
    KEPIMrlGhostingServices_var service = CreateService();
    service->GhostAllExcept(root, assembly.Selection(), kPickable);
    const CallRecording operation =
        RecordedCalls([&] { service = KEPIMrlGhostingServices_var(); }, sampled);
    KEPIProductShadingAndColors_var(root)->Restore();
    bare::ServiceCalls calls(assembly.SelectedParts());
    const int opacityIndex = PLMSimRenderMap::SetOpacity(kSolidOpacity);
    calls.GhostAllExceptWithRenderMap(root, assembly.Selection(), *_rootStore, _override,
                                      opacityIndex, kPickable);
    const CallRecording bareCalls =
        RecordedCalls([&] { calls.DestroyService(opacityIndex, _order); }, sampled);
    bare::Restore(root, *_rootStore);
    // The service's own release and freeing are the operation's alone.
    Check(state, CompareHostCalls(operation, bareCalls, 2, 2));
  }

  KEPIMrlGhostingServices_var _service;
  std::unique_ptr<bare::CaptureStore> _rootStore;
  bare::Override _override;
  std::vector<int> _order;
  int _opacityIndex = -1;
  std::unique_ptr<bare::ServiceCalls> _calls;
};

template <class Operation, Side side>
void AloneOf(benchmark::State& state, AssemblyKind kind) {
  Operation measured(kind);
  Alone(state, measured, side);
}

template <class Operation>
void PairedOf(benchmark::State& state, AssemblyKind kind) {
  Operation measured(kind);
  Paired(state, measured);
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

// Pairs of an operation and its floor: both orders at least once, and at
// the largest sizes enough pairs for a median the targets can be read from
// without building a million occurrences too often: a pair's ratio has its
// quartiles about 0.2 apart at 10^6, which leaves the median of 31 pairs
// uncertain by about 0.03 (of 15, by 0.05).
void RegisterPaired(const char* name, Body body, const AssemblyKind& kind) {
  const int pairs = Quick() ? 2 : std::clamp(3000000 / kind.Occurrences(), 31, 1000);
  Register(name, body, kind, false)->Iterations(pairs)->UseManualTime();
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
    Register("Capture", AloneOf<CaptureMeasured, Side::Operation>, kind, true);
    Register("CaptureFloor", AloneOf<CaptureMeasured, Side::Floor>, kind, true);
    Register("CaptureMemory", CaptureMemory, kind, false)->Iterations(1);
    Register("ExtensionDestruction", AloneOf<ExtensionDestructionMeasured, Side::Operation>, kind,
             true);
    Register("ExtensionDestructionFloor", AloneOf<ExtensionDestructionMeasured, Side::Floor>, kind,
             true);
    Register("GhostAllExcept", AloneOf<LaterRoundMeasured, Side::Operation>, kind, false);
    Register("GhostAllExceptFloor",
             Legacy() ? GhostAllExceptOneByOneFloor : AloneOf<LaterRoundMeasured, Side::Floor>,
             kind, false);
    if (!Legacy()) {
      // Render-map mode's own: their bare loops are the render map's.
      Register("GhostAllExceptFirst", AloneOf<FirstRoundMeasured, Side::Operation>, kind, true);
      Register("GhostAllExceptFirstFloor", AloneOf<FirstRoundMeasured, Side::Floor>, kind, true);
      Register("ServiceDestruction", AloneOf<ServiceDestructionMeasured, Side::Operation>, kind,
               true);
      Register("ServiceDestructionFloor", AloneOf<ServiceDestructionMeasured, Side::Floor>, kind,
               true);
      RegisterPaired("PairedCapture", PairedOf<CaptureMeasured>, kind);
      RegisterPaired("PairedGhostAllExceptFirst", PairedOf<FirstRoundMeasured>, kind);
      RegisterPaired("PairedGhostAllExcept", PairedOf<LaterRoundMeasured>, kind);
      RegisterPaired("PairedExtensionDestruction", PairedOf<ExtensionDestructionMeasured>, kind);
      RegisterPaired("PairedServiceDestruction", PairedOf<ServiceDestructionMeasured>, kind);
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
