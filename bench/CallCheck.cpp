/*
 * Turns the host calls of a run into text lines and decides whether a bare loop's lines are those
 * of an operation, apart from a bounded number of the operation's own. RecordedCalls runs the work
 * while the host's call record is on, then strips what differs between two runs of the same work,
 * such as serial numbers. Recordings then go in pairs to CompareHostCalls or
 * CompareHostCallsSkipping, which compare whole records line by line and samples through their
 * windows. Both recordings of a pair must be taken with the same `sampled` setting, or they count
 * as different.
 */
#include "CallCheck.h"

#include <algorithm>
#include <vector>

#include "velhost/Record.h"

namespace kepmrl::bench {
namespace {

// "material#7" and "VELGraphicMaterial#7" lose their serial numbers: the two
// sides make their own.
std::string WithoutSerials(std::string text) {
  for (std::size_t hash = text.find('#'); hash != std::string::npos;
       hash = text.find('#', hash + 1)) {
    std::size_t end = hash + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // The '#' stays and the search resumes after it, so several serials in one text all go: "a#7
    // b#12" becomes "a# b#".
    text.erase(hash + 1, end - hash - 1);
  }
  return text;
}

// "ext:n12" calls on the product.
std::string Normalised(const std::string& object) {
  return WithoutSerials(object.rfind("ext:", 0) == 0 ? object.substr(4) : object);
}

// A render-map opacity index is whichever the caller registered: the bare
// loop registers its own.
std::string WithoutIndex(std::string args) {
  const std::size_t at = args.find("index=");
  if (at == std::string::npos) return args;
  // "index=" is 6 characters long, so the digits start at `at + 6`: "index=12" becomes "index=*".
  // Only the first index in the text is replaced.
  std::size_t end = at + 6;
  while (end < args.size() && args[end] >= '0' && args[end] <= '9') ++end;
  return args.replace(at + 6, end - at - 6, "*");
}

}  // namespace

CallRecording RecordedCalls(const std::function<void()>& run, bool sampled) {
  // Whatever an earlier recording left is taken out first, so that it is not read as this run's.
  velhost::record::Take();
  if (sampled)
    velhost::record::StartSampled(kSampleWindow, kSampleStride);
  else
    velhost::record::Start();
  try {
    run();
  } catch (...) {
    // A run that throws must not leave recording switched on for what comes after it.
    velhost::record::Stop();
    throw;
  }
  velhost::record::Stop();
  CallRecording recording;
  // For a whole record both fields stay 0, and a window of 0 is what selects the whole-record
  // comparison.
  if (sampled) {
    recording.window = kSampleWindow;
    recording.stride = kSampleStride;
  }
  std::uint64_t dropped = 0;
  for (const velhost::HostCall& call : velhost::record::Take(dropped)) {
    std::string line = velhost::OpName(call.op);
    line += ' ';
    line += Normalised(call.object);
    if (!call.args.empty()) line += ' ' + WithoutSerials(WithoutIndex(call.args));
    recording.lines.push_back(std::move(line));
  }
  // Dropped calls count too: the sampled comparison judges surplus calls by these totals, not by
  // the lines kept.
  recording.total = recording.lines.size() + dropped;
  return recording;
}

// Resumes the record on the throwing path as well, so that the enclosing RecordedCalls finds it
// running, as it left it, and does the final Stop itself.
void Unrecorded(const std::function<void()>& step) {
  velhost::record::Stop();
  try {
    step();
  } catch (...) {
    velhost::record::Resume();
    throw;
  }
  velhost::record::Resume();
}

namespace {

// How many calls of `bare` match the operation's from `offset` on.
std::size_t Matching(const std::vector<std::string>& operation,
                     const std::vector<std::string>& bare, std::size_t offset) {
  std::size_t matched = 0;
  while (matched < bare.size() && offset + matched < operation.size() &&
         operation[offset + matched] == bare[matched])
    ++matched;
  return matched;
}

// Takes the half-open range from `from` to `to`; callers keep `to` within the vector, and an empty
// range gives empty text.
std::string Joined(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t index = from; index < to; ++index)
    text += (text.empty() ? "" : "; ") + lines[index];
  return text;
}

CallComparison Sized(const std::vector<std::string>& operationCalls,
                     const std::vector<std::string>& bareCalls) {
  CallComparison result;
  result.operationCalls = operationCalls.size();
  result.bareCalls = bareCalls.size();
  return result;
}

// Where the bare loop parts from the operation: its last matching calls,
// `operationSide` (what the operation does there), and its own next calls.
std::string PartingText(const std::vector<std::string>& bareCalls, std::size_t matched,
                        const std::string& operationSide) {
  // With 5 calls matched, calls 2 to 4 are shown as context and 5 to 7 as what comes next, fewer
  // near either end.
  const std::size_t from = matched < 3 ? 0 : matched - 3;
  return "after " + std::to_string(matched) + " matching calls (..." +
         Joined(bareCalls, from, matched) + "): " + operationSide + ", bare loop '" +
         Joined(bareCalls, matched, std::min(matched + 3, bareCalls.size())) + "'";
}

// Tries the bare loop at each offset into the operation's calls and accepts the first that matches
// in full with few enough calls left over. With 10 operation calls, 7 bare ones and 2 trailing
// allowed, offset 0 leaves 3 over and is passed by; offset 1 leaves 2 and can succeed.
CallComparison CompareWhole(const std::vector<std::string>& operationCalls,
                            const std::vector<std::string>& bareCalls, std::size_t extraLeading,
                            std::size_t extraTrailing) {
  CallComparison result = Sized(operationCalls, bareCalls);

  std::size_t bestOffset = 0;
  std::size_t bestMatched = 0;
  for (std::size_t offset = 0; offset <= extraLeading && offset <= operationCalls.size();
       ++offset) {
    const std::size_t matched = Matching(operationCalls, bareCalls, offset);
    // Kept only for the failure text; on a tie the smaller offset stays.
    if (matched > bestMatched) {
      bestMatched = matched;
      bestOffset = offset;
    }
    const std::size_t end = offset + bareCalls.size();
    // The full match is tested first because it guarantees `end` is within the operation's calls;
    // otherwise the unsigned subtraction could wrap.
    if (matched != bareCalls.size() || operationCalls.size() - end > extraTrailing) continue;
    result.same = true;
    result.unmatched = Joined(operationCalls, 0, offset);
    if (end < operationCalls.size())
      result.unmatched += " ... " + Joined(operationCalls, end, operationCalls.size());
    return result;
  }
  const std::size_t at = bestOffset + bestMatched;
  result.difference = PartingText(
      bareCalls, bestMatched,
      "operation '" + Joined(operationCalls, at, std::min(at + 3, operationCalls.size())) + "'");
  return result;
}

// Walks both lists once, matching each bare call with the earliest operation call that fits. For A
// X B C against A B C with `extra` 1, X is skipped and the rest matches.
CallComparison CompareWholeSkipping(const std::vector<std::string>& operationCalls,
                                    const std::vector<std::string>& bareCalls, std::size_t extra) {
  CallComparison result = Sized(operationCalls, bareCalls);
  std::size_t at = 0;
  std::size_t matched = 0;
  std::vector<std::string> skipped;
  while (matched < bareCalls.size() && at < operationCalls.size()) {
    if (operationCalls[at] == bareCalls[matched]) {
      ++matched;
    } else {
      skipped.push_back(operationCalls[at]);
      if (skipped.size() > extra) break;
    }
    ++at;
  }
  // Calls after the bare loop's last count against the same `extra`. If the loop above broke off,
  // the limit is already passed and nothing is added twice.
  for (; at < operationCalls.size() && skipped.size() <= extra; ++at)
    skipped.push_back(operationCalls[at]);
  result.unmatched = Joined(skipped, 0, skipped.size());
  if (matched == bareCalls.size() && skipped.size() <= extra) {
    result.same = true;
    return result;
  }
  result.difference =
      PartingText(bareCalls, matched,
                  "more than " + std::to_string(extra) + " of the operation's calls left out (" +
                      result.unmatched + ")");
  return result;
}

// A sample's windows: window j holds the calls numbered from j * stride on,
// `window` of them or the rest; `begin` is where its lines start.
struct Window {
  std::uint64_t first;
  std::size_t begin;
  std::size_t size;
};

// For 66000 calls with a window of 1024 and a stride of 65536, gives a window of 1024 at call 0
// and one of 464 at call 65536, whose lines begin at 1024. The stride must not be 0, or the loop
// would not advance.
std::vector<Window> WindowsOf(const CallRecording& recording) {
  std::vector<Window> windows;
  std::size_t begin = 0;
  for (std::uint64_t first = 0; first < recording.total && begin < recording.lines.size();
       first += recording.stride) {
    const auto size =
        std::size_t(std::min<std::uint64_t>(recording.window, recording.total - first));
    windows.push_back({first, begin, std::min(size, recording.lines.size() - begin)});
    begin += size;
  }
  return windows;
}

// Two samples taken alike, compared call by call wherever both kept the
// calls that match: the bare loop's call number n against the operation's
// n + the calls of the operation left out so far, `leading` from the start
// and, when `anywhere` allows it, more wherever the two differ, up to
// `extra` in all; what the operation makes after the bare loop's last call
// is told by the counts, up to `extra` calls.
CallComparison CompareSampledFrom(const CallRecording& operation, const CallRecording& bare,
                                  std::size_t leading, std::size_t extra, bool anywhere) {
  CallComparison result;
  result.operationCalls = std::size_t(operation.total);
  result.bareCalls = std::size_t(bare.total);
  // This also turns away a whole record paired with a sample, whose stride of 0 would break the
  // division below.
  if (operation.window != bare.window || operation.stride != bare.stride) {
    result.difference = "the two records are not sampled alike";
    return result;
  }
  const std::vector<Window> operationWindows = WindowsOf(operation);
  const auto operationLine = [&](std::uint64_t number) -> const std::string* {
    const std::uint64_t index = number / operation.stride;
    const std::uint64_t within = number % operation.stride;
    if (index >= operationWindows.size() || within >= operationWindows[index].size) return nullptr;
    return &operation.lines[operationWindows[index].begin + std::size_t(within)];
  };
  // Carried from window to window: a call left out once shifts all later numbers.
  std::uint64_t skipped = leading;
  std::size_t compared = 0;
  for (const Window& window : WindowsOf(bare)) {
    for (std::size_t within = 0; within < window.size; ++within) {
      const std::uint64_t number = window.first + within;
      const std::string& bareLine = bare.lines[window.begin + within];
      const std::string* operationSide = nullptr;
      for (;;) {
        operationSide = operationLine(number + skipped);
        if (!operationSide || *operationSide == bareLine) break;
        if (!anywhere || skipped >= extra) {
          result.difference = "at the bare loop's call " + std::to_string(number) + " ('" +
                              bareLine + "'): the operation's call " +
                              std::to_string(number + skipped) + " is '" + *operationSide + "'";
          return result;
        }
        // The same bare call is tried again against the operation's next one.
        ++skipped;
      }
      if (!operationSide) break;  // the operation's window ends: the rest is not compared
      ++compared;
    }
  }
  // Without `anywhere`, `skipped` is still `leading`, so trailing calls come on top: 1 leading and
  // 2 extra allow a surplus of 3. With it, `extra` covers everything.
  const std::uint64_t allowed = anywhere ? extra : skipped + extra;
  // The first test also keeps the subtraction in the second from wrapping.
  if (operation.total < bare.total + skipped || operation.total - bare.total > allowed) {
    result.difference = "the operation makes " + std::to_string(operation.total) +
                        " calls, the bare loop " + std::to_string(bare.total) + " (" +
                        std::to_string(skipped) + " of the operation's left out in the sample)";
    return result;
  }
  // Without this, samples that never overlap would pass on their totals alone.
  if (compared == 0 && bare.total > 0) {
    result.difference = "no call of the sample could be compared";
    return result;
  }
  result.same = true;
  result.unmatched = "sampled: " + std::to_string(compared) + " of " + std::to_string(bare.total) +
                     " calls compared";
  return result;
}

}  // namespace

CallComparison CompareHostCalls(const CallRecording& operation, const CallRecording& bare,
                                std::size_t extraLeading, std::size_t extraTrailing) {
  if (operation.window == 0 && bare.window == 0)
    return CompareWhole(operation.lines, bare.lines, extraLeading, extraTrailing);
  // Each count of leading calls left out is tried, as for a whole record.
  CallComparison first;
  for (std::size_t leading = 0; leading <= extraLeading; ++leading) {
    CallComparison result = CompareSampledFrom(operation, bare, leading, extraTrailing, false);
    if (result.same) return result;
    // On failure the attempt with nothing left out is the one reported.
    if (leading == 0) first = std::move(result);
  }
  return first;
}

CallComparison CompareHostCallsSkipping(const CallRecording& operation, const CallRecording& bare,
                                        std::size_t extra) {
  if (operation.window == 0 && bare.window == 0)
    return CompareWholeSkipping(operation.lines, bare.lines, extra);
  return CompareSampledFrom(operation, bare, 0, extra, true);
}

}  // namespace kepmrl::bench
