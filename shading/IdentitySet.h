#pragma once
// IdentitySet: the objects one capture has reached, by identity, so that each
// is captured once however the navigation leads to it again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "VELRuntime.h"
#include "module/KEPMrlAddressKeys.h"

// The identities a capture has reached. An identity is the address of an
// object's interface, which is aligned to a pointer (eight bytes on 64-bit
// platforms), and a host's objects lie close together: the set is a bitmap
// of the address space, one bit for every eight bytes, held only for the
// chunks (64 KiB of address) that hold an identity. A chunk's bitmap is
// 1 KiB; a flat directory, one pointer for every chunk from the lowest met
// to the highest, finds it, and the chunk met last is kept at hand, so that
// objects met in address order cost no lookup at all. Entering an object
// sets one bit: at a million objects of a few hundred bytes the bitmaps take
// about 4 MiB, where a table of the identities themselves took 16 MiB, and
// the directory a few tens of KiB. Met in any order, every object then reads
// one line of the bitmaps and one of a directory that stays in a core's
// cache.
//
// Objects far apart would fill a chunk's bitmap with one bit or two, and
// the directory with empty entries. So the bitmaps may take at most
// kBitmapsFree, or kBitmapBytesPerKey for each identity they hold where that
// is more, and the directory at most kDirectoryLimit entries; should a new
// chunk need more, the bitmaps' identities move to an open-addressing table
// of their mixed addresses (linear probing, one flat array grown as it
// fills), and every later one goes there. An identity that is not a multiple
// of eight goes there too. Nothing is ever erased during a capture.
//
// The first few identities are kept in the set itself, compared one by one:
// the capture of a part (one object, or a handful) makes nothing. The
// first identity beyond them moves them to the bitmaps.
//
// A capture that knows how many chunks and identities the one before it
// entered makes room for as many up front, and then nothing grows; one
// after a capture that gave its bitmaps up goes to the table at once.
class IdentitySet {
 public:
  // What one capture entered: the chunks whose bitmaps it kept, the
  // identities in them, those in the table and those kept in the set
  // itself.
  struct Sizes {
    std::size_t chunks = 0;
    std::size_t inBitmaps = 0;
    std::size_t inTable = 0;
    std::size_t few = 0;
  };

  IdentitySet() = default;
  // Room for `expected` without growing; may throw std::bad_alloc.
  explicit IdentitySet(Sizes expected);
  IdentitySet(const IdentitySet&) = delete;
  IdentitySet& operator=(const IdentitySet&) = delete;
  ~IdentitySet() = default;

  // Enters `identity` (not null) unless held: true when it was not held.
  // One in the chunk met last is the common case, kept inline. Should it
  // throw (std::bad_alloc), the set holds what it held (and Held may then
  // count some identities twice).
  bool Insert(const VELBaseUnknown* identity) {
    const auto key = reinterpret_cast<std::uintptr_t>(identity);
    // Both are zero only for a multiple of eight in the chunk met last.
    if (((key >> kChunkShift) ^ _chunkAtHand) | (key & kGrainMask)) return InsertElsewhere(key);
    return TestAndSet(_bitsAtHand, key);
  }

  Sizes Held() const noexcept {
    return {_chunkCount, _inBitmaps, _count, _fewOnly ? _fewCount : 0};
  }

  // Prefetch asks for the line that entering `identity` would read; it
  // changes nothing the set holds, and any value is allowed. A walk that can
  // tell (or guess) an object's identity a few objects ahead then finds it
  // in the cache when it gets there. Worth it once the bitmaps or the table
  // are larger than a core's own cache, so that their lines are misses:
  // FetchesAhead. An identity in a chunk not met yet is not fetched for: its
  // bitmap is made when it is met.
  bool FetchesAhead() const noexcept {
    return _chunkCount >= kFetchFromChunks || _size >= kFetchFromSlots;
  }
  // Inline for the bitmaps, asked for each object the walk will reach.
  void Prefetch(std::uintptr_t identity) const noexcept {
    if (!FetchesAhead()) return;
    if (_bitmapsGivenUp || (identity & kGrainMask)) return PrefetchInTable(identity);
    const std::uintptr_t chunk = identity >> kChunkShift;
    const Word* const bits = chunk == _chunkAtHand ? _bitsAtHand : FindChunk(chunk);
    if (bits) KEPMrlPrefetch(&bits[BitOf(identity) / 64]);
  }

 private:
  using Word = std::uint64_t;
  static constexpr unsigned kGrainShift = 3;  // log2 of the bytes a bit stands for
  static constexpr std::uintptr_t kGrainMask = (std::uintptr_t{1} << kGrainShift) - 1;
  static constexpr unsigned kChunkShift = 16;  // log2 of the address span of a chunk
  static constexpr std::size_t kChunkWords = (std::size_t{1} << (kChunkShift - kGrainShift)) / 64;
  static constexpr std::size_t kChunkBytes = kChunkWords * sizeof(Word);
  // The most the bitmaps may take whatever they hold (enough for a million
  // objects a few hundred bytes apart met in any order, whose chunks are
  // nearly all made before most of their objects are met), and for each
  // identity they hold beyond that.
  static constexpr std::size_t kBitmapsFree = std::size_t{8} << 20;
  static constexpr std::size_t kBitmapBytesPerKey = 32;
  // The directory's longest: 8 GiB of address, 1 MiB of pointers.
  static constexpr std::size_t kDirectoryLimit = std::size_t{1} << 17;
  static constexpr std::size_t kFetchFromChunks = 1024;                 // 1 MiB of bitmaps
  static constexpr std::size_t kFetchFromSlots = std::size_t{1} << 17;  // 1 MiB of table
  static constexpr std::uintptr_t kNoChunk = ~std::uintptr_t{0};
  static constexpr std::size_t kFew = 8;

