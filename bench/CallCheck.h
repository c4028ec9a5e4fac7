#pragma once
// CallCheck: proves that a bare loop makes the very host calls that the
// operation it stands for makes, in the same order, from the stand-in's call
// record. Run outside the timed region, on a small assembly: recording every
// call costs far more than making it.

#include <cstddef>
#include <cstdint>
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

// The host calls of a run, one line each ("Op object args"): every one, or
// for a run too long to keep whole, a sample of windows of consecutive calls.
struct CallRecording {
  std::vector<std::string> lines;
  std::uint64_t total = 0;  // calls made, kept or not
  std::size_t window = 0;   // 0: every call kept; else `window` calls at every `stride`
  std::size_t stride = 0;
};

// Runs of this many occurrences or fewer are recorded whole; larger ones by
// a sample, which costs little more than the run.
constexpr int kRecordedWholeUpTo = 20000;
constexpr std::size_t kSampleWindow = 1024;
constexpr std::size_t kSampleStride = 64 * 1024;

// The host calls that `run` makes, recorded (whole unless `sampled`).
// Objects are named as the record names them, an extension as its product
// and a material or other object without its serial number; render-map
// opacity indices are left out (each side registers its own).
CallRecording RecordedCalls(const std::function<void()>& run, bool sampled = false);
// Inside a recorded run: `step`'s calls are left out of the record.
void Unrecorded(const std::function<void()>& step);

// Whether `bare` is `operation` but for up to `extraLeading` calls before
// the bare loop's first and `extraTrailing` after its last. Two samples are
// compared window by window, the calls made counted.
CallComparison CompareHostCalls(const CallRecording& operation, const CallRecording& bare,
                                std::size_t extraLeading, std::size_t extraTrailing);

// Whether `bare` is `operation` with at most `extra` of the operation's
// calls, anywhere, left out (the making of an extension in the middle of an
// operation, for one). Matched call by call, a call of the operation that
// differs from the bare loop's next one counting as left out.
CallComparison CompareHostCallsSkipping(const CallRecording& operation, const CallRecording& bare,
                                        std::size_t extra);

}  // namespace kepmrl::bench
