#pragma once
// IdentitySet: the objects one capture has reached, by identity, so that each
// is captured once however the navigation leads to it again.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "VELRuntime.h"
#include "module/KEPMrlAddressKeys.h"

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
// it goes on. So the table is fronted by a filter of one bit an entry,
// eight times the table's slots: a clear bit proves the object new, and it
// is then only noted; the noted ones go into the table a batch at a time,
// their slots fetched together, so that their misses overlap. A set bit
// (a held object, or one of the few that share a bit) asks the table,
// after the batch. The table holds the mixed keys, not the keys: the mix is
// one to one, so they compare the same, and growing needs no mixing again.
class IdentitySet {
 public:
  // Enters `identity` (not null) unless held: true when it was not held.
  bool Insert(const VELBaseUnknown* identity) {
    const auto key = reinterpret_cast<std::uintptr_t>(identity);
    if (key > _highest) {
      _ascending.push_back(key);
      _highest = key;
      return true;
    }
    if (std::binary_search(_ascending.begin(), _ascending.end(), key)) return false;
    // At most three quarters full, the noted ones counted: the table is kept
    // small, and with the address's bits mixed, linear probing stays short.
    if ((_count + _noted + 1) * 4 > _slots.size() * 3) Grow();
    // Not null, so neither is its mix: 0 stays free to mark an empty slot.
    const std::uint64_t hash = KEPMrlMixAddress(key);
    if (!TestAndSetFilter(hash)) {
      _batch[_noted++] = hash;
      if (_noted == kBatch) EnterBatch();
      return true;
    }
    for (std::size_t index = 0; index < _noted; ++index)
      if (_batch[index] == hash) return false;
    EnterBatch();
    std::size_t slot = Home(hash);
    for (; _slots[slot]; slot = Next(slot))
      if (_slots[slot] == hash) return false;
    _slots[slot] = hash;
    ++_count;
    return true;
  }

 private:
  static constexpr std::size_t kBatch = 16;
  static constexpr unsigned kFilterBitsPerSlot = 3;  // log2: eight filter bits a slot

  std::size_t Home(std::uint64_t hash) const noexcept {
    return static_cast<std::size_t>(hash >> _shift);
  }
  std::size_t Next(std::size_t slot) const noexcept { return (slot + 1) & (_slots.size() - 1); }
  // The filter's bit follows the same top bits of the hash as the slot, so
  // that filling the filter from the table walks both in order.
  bool TestAndSetFilter(std::uint64_t hash) noexcept {
    const auto bit = static_cast<std::size_t>(hash >> (_shift - kFilterBitsPerSlot));
    std::uint64_t& word = _filter[bit / 64];
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    const bool set = (word & mask) != 0;
    word |= mask;
    return set;
  }
  // Places a mixed key known not to be held.
  void Place(std::uint64_t hash) noexcept {
    std::size_t slot = Home(hash);
    while (_slots[slot]) slot = Next(slot);
    _slots[slot] = hash;
  }
  void EnterBatch() noexcept {
    for (std::size_t index = 0; index < _noted; ++index)
      KEPMrlPrefetch(&_slots[Home(_batch[index])]);
    for (std::size_t index = 0; index < _noted; ++index) Place(_batch[index]);
    _count += _noted;
    _noted = 0;
  }
  // Twice the slots (sixteen to start with), the held keys placed again and
  // the filter made afresh; should it throw, the set is as it was.
  void Grow() {
    const std::size_t size = _slots.empty() ? 16 : _slots.size() * 2;
    std::vector<std::uint64_t> slots(size, 0);
    std::vector<std::uint64_t> filter((size << kFilterBitsPerSlot) / 64, 0);
    const auto shift = 64 - static_cast<unsigned>(std::countr_zero(size));
    _slots.swap(slots);
    _filter.swap(filter);
    _shift = shift;
    for (const std::uint64_t hash : slots) {
      if (!hash) continue;
      TestAndSetFilter(hash);
      Place(hash);
    }
    for (std::size_t index = 0; index < _noted; ++index) TestAndSetFilter(_batch[index]);
  }

  std::vector<std::uintptr_t> _ascending;      // sorted, the highest key entered last
  std::uintptr_t _highest = 0;                 // the last of _ascending
  std::vector<std::uint64_t> _slots;           // mixed keys, 0: empty; a power of two long
  std::vector<std::uint64_t> _filter;          // eight bits a slot
  std::size_t _count = 0;                      // keys in _slots
  std::array<std::uint64_t, kBatch> _batch{};  // mixed keys held, not yet in _slots
  std::size_t _noted = 0;
  unsigned _shift = 64;
};
