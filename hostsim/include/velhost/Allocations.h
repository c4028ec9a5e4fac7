#pragma once
// Heap counts of the whole process, for benchmarks.

#include <cstdint>

namespace velhost {

// Heap use of the whole process, counted by the stand-in's global operator
// new and delete (libVELHost.so replaces them), for benchmarks that measure
// what a module keeps. Bytes are the allocator's usable sizes, so that a
// block counts the same when it is freed as when it was made; the "real"
// counts add the allocator's header of each block (one word in front of
// it), which is what the process pays. The runtime's lists are also counted
// apart. Counting is off until started and costs one relaxed load per
// allocation while off.
// In a build under AddressSanitizer the sanitizer's own operators serve
// every allocation: nothing is counted and `available` is false.
struct AllocationCounts {
  bool available = false;
  std::int64_t live = 0;          // bytes allocated less bytes freed since the start
  std::int64_t peak = 0;          // the highest `live` reached since the start
  std::int64_t allocations = 0;   // blocks allocated since the start
  std::int64_t frees = 0;         // blocks freed since the start, older ones included
  std::int64_t liveReal = 0;      // `live` with each block's header
  std::int64_t peakReal = 0;      // the highest `liveReal` reached since the start
  std::int64_t listLive = 0;      // of `live`, the storage of the runtime's pointer lists
  std::int64_t listLiveReal = 0;  // the same with each block's header
};
// Starts counting from zero (again, when already counting).
void StartCountingAllocations();
// Stops counting and gives the counts since the start.
AllocationCounts StopCountingAllocations();

}  // namespace velhost
