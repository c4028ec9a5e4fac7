#include "shading/IdentitySet.h"

#include <algorithm>
#include <bit>

#include "module/KEPMrlAddressKeys.h"

namespace {

// The table starts at this many slots.
constexpr std::size_t kFirstSlots = 16;
// From this many slots on (8 MiB), the table no longer sits in the caches
// beside the scene: a miss is likely whatever its load, and its size decides
// how often.
constexpr std::size_t kLargeTable = std::size_t{1} << 20;
// The largest block of bitmaps, in chunks (64 KiB): blocks double up to it
// from one chunk, so that a capture of a few objects makes a bitmap or two.
constexpr std::size_t kLargestBlock = 64;

// How many keys a table of `slots` takes: one that sits in the caches is
// kept at most half full, where linear probing stays short; a large one
// three quarters full.
std::size_t Takes(std::size_t slots) { return slots < kLargeTable ? slots / 2 : slots / 4 * 3; }

// The slots a table needs for `keys`.
std::size_t SlotsFor(std::size_t keys) {
  std::size_t slots = kFirstSlots;
  while (keys > Takes(slots)) slots *= 2;
  return slots;
}

}  // namespace

IdentitySet::IdentitySet(Sizes expected) {
  // Beyond the few at once, where the last capture was.
  _fewOnly = !expected.chunks && !expected.inTable;
  if (expected.inTable) Grow(SlotsFor(expected.inTable));
  if (!expected.chunks) {
    // The last capture gave its bitmaps up (or made none): this one goes to
    // the table at once.
    _bitmapsGivenUp = expected.inTable != 0;
    return;
  }
  ReserveBitmaps(expected.chunks);
}

bool IdentitySet::InsertElsewhere(std::uintptr_t key) {
  return _fewOnly ? InsertFew(key) : InsertSpread(key);
}

bool IdentitySet::InsertFew(std::uintptr_t key) {
  for (std::size_t index = 0; index < _fewCount; ++index)
    if (_few[index] == key) return false;
  if (_fewCount < kFew) {
    _few[_fewCount++] = key;
    return true;
  }
  // Should a move throw, the few stay where they are, and so does every key
  // after them: those already moved are held twice, which answers the same.
  try {
    for (std::size_t index = 0; index < _fewCount; ++index) InsertSpread(_few[index]);
  } catch (...) {
    _chunkAtHand = kNoChunk;
    _bitsAtHand = nullptr;
    throw;
  }
  _fewOnly = false;
  return InsertSpread(key);
}

bool IdentitySet::InsertSpread(std::uintptr_t key) {
  if (_bitmapsGivenUp || (key & kGrainMask)) return InsertInTable(key);
  const std::uintptr_t chunk = key >> kChunkShift;
  Word* const bits = FindChunk(chunk);
  if (!bits) return InsertInNewChunk(key);
  return EnterAtHand(chunk, bits, key);
}

bool IdentitySet::InsertInNewChunk(std::uintptr_t key) {
  const std::uintptr_t chunk = key >> kChunkShift;
  std::uintptr_t lowest = _lowestChunk;
  std::uintptr_t end = _lowestChunk + _directory.size();
  if (!MayMakeChunk() || !DirectoryCovering(chunk, lowest, end)) {
    GiveUpBitmaps();
    return InsertInTable(key);
  }
  CoverChunks(lowest, end);
  Word* const bits = MakeChunk(chunk);
  return EnterAtHand(chunk, bits, key);
}

bool IdentitySet::MayMakeChunk() const noexcept {
  return (_chunkCount + 1) * kChunkBytes <= std::max(kBitmapsFree, kBitmapBytesPerKey * _inBitmaps);
}

bool IdentitySet::DirectoryCovering(std::uintptr_t chunk, std::uintptr_t& lowest,
                                    std::uintptr_t& end) const noexcept {
  if (chunk - _lowestChunk < _directory.size()) return true;
  if (_chunkCount == 0) {
    lowest = chunk;
    end = chunk + 1;
    return true;
  }
  // What the chunks met take, and twice the directory's length where that
  // fits, the room on the side the chunk lies: growing costs each entry a
  // few copies in all. Chunk numbers lie far below the top of the range.
  const std::uintptr_t first = std::min(_lowestMade, chunk);
  const std::uintptr_t last = std::max(_highestMade, chunk);
  const std::uintptr_t needed = last - first + 1;
  if (needed > kDirectoryLimit) return false;
  const std::uintptr_t length =
      std::max<std::uintptr_t>(needed, std::min(kDirectoryLimit, _directory.size() * 2));
  lowest = chunk < _lowestMade ? last + 1 - std::min(length, last + 1) : first;
  end = lowest + length;
  return true;
}

