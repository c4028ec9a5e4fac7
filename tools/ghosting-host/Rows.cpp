#include "Rows.h"

namespace ghostinghost {

RowSelection SelectRows(const Structure& structure, const std::vector<velhost::Look>& now,
                        const std::vector<velhost::Look>* previous, int rows) {
  RowSelection selection;
  const std::size_t size = structure.order.size();
  const std::size_t bound = rows <= 0 ? size : static_cast<std::size_t>(rows);
  if (previous) {
    for (int node : structure.order)
      if (!(now[node] == (*previous)[node])) ++selection.changed;
  }
  selection.changesOnly = previous != nullptr && size > bound;
  for (int node : structure.order) {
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
    if (!scene.Spec(node).geometry) continue;
    const velhost::Look& look = looks[node];
    ++summary.parts;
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

}  // namespace ghostinghost
