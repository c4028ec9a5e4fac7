// The operation table, the call record, fault injection and object names.
// Everything here is off the fast path: a host operation only reaches Watch
// while the record is on or a fault is armed.

#include "velhost/Record.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KEPIMrlGhostingServices.h"
#include "KEPIProductShadingAndColors.h"
#include "VELVisualization.h"
#include "record/HostEntry.h"
#include "record/RecordText.h"
#include "runtime/ObjectState.h"
#include "scene/SceneData.h"
#include "velhost/Faults.h"
#include "velhost/Ops.h"

namespace velhost {

namespace {

struct OpRow {
  const char* name;
  OpKind kind;
};

// Row i describes the operation whose value is i, so OpName and OpKindOf index by value and
// OpFromName turns an index back into an Op.
constexpr OpRow kOps[] = {
#define VELHOST_OP_ROW(name, kind) {#name, OpKind::kind},
    VELHOST_OPS(VELHOST_OP_ROW)
#undef VELHOST_OP_ROW
};
// Compares lengths only; the lookups also rely on the rows following the enum's order.
static_assert(sizeof kOps / sizeof kOps[0] == static_cast<std::size_t>(Op::Count));

// Must hold before kOps is indexed: values outside the table get the fallbacks "Any" and
// OpKind::Plain.
bool Known(Op op) noexcept { return op >= Op{} && op < Op::Count; }

// A fault armed beside the first one, counting its own calls.
struct FurtherFault {
  Fault fault;
  std::int64_t counted = 0;
};

// `fault` and `counted` belong to the fault given to Arm; `further` holds those added by ArmAlso,
// which act only while `armed` is true.
struct WatchState {
  std::mutex mutex;
  bool recording = false;
  std::vector<HostCall> calls;
  std::size_t keep = SIZE_MAX;  // calls kept between two Takes; the rest only counted
  std::uint64_t dropped = 0;
  // The sample kept: calls numbered (from 0) below `window` modulo `stride`.
  std::uint64_t numbered = 0;
  // With window 2 and stride 10, calls 0, 1, 10, 11, 20, 21 and so on are kept. The default 1 and
  // 1 keeps every call, since n % 1 is 0.
  std::uint64_t window = 1;
  std::uint64_t stride = 1;
  bool armed = false;
  Fault fault;
  std::int64_t counted = 0;
  // Set by whichever fault strikes, the first or a further one.
  bool reached = false;
  std::vector<FurtherFault> further;
};

// The state's lock, taken as the host: what is allocated under it must not
// reach the global operator new's fault, which takes the same lock.
class Locked {
 public:
  explicit Locked(WatchState& state) : _lock(state.mutex) {}

