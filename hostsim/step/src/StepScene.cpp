#include "velhost/StepScene.h"

#include <algorithm>
#include <vector>

namespace velhost {
namespace {

// The index of the reference or instance that stands at `node`, or -1.
template <class Entry>
int IndexOfNode(const std::vector<Entry>& entries, int node) {
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].node == node) return int(i);
  return -1;
}

}  // namespace

std::vector<int> StepScene::OccurrencesOf(int node) const {
  std::vector<int> found;
  if (node < 0 || std::size_t(node) >= description.nodes.size()) return found;
  if (std::size_t(node) < occurrences.size()) return {occurrences[std::size_t(node)].node};
  if (const int reference = IndexOfNode(references, node); reference >= 0) {
    for (const StepOccurrence& occurrence : occurrences)
      if (occurrence.reference == reference) found.push_back(occurrence.node);
    return found;
  }
  const int instance = IndexOfNode(instances, node);
  if (instance < 0) return found;
  // One occurrence per occurrence of the instance's parent; what lies below
  // them follows them in the view.
  for (std::size_t i = 0; i < occurrences.size(); ++i)
    if (occurrences[i].instance == instance) found.push_back(occurrences[i].node);
  return found;
}

int StepScene::FindReference(std::string_view name) const {
  const auto it = std::find_if(references.begin(), references.end(),
                               [&](const StepReference& r) { return r.name == name; });
  return it == references.end() ? -1 : int(it - references.begin());
}

std::size_t StepScene::TriangleCount() const noexcept {
  std::size_t total = 0;
  for (const StepOccurrence& occurrence : occurrences) total += occurrence.triangles.size();
  return total;
}

}  // namespace velhost
