#pragma once
// The entry guard that every host operation starts with: it feeds the call
// record and the armed faults (record/Record.cpp), and keeps the nesting
// that tells a module's calls from the host's own.

#include <string>

#include "VELRuntime.h"
#include "velhost/Ops.h"

namespace velhost::detail {

// Depth of host calls on this thread: only an outermost call (depth 0) comes
// from a module and is recorded or counted by a fault.
extern thread_local int tl_hostDepth;

// Marks a stretch of host code that calls public host operations for its own
// purposes: nothing in it is recorded or faulted.
class HostInternal {
 public:
  HostInternal() noexcept { ++tl_hostDepth; }
  ~HostInternal() { --tl_hostDepth; }
  HostInternal(const HostInternal&) = delete;
  HostInternal& operator=(const HostInternal&) = delete;
};
// True while the call record is on or a fault is armed: the fast path skips
// everything else when false.
extern bool g_watching;

// At the top of every host operation that a module can call:
//   HostEntry entry(Op::SetVisProperties, this, [&] { return Args(...); });
//   if (entry.Failed()) return entry.Status();   // Status operations
//   if (entry.Failed()) return nullptr;          // Alloc operations
// An operation that fills an out-parameter also asks entry.Handing(n): how
// many of its n results to hand back before it returns entry.Status() (n
// when no such fault struck it; see FaultKind::PartThenStatus).
// A Throw fault is raised by the constructor. The argument text is only
// made while the record is on.
class HostEntry {
 public:
  explicit HostEntry(Op op, const VELBaseUnknown* object = nullptr) {
    if (g_watching && tl_hostDepth == 0) Watch(op, object, nullptr, nullptr);
    ++tl_hostDepth;
  }
  template <class F>
  HostEntry(Op op, const VELBaseUnknown* object, const F& args) {
    if (g_watching && tl_hostDepth == 0)
      Watch(
          op, object, [](const void* f) { return (*static_cast<const F*>(f))(); }, &args);
    ++tl_hostDepth;
  }
  ~HostEntry() { --tl_hostDepth; }
  HostEntry(const HostEntry&) = delete;
  HostEntry& operator=(const HostEntry&) = delete;

  bool Failed() const noexcept { return _failed; }
  HRESULT Status() const noexcept { return _status; }
  // Of `count` results, how many to hand back.
  int Handing(int count) const noexcept { return HandsPart() ? (count + 1) / 2 : count; }
  bool HandsPart() const noexcept { return _handing == Handed::Part; }

 private:
  void Watch(Op op, const VELBaseUnknown* object, std::string (*args)(const void*),
             const void* closure);
  enum class Handed { All, Part };
  bool _failed = false;
  HRESULT _status = S_OK;
  Handed _handing = Handed::All;
};

// Around a call out of the host into module code (creation functions,
// factories, listeners): the host calls that code makes count again.
class ModuleCallout {
 public:
  ModuleCallout() noexcept : _saved(tl_hostDepth) { tl_hostDepth = 0; }
  ~ModuleCallout() { tl_hostDepth = _saved; }
  ModuleCallout(const ModuleCallout&) = delete;
  ModuleCallout& operator=(const ModuleCallout&) = delete;

 private:
  int _saved;
};

// Called by the host before it appends to a list it fills for a module
// (ListChildEntities' children, the descendants query's occurrences): raises
// InjectedNoMemory when an armed HostListGrowth fault strikes, so that the
// list runs out of memory part-way, with what was appended so far the
// caller's. Inline: the descendants query calls it for every occurrence.
void WatchHostListGrowth();  // Record.cpp
inline void OnHostListGrowth() {
  if (g_watching) WatchHostListGrowth();
}

// Depth of module-object destructors running on this thread. Their host
// calls count and can fail, but never by throwing: a destructor cannot pass
// an exception on.
extern thread_local int tl_destroying;

class Destroying {
 public:
  Destroying() noexcept { ++tl_destroying; }
  ~Destroying() { --tl_destroying; }
  Destroying(const Destroying&) = delete;
  Destroying& operator=(const Destroying&) = delete;
};

// Empties the call record and disarms every fault (ResetProcessState).
void ResetRecordAndFaults() noexcept;

}  // namespace velhost::detail
