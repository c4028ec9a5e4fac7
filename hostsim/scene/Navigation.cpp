// PLM navigation of a scene: an occurrence's entity, an entity's children,
// and the descendants query that walks the product structure below an
// occurrence.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "VELVisualization.h"
#include "record/HostEntry.h"
#include "scene/SceneData.h"
#include "scene/SceneObject.h"

namespace velhost::detail {

HRESULT SceneObject::GetNavEntity(VELIPLMNavEntity*& entity) {
  HostEntry entry(Op::GetNavEntity, Object());
  if (entry.Failed()) return entry.Status();
  entity = nullptr;
  SceneData* data = Home();
  if (!data) return E_FAIL;
  const NodeDescription& description = data->descriptions[Node()];
  if (description.navEntityStatus != S_OK) return description.navEntityStatus;
  if (description.navEntityNull) return entry.Status();
  VELIPLMNavEntity* own = Entity();
  if (!own) return entry.Status();
  own->AddRef();
  entity = own;
  return entry.Status();
}

HRESULT SceneObject::ListChildEntities(VELListPtrVELIPLMNavEntity& children, int& count, int) {
  HostEntry entry(Op::ListChildEntities, Object());
  if (entry.Failed()) return entry.Status();
  SceneData* data = Home();
  if (!data) return E_FAIL;
  const int node = Node();
  const NodeDescription& description = data->descriptions[node];
  if (description.listChildrenStatus != S_OK) return description.listChildrenStatus;
  // The children, the extra ones, then the null entries, read straight from
  // the scene: a listing allocates nothing but the caller's list growth.
  const std::vector<int>& productChildren = data->children[node];
  const auto entityAt = [&](int child) { return data->objects[child]->Entity(); };
  // Each child goes in with its reference: should the list fail to grow, what
  // was appended so far is the caller's, as after a failure status. A fault
  // that hands back part of the list needs the whole count first.
  int handing = std::numeric_limits<int>::max();
  if (entry.HandsPart()) {
    int listed = description.nullChildren;
    for (int child : productChildren)
      if (entityAt(child)) ++listed;
    for (int extra : description.extraChildren)
      if (entityAt(extra)) ++listed;
    handing = entry.Handing(listed);
  }
  int appended = 0;
  const auto append = [&](VELIPLMNavEntity* child) {
    if (appended >= handing) return false;
    OnHostListGrowth();
    children.Append(child);
    if (child) child->AddRef();
    ++appended;
    return true;
  };
  bool room = true;
  for (auto child = productChildren.begin(); room && child != productChildren.end(); ++child)
    if (VELIPLMNavEntity* entity = entityAt(*child)) room = append(entity);
  for (auto extra = description.extraChildren.begin();
       room && extra != description.extraChildren.end(); ++extra)
    if (VELIPLMNavEntity* entity = entityAt(*extra)) room = append(entity);
  for (int nulls = 0; room && nulls < description.nullChildren; ++nulls) room = append(nullptr);
  count = appended;
  return entry.Status();
}

}  // namespace velhost::detail

using velhost::Op;
using velhost::detail::HostEntry;

namespace {

bool Listed(const velhost::NodeDescription& description, velhost::detail::SceneObject& object,
            unsigned char visibleOnly, unsigned char includeHidden) {
  if (visibleOnly && !description.geometry) return false;
  if (!includeHidden && !description.listed) return false;
  return object.Offers(velhost::Iface::GeoVisu);
}

// How many the query lists, without listing them.
int CountListed(velhost::detail::SceneData& data, int start, unsigned char visibleOnly,
                unsigned char includeHidden, int depth) {
  std::vector<char> seen(data.objects.size(), 0);
  std::vector<std::pair<int, int>> stack{{start, 0}};
  int count = 0;
  while (!stack.empty()) {
    const auto [node, level] = stack.back();
    stack.pop_back();
    if (seen[node]) continue;
    seen[node] = 1;
    if (Listed(data.descriptions[node], *data.objects[node], visibleOnly, includeHidden)) ++count;
    if (depth >= 0 && level >= depth) continue;
    for (int child : data.children[node]) stack.emplace_back(child, level + 1);
  }
  return count;
}

}  // namespace

HRESULT VELSimVizServices::GetAllVizOccurrenceDescendants(const VELBaseUnknown_var& object,
                                                          VELListValVELBaseUnknown_var& descendants,
                                                          unsigned char visibleOnly,
                                                          unsigned char includeHidden, int depth) {
  HostEntry entry(Op::GetAllVizOccurrenceDescendants, object.GetPointer(), [&] {
    return "args=" + std::to_string(visibleOnly) + "," + std::to_string(includeHidden) + "," +
           std::to_string(depth);
  });
  if (entry.Failed()) return entry.Status();
  velhost::detail::SceneData* data = nullptr;
  int start = -1;
  if (!velhost::detail::LocateNode(object.GetPointer(), data, start)) return entry.Status();

  // Iterative pre-order walk of the product tree; `depth` >= 0 limits the
  // levels below the start. The visit marks keep every node to one listing.
  // `visibleOnly` 1 lists the occurrences with geometry of their own, 0 every
  // visualised occurrence; `includeHidden` 1 lists the occurrences kept from
  // the query (NodeDescription::listed false) too.
  const std::uint32_t epoch = ++data->epoch;
  if (epoch == 0) {  // wrapped: old marks could pass for this walk's
    std::fill(data->marks.begin(), data->marks.end(), 0);
    data->epoch = 1;
  }
  std::vector<std::pair<int, int>> stack{{start, 0}};
  // A fault that hands back part of the list stops it short: the number the
  // full walk would list is only known at its end, so count it first.
  int limit = -1;
  if (entry.HandsPart())
    limit = entry.Handing(CountListed(*data, start, visibleOnly, includeHidden, depth));
  while (!stack.empty()) {
    const auto [node, level] = stack.back();
    stack.pop_back();
    if (data->marks[node] == data->epoch) continue;
    data->marks[node] = data->epoch;
    velhost::detail::SceneObject* found = data->objects[node];
    const velhost::NodeDescription& description = data->descriptions[node];
    if (Listed(description, *found, visibleOnly, includeHidden)) {
      if (limit >= 0 && descendants.Size() >= limit) break;
      // An empty slot, then the list's one reference moved in: no handle of
      // our own to take and give back for every occurrence listed.
      velhost::detail::OnHostListGrowth();
      descendants.Append(VELBaseUnknown_var());
      found->Object()->AddRef();
      descendants[descendants.Size()] = VELBaseUnknown_var::Adopt(found->Object());
    }
    if (depth >= 0 && level >= depth) continue;
    const std::vector<int>& children = data->children[node];
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      stack.emplace_back(*child, level + 1);
  }
  return entry.Status();
}
