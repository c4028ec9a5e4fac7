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
  std::size_t end = at + 6;
  while (end < args.size() && args[end] >= '0' && args[end] <= '9') ++end;
  return args.replace(at + 6, end - at - 6, "*");
}

}  // namespace

std::vector<std::string> RecordedCalls(const std::function<void()>& run) {
  velhost::record::Take();
  velhost::record::Start();
  try {
    run();
  } catch (...) {
    velhost::record::Stop();
    throw;
  }
  velhost::record::Stop();
  std::vector<std::string> lines;
  for (const velhost::HostCall& call : velhost::record::Take()) {
    std::string line = velhost::OpName(call.op);
    line += ' ';
    line += Normalised(call.object);
    if (!call.args.empty()) line += ' ' + WithoutSerials(WithoutIndex(call.args));
    lines.push_back(std::move(line));
  }
  return lines;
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
  const std::size_t from = matched < 3 ? 0 : matched - 3;
  return "after " + std::to_string(matched) + " matching calls (..." +
         Joined(bareCalls, from, matched) + "): " + operationSide + ", bare loop '" +
         Joined(bareCalls, matched, std::min(matched + 3, bareCalls.size())) + "'";
}

}  // namespace

CallComparison CompareHostCalls(const std::vector<std::string>& operationCalls,
                                const std::vector<std::string>& bareCalls, std::size_t extraLeading,
                                std::size_t extraTrailing) {
  CallComparison result = Sized(operationCalls, bareCalls);

  std::size_t bestOffset = 0;
  std::size_t bestMatched = 0;
  for (std::size_t offset = 0; offset <= extraLeading && offset <= operationCalls.size();
       ++offset) {
    const std::size_t matched = Matching(operationCalls, bareCalls, offset);
    if (matched > bestMatched) {
      bestMatched = matched;
      bestOffset = offset;
    }
    const std::size_t end = offset + bareCalls.size();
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

CallComparison CompareHostCallsSkipping(const std::vector<std::string>& operationCalls,
                                        const std::vector<std::string>& bareCalls,
                                        std::size_t extra) {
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

}  // namespace kepmrl::bench
