// The process's global operator new and delete, replaced so that a benchmark
// can count what a module keeps on the heap. A module loaded by the host
// resolves these operators to libVELHost.so's, which comes before the C++
// library in the process's lookup order, so its allocations count too. The
// runtime's lists keep their storage with malloc and realloc: they count
// through CountedMalloc and the like.
//
// On Windows a DLL's calls to operator new bind at link time, not by a
// process-wide lookup: VELHost.dll exports these operators, and a module or
// host application linked against it binds to them, since its import
// library comes before the C++ library on the link line. What libstdc++'s
// own DLL allocates inside itself stays with its own operators.
#include "velhost/Allocations.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "runtime/CountedHeap.h"
#include "runtime/Platform.h"
#include "velhost/Faults.h"

// A sanitiser's run-time library replaces these operators itself and comes
// first in the lookup order: ours would never be called, so none are defined.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELHOST_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VELHOST_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef VELHOST_COUNT_ALLOCATIONS
#define VELHOST_COUNT_ALLOCATIONS 1
#endif

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Constant-initialised: allocations made by other libraries' static
// initialisers may come before this file's.
constinit std::atomic<bool> g_counting{false};
constinit std::atomic<std::int64_t> g_live{0};
constinit std::atomic<std::int64_t> g_peak{0};
constinit std::atomic<std::int64_t> g_allocations{0};
constinit std::atomic<std::int64_t> g_frees{0};
constinit std::atomic<std::int64_t> g_liveReal{0};
constinit std::atomic<std::int64_t> g_peakReal{0};
constinit std::atomic<std::int64_t> g_listLive{0};
constinit std::atomic<std::int64_t> g_listBlocks{0};

velhost::AllocationCounts Snapshot() noexcept {
  velhost::AllocationCounts counts;
  counts.available = VELHOST_COUNT_ALLOCATIONS != 0;
  counts.live = g_live.load(kRelaxed);
  counts.peak = g_peak.load(kRelaxed);
  counts.allocations = g_allocations.load(kRelaxed);
  counts.frees = g_frees.load(kRelaxed);
  counts.liveReal = g_liveReal.load(kRelaxed);
  counts.peakReal = g_peakReal.load(kRelaxed);
  counts.listLive = g_listLive.load(kRelaxed);
  counts.listLiveReal =
      counts.listLive +
      g_listBlocks.load(kRelaxed) * static_cast<std::int64_t>(velhost::platform::kBlockHeader);
  return counts;
}

#if VELHOST_COUNT_ALLOCATIONS

void RaisePeak(std::atomic<std::int64_t>& peak, std::int64_t live) noexcept {
  std::int64_t seen = peak.load(kRelaxed);
  while (live > seen && !peak.compare_exchange_weak(seen, live, kRelaxed)) {
  }
}

// A block's usable size; `alignment` 0 for malloc's blocks.
std::int64_t BlockSize(void* block, std::size_t alignment) noexcept {
  return static_cast<std::int64_t>(alignment
                                       ? velhost::platform::AlignedUsableSize(block, alignment)
                                       : velhost::platform::UsableSize(block));
}

void CountAllocation(void* block, std::size_t alignment = 0) noexcept {
  if (!g_counting.load(kRelaxed)) return;
  const std::int64_t size = BlockSize(block, alignment);
  const auto header = static_cast<std::int64_t>(velhost::platform::kBlockHeader);
  RaisePeak(g_peak, g_live.fetch_add(size, kRelaxed) + size);
  RaisePeak(g_peakReal, g_liveReal.fetch_add(size + header, kRelaxed) + size + header);
  g_allocations.fetch_add(1, kRelaxed);
}

void CountFree(void* block, std::size_t alignment = 0) noexcept {
  if (!g_counting.load(kRelaxed)) return;
  const std::int64_t size = BlockSize(block, alignment);
  g_live.fetch_sub(size, kRelaxed);
  g_liveReal.fetch_sub(size + static_cast<std::int64_t>(velhost::platform::kBlockHeader), kRelaxed);
  g_frees.fetch_add(1, kRelaxed);
}

