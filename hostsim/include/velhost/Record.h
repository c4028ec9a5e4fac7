#pragma once
// What a host application sees of the host calls a module makes: the call
// record and fault injection. Only calls that come from outside the host are
// counted: calls the host makes to itself, while serving one, are not.

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "VELRuntime.h"
#include "velhost/Ops.h"

namespace velhost {

struct HostCall {
  Op op;
  std::string object;  // the object's name (see NameOf), or "" for static operations
  std::string args;    // key arguments, e.g. "type=8 geom=0" (empty when none)
};

// The call record: off until started. While on, every counted host call is
// appended in order, up to `keep` calls between two Takes; the calls past
// that (and any that no memory is left to record) are only counted, so that
// the record's memory stays bounded and recording never makes a call fail.
namespace record {
void Start(std::size_t keep = SIZE_MAX);
void Stop();
// The calls recorded since Start (or the last Take), and empties the record.
std::vector<HostCall> Take();
// The same, and how many calls were counted but not kept.
std::vector<HostCall> Take(std::uint64_t& dropped);
// The calls of `calls` whose operation is one of `ops`, in order, each as
// "Op object args" with the parts that are empty left out.
std::vector<std::string> Lines(const std::vector<HostCall>& calls, std::vector<Op> ops = {});
}  // namespace record

// Faults: armed, a fault counts the calls of its operation (or of every host
// call that its kind applies to, for Op::Any) from the moment it is armed, and
// makes the k-th fail; persistent, every later one fails too.
enum class FaultKind {
  Throw,   // the call raises VELError with code kFaultErrorCode (a list append or
           // GlobalNew: InjectedNoMemory)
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
// Whether the process's operator new has asked OnGlobalNew: not under a tool
// that puts its own in place (valgrind), where GlobalNew faults never strike.
bool GlobalNewWatched() noexcept;
// True when `kind` can apply to `op` (Throw: not GiveUp; Status: Status and
// Fills; Null: Alloc and Nullable; PartThenStatus and AllThenStatus: Fills).
bool Applies(Op op, FaultKind kind) noexcept;
}  // namespace faults

// The name under which an object shows in the record and in reports: a scene
// object's name, "ext:<object>" for an extension, "material#N", or
// "<class>#N" for any other object.
std::string NameOf(const VELBaseUnknown* object);

}  // namespace velhost
