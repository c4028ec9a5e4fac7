// The fuzzer's seed corpus, replayed by the ordinary tests: every input in
// fuzz/corpus is decoded with the fuzzer's own decoder and played against
// the reference model, so that an input the fuzzer once found keeps being
// checked in every build, with or without clang.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/FuzzInput.h"
#include "support/TestHost.h"
#include "velhost/Alive.h"
#include "velhost/Process.h"

namespace kepmrl::test {
namespace {

class FuzzCorpusTest : public HostTest {};

TEST_F(FuzzCorpusTest, EveryInputOfTheCorpusKeepsToTheModel) {
  const std::filesystem::path corpus = std::filesystem::path(KEPMRL_SOURCE_DIR) / "fuzz/corpus";
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(corpus))
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty()) << "no input in " << corpus;
  for (const std::filesystem::path& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    velhost::ResetProcessState();
    const std::string wrong =
        PlayFuzzCase(DecodeFuzzInput(bytes.data(), bytes.size()), LegacyMode());
    EXPECT_EQ(wrong, "") << input.filename();
    velhost::ResetProcessState();
    EXPECT_TRUE(velhost::Alive().Nothing())
        << input.filename() << " left alive: " << velhost::Alive().Describe();
  }
}

}  // namespace
}  // namespace kepmrl::test