 private:
  // Declared before the lock, so the depth is raised before the mutex is taken and lowered after
  // it is released. An allocation in between sees a nonzero depth and does not try to take the
  // mutex again.
  detail::HostInternal _inside;
  std::lock_guard<std::mutex> _lock;
};

// Call numbers start at 1. With callNumber 3, a plain fault strikes the third counted call only, a
// persistent one the third and all later ones.
bool Strikes(const Fault& fault, std::int64_t callNumber) noexcept {
  return callNumber == fault.callNumber || (fault.persistent && callNumber > fault.callNumber);
}

// Never destroyed, so host calls made during static destruction still find it.
WatchState& Watched() {
  static auto* state = new WatchState();
  return *state;
}

// Call it under the lock after changing `recording` or `armed`: with a stale g_watching, HostEntry
// would skip Watch, or enter it for nothing.
void UpdateWatching(const WatchState& state) noexcept {
  detail::g_watching = state.recording || state.armed;
}

// Atomic because Watch reads it after releasing the state's lock.
std::atomic<faults::StrikeHook> g_strikeHook{nullptr};

bool CountsFor(const Fault& fault, Op op) noexcept {
  if (fault.op != Op::Any && fault.op != op) return false;
  // A fault on any operation passes over heap operations, so allocations do not shift its call
  // numbers; a fault that names a heap operation does count it.
  if (fault.op == Op::Any && OpKindOf(op) == OpKind::Heap) return false;
  // Inside a module object's destructor only the render map's withdrawals
  // may throw: a real host's do, and the module must keep them in.
  if (fault.kind == FaultKind::Throw && detail::tl_destroying > 0 && op != Op::RenderMapPopType &&
      op != Op::RenderMapDisable)
    return false;
  // A call the fault could not act on is not numbered: a Null fault on Op::Any counts only Alloc
  // and Nullable operations.
  return faults::Applies(op, fault.kind);
}

}  // namespace

const char* OpName(Op op) noexcept { return Known(op) ? kOps[static_cast<int>(op)].name : "Any"; }

OpKind OpKindOf(Op op) noexcept {
  return Known(op) ? kOps[static_cast<int>(op)].kind : OpKind::Plain;
}

// Exact, case-sensitive match; null or an unknown name gives Op::Count.
Op OpFromName(const char* name) noexcept {
  if (!name) return Op::Count;
  for (int i = 0; i < static_cast<int>(Op::Count); ++i)
    if (std::strcmp(kOps[i].name, name) == 0) return static_cast<Op>(i);
  return Op::Count;
}

namespace detail {

thread_local int tl_hostDepth = 0;
thread_local int tl_destroying = 0;
bool g_watching = false;

// Counts and records under the lock, then acts on the fault after releasing it. The constructor
// calls this before raising the depth, so a throw leaves the depth balanced even though the
// unfinished entry's destructor does not run.
void HostEntry::Watch(Op op, const VELBaseUnknown* object, std::string (*args)(const void*),
                      const void* closure) {
  // Names and argument texts may call host operations of their own.
  HostInternal inside;
  WatchState& state = Watched();
  bool fail = false;
  Fault fault;
  std::int64_t callNumber = 0;
  {
    const Locked lock(state);
    if (state.armed && CountsFor(state.fault, op)) {
      callNumber = ++state.counted;
      // Copied, because another thread may arm a different fault once the lock is released.
      fault = state.fault;
      fail = Strikes(fault, callNumber);
      state.reached = state.reached || fail;
    }
    // The first fault that strikes this call acts; every armed one counts it.
    for (FurtherFault& further : state.further) {
      if (!state.armed || !CountsFor(further.fault, op)) continue;
      // Counted before `fail` is looked at, so numbering stays true when another fault wins. If
      // two plain faults both name call 2, the first acts and the other's turn passes.
      const std::int64_t number = ++further.counted;
      if (fail || !Strikes(further.fault, number)) continue;
      fail = true;
      fault = further.fault;
      callNumber = number;
      state.reached = true;
    }
    // Recording never fails the call: a call past what is kept, or one
    // that no memory is left to record, is counted instead.
    if (state.recording && OpKindOf(op) != OpKind::Heap) {
      // The number advances for dropped calls too, which keeps the sampling pattern steady.
      const bool sampled = state.numbered++ % state.stride < state.window;
      if (!sampled || state.calls.size() >= state.keep) {
        ++state.dropped;
      } else {
        try {
          // The name and argument texts are made while the mutex is held; `inside` keeps host
          // calls they make from entering Watch and locking it again.
          state.calls.push_back(
              {op, object ? NameOf(object) : std::string(), args ? args(closure) : std::string()});
        } catch (...) {
          ++state.dropped;
        }
      }
    }
  }
  if (!fail) return;
  // The lock is free here, so the hook may arm or disarm faults; its own host calls on this thread
  // are still neither recorded nor faulted.
  if (const faults::StrikeHook hook = g_strikeHook.load(std::memory_order_acquire))
    hook(op, fault.kind);
  switch (fault.kind) {
    case FaultKind::Throw: {
      // These operations fail as memory running out, the others as a VELError.
      if (op == Op::ListAppend || op == Op::HandleListAppend || OpKindOf(op) == OpKind::Heap)
        throw InjectedNoMemory();
      const std::string message =
          std::string("injected fault: ") + OpName(op) + " call " + std::to_string(callNumber);
      throw VELError(message.c_str(), kFaultErrorCode);
    }
    case FaultKind::Status:
      _failed = true;
      _status = fault.status;
      return;
    // The status stays S_OK: callers test Failed() and return null.
    case FaultKind::Null:
      _failed = true;
      return;
    case FaultKind::PartThenStatus:
    case FaultKind::AllThenStatus:
      // The operation runs on and reports the failure at its end.
      _status = fault.status;
      // `_failed` stays false so that the operation does its work. For 5 results Handing gives 3
      // with Part and 5 with All; for a single result both give 1.
      _handing = fault.kind == FaultKind::PartThenStatus ? Handed::Part : Handed::All;
      return;
  }
}

void WatchHostListGrowth() {
  // The host is inside a call of its own here: counted all the same.
  const ModuleCallout counted;
  // `counted` has set the depth to 0, so this entry passes the outermost-call test. If it throws,
  // `counted` still restores the saved depth during unwinding.
  const HostEntry entry(Op::HostListGrowth);
}

// The strike hook and the module-call marking are left as they are.
void ResetRecordAndFaults() noexcept {
  WatchState& state = Watched();
  const Locked lock(state);
  state.recording = false;
  state.calls.clear();
  state.keep = SIZE_MAX;
  state.dropped = 0;
  state.numbered = 0;
  state.window = 1;
  state.stride = 1;
  state.armed = false;
  state.fault = Fault{};
  state.counted = 0;
  state.reached = false;
  state.further.clear();
  UpdateWatching(state);
}

}  // namespace detail

namespace record {

namespace {

void StartKeeping(std::size_t keep, std::size_t window, std::size_t stride) {
  WatchState& state = Watched();
  const Locked lock(state);
  state.calls.clear();
  // Reserves at most 4096 entries up front, so a huge limit does not claim memory early; an
  // unlimited record just grows.
  if (keep != SIZE_MAX) state.calls.reserve(std::min<std::size_t>(keep, 4096));
  state.keep = keep;
  state.dropped = 0;
  state.numbered = 0;
  state.window = window;
  state.stride = stride;
  state.recording = true;
  UpdateWatching(state);
}

}  // namespace

void Start(std::size_t keep) { StartKeeping(keep, 1, 1); }

void StartSampled(std::size_t window, std::size_t stride) {
  // Watch divides by the stride. A window of 0 keeps nothing and counts each call as dropped.
  if (stride == 0) stride = 1;
  StartKeeping(SIZE_MAX, window, stride);
}

// Calls, drop count and sample position survive, so Take still works afterwards and Resume carries
// on the same sample.
void Stop() {
  WatchState& state = Watched();
  const Locked lock(state);
  state.recording = false;
  UpdateWatching(state);
}

void Resume() {
  WatchState& state = Watched();
  const Locked lock(state);
  state.recording = true;
  UpdateWatching(state);
}

std::vector<HostCall> Take() {
  std::uint64_t dropped = 0;
  return Take(dropped);
}

// Recording goes on if it was on. The `keep` limit starts afresh with the emptied list, but the
// sample position is not reset.
std::vector<HostCall> Take(std::uint64_t& dropped) {
  WatchState& state = Watched();
  const Locked lock(state);
  std::vector<HostCall> calls = std::move(state.calls);
  state.calls.clear();
  dropped = state.dropped;
  state.dropped = 0;
  return calls;
}

// An empty `ops` lets every call through. A line reads like "SetVisProperties material#7 0.8",
// with empty parts left out.
std::vector<std::string> Lines(const std::vector<HostCall>& calls, std::vector<Op> ops) {
  std::vector<std::string> lines;
  for (const HostCall& call : calls) {
    if (!ops.empty() && std::find(ops.begin(), ops.end(), call.op) == ops.end()) continue;
    std::string line = OpName(call.op);
    if (!call.object.empty()) line += " " + call.object;
    if (!call.args.empty()) line += " " + call.args;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace record

namespace faults {

// Replaces all armed faults, further ones included, and numbers calls from this moment.
void Arm(const Fault& fault) {
  WatchState& state = Watched();
  const Locked lock(state);
  state.fault = fault;
  state.armed = true;
  state.counted = 0;
  state.reached = false;
  state.further.clear();
  UpdateWatching(state);
}

// Does nothing unless Arm came first. The new fault counts from here on, not from the earlier Arm.
void ArmAlso(const Fault& fault) {
  WatchState& state = Watched();
  const Locked lock(state);
  if (!state.armed) return;
  state.further.push_back({fault, 0});
}

// Leaves `reached` and `counted` alone, so a test can still ask for them after disarming.
void Disarm() noexcept {
  WatchState& state = Watched();
  const Locked lock(state);
  state.armed = false;
  state.further.clear();
  UpdateWatching(state);
}

bool Reached() noexcept { return Watched().reached; }
void SetStrikeHook(StrikeHook hook) noexcept {
  g_strikeHook.store(hook, std::memory_order_release);
}
// The first fault's count only, not those of faults added by ArmAlso.
std::int64_t Counted() noexcept { return Watched().counted; }

namespace {
std::atomic<bool> g_globalNewWatched{false};
std::atomic<bool> g_moduleCallsMarked{false};
// A depth rather than a flag, so that nested ModuleCall scopes work.
thread_local int tl_moduleCalls = 0;
}  // namespace

// False until the replaced operator new has run once. It stays false where that operator is not
// defined, as under a sanitiser, and a GlobalNew fault cannot strike there.
bool GlobalNewWatched() noexcept { return g_globalNewWatched.load(std::memory_order_relaxed); }

// While marked, only allocations inside a ModuleCall scope on the same thread can count; unmarked,
// every outermost allocation can.
void MarkModuleCalls(bool marked) noexcept {
  g_moduleCallsMarked.store(marked, std::memory_order_relaxed);
}
ModuleCall::ModuleCall() noexcept { ++tl_moduleCalls; }
ModuleCall::~ModuleCall() { --tl_moduleCalls; }

void OnGlobalNew() {
  // Read first, so that later allocations do not keep writing to a variable shared by all threads.
  if (!g_globalNewWatched.load(std::memory_order_relaxed))
    g_globalNewWatched.store(true, std::memory_order_relaxed);
  if (!detail::g_watching || detail::tl_hostDepth != 0) return;
  if (tl_moduleCalls == 0 && g_moduleCallsMarked.load(std::memory_order_relaxed)) return;
  // A Throw fault leaves here as InjectedNoMemory before any block is allocated; the nothrow forms
  // of operator new turn it into null.
  detail::HostEntry entry(Op::GlobalNew);
}

bool Applies(Op op, FaultKind kind) noexcept {
  const OpKind opKind = OpKindOf(op);
  switch (kind) {
    case FaultKind::Throw:
      return opKind != OpKind::GiveUp;
    case FaultKind::Status:
      return opKind == OpKind::Status || opKind == OpKind::Fills;
    case FaultKind::Null:
      return opKind == OpKind::Alloc || opKind == OpKind::Nullable;
    case FaultKind::PartThenStatus:
    case FaultKind::AllThenStatus:
      return opKind == OpKind::Fills;
  }
  return false;
}

}  // namespace faults

// Tries the most telling name first: "ext:" plus the extended object's name, then the scene name,
// then class and serial number, such as "material#12".
std::string NameOf(const VELBaseUnknown* object) {
  if (!object) return "null";
  detail::HostInternal inside;
  const VELBaseUnknown* owner = detail::OwnerOf(object);
  if (const VELBaseUnknown* extended = detail::ExtendedObject(owner))
    return "ext:" + NameOf(extended);
  if (std::string name; detail::SceneObjectName(owner, name)) return name;
  std::string name = detail::IsMaterial(owner) ? "material" : owner->IsA();
  name += '#';
  name += std::to_string(detail::Serial(owner));
  return name;
}

namespace detail {

std::string FloatText(float value) {
  char text[32];
  // Six significant digits without trailing zeros, which hides the widening to double: 0.8f prints
  // as "0.8".
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

std::string InterfaceName(const IID& iid) {
  static const std::pair<const IID*, const char*> kKnown[] = {
      {&IID_IUnknown, "IUnknown"},
      {&IID_IDispatch, "IDispatch"},
      {&IID_VELBaseUnknown, "VELBaseUnknown"},
      {&IID_KEPIMrlGhostingServices, "KEPIMrlGhostingServices"},
      {&IID_KEPIProductShadingAndColors, "KEPIProductShadingAndColors"},
      {&IID_VELIVisProperties, "VELIVisProperties"},
      {&IID_VELIModelEvents, "VELIModelEvents"},
      {&IID_VELI3DGeoVisu, "VELI3DGeoVisu"},
      {&IID_VELIPLMNavOccurrence, "VELIPLMNavOccurrence"},
      {&IID_VELIPLMNavEntity, "VELIPLMNavEntity"},
  };
  // Compares identifiers by value, since a module may pass its own copy of one.
  for (const auto& [known, name] : kKnown)
    if (*known == iid) return name;
  // The hex form takes 38 characters and the terminator, so it fits.
  char text[48];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", iid.data1,
                iid.data2, iid.data3, iid.data4[0], iid.data4[1], iid.data4[2], iid.data4[3],
                iid.data4[4], iid.data4[5], iid.data4[6], iid.data4[7]);
  return text;
}

}  // namespace detail
}  // namespace velhost
