// Pointer lists and handle lists of the runtime, indexed from 1.

#include <cstdlib>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "VELRuntime.h"
#include "record/HostEntry.h"
#include "runtime/CountedHeap.h"
#include "runtime/ObjectState.h"

namespace {

// Both lists call this from their index operators when the index lies outside 1 to the current
// size. An empty list therefore rejects every index, and its message ends in "1..0".
[[noreturn]] void ThrowOutOfRange(int index, int size) {
  const std::string message =
      "list index " + std::to_string(index) + " out of range 1.." + std::to_string(size);
  // VELError copies the text into its own buffer, so the local string may die as the exception
  // leaves.
  throw VELError(message.c_str());
}

// Doubles from at least 4 until `needed` fits: capacity 0 with 1 needed gives 4, and capacity 8
// with 20 needed gives 16, then 32. Above 1 << 29 it takes `needed` exactly, because another
// doubling could overflow an int.
int GrownCapacity(int capacity, int needed) {
  int grown = capacity < 4 ? 4 : capacity;
  while (grown < needed) grown = grown > (1 << 29) ? needed : grown * 2;
  return grown;
}

}  // namespace

// ---------------------------------------------------------------------------
// VELRawCollPV

VELRawCollPV::VELRawCollPV(int initialCapacity) {
  // Without a positive capacity no block is allocated; the first Append then makes one of 4 slots.
  if (initialCapacity <= 0) return;
  _items = static_cast<void**>(
      velhost::detail::CountedMalloc(sizeof(void*) * static_cast<std::size_t>(initialCapacity)));
  if (!_items) throw std::bad_alloc();
  _capacity = initialCapacity;
}

VELRawCollPV::~VELRawCollPV() { velhost::detail::CountedFree(_items); }

// Returns the new size, which is also the 1-based index of the appended pointer. The list stores
// the pointer only and never deletes what it points to.
int VELRawCollPV::Append(void* pointer) {
  velhost::detail::HostEntry entry(velhost::Op::ListAppend);
  if (_size == _capacity) {
    const int capacity = GrownCapacity(_capacity, _size + 1);
    void* grown =
        velhost::detail::CountedRealloc(_items, sizeof(void*) * static_cast<std::size_t>(capacity));
    // `_items` and `_capacity` change only after this check, so a failed growth leaves the list as
    // it was.
    if (!grown) throw std::bad_alloc();
    _items = static_cast<void**>(grown);
    _capacity = capacity;
  }
  _items[_size++] = pointer;
  return _size;
}

// The reference points into the block, so an Append that grows the list, or RemoveAll, makes it
// invalid.
void*& VELRawCollPV::operator[](int index) {
  if (index < 1 || index > _size) ThrowOutOfRange(index, _size);
  return _items[index - 1];
}

void* VELRawCollPV::operator[](int index) const {
  if (index < 1 || index > _size) ThrowOutOfRange(index, _size);
  return _items[index - 1];
}

// The int argument is ignored. The block is given back as well, so the next Append starts again
// from capacity 0.
void VELRawCollPV::RemoveAll(int) noexcept {
  velhost::detail::HostEntry entry(velhost::Op::ListRemoveAll);
  velhost::detail::CountedFree(_items);
  _items = nullptr;
  _size = 0;
  _capacity = 0;
}

VELListPtrVELBaseUnknown::~VELListPtrVELBaseUnknown() = default;

// ---------------------------------------------------------------------------
// VELListValVELBaseUnknown_var

VELListValVELBaseUnknown_var::~VELListValVELBaseUnknown_var() {
  // The block is raw memory in which only the first `_size` slots hold constructed handles, so
  // those are destroyed by hand before the block is freed.
  for (int i = 0; i < _size; ++i) _items[i].~VELBaseUnknown_var();
  if (_items) {
    ::operator delete(_items);
    --velhost::detail::Count().handleLists;
  }
}

// Moves the handles into a larger raw block. If the allocation throws, nothing has changed yet.
void VELListValVELBaseUnknown_var::Reserve(int capacity) {
  if (capacity <= _capacity) return;
  auto* grown = static_cast<VELBaseUnknown_var*>(
      ::operator new(sizeof(VELBaseUnknown_var) * static_cast<std::size_t>(capacity)));
  for (int i = 0; i < _size; ++i) {
    new (&grown[i]) VELBaseUnknown_var(std::move(_items[i]));
    _items[i].~VELBaseUnknown_var();
  }
  // `handleLists` counts blocks, not list objects: it rises when a list gets its first block and
  // stays the same when one block replaces another.
  if (_items)
    ::operator delete(_items);
  else
    ++velhost::detail::Count().handleLists;
  _items = grown;
  _capacity = capacity;
}

