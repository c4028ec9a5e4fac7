// IdentitySet against a plain set of the same keys: every answer the same,
// for as few identities as the set keeps itself and one more, for
// identities in ascending order, scattered at the strides host objects
// sit at, mostly ascending, ascending until they scatter, made level by level
// and met depth first, far apart (so that the bitmaps are given up for the
// table), or not multiples of eight, through every growth of the directory
// and the table, and in a set made with room for what an earlier one held,
// whatever it was asked to fetch ahead.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "shading/IdentitySet.h"

namespace kepmrl::test {
namespace {

// Identities are only compared, never followed: made-up addresses serve.
const VELBaseUnknown* At(std::uintptr_t address) {
  return reinterpret_cast<const VELBaseUnknown*>(address);
}

enum class Order {
  kAscending,
  kShuffled,
  kMostlyAscending,        // one in ten moved somewhere before its place
  kMostlyAscendingUneven,  // the same, the gaps between neighbours growing
  kAscendingThenShuffled,  // the first half by address, the rest at random
  kTreeMadeLevelByLevel,   // a tree of fan-out 10 made level by level, met depth first
};

// Where a pattern's identities end up, and whether its set grows large
// enough to fetch ahead (1 MiB of bitmaps, 64 MiB of address, or of table).
enum class Kept { kFew, kBitmaps, kTable, kHalfEach };

struct Pattern {
  const char* name;
  std::uintptr_t stride;  // between neighbouring objects
  Order order;
  int again;  // one in `again` insertions repeats an earlier object (0: never)
  int count;
  Kept kept;
  bool fetchesAhead;
};

// The stand-in's scene objects are 248 bytes apart; allocators often hand
// out blocks a power of two apart; 8 sets neighbouring bits of one word;
// 12 puts every other key off a multiple of eight. Half a mebibyte apart,
// the bitmaps outgrow what they may take; a mebibyte apart, the directory
// does (at once when scattered, after 8 GiB of address when ascending); with
// gaps growing as the cube, one or the other.
constexpr std::uintptr_t kMiB = std::uintptr_t{1} << 20;
const Pattern kPatterns[] = {
    {"a part, met again", 248, Order::kShuffled, 2, 1, Kept::kFew, false},
    {"as many as the set keeps itself", 248, Order::kShuffled, 2, 8, Kept::kFew, false},
    {"one more than it keeps itself", 248, Order::kShuffled, 2, 9, Kept::kBitmaps, false},
    {"one more, off a multiple of eight", 12, Order::kShuffled, 2, 9, Kept::kHalfEach, false},
    {"ascending, never again", 248, Order::kAscending, 0, 5000, Kept::kBitmaps, false},
    {"ascending, met again", 248, Order::kAscending, 3, 5000, Kept::kBitmaps, false},
    {"scattered, 248 bytes apart", 248, Order::kShuffled, 4, 200000, Kept::kBitmaps, false},
    {"scattered, 256 bytes apart", 256, Order::kShuffled, 4, 300000, Kept::kBitmaps, true},
    {"scattered, 8 bytes apart", 8, Order::kShuffled, 2, 50000, Kept::kBitmaps, false},
    {"scattered, 4096 bytes apart", 4096, Order::kShuffled, 5, 50000, Kept::kBitmaps, true},
    {"mostly ascending", 248, Order::kMostlyAscending, 4, 50000, Kept::kBitmaps, false},
    {"mostly ascending, uneven gaps", 8, Order::kMostlyAscendingUneven, 4, 50000, Kept::kTable,
     true},
    {"ascending, then scattered", 248, Order::kAscendingThenShuffled, 4, 50000, Kept::kBitmaps,
     false},
    {"a tree made level by level", 248, Order::kTreeMadeLevelByLevel, 4, 111111, Kept::kBitmaps,
     false},
    {"a tree made level by level, 4096 bytes apart", 4096, Order::kTreeMadeLevelByLevel, 0, 11111,
     Kept::kBitmaps, false},
    {"scattered, 12 bytes apart", 12, Order::kShuffled, 3, 20000, Kept::kHalfEach, false},
    {"scattered, half a mebibyte apart", kMiB / 2, Order::kShuffled, 4, 10000, Kept::kTable, true},
    {"scattered, a mebibyte apart", kMiB, Order::kShuffled, 4, 20000, Kept::kTable, false},
    {"ascending, a mebibyte apart", kMiB, Order::kAscending, 4, 20000, Kept::kTable, true},
};

std::vector<std::uintptr_t> Objects(const Pattern& pattern, std::mt19937_64& random) {
  std::vector<std::uintptr_t> objects;
  for (int index = 0; index < pattern.count; ++index) {
    const auto step = std::uintptr_t(index);
    const std::uintptr_t offset =
        pattern.order == Order::kMostlyAscendingUneven ? step * step * step : step;
    objects.push_back(0x7f0000000000u + offset * pattern.stride);
  }
  switch (pattern.order) {
    case Order::kAscending:
      break;
    case Order::kShuffled:
      std::shuffle(objects.begin(), objects.end(), random);
      break;
    case Order::kMostlyAscending:
    case Order::kMostlyAscendingUneven:
      for (std::size_t index = 10; index < objects.size(); index += 10)
        std::swap(objects[index], objects[index - 1 - random() % 9]);
      break;
    case Order::kAscendingThenShuffled:
      std::shuffle(objects.begin() + std::ptrdiff_t(objects.size() / 2), objects.end(), random);
      break;
    case Order::kTreeMadeLevelByLevel: {
      // Node n's children are 10n+1 to 10n+10: each later sibling of an
      // assembly lies below the parts met before it, most of them on pages
      // that hold no part.
      std::vector<std::uintptr_t> walked;
      std::vector<std::size_t> path{0};
      while (!path.empty()) {
        const std::size_t node = path.back();
        path.pop_back();
        walked.push_back(objects[node]);
        for (std::size_t child = node * 10 + 10; child > node * 10; --child)
          if (child < objects.size()) path.push_back(child);
      }
      objects.swap(walked);
      break;
    }
  }
  return objects;
}

// Asks the set to fetch ahead, as a walk does, for the object about to be
// met, a guess that is wrong and values no object has; none of it may change
// an answer. True when the set fetched ahead at all.
bool FetchAhead(const IdentitySet& set, std::uintptr_t object) {
  if (!set.FetchesAhead()) return false;
  for (const std::uintptr_t guess : {object, object + 8, std::uintptr_t{0}, ~std::uintptr_t{0}})
    set.Prefetch(guess);
  return true;
}

// Inserts the pattern's objects, with its repeats, then every object once
// more; the answers that differ from a plain set's. `fetchedAhead` tells
// whether the set's table grew large enough to fetch ahead.
int Mismatches(IdentitySet& set, const Pattern& pattern, bool& fetchedAhead) {
  fetchedAhead = false;
  std::mt19937_64 random(7);
  const std::vector<std::uintptr_t> objects = Objects(pattern, random);
  std::unordered_set<std::uintptr_t> reference;
  std::vector<std::uintptr_t> met;
  int mismatches = 0;
  for (const std::uintptr_t object : objects) {
    // An object met again: one just met or any earlier one.
    if (pattern.again && !met.empty() && random() % pattern.again == 0) {
      const std::uintptr_t earlier =
          random() % 2 ? met.back() : met[std::size_t(random() % met.size())];
      if (set.Insert(At(earlier)) != reference.insert(earlier).second) ++mismatches;
    }
    if (FetchAhead(set, object)) fetchedAhead = true;
    if (set.Insert(At(object)) != reference.insert(object).second) ++mismatches;
    met.push_back(object);
  }
  // Every object once more: all held now, in the bitmaps or the table.
  for (const std::uintptr_t object : objects)
    if (set.Insert(At(object))) ++mismatches;
  return mismatches;
}

TEST(IdentitySetTest, AnswersAsAPlainSetWouldWhateverTheAddresses) {
  for (const Pattern& pattern : kPatterns) {
    SCOPED_TRACE(pattern.name);
    IdentitySet grown;
    bool fetchedAhead = false;
    EXPECT_EQ(Mismatches(grown, pattern, fetchedAhead), 0);
    EXPECT_EQ(fetchedAhead, pattern.fetchesAhead);
    // A later capture of the same objects, with room made for what this one held.
    const IdentitySet::Sizes held = grown.Held();
    EXPECT_EQ(held.inBitmaps + held.inTable + held.few, std::size_t(pattern.count));
    switch (pattern.kept) {
      case Kept::kFew:
        EXPECT_EQ(held.few, std::size_t(pattern.count));
        break;
      case Kept::kBitmaps:
        EXPECT_EQ(held.inBitmaps, std::size_t(pattern.count));
        break;
      case Kept::kTable:
        EXPECT_EQ(held.inBitmaps, 0u);
        EXPECT_EQ(held.chunks, 0u);
        break;
      case Kept::kHalfEach:
        EXPECT_EQ(held.inTable, std::size_t(pattern.count) / 2);
        break;
    }
    IdentitySet presized(held);
    EXPECT_EQ(Mismatches(presized, pattern, fetchedAhead), 0);
  }
}

TEST(IdentitySetTest, AnObjectMetAgainRightAwayIsHeld) {
  // Each object asked for twice in a row, and once more after fifteen others.
  IdentitySet set;
  std::mt19937_64 random(3);
  std::vector<std::uintptr_t> objects;
  for (int index = 0; index < 4000; ++index)
    objects.push_back(0x100000u + std::uintptr_t(index) * 248);
  std::shuffle(objects.begin(), objects.end(), random);
  for (std::size_t index = 0; index < objects.size(); ++index) {
    EXPECT_TRUE(set.Insert(At(objects[index])));
    EXPECT_FALSE(set.Insert(At(objects[index])));
    if (index >= 15) {
      EXPECT_FALSE(set.Insert(At(objects[index - 15])));
    }
  }
}

}  // namespace
}  // namespace kepmrl::test
