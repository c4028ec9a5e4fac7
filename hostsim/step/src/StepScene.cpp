#include "velhost/StepScene.h"

#include <algorithm>

namespace velhost {
namespace {

int ReferenceAt(const StepScene& scene, int node) {
  for (std::size_t r = 0; r < scene.references.size(); ++r)
    if (scene.references[r].node == node) return int(r);
  return -1;
}

int InstanceAt(const StepScene& scene, int node) {
  for (std::size_t i = 0; i < scene.instances.size(); ++i)
    if (scene.instances[i].node == node) return int(i);
  return -1;
}

}  // namespace

std::vector<int> StepScene::OccurrencesOf(int node) const {
  std::vector<int> found;
  if (node < 0 || std::size_t(node) >= description.nodes.size()) return found;
  if (std::size_t(node) < occurrences.size()) return {occurrences[std::size_t(node)].node};
  if (const int reference = ReferenceAt(*this, node); reference >= 0) {
    for (const StepOccurrence& occurrence : occurrences)
      if (occurrence.reference == reference) found.push_back(occurrence.node);
    return found;
  }
  const int instance = InstanceAt(*this, node);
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
