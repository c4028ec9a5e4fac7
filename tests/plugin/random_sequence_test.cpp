// Random operation sequences over both interfaces, checked after every step
// against the reference model and the display model. Each sequence comes from
// one seed: a failure names it, and KEPMRL_SEED=<seed> replays just that one.
// KEPMRL_HEAVY=1 runs many more sequences.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/SequenceRunner.h"
#include "support/TestHost.h"

namespace kepmrl::test {
namespace {

std::vector<std::uint64_t> Seeds(std::uint64_t first, int normal, int heavy) {
  if (const char* seed = std::getenv("KEPMRL_SEED")) return {std::strtoull(seed, nullptr, 0)};
  const bool isHeavy = std::getenv("KEPMRL_HEAVY") != nullptr;
  std::vector<std::uint64_t> seeds;
  for (int i = 0; i < (isHeavy ? heavy : normal); ++i) seeds.push_back(first + i);
  return seeds;
}

// What a person could tell apart, and what the host stores, leaving out the
// references and extensions that undoing does not give back.
struct Snapshot {
  std::vector<velhost::Look> looks;
  std::vector<std::string> states;

  explicit Snapshot(const velhost::Scene& scene) : looks(scene.DisplayAll()) {
    for (int n = 0; n < scene.Size(); ++n) {
      const velhost::NodeState s = scene.State(n);
      states.push_back(
          scene.Name(n) + " pick " + std::to_string(s.pick) + " opacity " +
          std::to_string(s.opacityOwn) + "/" + std::to_string(s.opacityBelow) + " material " +
          (s.hasMaterial ? "yes" : "no") + " colour " + std::to_string(s.materialColour.r) + "," +
          std::to_string(s.materialColour.g) + "," + std::to_string(s.materialColour.b) + " word " +
          std::to_string(s.inheritanceWord) + " value " + std::to_string(s.repValue));
    }
  }
};

class RandomSequenceTest : public HostTest {
 protected:
  static std::string TestName() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Plays the seed's sequence; false (with the reason added as a failure)
  // when the plug-in and the model part.
  bool Play(std::uint64_t seed, bool ghostOnly) {
    std::mt19937_64 random(seed);
    const velhost::SceneDescription description = RandomScene(random);
    SequenceRunner runner(description, LegacyMode());
    const Snapshot before(runner.Scene());
    std::vector<Step> steps{MakeStep(StepOp::NewService)};
    const int length = std::uniform_int_distribution<int>(5, 60)(random);
    for (int i = 0; i < length; ++i)
      steps.push_back(RandomStep(random, runner.Scene().Size(), ghostOnly));
    if (ghostOnly) steps.push_back(MakeStep(StepOp::UnghostAll));

    for (std::size_t i = 0; i < steps.size(); ++i) {
      const std::string wrong = runner.Run(steps[i]);
      if (wrong.empty()) continue;
      ADD_FAILURE() << "seed " << seed << " (replay with KEPMRL_SEED=" << seed
                    << " --gtest_filter=*" << TestName() << "), step " << i << ": "
                    << Describe(steps[i]) << "\n"
                    << wrong;
      return false;
    }
    if (ghostOnly) {
      const Snapshot after(runner.Scene());
      for (std::size_t n = 0; n < before.states.size(); ++n) {
        if (before.looks[n] == after.looks[n] && before.states[n] == after.states[n]) continue;
        ADD_FAILURE() << "seed " << seed << " (replay with KEPMRL_SEED=" << seed
                      << "): after UnghostAll, " << after.states[n] << " (was " << before.states[n]
                      << ")";
        return false;
      }
    }
    const std::string left = runner.Finish();
    if (left.empty()) return true;
    ADD_FAILURE() << "seed " << seed << " (replay with KEPMRL_SEED=" << seed
                  << "), clean-up: " << left;
    return false;
  }
};

TEST_F(RandomSequenceTest, EveryStepAgreesWithTheModel) {
  for (std::uint64_t seed : Seeds(1, 150, 5000))
    if (!Play(seed, false)) return;
}

TEST_F(RandomSequenceTest, GhostingThenUnghostAllLeavesEverythingAsItWas) {
  for (std::uint64_t seed : Seeds(100001, 150, 5000))
    if (!Play(seed, true)) return;
}

// Rounds of ghosting and UnghostAll with the host's own edits in between:
// each round ends as it began, the edits before it included.
TEST_F(RandomSequenceTest, EachRoundEndsAsItBeganWithTheHostsEditsKept) {
  for (std::uint64_t seed : Seeds(200001, 100, 3000)) {
    std::mt19937_64 random(seed);
    const velhost::SceneDescription description = RandomScene(random);
    SequenceRunner runner(description, LegacyMode());
    const int size = runner.Scene().Size();
    auto play = [&](const Step& step) {
      const std::string wrong = runner.Run(step);
      if (!wrong.empty())
        ADD_FAILURE() << "seed " << seed << " (replay with KEPMRL_SEED=" << seed
                      << " --gtest_filter=*" << TestName() << "): " << Describe(step) << "\n"
                      << wrong;
      return wrong.empty();
    };
    if (!play(MakeStep(StepOp::NewService))) return;
    for (int round = 0; round < 4; ++round) {
      const Snapshot before(runner.Scene());
      const int length = std::uniform_int_distribution<int>(1, 12)(random);
      for (int i = 0; i < length; ++i) {
        Step step = RandomStep(random, size, true);
        // A SaveInitialState on a product not yet changed makes its extension
        // by a cast, and such an extension keeps that capture until its first
        // change: an edit made in between would rightly be undone then.
        if (step.op == StepOp::SaveInitialState) step.op = StepOp::GhostProduct;
        if (!play(step)) return;
      }
      if (!play(MakeStep(StepOp::UnghostAll))) return;
      const Snapshot after(runner.Scene());
      for (std::size_t n = 0; n < before.states.size(); ++n) {
        if (before.looks[n] == after.looks[n] && before.states[n] == after.states[n]) continue;
        ADD_FAILURE() << "seed " << seed << " (replay with KEPMRL_SEED=" << seed << "), round "
                      << round << ": after UnghostAll, " << after.states[n] << " (was "
                      << before.states[n] << ")";
        return;
      }
      const int edits = std::uniform_int_distribution<int>(0, 3)(random);
      for (int i = 0; i < edits; ++i)
        if (!play(RandomHostEdit(random, size))) return;
    }
    const std::string left = runner.Finish();
    if (!left.empty()) {
      ADD_FAILURE() << "seed " << seed << ", clean-up: " << left;
      return;
    }
  }
}

}  // namespace
}  // namespace kepmrl::test
