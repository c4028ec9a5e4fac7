#include "shading/RecordPool.h"

#include <algorithm>
#include <new>

namespace {

// Blocks grow from a few records (an extension on one part) to this many.
constexpr std::size_t kFirstBlock = 4;
constexpr std::size_t kLargestBlock = 4096;

}  // namespace

RecordPool::~RecordPool() {
  for (const Block& block : _blocks)
    std::allocator<KEPMrlRepProperties>().deallocate(block.places, block.capacity);
}

KEPMrlRepProperties* RecordPool::MakeInNextBlock(VELGraphicMaterial* material,
                                                 unsigned int inheritanceMode, int repValue) {
  if (_block < _blocks.size() && _used == _blocks[_block].capacity) {
    ++_block;
    _used = 0;
  }
  if (_block == _blocks.size()) {
    const std::size_t capacity =
        _blocks.empty() ? kFirstBlock : std::min(_blocks.back().capacity * 2, kLargestBlock);
    // Room for the entry before its block is made, so that the append cannot
    // throw with the block in hand; the list doubles, as an append would.
    if (_blocks.size() == _blocks.capacity())
      _blocks.reserve(std::max<std::size_t>(4, _blocks.size() * 2));
    _blocks.push_back({std::allocator<KEPMrlRepProperties>().allocate(capacity), capacity});
  }
  KEPMrlRepProperties* place = _blocks[_block].places + _used;
  auto* record = new (place) KEPMrlRepProperties(material, inheritanceMode, repValue);
  ++_used;
  return record;
}

// The pool makes records of this very class: the destructor is called as such,
// not through the record's virtual table.
void RecordPool::Destroy(KEPMrlRepProperties* record) noexcept {
  if (record) record->KEPMrlRepProperties::~KEPMrlRepProperties();
}

void RecordPool::Rewind() noexcept {
  _block = 0;
  _used = 0;
}

void RecordPool::FreeUnused() noexcept {
  const std::size_t keep = _used == 0 ? _block : _block + 1;
  while (_blocks.size() > keep) {
    std::allocator<KEPMrlRepProperties>().deallocate(_blocks.back().places,
                                                     _blocks.back().capacity);
    _blocks.pop_back();
  }
}