  // The key's bit in its chunk's bitmap.
  static std::size_t BitOf(std::uintptr_t key) noexcept {
    return static_cast<std::size_t>(key >> kGrainShift) & (kChunkWords * 64 - 1);
  }
  // Keeps the key's chunk at hand and sets the key's bit in it.
  bool EnterAtHand(std::uintptr_t chunk, Word* bits, std::uintptr_t key) noexcept {
    _chunkAtHand = chunk;
    _bitsAtHand = bits;
    return TestAndSet(bits, key);
  }
  // Sets the key's bit in its chunk's bitmap: true when it was clear.
  bool TestAndSet(Word* bits, std::uintptr_t key) noexcept {
    const std::size_t bit = BitOf(key);
    const Word mask = Word{1} << (bit % 64);
    if (bits[bit / 64] & mask) return false;
    bits[bit / 64] |= mask;
    ++_inBitmaps;
    return true;
  }

  // Enters a key outside the chunk met last, or one the bitmaps do not take.
  bool InsertElsewhere(std::uintptr_t key);
  // Prefetch's part for an identity the bitmaps do not take.
  void PrefetchInTable(std::uintptr_t identity) const noexcept;
  // Enters a key while the set keeps its identities itself.
  bool InsertFew(std::uintptr_t key);
  // Enters a key in the bitmaps or the table.
  bool InsertSpread(std::uintptr_t key);
  // InsertSpread's part for a key whose chunk has no bitmap yet: kept apart,
  // so that the common case needs no room of its own on the stack.
  bool InsertInNewChunk(std::uintptr_t key);
  // The bitmap of a chunk, or null when the chunk holds no identity yet.
  Word* FindChunk(std::uintptr_t chunk) const noexcept {
    const std::uintptr_t index = chunk - _lowestChunk;
    return index < _directory.size() ? _directory[index] : nullptr;
  }
  // Whether the bitmaps may take one chunk more.
  bool MayMakeChunk() const noexcept;
  // The directory's first and end chunk once it covers `chunk` (as they are
  // where it does already; else twice its length where that fits, or just
  // what the chunks need); false when the chunks with a bitmap and `chunk`
  // span more than kDirectoryLimit.
  bool DirectoryCovering(std::uintptr_t chunk, std::uintptr_t& lowest,
                         std::uintptr_t& end) const noexcept;
  // A zeroed bitmap for `chunk` (which the directory covers), entered in
  // it; should it throw, the set is as it was.
  Word* MakeChunk(std::uintptr_t chunk);
  // The directory made to cover [lowest, end); should it throw, the set is
  // as it was.
  void CoverChunks(std::uintptr_t lowest, std::uintptr_t end);
  // Room for `chunks` bitmaps, made at once.
  void ReserveBitmaps(std::size_t chunks);
  // The bitmaps' identities moved into the table, and the bitmaps given up:
  // every later identity goes to the table. Should it throw, the set is as
  // it was.
  void GiveUpBitmaps();

  // Enters a key in the table unless held.
  bool InsertInTable(std::uintptr_t key);
  std::size_t Home(std::uint64_t hash) const noexcept {
    return static_cast<std::size_t>(hash >> _shift);
  }
  std::size_t Next(std::size_t slot) const noexcept { return (slot + 1) & (_size - 1); }
  // Places a mixed key known not to be held.
  void Place(std::uint64_t hash) noexcept;
  // The table at least `slots` long (a power of two), the held keys placed
  // again; should it throw, the set is as it was.
  void Grow(std::size_t slots);
  // Room for `keys` in the table.
  void MakeRoom(std::size_t keys);

  // The first identities, while _fewOnly: every other part of the set is
  // empty then.
  std::array<std::uintptr_t, kFew> _few{};
  std::size_t _fewCount = 0;
  bool _fewOnly = true;

  // The chunk met last and its bitmap, or kNoChunk (none yet, or the
  // bitmaps given up): every key then takes the way out of line.
  std::uintptr_t _chunkAtHand = kNoChunk;
  Word* _bitsAtHand = nullptr;
  std::size_t _inBitmaps = 0;  // identities the bitmaps hold
  bool _bitmapsGivenUp = false;

  // The bitmap of chunk _lowestChunk + index at index, or null.
  std::vector<Word*> _directory;
  std::uintptr_t _lowestChunk = 0;
  // The lowest and the highest chunk with a bitmap, while there is one.
  std::uintptr_t _lowestMade = 0;
  std::uintptr_t _highestMade = 0;
  std::size_t _chunkCount = 0;
  // The bitmaps, in blocks of chunks that grow as they fill; a bitmap never
  // moves.
  struct Block {
    std::unique_ptr<Word[]> words;
    std::size_t chunks;
  };
  std::vector<Block> _blocks;
  std::size_t _usedInLastBlock = 0;  // chunks of the last block handed out

  std::vector<std::uint64_t> _slots;  // mixed keys, 0: empty; _size long
  std::size_t _size = 0;              // a power of two, or 0
  std::size_t _count = 0;             // keys in _slots
  std::size_t _limit = 0;             // keys _slots takes before it grows
  unsigned _shift = 64;
};
