#include "shading/IdentitySet.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>

#include "module/KEPMrlAddressKeys.h"

namespace {

// The table starts at this many slots.
constexpr std::size_t kFirstSlots = 16;
// From this many slots on (8 MiB of table, 1 MiB of filter), the table no
// longer sits in the caches beside the scene, and the filter fronts it.
// Below, a lookup is cheaper asked of the table at once.
constexpr std::size_t kFilterFromSlots = std::size_t{1} << 20;
// The array is given up only once the table holds at least this many: the
// first few objects of a walk say little about its order.
constexpr std::size_t kGiveUpFrom = 64;

// How many keys a table of `slots` takes: one that sits in the caches is
// kept at most half full, where linear probing stays short; a large one
// (fronted by the filter) three quarters full, where its size decides how
// often it misses.
std::size_t Takes(std::size_t slots) {
  return slots < kFilterFromSlots ? slots / 2 : slots / 4 * 3;
}

// The slots a table needs for `keys`.
std::size_t SlotsFor(std::size_t keys) {
  std::size_t slots = kFirstSlots;
  while (keys > Takes(slots)) slots *= 2;
  return slots;
}

// Whether the sorted, distinct `keys` hold `key`. They are the addresses of
// objects made one after another, nearly evenly spaced, so each step guesses
// the place from the key's value; a guess that does not halve the range is
// followed by a step that does, so that uneven keys cost at most twice a
// binary search. On a large array every step is a miss to memory: a binary
// search takes twenty of them at a million objects, a guess one or two.
bool SortedHolds(const std::vector<std::uintptr_t>& keys, std::uintptr_t key) noexcept {
  std::size_t low = 0;
  std::size_t high = keys.size();  // held, the key lies in [low, high)
  bool guess = true;
  while (high - low > 8) {
    const std::size_t before = high - low;
    std::size_t probe = low + before / 2;
    if (guess) {
      const std::uintptr_t first = keys[low];
      const std::uintptr_t last = keys[high - 1];
      if (key < first || key > last) return false;
      const double share = static_cast<double>(key - first) / static_cast<double>(last - first);
      probe = low + static_cast<std::size_t>(share * static_cast<double>(before - 1));
    }
    if (keys[probe] == key) return true;
    if (keys[probe] < key)
      low = probe + 1;
    else
      high = probe;
    guess = (high - low) * 2 <= before;
  }
  for (; low < high; ++low)
    if (keys[low] == key) return true;
  return false;
}

}  // namespace

IdentitySet::IdentitySet(Sizes expected) {
  _ascending.reserve(expected.ascending);
  _runs.reserve(expected.runs);
  if (expected.scattered) Grow(SlotsFor(expected.scattered + kBatch));
}

// Made where a key below the highest is entered, in both of its cases.
inline bool IdentitySet::InsertScattered(std::uintptr_t key) {
  if (_count + _noted >= _limit) MakeRoom(_count + _noted + 1);
  // Not null, so neither is its mix: 0 stays free to mark an empty slot.
  const std::uint64_t hash = KEPMrlMixAddress(key);
  if (!_filtered) return FindOrPlace(hash);
  if (!TestAndSetFilter(hash)) {
    _batch[_noted++] = hash;
    if (_noted == kBatch) EnterBatch();
    return true;
  }
  for (std::size_t index = 0; index < _noted; ++index)
    if (_batch[index] == hash) return false;
  EnterBatch();
  return FindOrPlace(hash);
}

bool IdentitySet::InsertOnNewPage(std::uintptr_t key) {
  const std::uintptr_t page = key >> kPageShift;
  const bool adjoins = !_runs.empty() && page == _highestPage + 1;
  if (!adjoins) _runs.push_back({page, page});
  try {
    _ascending.push_back(key);
  } catch (...) {
    if (!adjoins) _runs.pop_back();
    throw;
  }
  _runs.back().last = page;
  _highestPage = page;
  _highest = key;
  return true;
}

bool IdentitySet::OnAscendingPage(std::uintptr_t key) const noexcept {
  const std::uintptr_t page = key >> kPageShift;
  // The first run that starts above the page; the one before it is the only
  // one that can hold it.
  const auto above =
      std::upper_bound(_runs.begin(), _runs.end(), page,
                       [](std::uintptr_t value, const PageRun& run) { return value < run.first; });
  return above != _runs.begin() && page <= std::prev(above)->last;
}

bool IdentitySet::InsertBelowHighest(std::uintptr_t key) {
  if (_ascending.empty()) return InsertScattered(key);
  if (OnAscendingPage(key) && SortedHolds(_ascending, key)) return false;
  // Given up before the key is entered, so that a growth that throws leaves
  // the set holding what it held.
  const std::size_t scattered = _count + _noted;
  if (scattered >= kGiveUpFrom && scattered >= _ascending.size()) GiveUpAscending();
  return InsertScattered(key);
}

bool IdentitySet::FindOrPlace(std::uint64_t hash) noexcept {
  std::size_t slot = Home(hash);
  for (; _slots[slot]; slot = Next(slot))
    if (_slots[slot] == hash) return false;
  _slots[slot] = hash;
  ++_count;
  return true;
}

bool IdentitySet::TestAndSetFilter(std::uint64_t hash) noexcept {
  const std::size_t bit = FilterBit(hash);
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

// A table in the caches grows four times over: fewer keys placed again and
// slots cleared than by doubling, at the price of at most twice its memory
// while it is small; a large one doubles.
void IdentitySet::MakeRoom(std::size_t keys) {
  if (keys <= _limit) return;
  Grow(std::max(SlotsFor(keys), _size < kFilterFromSlots ? _size * 4 : _size * 2));
}

void IdentitySet::Grow(std::size_t slots) {
  Keys table(slots, 0);
  Keys filter;
  if (slots >= kFilterFromSlots) filter.resize((slots << kFilterBitsPerSlot) / 64, 0);
  const Keys old(std::move(_slots));
  const std::size_t oldSize = _size;
  _slots.swap(table);
  _filter.swap(filter);
  _filtered = !_filter.empty();
  _size = slots;
  _limit = Takes(slots);
  _shift = 64 - static_cast<unsigned>(std::countr_zero(slots));
  const std::uint64_t* const held = old.data();
  if (_filtered) {
    for (std::size_t slot = 0; slot < oldSize; ++slot) {
      if (!held[slot]) continue;
      TestAndSetFilter(held[slot]);
      Place(held[slot]);
    }
    for (std::size_t index = 0; index < _noted; ++index) TestAndSetFilter(_batch[index]);
  } else {
    for (std::size_t slot = 0; slot < oldSize; ++slot)
      if (held[slot]) Place(held[slot]);
  }
}

void IdentitySet::GiveUpAscending() {
  MakeRoom(_count + _noted + _ascending.size());
  for (const std::uintptr_t key : _ascending) {
    const std::uint64_t hash = KEPMrlMixAddress(key);
    if (_filtered) TestAndSetFilter(hash);
    Place(hash);
  }
  _count += _ascending.size();
  std::vector<std::uintptr_t>().swap(_ascending);
  std::vector<PageRun>().swap(_runs);
  _highest = std::numeric_limits<std::uintptr_t>::max();
}
