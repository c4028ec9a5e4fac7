// RecordPool: records placed side by side in blocks that double up to a
// bound, the places handed out again from the first after a rewind, a
// construction that throws taking no place, and each record's reference on
// its material given up by whoever destroys it.

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "shading/RecordPool.h"
#include "support/TestHost.h"
#include "velhost/Alive.h"
#include "velhost/Faults.h"
#include "velhost/Ops.h"

namespace kepmrl::test {
namespace {

class RecordPoolTest : public HostTest {};

// The sizes of the runs of records that sit one right after another.
std::vector<std::size_t> Runs(const std::vector<KEPMrlRepProperties*>& records) {
  std::vector<std::size_t> runs;
  for (std::size_t index = 0; index < records.size(); ++index) {
    if (index == 0 || records[index] != records[index - 1] + 1)
      runs.push_back(1);
    else
      ++runs.back();
  }
  return runs;
}

TEST_F(RecordPoolTest, PlacesRecordsInDoublingBlocksAndRewindsToTheFirstPlace) {
  RecordPool pool;
  std::vector<KEPMrlRepProperties*> records;
  const std::size_t made = 4 + 8 + 16 + 32 + 64 + 128 + 256 + 512 + 1024 + 2048 + 4096 * 2 + 5;
  for (std::size_t index = 0; index < made; ++index)
    records.push_back(pool.Make(nullptr, unsigned(index), int(index)));
  // Blocks of 4, 8, ... 4096, then 4096 each (neighbouring blocks may happen
  // to lie end to end: then two runs show as one, which only the sizes below allow).
  const std::vector<std::size_t> runs = Runs(records);
  std::size_t covered = 0;
  for (const std::size_t run : runs) {
    EXPECT_LE(run, 4096u * 3);
    covered += run;
  }
  EXPECT_EQ(covered, made);
  EXPECT_GE(runs.size(), 3u) << "one block for every record would not bound its size";
  EXPECT_EQ(records[3], records[0] + 3);
  EXPECT_EQ(records[1]->repValue, 1);
  EXPECT_EQ(records[made - 1]->inheritanceMode, unsigned(made - 1));

  for (KEPMrlRepProperties* record : records) RecordPool::Destroy(record);
  pool.Rewind();
  // A smaller capture next: the places from the first again, the blocks
  // beyond the one in use freed (a write into a freed block would show here).
  std::vector<KEPMrlRepProperties*> again;
  for (std::size_t index = 0; index < 20; ++index) again.push_back(pool.Make(nullptr, 0, 0));
  EXPECT_EQ(again[0], records[0]);
  EXPECT_EQ(again[19], records[19]);
  pool.FreeUnused();
  for (std::size_t index = 0; index < 8; ++index) again.push_back(pool.Make(nullptr, 1, 1));
  EXPECT_EQ(again[27], records[27]) << "the block in use is kept";
  // Past it, new blocks: none of the freed ones may still be written to.
  for (std::size_t index = 0; index < 100; ++index) again.push_back(pool.Make(nullptr, 2, 2));
  for (KEPMrlRepProperties* record : again) RecordPool::Destroy(record);
}

TEST_F(RecordPoolTest, ARecordHoldsItsMaterialAndAThrowingOneTakesNoPlace) {
  auto* material = new VELGraphicMaterial();
  material->AddReference();  // the test's own
  const std::int64_t materials = velhost::Alive().materials;
  {
    RecordPool pool;
    KEPMrlRepProperties* first = pool.Make(material, 4096, 1);
    velhost::Fault fault;
    fault.op = velhost::Op::AddReference;
    fault.kind = velhost::FaultKind::Throw;
    velhost::faults::Arm(fault);
    EXPECT_ANY_THROW(pool.Make(material, 0, 0));
    velhost::faults::Disarm();
    KEPMrlRepProperties* second = pool.Make(material, 0, 0);
    EXPECT_EQ(second, first + 1) << "the construction that threw took no place";
    RecordPool::Destroy(first);
    RecordPool::Destroy(second);
    EXPECT_EQ(velhost::Alive().materials, materials) << "still held by the test";
  }
  material->SubReference();
  VELGraphicMaterial::Destroy(material);
  EXPECT_EQ(velhost::Alive().materials, materials - 1);
}

}  // namespace
}  // namespace kepmrl::test
