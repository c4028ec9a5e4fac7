#include "shading/IdentitySet.h"

#include <algorithm>
#include <bit>

#include "module/KEPMrlAddressKeys.h"

bool IdentitySet::InsertBelowHighest(std::uintptr_t key) {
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

bool IdentitySet::TestAndSetFilter(std::uint64_t hash) noexcept {
  const auto bit = static_cast<std::size_t>(hash >> (_shift - kFilterBitsPerSlot));
  std::uint64_t& word = _filter[bit / 64];
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  const bool set = (word & mask) != 0;
  word |= mask;
  return set;
}

void IdentitySet::Place(std::uint64_t hash) noexcept {
  std::size_t slot = Home(hash);
  while (_slots[slot]) slot = Next(slot);
  _slots[slot] = hash;
}

void IdentitySet::EnterBatch() noexcept {
  for (std::size_t index = 0; index < _noted; ++index) KEPMrlPrefetch(&_slots[Home(_batch[index])]);
  for (std::size_t index = 0; index < _noted; ++index) Place(_batch[index]);
  _count += _noted;
  _noted = 0;
}

void IdentitySet::Grow() {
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
