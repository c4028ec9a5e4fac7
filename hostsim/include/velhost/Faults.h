#pragma once
// Fault injection: making the k-th host call of an operation fail, the way a
// real host's calls can, to see what a module does then. Only calls that
// come from outside the host are counted: calls the host makes to itself,
// while serving one, are not.

#include <cstdint>
#include <new>

#include "VELRuntime.h"
#include "velhost/Ops.h"

namespace velhost {

// Faults: armed, a fault counts the calls of its operation (or of every host
// call that its kind applies to, for Op::Any) from the moment it is armed, and
// makes the k-th fail; persistent, every later one fails too.
enum class FaultKind {
  Throw,   // the call raises VELError with code kFaultErrorCode (a list append,
           // GlobalNew or HostListGrowth: InjectedNoMemory)
  Status,  // the call returns `status` (operations that return a status)
  Null,    // the allocator gives null, or a lookup that may give null does
  // Operations that fill an out-parameter (OpKind::Fills) do their work, hand
  // back part of it (the first half, rounded up: the entity, the first
  // children, the first occurrences) or all of it, with the references that
  // go with it, and then return `status`.
  PartThenStatus,
  AllThenStatus,
};

inline constexpr int kFaultErrorCode = 0x0FA17;

// What a Throw fault raises from a list append: the list could not grow.
struct InjectedNoMemory : std::bad_alloc {
  const char* what() const noexcept override { return "injected fault: no memory for a list"; }
};

struct Fault {
  Op op = Op::Any;
  std::int64_t callNumber = 1;
  FaultKind kind = FaultKind::Throw;
  bool persistent = false;
  HRESULT status = E_FAIL;
};

namespace faults {
void Arm(const Fault& fault);
// Arms a further fault beside the one armed (none when nothing is armed):
// each counts its own calls, and the first that strikes a call acts on it.
// Arm and Disarm drop it; Reached and Counted speak of the first one, except
// that Reached also tells of a further fault that struck.
void ArmAlso(const Fault& fault);
void Disarm() noexcept;
// Whether the armed (or last disarmed) fault was reached at least once.
bool Reached() noexcept;
// How many calls the fault counted so far.
std::int64_t Counted() noexcept;
// Called by the process's global operator new before it allocates, outside
// the host: raises InjectedNoMemory when an armed GlobalNew fault strikes.
// libVELHost's operator new calls it; a process whose operator new is
// another's (a sanitiser's) replaces it with one that calls this first.
void OnGlobalNew();
// A host application whose own code allocates between its calls into the
// module marks those calls: once MarkModuleCalls(true), a GlobalNew fault
// strikes only inside a ModuleCall (on its thread, and outside the host as
// ever), so that it reaches the module's own allocations and never the
// application's. Unmarked (the default), it strikes every allocation made
// outside the host, as a test that calls the module directly wants.
void MarkModuleCalls(bool marked) noexcept;
class ModuleCall {
 public:
  ModuleCall() noexcept;
  ~ModuleCall();
  ModuleCall(const ModuleCall&) = delete;
  ModuleCall& operator=(const ModuleCall&) = delete;
};
// Whether the process's operator new has asked OnGlobalNew: not under a tool
// that puts its own in place (valgrind), where GlobalNew faults never strike.
bool GlobalNewWatched() noexcept;
// Called on the thread of the call that a fault strikes, inside the host,
// before the fault acts (throws, fails, gives null or hands back part): a
// test places the fault in the module's sources by the stack it sees there.
// One hook at a time; null sets none.
using StrikeHook = void (*)(Op op, FaultKind kind) noexcept;
void SetStrikeHook(StrikeHook hook) noexcept;
// True when `kind` can apply to `op` (Throw: not GiveUp; Status: Status and
// Fills; Null: Alloc and Nullable; PartThenStatus and AllThenStatus: Fills).
bool Applies(Op op, FaultKind kind) noexcept;
}  // namespace faults

}  // namespace velhost
