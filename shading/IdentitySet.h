#pragma once
// IdentitySet: the objects one capture has reached, by identity, so that each
// is captured once however the navigation leads to it again.

#include <array>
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
// probing: one flat array, grown as it fills, so that entering an object
// costs no allocation of its own. Nothing is ever erased during a capture.
// Once more identities have gone to the table than to the array, the objects
// are evidently not met in address order: the array's identities join the
// table and every later one goes there directly, without first being looked
// for in the array.
//
// An object met below the highest is mostly new all the same: a later
// sibling of an assembly, made before the parts met since. Searching the
// array for it would be a chain of dependent loads across it. So the pages
// (4 KiB of address) that the array's identities lie on are kept too, as
// runs of neighbouring pages: objects made one after another fill a few long
// runs. An identity on none of them is not in the array, and goes to the
// table without a search.
//
// Once the table outgrows the caches, its slot is a miss to memory for every
// object, on the walk's path: the capture must know the answer before it
// goes on. So a large table is fronted by a filter, eight bits for each of
// its slots and one for each object: a clear bit proves the object new, and
// it is then only noted; the noted ones go into the table a batch at a time,
// their slots fetched together, so that their misses overlap. A set bit
// (a held object, or one of the few that share a bit) asks the table,
// after the batch. The table holds the mixed keys, not the keys: the mix is
// one to one, so they compare the same, and growing needs no mixing again.
//
// A capture that knows how many identities the one before it entered makes
// room for as many up front, and then nothing grows.
class IdentitySet {
 public:
  // How many identities went each way: to the array of ascending ones, and
  // to the table; and the runs of pages of the array's.
  struct Sizes {
    std::size_t ascending = 0;
    std::size_t scattered = 0;
    std::size_t runs = 0;
  };

  IdentitySet() = default;
  // Room for `expected` without growing; may throw std::bad_alloc.
  explicit IdentitySet(Sizes expected);
  IdentitySet(const IdentitySet&) = delete;
  IdentitySet& operator=(const IdentitySet&) = delete;
  ~IdentitySet() = default;

  // Enters `identity` (not null) unless held: true when it was not held.
  // Above every identity entered, it is new: the common case on objects made
  // in the order of their structure, kept inline. Should it throw
  // (std::bad_alloc), the set is as it was.
  bool Insert(const VELBaseUnknown* identity) {
    const auto key = reinterpret_cast<std::uintptr_t>(identity);
    if (key <= _highest) return InsertBelowHighest(key);
    if ((key >> kPageShift) != _highestPage) return InsertOnNewPage(key);
    _ascending.push_back(key);
    _highest = key;
    return true;
  }

  Sizes Held() const noexcept { return {_ascending.size(), _count + _noted, _runs.size()}; }

  // Prefetch asks for the filter's word and the table's slot that entering
  // `identity` would read; it changes nothing the set holds, and any value is
  // allowed. A walk that can tell (or guess) an object's identity a few
  // objects ahead then finds both in the cache when it gets there. Worth it
  // once the table is larger than a core's own cache, so that its slots are
  // misses: FetchesAhead. An identity above every one entered goes to the
  // array, not the table, and is not fetched for.
  bool FetchesAhead() const noexcept { return _size >= kFetchFromSlots; }
  void Prefetch(std::uintptr_t identity) const noexcept {
    if (_size < kFetchFromSlots || identity > _highest) return;
    const std::uint64_t hash = KEPMrlMixAddress(identity);
    if (_filtered) KEPMrlPrefetch(&_filter[FilterBit(hash) >> 6]);
    KEPMrlPrefetch(&_slots[Home(hash)]);
  }

 private:
  static constexpr std::size_t kBatch = 16;
  static constexpr unsigned kPageShift = 12;  // log2 of the span of a page
  static constexpr std::size_t kFetchFromSlots = std::size_t{1} << 17;  // 1 MiB of table
  static constexpr unsigned kFilterBitsPerSlot = 3;  // log2: eight filter bits a slot

  using Keys = std::vector<std::uint64_t>;

  bool InsertBelowHighest(std::uintptr_t key);
  // Enters a key above every one entered, on a page above theirs: a run of
  // pages begun, or the last one lengthened. Should it throw, the set is as
  // it was.
  bool InsertOnNewPage(std::uintptr_t key);
  // Whether a key of the array of ascending ones lies on `key`'s page: if
  // not, the array cannot hold it.
  bool OnAscendingPage(std::uintptr_t key) const noexcept;
  // Enters a key that is not in the array of ascending ones, unless held.
  bool InsertScattered(std::uintptr_t key);
  std::size_t Home(std::uint64_t hash) const noexcept {
    return static_cast<std::size_t>(hash >> _shift);
  }
  std::size_t Next(std::size_t slot) const noexcept { return (slot + 1) & (_size - 1); }
  // The filter's bit for a mixed key: the same top bits as its home slot,
  // three more of them.
  std::size_t FilterBit(std::uint64_t hash) const noexcept {
    return static_cast<std::size_t>(hash >> (_shift - kFilterBitsPerSlot));
  }
  // Finds the mixed key in the table or places it: true when placed.
  bool FindOrPlace(std::uint64_t hash) noexcept;
  // The filter's bit follows the same top bits of the hash as the slot, so
  // that filling the filter from the table walks both in order. True when
  // the bit was set already.
  bool TestAndSetFilter(std::uint64_t hash) noexcept;
  // Places a mixed key known not to be held.
  void Place(std::uint64_t hash) noexcept;
  void EnterBatch() noexcept;
  // The table at least `slots` long (a power of two), the held keys placed
  // again and the filter made afresh when the table is large enough for
  // one; should it throw, the set is as it was.
  void Grow(std::size_t slots);
  // Room for `keys` in the table.
  void MakeRoom(std::size_t keys);
  // The array's identities moved into the table; the array is not used again.
  void GiveUpAscending();

  std::vector<std::uintptr_t> _ascending;  // sorted, the highest key entered last
  // The pages that _ascending's keys lie on, as runs of neighbouring pages,
  // in ascending order.
  struct PageRun {
    std::uintptr_t first;
    std::uintptr_t last;
  };
  std::vector<PageRun> _runs;
  // The last run's last page, or none: a copy of it, so that Insert's
  // common case tells a new page with one compare.
  std::uintptr_t _highestPage = ~std::uintptr_t{0};
  std::uintptr_t _highest = 0;  // the last of _ascending, or the highest key once given up
  Keys _slots;                  // mixed keys, 0: empty; _size long
  Keys _filter;                 // eight bits a slot, or empty while the table is small
  bool _filtered = false;       // !_filter.empty(), in one load
  std::size_t _size = 0;        // a power of two, or 0
  std::size_t _count = 0;       // keys in _slots
  std::size_t _limit = 0;       // keys _slots takes before it grows
  std::array<std::uint64_t, kBatch> _batch{};  // mixed keys held, not yet in _slots
  std::size_t _noted = 0;
  unsigned _shift = 64;
};