void VELListValVELBaseUnknown_var::Append(const VELBaseUnknown_var& handle) {
  velhost::detail::HostEntry entry(velhost::Op::HandleListAppend, handle.GetPointer());
  // Copied first: `handle` may live in this list and move when it grows.
  VELBaseUnknown_var copy(handle);
  if (_size == _capacity) Reserve(GrownCapacity(_capacity, _size + 1));
  // The slot is raw memory, so the handle is constructed in place; assigning would treat garbage
  // as an old handle.
  new (&_items[_size]) VELBaseUnknown_var(std::move(copy));
  ++_size;
}

void VELListValVELBaseUnknown_var::Append(const VELListValVELBaseUnknown_var& other) {
  velhost::detail::HostEntry entry(velhost::Op::HandleListAppend, nullptr,
                                   [&] { return "count=" + std::to_string(other._size); });
  const int count = other._size;  // the list may be appended to itself
  if (count == 0) return;
  // Passing the present capacity makes Reserve do nothing. When a list is appended to itself,
  // `other._items` is read after this call and so already names the new block.
  Reserve(_size + count > _capacity ? GrownCapacity(_capacity, _size + count) : _capacity);
  for (int i = 0; i < count; ++i) {
    new (&_items[_size]) VELBaseUnknown_var(other._items[i]);
    // Raised after each copy, so that `_size` covers exactly the constructed handles even if a
    // later copy throws.
    ++_size;
  }
}

VELBaseUnknown_var& VELListValVELBaseUnknown_var::operator[](int index) {
  if (index < 1 || index > _size) ThrowOutOfRange(index, _size);
  return _items[index - 1];
}

const VELBaseUnknown_var& VELListValVELBaseUnknown_var::operator[](int index) const {
  if (index < 1 || index > _size) ThrowOutOfRange(index, _size);
  return _items[index - 1];
}

// Keeps the first handle to each object and at most one empty handle, in their old order. For A,
// empty, B, A, empty the flags are 1, 1, 1, 0, 0 and the size becomes 3.
void VELListValVELBaseUnknown_var::RemoveDuplicates() {
  velhost::detail::HostEntry entry(velhost::Op::RemoveDuplicates);
  // Decide first, then compact: a failure while deciding leaves the list whole.
  std::vector<bool> keep(static_cast<std::size_t>(_size));
  std::unordered_set<const VELBaseUnknown*> seen;
  seen.reserve(static_cast<std::size_t>(_size));
  bool emptySeen = false;
  for (int i = 0; i < _size; ++i) {
    VELBaseUnknown* object = _items[i].GetPointer();
    if (!object) {
      keep[static_cast<std::size_t>(i)] = !emptySeen;
      emptySeen = true;
      continue;
    }
    // Compares by implementation object, so an object and an extension bound to it count as
    // duplicates.
    const VELBaseUnknown* impl = object->GetImpl(0);
    keep[static_cast<std::size_t>(i)] = seen.insert(impl ? impl : object).second;
  }
  int kept = 0;
  for (int i = 0; i < _size; ++i) {
    if (!keep[static_cast<std::size_t>(i)]) continue;
    // `kept` never runs ahead of `i`, so no unread handle is overwritten. The test avoids moving a
    // handle onto itself.
    if (kept != i) _items[kept] = std::move(_items[i]);
    ++kept;
  }
  // The slots past `kept` still hold constructed handles, moved from or rejected, and must be
  // destroyed before the size shrinks.
  for (int i = kept; i < _size; ++i) _items[i].~VELBaseUnknown_var();
  _size = kept;
}

void VELListValVELBaseUnknown_var::RemoveAll() noexcept {
  velhost::detail::HostEntry entry(velhost::Op::ListRemoveAll);
  for (int i = 0; i < _size; ++i) _items[i].~VELBaseUnknown_var();
  if (_items) {
    ::operator delete(_items);
    --velhost::detail::Count().handleLists;
  }
  _items = nullptr;
  _size = 0;
  _capacity = 0;
}
