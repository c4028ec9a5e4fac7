#include "ghosting/HandleSet.h"

#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <utility>

namespace {

// Holes are squeezed out once they outnumber the entries, and not below this.
constexpr std::size_t kHolesBeforeCompacting = 16;

// The identity order is sorted by the keys' digits from this many entries on;
// below, by comparison.
constexpr std::size_t kSortByDigitsFrom = 256;
constexpr unsigned kDigitBits = 11;
constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;

// Sorts `order` by key (the keys are distinct): by the bits in which the keys differ, kDigitBits at
// a time from the lowest, each pass a count and a move (a host's objects span a few GiB at most:
// three passes), where a comparison sort costs a comparison and a move per level of its recursion.
// By comparison when no room is to be had for the passes.
template <class Entry, class KeyOf>
void SortByKey(std::vector<Entry>& order, KeyOf keyOf) noexcept {
  const auto byKey = [keyOf](const Entry& left, const Entry& right) {
    return keyOf(left) < keyOf(right);
  };
  const std::size_t count = order.size();
  if (count < kSortByDigitsFrom) {
    std::sort(order.begin(), order.end(), byKey);
    return;
  }
  std::uint64_t differing = 0;
  for (const Entry& entry : order) differing |= keyOf(entry) ^ keyOf(order.front());
  std::vector<Entry> room;
  try {
    room.resize(count);
  } catch (const std::bad_alloc&) {
    std::sort(order.begin(), order.end(), byKey);
    return;
  }
  Entry* from = order.data();
  Entry* to = room.data();
  const auto bits = static_cast<unsigned>(64 - std::countl_zero(differing));
  for (unsigned shift = 0; shift < bits; shift += kDigitBits) {
    std::array<std::size_t, kDigits> starts{};
    const auto digit = [shift, keyOf](const Entry& entry) {
      return static_cast<std::size_t>(keyOf(entry) >> shift) & (kDigits - 1);
    };
    for (std::size_t index = 0; index < count; ++index) ++starts[digit(from[index])];
    std::size_t start = 0;
    for (std::size_t& slot : starts) start += std::exchange(slot, start);
    for (std::size_t index = 0; index < count; ++index)
      to[starts[digit(from[index])]++] = from[index];
    std::swap(from, to);
  }
  if (from != order.data()) std::copy(from, from + count, order.data());
}

}  // namespace

HandleSet::Key HandleSet::KeyOf(const VELBaseUnknown_var& handle) {
  VELBaseUnknown* object = handle.GetPointer();
  if (!object) return 0;
  const VELBaseUnknown* impl = object->GetImpl(0);
  if (impl) return reinterpret_cast<Key>(impl);
  // An object whose host gives no implementation is keyed by its own base
  // interface, which every interface of it hands out alike, rather than by
  // the pointer it came as (or falling together with every other such
  // object). Where even that fails, the pointer it came as stands for it.
  void* canonical = nullptr;
  if (object->QueryInterface(VELBaseUnknown::InterfaceId(), &canonical) < 0 || !canonical)
    return reinterpret_cast<Key>(object);
  auto* base = static_cast<VELBaseUnknown*>(canonical);
  base->Release();  // the key outlives no reference: the set's handle keeps the object
  return reinterpret_cast<Key>(base);
}

std::size_t HandleSet::SlotOf(Key key) const noexcept {
  if (_index.empty()) return 0;
  for (std::size_t slot = Home(key);; slot = Next(slot)) {
    if (_index[slot].position == 0) return _index.size();
    if (_index[slot].key == key) return slot;
  }
}

void HandleSet::PlaceInIndex(Key key, std::uint32_t position) noexcept {
  std::size_t slot = Home(key);
  while (_index[slot].position != 0) slot = Next(slot);
  _index[slot] = Slot{key, position + 1};
}

// Linear probing without tombstones: the entries after the vacated slot that
// could sit in it move back.
void HandleSet::RemoveFromIndex(std::size_t slot) noexcept {
  std::size_t hole = slot;
  for (std::size_t next = Next(hole); _index[next].position != 0; next = Next(next)) {
    const std::size_t home = Home(_index[next].key);
    // Whether `home` lies cyclically outside (hole, next]: then it may move.
    const bool movable =
        hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
    if (!movable) continue;
    _index[hole] = _index[next];
    hole = next;
  }
  _index[hole] = Slot{};
}

void HandleSet::Reindex(std::size_t slots) noexcept {
  // `_index` already has `slots` entries.
  std::fill(_index.begin(), _index.end(), Slot{});
  _shift = 64 - static_cast<unsigned>(std::countr_zero(slots));
  for (std::size_t position = 0; position < _entries.size(); ++position)
    if (_entries[position].live)
      PlaceInIndex(_entries[position].key, static_cast<std::uint32_t>(position));
}

void HandleSet::MakeRoom(std::size_t more) {
  if (_entries.capacity() - _entries.size() < more) {
    const std::size_t capacity =
        std::max({std::size_t{8}, _entries.capacity() * 2, _entries.size() + more});
    std::vector<Entry> grown;
    grown.reserve(capacity);
    _order.reserve(capacity);
    for (Entry& entry : _entries) grown.push_back(std::move(entry));  // moves do not throw
    _entries.swap(grown);
  } else if (_order.capacity() < _entries.capacity()) {
    _order.reserve(_entries.capacity());
  }
  if ((_live + more) * 2 > _index.size()) {
    std::size_t slots = std::max<std::size_t>(16, _index.size() * 2);
    while ((_live + more) * 2 > slots) slots *= 2;
    std::vector<Slot> grown(slots);
    _index.swap(grown);
    Reindex(slots);
  }
}