void* Allocate(std::size_t size) {
  velhost::faults::OnGlobalNew();
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = std::malloc(size)) {
      CountAllocation(block);
      return block;
    }
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  velhost::faults::OnGlobalNew();
  if (size == 0) size = 1;
  std::size_t align = static_cast<std::size_t>(alignment);
  if (align < sizeof(void*)) align = sizeof(void*);
  for (;;) {
    if (void* block = velhost::platform::AllocateAligned(size, align)) {
      CountAllocation(block, align);
      return block;
    }
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void Free(void* block) noexcept {
  if (!block) return;
  CountFree(block);
  std::free(block);
}

void FreeAligned(void* block, std::align_val_t alignment) noexcept {
  if (!block) return;
  std::size_t align = static_cast<std::size_t>(alignment);
  if (align < sizeof(void*)) align = sizeof(void*);
  CountFree(block, align);
  velhost::platform::FreeAligned(block);
}

// A block that grows in place changes the count by its growth only. Gives
// the change.
std::int64_t CountResize(std::int64_t before, void* block) noexcept {
  if (!g_counting.load(kRelaxed)) return 0;
  const std::int64_t change = BlockSize(block, 0) - before;
  RaisePeak(g_peak, g_live.fetch_add(change, kRelaxed) + change);
  RaisePeak(g_peakReal, g_liveReal.fetch_add(change, kRelaxed) + change);
  return change;
}

// The lists' share, in step with the counts above.
void CountListBlock(std::int64_t change, std::int64_t blocks) noexcept {
  if (!g_counting.load(kRelaxed)) return;
  g_listLive.fetch_add(change, kRelaxed);
  g_listBlocks.fetch_add(blocks, kRelaxed);
}

#endif

}  // namespace

namespace velhost {

void StartCountingAllocations() {
  g_counting.store(false, kRelaxed);
  g_live.store(0, kRelaxed);
  g_peak.store(0, kRelaxed);
  g_allocations.store(0, kRelaxed);
  g_frees.store(0, kRelaxed);
  g_liveReal.store(0, kRelaxed);
  g_peakReal.store(0, kRelaxed);
  g_listLive.store(0, kRelaxed);
  g_listBlocks.store(0, kRelaxed);
  g_counting.store(VELHOST_COUNT_ALLOCATIONS != 0, kRelaxed);
}

AllocationCounts StopCountingAllocations() {
  g_counting.store(false, kRelaxed);
  return Snapshot();
}

namespace detail {

#if VELHOST_COUNT_ALLOCATIONS

void* CountedMalloc(std::size_t size) noexcept {
  void* block = std::malloc(size);
  if (!block) return nullptr;
  CountAllocation(block);
  CountListBlock(BlockSize(block, 0), 1);
  return block;
}

void* CountedRealloc(void* block, std::size_t size) noexcept {
  if (!block) return CountedMalloc(size);
  const std::int64_t before = BlockSize(block, 0);
  void* grown = std::realloc(block, size);
  if (grown) CountListBlock(CountResize(before, grown), 0);
  return grown;
}

void CountedFree(void* block) noexcept {
  if (block) CountListBlock(-BlockSize(block, 0), -1);
  Free(block);
}

#else

void* CountedMalloc(std::size_t size) noexcept { return std::malloc(size); }
void* CountedRealloc(void* block, std::size_t size) noexcept { return std::realloc(block, size); }
void CountedFree(void* block) noexcept { std::free(block); }

#endif

}  // namespace detail
}  // namespace velhost

#if VELHOST_COUNT_ALLOCATIONS

#define VELHOST_REPLACES VEL_HOST_REPLACES

VELHOST_REPLACES void* operator new(std::size_t size) { return Allocate(size); }
VELHOST_REPLACES void* operator new[](std::size_t size) { return Allocate(size); }
VELHOST_REPLACES void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
VELHOST_REPLACES void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
VELHOST_REPLACES void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateAligned(size, alignment);
}
VELHOST_REPLACES void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateAligned(size, alignment);
}
VELHOST_REPLACES void* operator new(std::size_t size, std::align_val_t alignment,
                                    const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
VELHOST_REPLACES void* operator new[](std::size_t size, std::align_val_t alignment,
                                      const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

VELHOST_REPLACES void operator delete(void* block) noexcept { Free(block); }
VELHOST_REPLACES void operator delete[](void* block) noexcept { Free(block); }
VELHOST_REPLACES void operator delete(void* block, std::size_t) noexcept { Free(block); }
VELHOST_REPLACES void operator delete[](void* block, std::size_t) noexcept { Free(block); }
VELHOST_REPLACES void operator delete(void* block, const std::nothrow_t&) noexcept { Free(block); }
VELHOST_REPLACES void operator delete[](void* block, const std::nothrow_t&) noexcept {
  Free(block);
}
VELHOST_REPLACES void operator delete(void* block, std::align_val_t alignment) noexcept {
  FreeAligned(block, alignment);
}
VELHOST_REPLACES void operator delete[](void* block, std::align_val_t alignment) noexcept {
  FreeAligned(block, alignment);
}
VELHOST_REPLACES void operator delete(void* block, std::size_t,
                                      std::align_val_t alignment) noexcept {
  FreeAligned(block, alignment);
}
VELHOST_REPLACES void operator delete[](void* block, std::size_t,
                                        std::align_val_t alignment) noexcept {
  FreeAligned(block, alignment);
}
VELHOST_REPLACES void operator delete(void* block, std::align_val_t alignment,
                                      const std::nothrow_t&) noexcept {
  FreeAligned(block, alignment);
}
VELHOST_REPLACES void operator delete[](void* block, std::align_val_t alignment,
                                        const std::nothrow_t&) noexcept {
  FreeAligned(block, alignment);
}

#endif
