#pragma once
// HandleSet: a set of object handles with one entry per object, ordered by
// object identity (GetImpl(0)), that also remembers in which order its
// entries were inserted. The ghosting service keeps what it changed in two of
// these: it withdraws in identity order and undoes in reverse insertion order.
// How it is laid out and what each operation costs: docs/ARCHITECTURE.md,
// "The plug-in", ghosting/.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "VELRuntime.h"
#include "module/KEPMrlAddressKeys.h"

class HandleSet {
 public:
  HandleSet() = default;
  HandleSet(const HandleSet&) = delete;
  HandleSet& operator=(const HandleSet&) = delete;
  // Releases every handle, oldest first, as Clear does, but leaves the
  // index as it is: nothing reads it again.
  ~HandleSet() { ReleaseHandles(); }

  // Copies `handle` in (one reference more) unless an entry for the same
  // object is held: the entry keeps the handle inserted first and its place
  // in the insertion order. True when inserted. Should it throw, the set is
  // as it was.
  bool Insert(const VELBaseUnknown_var& handle);
  // Room for `more` insertions beyond the entries held, so that making them
  // grows nothing (one allocation of each array, not a doubling after
  // another between the caller's own). Should it throw, the set is as it was.
  void Reserve(std::size_t more) { MakeRoom(more); }
  // The entry's handle for the same object as `handle`, or null; valid until
  // the set next changes.
  const VELBaseUnknown_var* Find(const VELBaseUnknown_var& handle) const;
  bool Contains(const VELBaseUnknown_var& handle) const { return Find(handle) != nullptr; }
  // Removes the entry for the same object, releasing its handle. True when there was one.
  bool Erase(const VELBaseUnknown_var& handle);
  // Releases every handle, oldest first.
  void Clear() noexcept;

  // A mark on the entry for the same object (the service marks a product
  // whose undo failed); erasing the entry drops it. False when there is none.
  bool Mark(const VELBaseUnknown_var& handle, bool marked);
  // Whether an entry inserted after the one for `handle` (after every entry
  // when there is none) is marked.
  bool MarkedNewerThan(const VELBaseUnknown_var& handle) const;

  // Fetches the index slot that an Insert or Find for `object` reads first,
  // its key guessed at the distance from the handle's pointer that the key of
  // the last insertion lay at: a host mostly places an object's
  // implementation at the same distance from the interface it hands out. A
  // wrong guess costs only the fetch; nothing is called on the object.
  void PrefetchSlotFor(const VELBaseUnknown* object) const noexcept {
    if (!object || _index.empty()) return;
    PrefetchSlotOf(reinterpret_cast<Key>(object) + _keyDistance);
  }

  std::size_t Size() const noexcept { return _live; }
  bool Empty() const noexcept { return _live == 0; }

  // Visits the handles in ascending identity order: empty handle first, then
  // by implementation address compared as unsigned. The visit must not
  // change the set.
  template <class Visit>
  void ForEachByIdentity(Visit&& visit) const {
    if (!_orderCurrent && _live >= kVisitedListFrom) {
      // The visits then read each object from a sorted list of their own,
      // not from its entry, wherever the entries lie.
      const std::vector<Visited> visited = VisitedByIdentity();
      if (!visited.empty()) {
        for (std::size_t index = 0; index < visited.size(); ++index) {
          if (index + kKEPMrlPrefetchDistance < visited.size())
            KEPMrlPrefetch(visited[index + kKEPMrlPrefetchDistance].object);
          const Lent lent(visited[index].object);
          visit(lent.handle);
        }
        return;
      }
    }
    SortByIdentity();
    for (std::size_t index = 0; index < _order.size(); ++index) {
      PrefetchInOrder(index);
      visit(_entries[_order[index].second].handle);
    }
  }
  // Visits the handles in ascending identity order and removes each entry
  // for which `visit` gives true. Should a visit throw, that entry and the
  // ones after it stay.
  template <class Visit>
  void EraseWhereByIdentity(Visit&& visit) {
    SortByIdentity();
    // Squeezing holes out waits for the end of the walk: it would move the
    // entries that the order points at.
    bool erased = false;
    for (std::size_t index = 0; index < _order.size(); ++index) {
      PrefetchInOrder(index);
      // The keys are at hand: the slot each erasure reads too.
      if (index + kKEPMrlPrefetchDistance < _order.size())
        PrefetchSlotOf(_order[index + kKEPMrlPrefetchDistance].first);
      const auto& [key, position] = _order[index];
      if (!visit(_entries[position].handle)) continue;
      EraseAt(SlotOf(key));
      erased = true;
    }
    if (erased) CompactIfSparse();
  }
  // Visits the handles newest first: the reverse of the order of insertion.
  // The visit must not change the set.
  template <class Visit>
  void ForEachNewestFirst(Visit&& visit) const {
    for (std::size_t position = _entries.size(); position-- > 0;) {
      if (position >= kKEPMrlPrefetchDistance) PrefetchHandleAt(position - kKEPMrlPrefetchDistance);
      if (_entries[position].live) visit(_entries[position].handle);
    }
  }
  // Copies of the handles, newest first: for a walk during which the set
  // itself may change (each copy keeps its object alive).
  std::vector<VELBaseUnknown_var> NewestFirst() const;

