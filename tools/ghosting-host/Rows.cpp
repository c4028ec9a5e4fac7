/*
 * Boils per-node looks and a command's calls down to bounded rows, part counts and a tally of
 * results. The functions share no state; looks are indexed by node number, so each vector must
 * cover every node visited.
 */
#include "Rows.h"

#include <algorithm>

#include "Text.h"

namespace ghostinghost {

RowSelection SelectRows(const Structure& structure, const std::vector<velhost::Look>& now,
                        const std::vector<velhost::Look>* previous, int rows) {
  RowSelection selection;
  const std::size_t size = structure.order.size();
  // Zero or a negative `rows` lifts the bound to the structure's size, so nothing is omitted and
  // changesOnly stays false.
  const std::size_t bound = rows <= 0 ? size : static_cast<std::size_t>(rows);
  if (previous) {
    for (int node : structure.order)
      if (!(now[node] == (*previous)[node])) ++selection.changed;
  }
  selection.changesOnly = previous != nullptr && size > bound;
  for (int node : structure.order) {
    // Skipped before the bound is tested, so unchanged nodes never count as omitted: of 50 nodes
    // with 30 changed and `rows` 20, 20 are listed and 10 omitted.
    if (selection.changesOnly && now[node] == (*previous)[node]) continue;
    if (selection.nodes.size() == bound) {
      ++selection.omitted;
      continue;
    }
    selection.nodes.push_back(node);
  }
  return selection;
}

PartSummary Summarise(const velhost::Scene& scene, const std::vector<velhost::Look>& looks) {
  PartSummary summary;
  for (int node = 0; node < scene.Size(); ++node) {
    if (!scene.Description(node).geometry) continue;
    const velhost::Look& look = looks[node];
    ++summary.parts;
    // Hidden parts stop here, so parts equals hidden + solid + seeThrough, while renderMap
    // overlaps the last two.
    if (!look.shown) {
      ++summary.hidden;
      continue;
    }
    if (look.opacity >= 100)
      ++summary.solid;
    else
      ++summary.seeThrough;
    if (look.renderMap) ++summary.renderMap;
  }
  return summary;
}

std::size_t ShownCalls(std::size_t calls, int rows) {
  if (rows <= 0) return calls;
  return std::min(calls, static_cast<std::size_t>(rows));
}

std::vector<std::pair<std::string, std::size_t>> CallTally(const Outcome& outcome,
                                                           std::size_t from) {
  std::vector<std::pair<std::string, std::size_t>> tally;
  for (std::size_t i = from; i < outcome.calls.size(); ++i) {
    const Call& call = outcome.calls[i];
    // Only the last recorded call can be the one that threw; this outranks its `ran` and status.
    const bool threw = outcome.threw && i + 1 == outcome.calls.size();
    const std::string what = threw      ? "exception"
                             : call.ran ? DescribeStatus(call.status)
                                        : "not called";
    auto found = std::find_if(tally.begin(), tally.end(),
                              [&](const auto& entry) { return entry.first == what; });
    if (found == tally.end())
      tally.emplace_back(what, 1);
    else
      ++found->second;
  }
  return tally;
}

}  // namespace ghostinghost
