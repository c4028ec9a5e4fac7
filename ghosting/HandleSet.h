#pragma once
// HandleSet: a set of object handles with one entry per object, ordered by
// object identity (GetImpl(0)), that also remembers in which order its
// entries were inserted. The ghosting service keeps what it changed in two of
// these: it withdraws in identity order and undoes in reverse insertion order.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "VELRuntime.h"

class HandleSet {
 public:
  HandleSet() = default;
  HandleSet(const HandleSet&) = delete;
  HandleSet& operator=(const HandleSet&) = delete;
  ~HandleSet() = default;

  // Copies `handle` in (one reference more) unless an entry for the same
  // object is held: the entry keeps the handle inserted first and its place
  // in the insertion order. True when inserted.
  bool Insert(const VELBaseUnknown_var& handle);
  // The entry's handle for the same object as `handle`, or null.
  const VELBaseUnknown_var* Find(const VELBaseUnknown_var& handle) const;
  bool Contains(const VELBaseUnknown_var& handle) const { return Find(handle) != nullptr; }
  // Removes the entry for the same object, releasing its handle. True when there was one.
  bool Erase(const VELBaseUnknown_var& handle);
  // Releases every handle.
  void Clear() noexcept;

  std::size_t Size() const noexcept { return _byIdentity.size(); }
  bool Empty() const noexcept { return _byIdentity.empty(); }

  // Visits the handles in ascending identity order: empty handle first, then
  // by implementation address compared as unsigned.
  template <class Visit>
  void ForEachByIdentity(Visit&& visit) const {
    for (const auto& [key, entry] : _byIdentity) visit(entry->handle);
  }
  // Visits the handles in ascending identity order and removes each entry
  // for which `visit` gives true. Should a visit throw, that entry and the
  // ones after it stay.
  template <class Visit>
  void EraseWhereByIdentity(Visit&& visit) {
    for (auto entry = _byIdentity.begin(); entry != _byIdentity.end();) {
      if (!visit(entry->second->handle)) {
        ++entry;
        continue;
      }
      _byInsertion.erase(entry->second);
      entry = _byIdentity.erase(entry);
    }
  }
  // Visits the handles newest first: the reverse of the order of insertion.
  template <class Visit>
  void ForEachNewestFirst(Visit&& visit) const {
    for (auto entry = _byInsertion.rbegin(); entry != _byInsertion.rend(); ++entry)
      visit(entry->handle);
  }
  // Copies of the handles, newest first: for a walk during which the set
  // itself may change (each copy keeps its object alive).
  std::vector<VELBaseUnknown_var> NewestFirst() const;

 private:
  // An empty handle sorts before every held one; held ones by the address of
  // their implementation. An object whose GetImpl(0) gives null keys by the
  // handle's own pointer.
  struct Key {
    bool held = false;
    std::uintptr_t impl = 0;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Entry {
    Key key;
    VELBaseUnknown_var handle;
  };
  using Insertion = std::list<Entry>;

  // One GetImpl(0) call for a held handle.
  static Key KeyOf(const VELBaseUnknown_var& handle);

  Insertion _byInsertion;
  std::map<Key, Insertion::iterator> _byIdentity;
};
