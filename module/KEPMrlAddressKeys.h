#pragma once
// What the plug-in's own tables and walks do with object addresses: the bits
// of an address mixed into a table's home slot, and a hint to the processor
// to fetch an object that a walk will reach a few steps later.

#include <cstdint>

// Every bit of the address reaches every one of the result's top bits,
// which are what the plug-in's tables take their home slots from (the
// finaliser of a 64-bit avalanche hash, less its last shift, which only
// mixes into the low half). Host objects sit at strides of a few hundred
// bytes at scattered addresses; a multiplication alone leaves their low
// bits to decide the top ones, and so the home slots of such a table crowd.
// One to one: distinct addresses give distinct results.
inline std::uint64_t KEPMrlMixAddress(std::uint64_t key) noexcept {
  key ^= key >> 33;
  key *= 0xFF51AFD7ED558CCDull;
  key ^= key >> 33;
  key *= 0xC4CEB9FE1A85EC53ull;
  return key;
}

// How many places ahead a walk asks for the object it will reach: far
// enough for a miss to memory to be under way when the walk gets there,
// near enough that what is fetched is still in the cache.
inline constexpr int kKEPMrlPrefetchDistance = 8;

// Asks for the cache line at `address` to be read in; it changes nothing that
// the program sees, and null is allowed. On x86 it is the instruction itself:
// GCC 12 drops a __builtin_prefetch as dead code in some functions that make
// two of them from shifted indices (the identity set's fetch of its filter
// word and table slot vanished whole), and a fetch that silently goes is a
// miss on the walk's path.
inline void KEPMrlPrefetch(const void* address) noexcept {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  asm volatile("prefetcht0 (%0)" : : "r"(address));
#elif defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}
