// The input fuzzer's seeds (fuzz/input-corpus), replayed by the ordinary
// tests with the fuzzer's own case: a scene file and a script that
// ghosting-host reads. A seed named good-* is read without complaint, one
// named bad-* is refused with one message naming where; none lets anything
// but that escape.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "InputCase.h"

namespace {

TEST(InputCorpus, GoodSeedsAreReadAndBadOnesRefusedWithWhere) {
  const std::filesystem::path corpus =
      std::filesystem::path(KEPMRL_SOURCE_DIR) / "fuzz/input-corpus";
  const std::set<std::filesystem::path> inputs(std::filesystem::directory_iterator(corpus), {});
  ASSERT_FALSE(inputs.empty()) << "no input in " << corpus;
  for (const std::filesystem::path& input : inputs) {
    SCOPED_TRACE(input.filename().string());
    std::ifstream in(input, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string message;
    ASSERT_NO_THROW(message = ghostinghost::ReadInputCase(bytes));
    const std::string name = input.filename().string();
    if (name.rfind("good-", 0) == 0) {
      EXPECT_EQ(message, "");
    } else {
      // "fuzz.json:1:23: ..." or "fuzz.script:1: ...": where it went wrong.
      EXPECT_TRUE(message.rfind("fuzz.json:", 0) == 0 || message.rfind("fuzz.script:", 0) == 0)
          << message;
    }
  }
}

}  // namespace
