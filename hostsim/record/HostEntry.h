#pragma once
// What the stand-in's own sources share: the entry guard that every host
// operation starts with (call record, fault injection, nesting), the live
// counts, and the runtime's hooks that the scene uses.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VELRuntime.h"
#include "velhost/Host.h"
#include "velhost/Ops.h"
#include "velhost/Record.h"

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

// Live counts, kept by the constructors and destructors of the stand-in.
struct Counters {
  std::int64_t objects = 0;
  std::int64_t sceneObjects = 0;
  std::int64_t extensions = 0;
  std::int64_t materials = 0;
  std::int64_t pathElements = 0;
  std::int64_t notifications = 0;
  std::int64_t handleLists = 0;
};
Counters& Count() noexcept;

// Runtime hooks (Runtime.cpp) used by the scene and the visualisation services.
// Marks a freshly made object as the host's own (a scene object, a
// representation): not counted among module objects, never reported as theirs.
void MarkHostOwned(VELBaseUnknown* object) noexcept;
// Marks a freshly made object as a material: counted as one.
void MarkMaterial(VELBaseUnknown* object) noexcept;
// Releases every extension cached on the object (teardown does this first).
void ReleaseExtensions(VELBaseUnknown* object) noexcept;
bool HasExtension(const VELBaseUnknown* object) noexcept;
// The object an extension extends, or null when `object` is no extension.
VELBaseUnknown* ExtendedObject(const VELBaseUnknown* object) noexcept;
std::uint32_t ReferenceCount(const VELBaseUnknown* object) noexcept;

// Scene hooks (Scene.cpp) used by the record and the reports.
// The name of a scene object, by identity (GetImpl(0) of any of its interfaces).
bool SceneObjectName(const VELBaseUnknown* identity, std::string& name);

// Render map hooks (RenderMap.cpp).
std::int64_t RenderMapEntryCount() noexcept;
std::int64_t RenderMapOpacityCount() noexcept;
void ResetRenderMap() noexcept;
// Call record and fault resets (Record.cpp).
void ResetRecordAndFaults() noexcept;

// Identifiers compared as 16 bytes at once rather than field by field (an
// IID has no padding): every cast compares a few.
inline bool SameIid(const IID& a, const IID& b) noexcept {
  static_assert(sizeof(IID) == 16, "an IID is 16 bytes without padding");
  return __builtin_memcmp(&a, &b, sizeof(IID)) == 0;
}

// The runtime's own heap blocks (list storage), counted like operator new's
// by the allocation counters of velhost/Host.h (Allocations.cpp). Same
// contracts as malloc, realloc and free.
void* CountedMalloc(std::size_t size) noexcept;
void* CountedRealloc(void* block, std::size_t size) noexcept;
void CountedFree(void* block) noexcept;

}  // namespace velhost::detail
