#pragma once
// RecordPool: the storage of the representation records that one extension's
// captures make, so that a captured occurrence costs no allocation of its own.

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "VELVisualization.h"
#include "shading/KEPMrlRepProperties.h"

// Storage for the records of one extension's captures: blocks of records,
// each twice the size of the one before up to a bound, handed out in order
// and given back all at once. It constructs records but never destroys them:
// whoever lists a record destroys it (Destroy) before the storage is rewound
// or freed.
class RecordPool {
 public:
  RecordPool() = default;
  ~RecordPool();
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  // A record in the next free place. Should the block or the record's
  // construction throw, no place is taken.
  // A place left in the block in use is taken inline: the common case.
  KEPMrlRepProperties* Make(VELGraphicMaterial* material, unsigned int inheritanceMode,
                            int repValue) {
    if (_block >= _blocks.size() || _used == _blocks[_block].capacity)
      return MakeInNextBlock(material, inheritanceMode, repValue);
    auto* record = new (_blocks[_block].places + _used)
        KEPMrlRepProperties(material, inheritanceMode, repValue);
    ++_used;
    return record;
  }
  static void Destroy(KEPMrlRepProperties* record) noexcept;
  // Every record made is destroyed: the places are handed out again from the
  // first, in the blocks already held.
  void Rewind() noexcept;
  // Frees the blocks beyond the one in use (after a capture smaller than an
  // earlier one).
  void FreeUnused() noexcept;

 private:
  // The first place of the next block, held or made.
  KEPMrlRepProperties* MakeInNextBlock(VELGraphicMaterial* material, unsigned int inheritanceMode,
                                       int repValue);

  struct Block {
    KEPMrlRepProperties* places;
    std::size_t capacity;
  };
  std::vector<Block> _blocks;
  std::size_t _block = 0;  // the block places are taken from
  std::size_t _used = 0;   // places taken in it
};

// Records in the pool are destroyed by whoever holds them; this gives one
// back should it not reach its list.
struct PooledRecordDisposer {
  void operator()(KEPMrlRepProperties* record) const noexcept { RecordPool::Destroy(record); }
};
using PooledRecord = std::unique_ptr<KEPMrlRepProperties, PooledRecordDisposer>;