void IdentitySet::CoverChunks(std::uintptr_t lowest, std::uintptr_t end) {
  if (lowest == _lowestChunk && end == _lowestChunk + _directory.size()) return;
  std::vector<Word*> covering(end - lowest, nullptr);
  if (_chunkCount)
    std::copy(_directory.begin() + static_cast<std::ptrdiff_t>(_lowestMade - _lowestChunk),
              _directory.begin() + static_cast<std::ptrdiff_t>(_highestMade - _lowestChunk + 1),
              covering.begin() + static_cast<std::ptrdiff_t>(_lowestMade - lowest));
  _directory.swap(covering);
  _lowestChunk = lowest;
}

IdentitySet::Word* IdentitySet::MakeChunk(std::uintptr_t chunk) {
  if (_blocks.empty() || _usedInLastBlock == _blocks.back().chunks) {
    const std::size_t chunks =
        _blocks.empty() ? 1 : std::min(_blocks.back().chunks * 2, kLargestBlock);
    // Should the list's growth throw, the new block is freed with it.
    _blocks.push_back({std::make_unique<Word[]>(chunks * kChunkWords), chunks});
    _usedInLastBlock = 0;
  }
  Word* const bits = _blocks.back().words.get() + _usedInLastBlock * kChunkWords;
  ++_usedInLastBlock;
  _directory[chunk - _lowestChunk] = bits;
  _lowestMade = _chunkCount ? std::min(_lowestMade, chunk) : chunk;
  _highestMade = _chunkCount ? std::max(_highestMade, chunk) : chunk;
  ++_chunkCount;
  return bits;
}

void IdentitySet::ReserveBitmaps(std::size_t chunks) {
  _blocks.push_back({std::make_unique<Word[]>(chunks * kChunkWords), chunks});
  _usedInLastBlock = 0;
}

void IdentitySet::GiveUpBitmaps() {
  MakeRoom(_count + _inBitmaps);
  for (std::size_t index = 0; index < _directory.size(); ++index) {
    const Word* const bits = _directory[index];
    if (!bits) continue;
    const std::uintptr_t chunk = _lowestChunk + index;
    for (std::size_t at = 0; at < kChunkWords; ++at) {
      for (Word word = bits[at]; word; word &= word - 1) {
        const std::uintptr_t bit = at * 64 + static_cast<unsigned>(std::countr_zero(word));
        Place(KEPMrlMixAddress((chunk << kChunkShift) | (bit << kGrainShift)));
      }
    }
  }
  _count += _inBitmaps;
  _inBitmaps = 0;
  std::vector<Word*>().swap(_directory);
  _lowestChunk = 0;
  _lowestMade = 0;
  _highestMade = 0;
  std::vector<Block>().swap(_blocks);
  _chunkCount = 0;
  _usedInLastBlock = 0;
  _chunkAtHand = kNoChunk;
  _bitsAtHand = nullptr;
  _bitmapsGivenUp = true;
}

void IdentitySet::PrefetchInTable(std::uintptr_t identity) const noexcept {
  if (_size < kFetchFromSlots) return;
  KEPMrlPrefetch(&_slots[Home(KEPMrlMixAddress(identity))]);
}

bool IdentitySet::InsertInTable(std::uintptr_t key) {
  if (_count >= _limit) MakeRoom(_count + 1);
  // Not null, so neither is its mix: 0 stays free to mark an empty slot.
  const std::uint64_t hash = KEPMrlMixAddress(key);
  std::size_t slot = Home(hash);
  for (; _slots[slot]; slot = Next(slot))
    if (_slots[slot] == hash) return false;
  _slots[slot] = hash;
  ++_count;
  return true;
}

void IdentitySet::Place(std::uint64_t hash) noexcept {
  std::size_t slot = Home(hash);
  while (_slots[slot]) slot = Next(slot);
  _slots[slot] = hash;
}

// A table in the caches grows four times over: fewer keys placed again and
// slots cleared than by doubling, at the price of at most twice its memory
// while it is small; a large one doubles.
void IdentitySet::MakeRoom(std::size_t keys) {
  if (keys <= _limit) return;
  Grow(std::max(SlotsFor(keys), _size < kLargeTable ? _size * 4 : _size * 2));
}

void IdentitySet::Grow(std::size_t slots) {
  std::vector<std::uint64_t> table(slots, 0);
  const std::vector<std::uint64_t> old(std::move(_slots));
  _slots.swap(table);
  _size = slots;
  _limit = Takes(slots);
  _shift = 64 - static_cast<unsigned>(std::countr_zero(slots));
  for (const std::uint64_t held : old)
    if (held) Place(held);
}
