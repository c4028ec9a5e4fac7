#pragma once
// CallCheck: proves that a bare loop makes the very host calls that the
// operation it stands for makes, in the same order, from the stand-in's call
// record. Run outside the timed region, on a small assembly: recording every
// call costs far more than making it.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kepmrl::bench {

struct CallComparison {
  bool same = false;
  std::size_t operationCalls = 0;
  std::size_t bareCalls = 0;
  // Calls of the operation before and after the bare loop's that the bare
  // loop cannot make (making the extension, for one), as text.
  std::string unmatched;
  // The first call in which the two differ, when they do.
  std::string difference;
};

// The host calls that `run` makes, recorded, one line each ("Op object args").
// Objects are named as the record names them, an extension as its product
// and a material or other object without its serial number; render-map
// opacity indices are left out (each side registers its own).
std::vector<std::string> RecordedCalls(const std::function<void()>& run);

// Whether `bare` is `operation` but for up to `extraLeading` calls before
// the bare loop's first and `extraTrailing` after its last.
CallComparison CompareHostCalls(const std::vector<std::string>& operation,
                                const std::vector<std::string>& bare, std::size_t extraLeading,
                                std::size_t extraTrailing);

// Whether `bare` is `operation` with at most `extra` of the operation's
// calls, anywhere, left out (the making of an extension in the middle of an
// operation, for one). Matched call by call, a call of the operation that
// differs from the bare loop's next one counting as left out.
CallComparison CompareHostCallsSkipping(const std::vector<std::string>& operation,
                                        const std::vector<std::string>& bare, std::size_t extra);

}  // namespace kepmrl::bench