bool HandleSet::Insert(const VELBaseUnknown_var& handle) {
  const Key key = KeyOf(handle);
  if (SlotOf(key) != _index.size()) return false;
  MakeRoom(1);
  // The copy's AddRef may throw: then nothing is added.
  _entries.push_back(Entry{key, true, false, handle});
  const auto position = static_cast<std::uint32_t>(_entries.size() - 1);
  PlaceInIndex(key, position);
  ++_live;
  if (key != 0) _keyDistance = key - reinterpret_cast<Key>(handle.GetPointer());
  // Appended in identity order, the entry keeps the order current.
  if (_orderCurrent && !_order.empty() && _order.back().first >= key) _orderCurrent = false;
  if (_orderCurrent) _order.emplace_back(key, position);
  return true;
}

const VELBaseUnknown_var* HandleSet::Find(const VELBaseUnknown_var& handle) const {
  const std::size_t slot = SlotOf(KeyOf(handle));
  if (slot == _index.size()) return nullptr;
  return &_entries[_index[slot].position - 1].handle;
}

bool HandleSet::Erase(const VELBaseUnknown_var& handle) {
  const std::size_t slot = SlotOf(KeyOf(handle));
  if (slot == _index.size()) return false;
  EraseAt(slot);
  CompactIfSparse();
  return true;
}

void HandleSet::EraseAt(std::size_t slot) noexcept {
  Entry& entry = _entries[_index[slot].position - 1];
  RemoveFromIndex(slot);
  if (entry.marked) --_marked;
  entry.marked = false;
  entry.live = false;
  --_live;
  _orderCurrent = false;
  { const VELBaseUnknown_var released(std::move(entry.handle)); }
}

void HandleSet::CompactIfSparse() noexcept {
  const std::size_t holes = _entries.size() - _live;
  if (holes > _live && holes >= kHolesBeforeCompacting) Compact();
}

// The live entries move up, in their order, and the index follows; nothing
// is allocated.
void HandleSet::Compact() noexcept {
  std::size_t kept = 0;
  for (std::size_t position = 0; position < _entries.size(); ++position) {
    if (!_entries[position].live) continue;
    if (kept != position) _entries[kept] = std::move(_entries[position]);
    ++kept;
  }
  while (_entries.size() > kept) _entries.pop_back();
  Reindex(_index.size());
}

void HandleSet::ReleaseHandles() noexcept {
  for (std::size_t position = 0; position < _entries.size(); ++position) {
    PrefetchHandleAt(position + kKEPMrlPrefetchDistance);
    _entries[position].handle = VELBaseUnknown_var();
  }
  _entries.clear();
}

void HandleSet::Clear() noexcept {
  ReleaseHandles();
  std::fill(_index.begin(), _index.end(), Slot{});
  _order.clear();
  _orderCurrent = true;
  _live = 0;
  _marked = 0;
}

void HandleSet::SortByIdentity() const noexcept {
  if (_orderCurrent) return;
  _order.clear();  // its capacity covers every entry: no allocation
  for (std::size_t position = 0; position < _entries.size(); ++position)
    if (_entries[position].live)
      _order.emplace_back(_entries[position].key, static_cast<std::uint32_t>(position));
  SortByKey(_order, [](const std::pair<Key, std::uint32_t>& entry) { return entry.first; });
  _orderCurrent = true;
}

std::vector<HandleSet::Visited> HandleSet::VisitedByIdentity() const noexcept {
  std::vector<Visited> visited;
  try {
    visited.reserve(_live);
  } catch (const std::bad_alloc&) {
    return visited;
  }
  for (const Entry& entry : _entries)
    if (entry.live) visited.push_back(Visited{entry.key, entry.handle.GetPointer()});
  SortByKey(visited, [](const Visited& entry) { return entry.key; });
  return visited;
}

bool HandleSet::Mark(const VELBaseUnknown_var& handle, bool marked) {
  const std::size_t slot = SlotOf(KeyOf(handle));
  if (slot == _index.size()) return false;
  Entry& entry = _entries[_index[slot].position - 1];
  if (entry.marked == marked) return true;
  entry.marked = marked;
  if (marked)
    ++_marked;
  else
    --_marked;
  return true;
}

// Only a set with a mark is searched: marks are rare, and without one this
// costs nothing.
bool HandleSet::MarkedNewerThan(const VELBaseUnknown_var& handle) const {
  if (_marked == 0) return false;
  const std::size_t slot = SlotOf(KeyOf(handle));
  const std::size_t from = slot == _index.size() ? 0 : _index[slot].position;
  for (std::size_t position = _entries.size(); position-- > from;)
    if (_entries[position].live && _entries[position].marked) return true;
  return false;
}

std::vector<VELBaseUnknown_var> HandleSet::NewestFirst() const {
  std::vector<VELBaseUnknown_var> handles;
  handles.reserve(_live);
  ForEachNewestFirst([&handles](const VELBaseUnknown_var& handle) { handles.push_back(handle); });
  return handles;
}
