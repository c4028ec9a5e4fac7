#pragma once
// IdentitySet: the objects one capture has reached, by identity, so that each
// is captured once however the navigation leads to it again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "VELRuntime.h"

// The identities a capture has reached. Those met in ascending order of
// address (each above every one before it, as where the host made its
// objects in the order of their structure) go to the end of a sorted array:
// asking for one above them all needs no lookup, and entering it touches only
// that array's end. The others go to an open-addressing table with linear
// probing: one flat array, grown by doubling, so that entering an object
// costs no allocation of its own. Nothing is ever erased during a capture.
//
// On objects at scattered addresses the table's slot is a miss to memory for
// every object, on the walk's path: the capture must know the answer before
// it goes on. So the table is fronted by a filter, eight bits for each of
// its slots and one for each object: a clear bit proves the object new, and
// it is then only noted; the noted ones go into the table a batch at a time,
// their slots fetched together, so that their misses overlap. A set bit
// (a held object, or one of the few that share a bit) asks the table,
// after the batch. The table holds the mixed keys, not the keys: the mix is
// one to one, so they compare the same, and growing needs no mixing again.
class IdentitySet {
 public:
  // Enters `identity` (not null) unless held: true when it was not held.
  // Above every identity entered, it is new: the common case on objects made
  // in the order of their structure, kept inline.
  bool Insert(const VELBaseUnknown* identity) {
    const auto key = reinterpret_cast<std::uintptr_t>(identity);
    if (key <= _highest) return InsertBelowHighest(key);
    _ascending.push_back(key);
    _highest = key;
    return true;
  }

 private:
  static constexpr std::size_t kBatch = 16;
  static constexpr unsigned kFilterBitsPerSlot = 3;  // log2: eight filter bits a slot

  bool InsertBelowHighest(std::uintptr_t key);
  std::size_t Home(std::uint64_t hash) const noexcept {
    return static_cast<std::size_t>(hash >> _shift);
  }
  std::size_t Next(std::size_t slot) const noexcept { return (slot + 1) & (_slots.size() - 1); }
  // The filter's bit follows the same top bits of the hash as the slot, so
  // that filling the filter from the table walks both in order. True when
  // the bit was set already.
  bool TestAndSetFilter(std::uint64_t hash) noexcept;
  // Places a mixed key known not to be held.
  void Place(std::uint64_t hash) noexcept;
  void EnterBatch() noexcept;
  // Twice the slots (sixteen to start with), the held keys placed again and
  // the filter made afresh; should it throw, the set is as it was.
  void Grow();

  std::vector<std::uintptr_t> _ascending;      // sorted, the highest key entered last
  std::uintptr_t _highest = 0;                 // the last of _ascending
  std::vector<std::uint64_t> _slots;           // mixed keys, 0: empty; a power of two long
  std::vector<std::uint64_t> _filter;          // eight bits a slot
  std::size_t _count = 0;                      // keys in _slots
  std::array<std::uint64_t, kBatch> _batch{};  // mixed keys held, not yet in _slots
  std::size_t _noted = 0;
  unsigned _shift = 64;
};