 private:
  // An empty handle keys as 0, before every held one; held ones by the
  // address of their implementation. An object whose GetImpl(0) gives null
  // keys by its base interface (QueryInterface), else by the handle's own
  // pointer.
  using Key = std::uintptr_t;
  struct Entry {
    Key key = 0;
    bool live = false;
    bool marked = false;
    VELBaseUnknown_var handle;
  };
  // An index slot: the entry's position plus one (0: vacant) and its key.
  struct Slot {
    Key key = 0;
    std::uint32_t position = 0;
  };

  // One GetImpl(0) call for a held handle.
  static Key KeyOf(const VELBaseUnknown_var& handle);

  std::size_t Home(Key key) const noexcept {
    return static_cast<std::size_t>(KEPMrlMixAddress(key) >> _shift);
  }
  std::size_t Next(std::size_t slot) const noexcept { return (slot + 1) & (_index.size() - 1); }
  // Fetches the home slot of `key`, where its lookup starts; the index must have slots.
  void PrefetchSlotOf(Key key) const noexcept { KEPMrlPrefetch(&_index[Home(key)]); }
  // The slot holding `key`, or the index's size when none does.
  std::size_t SlotOf(Key key) const noexcept;
  void PlaceInIndex(Key key, std::uint32_t position) noexcept;
  void RemoveFromIndex(std::size_t slot) noexcept;
  // Removes the entry of that index slot, releasing its handle; positions stay.
  void EraseAt(std::size_t slot) noexcept;
  void CompactIfSparse() noexcept;
  // Room for `more` entries more in every array; the set's contents unchanged.
  void MakeRoom(std::size_t more);
  void Reindex(std::size_t slots) noexcept;
  // Releases every handle, oldest first, and empties the entries; the index
  // and the order are left to the caller.
  void ReleaseHandles() noexcept;
  void Compact() noexcept;
  void SortByIdentity() const noexcept;
  // From this many live entries on, a walk that only visits sorts a list of
  // its own; below, the entries stay in the nearest caches and the order
  // does.
  static constexpr std::size_t kVisitedListFrom = 4096;
  // A live entry's key and object (which its handle holds).
  struct Visited {
    Key key = 0;
    VELBaseUnknown* object = nullptr;
  };
  // Every live entry's, in identity order; none when no room is to be had
  // (the walk then goes by the order).
  std::vector<Visited> VisitedByIdentity() const noexcept;
  // The set's own reference, lent to a visit as a handle that releases
  // nothing when it goes: no reference is added and given back for it.
  struct Lent {
    explicit Lent(VELBaseUnknown* object) noexcept : handle(VELBaseUnknown_var::Adopt(object)) {}
    ~Lent() { static_cast<void>(handle.Detach()); }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    VELBaseUnknown_var handle;
  };
  // Walks fetch the objects a few entries ahead: that of the entry at
  // `position`, and in identity order, what the walk reaches from `index` on
  // (the entry a little further on first, so that it is in when its
  // handle's object is asked for). Inline: a call each entry would cost more
  // than the fetches.
  void PrefetchHandleAt(std::size_t position) const noexcept {
    if (position < _entries.size()) KEPMrlPrefetch(_entries[position].handle.GetPointer());
  }
  void PrefetchInOrder(std::size_t index) const noexcept {
    constexpr std::size_t kAhead = kKEPMrlPrefetchDistance;
    if (index + 2 * kAhead < _order.size())
      KEPMrlPrefetch(&_entries[_order[index + 2 * kAhead].second]);
    if (index + kAhead < _order.size()) PrefetchHandleAt(_order[index + kAhead].second);
  }

  std::vector<Entry> _entries;  // insertion order, holes included
  std::vector<Slot> _index;     // a power of two long, at most half full
  std::size_t _live = 0;
  std::size_t _marked = 0;  // live entries marked
  unsigned _shift = 64;
  // The last inserted key less its handle's pointer (PrefetchSlotFor).
  Key _keyDistance = 0;
  // The identity order of the live entries as of the walk that last made it
  // (one that erases, or one that visits without a list of its own: a set
  // too small for one, or no room for it), kept as long as it holds, also
  // through insertions that come in that order. Its capacity follows the entries', so that making
  // it allocates nothing but the sort's room.
  mutable std::vector<std::pair<Key, std::uint32_t>> _order;
  mutable bool _orderCurrent = true;
};
