/*
 * Turns a product structure into solids placed in space, and sums up what a size limit left out of
 * them. PlaceScene picks the nodes to show and fills arrays that share one index, the row;
 * structure.parent, structure.subtreeSize and the looks are indexed by node, so each step converts
 * between the two. A geometry source supplies meshes and placements; without one, Layout arranges
 * boxes from the child lists PlaceScene built. SummariseCuts works on a finished PlacedScene,
 * whose rows and below it needs, and changes none of its inputs, so it can be repeated for other
 * looks.
 */
#include "PlacedScene.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <tuple>

namespace ghostinghost {
namespace {

// The box layout, in model units: a part is a box in a cell of its own, an
// assembly a frame round its children's cells, set out in rows.
constexpr double kBox = 0.8;
constexpr double kCell = 1.0;
constexpr double kGap = 0.25;
constexpr double kPadding = 0.3;

// The unit cube, outward facing, 12 triangles.
std::vector<float> UnitCube() {
  // Each face lists its corners counter-clockwise as seen from outside, so the split into corners
  // 0, 1, 2 and 0, 2, 3 keeps both triangles facing outward. Reordering a face's corners can turn
  // it inside out.
  static constexpr int kFaces[6][4][3] = {
      {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
      {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, {{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0}},
      {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}, {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}},
  };
  std::vector<float> cube;
  for (const auto& face : kFaces)
    for (const int corner : {0, 1, 2, 0, 2, 3})
      for (const int axis : {0, 1, 2}) cube.push_back(float(face[corner][axis]));
  return cube;
}

// The occurrences shown: breadth first from the roots, so that a large
// scene keeps its upper levels; then in the structure's order.
std::vector<int> ShownRows(const velhost::Scene& scene, const Structure& structure,
                           std::size_t maxNodes, std::vector<int>& rowOf) {
  // Nodes that are not shown keep -1 in rowOf.
  rowOf.assign(std::size_t(scene.Size()), -1);
  std::vector<char> kept(std::size_t(scene.Size()), 0);
  std::deque<int> queue;
  for (const int node : structure.order)
    if (structure.parent[std::size_t(node)] < 0) queue.push_back(node);
  std::size_t count = 0;
  // A node is queued only once its parent has been kept, so a kept node's parent is always kept
  // too. PlaceScene relies on this when it looks up a parent's row without checking for -1.
  while (!queue.empty() && count < maxNodes) {
    const int node = queue.front();
    queue.pop_front();
    kept[std::size_t(node)] = 1;
    ++count;
    for (const int child : scene.Children(node)) queue.push_back(child);
  }
  std::vector<int> rows;
  rows.reserve(count);
  for (const int node : structure.order)
    if (kept[std::size_t(node)]) {
      rowOf[std::size_t(node)] = int(rows.size());
      rows.push_back(node);
    }
  return rows;
}

// The default size is one cell, which is already right for a row without shown children, so Layout
// leaves such rows as they are.
struct Footprint {
  double width = kCell, depth = kCell;  // x, y
  double x = 0, y = 0;                  // its corner, relative to its parent's, then absolute
  bool ownBox = true;
  double boxX = 0, boxY = 0;  // its own box's cell, relative
};

// Lays the shown occurrences out as nested frames of boxes, bottom up, then
// places them top down. Rows are in depth-first order, so that a row's
// children come after it.
std::vector<Footprint> Layout(const velhost::Scene& scene, const Structure& structure,
                              const std::vector<int>& rows,
                              const std::vector<std::vector<int>>& children) {
  std::vector<Footprint> fp(rows.size());
  for (std::size_t r = rows.size(); r-- > 0;) {
    const std::vector<int>& kids = children[r];
    Footprint& here = fp[r];
    // A part with shown children gets a box as well as a frame. An assembly whose children were
    // all left out gets a box too, standing in for them.
    here.ownBox = structure.Part(scene, rows[r]) || kids.empty();
    if (kids.empty()) continue;
    // Cells: its own box first, when it has one, then its children.
    std::vector<std::pair<double, double>> sizes;
    if (here.ownBox) sizes.push_back({kCell, kCell});
    for (const int kid : kids)
      sizes.push_back({fp[std::size_t(kid)].width, fp[std::size_t(kid)].depth});
    // A near-square grid: five one-cell children give ceil(sqrt(5)) = 3 columns and two rows. The
    // width is then 0.3 + 3 + 2 * 0.25 + 0.3 = 4.1 and the depth 0.3 + 1 + 0.25 + 1 + 0.3 = 2.85.
    const auto columns = std::size_t(std::ceil(std::sqrt(double(sizes.size()))));
    double y = kPadding, widest = 0, rowX = kPadding, rowDepth = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (i > 0 && i % columns == 0) {
        y += rowDepth + kGap;
        rowX = kPadding;
        rowDepth = 0;
      }
      const bool own = here.ownBox && i == 0;
      if (own) {
        here.boxX = rowX;
        here.boxY = y;
      } else {
        // When the row has a box of its own, that box takes cell 0 and shifts the children by one,
        // so cell i holds child i - 1.
        Footprint& kid = fp[std::size_t(kids[i - (here.ownBox ? 1 : 0)])];
        kid.x = rowX;
        kid.y = y;
      }
      rowX += sizes[i].first + kGap;
      // Children may be frames of different depths, so the next grid row starts below the deepest
      // cell of this one.
      rowDepth = std::max(rowDepth, sizes[i].second);
      widest = std::max(widest, rowX - kGap);
    }
    here.width = widest + kPadding;
    here.depth = y + rowDepth + kPadding;
  }
  // Roots side by side along x; then every corner absolute.
  double x = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (structure.parent[std::size_t(rows[r])] >= 0) continue;
    fp[r].x = x;
    fp[r].y = 0;
    x += fp[r].width + 2 * kGap;
  }
  // Going upward through the rows, a parent's corner is already absolute when it is added to its
  // children's; another order would add relative corners. boxX and boxY stay relative to the row's
  // corner.
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (const int kid : children[r]) {
      fp[std::size_t(kid)].x += fp[r].x;
      fp[std::size_t(kid)].y += fp[r].y;
    }
  return fp;
}

// The parts that give a summary its look: counted by look, the commonest
// first seen wins a tie.
class CommonestLook {
 public:
  void Add(const velhost::Look& look) {
    const auto key = std::make_tuple(look.colour.r, look.colour.g, look.colour.b, look.opacity);
    // The second number is how many distinct looks came before this one, and settles ties. For
    // looks A, B, B, A, B leads after the third, then A draws level at two and wins because its
    // number is 0 against 1.
    const auto at = _count.try_emplace(key, 0, _count.size()).first;
    if (++at->second.first > _bestCount ||
        (at->second.first == _bestCount && at->second.second < _bestOrder)) {
      _bestCount = at->second.first;
      _bestOrder = at->second.second;
      _best = look;
    }
    // These flags are gathered over every look added, not just the winning one, so one pickable
    // part makes the whole summary pickable.
    _pickable = _pickable || look.pickable;
    _renderMap = _renderMap || look.renderMap;
  }
  bool Empty() const { return _bestCount == 0; }
  velhost::Look Look() const {
    velhost::Look look = _best;
    look.pickable = _pickable;
    look.renderMap = _renderMap;
    look.shown = true;
    return look;
  }

 private:
  std::map<std::tuple<float, float, float, unsigned>, std::pair<std::size_t, std::size_t>> _count;
  std::size_t _bestCount = 0, _bestOrder = 0;
  velhost::Look _best;
  bool _pickable = false, _renderMap = false;
};

}  // namespace

std::vector<std::optional<CutSummary>> SummariseCuts(const velhost::Scene& scene,
                                                     const Structure& structure,
                                                     const PlacedScene& placed,
                                                     const std::vector<velhost::Look>& looks) {
  std::vector<std::optional<CutSummary>> summaries(placed.rows.size());
  std::vector<char> shown(looks.size(), 0);
  for (const int node : placed.rows) shown[std::size_t(node)] = 1;
  // Inverts structure.order, so that a node's subtree can be found as a range without searching.
  // Both arrays here are sized by looks, which must therefore have an entry for every node.
  std::vector<std::size_t> position(looks.size(), 0);
  for (std::size_t i = 0; i < structure.order.size(); ++i)
    position[std::size_t(structure.order[i])] = i;
  for (std::size_t r = 0; r < placed.rows.size(); ++r) {
    if (placed.below[r] == 0) continue;
    const auto node = std::size_t(placed.rows[r]);
    CutSummary summary;
    CommonestLook solid, ghosted;
    bool leftOut = false;
    // A row's subtree is its stretch of the depth-first order; a row shown
    // below it stands for its own, which is skipped. So each occurrence
    // left out is counted once, on its nearest row.
    const std::size_t begin = position[node];
    const std::size_t end = begin + std::size_t(structure.subtreeSize[node]);
    for (std::size_t i = begin; i < end; ++i) {
      const int below = structure.order[i];
      if (i != begin && shown[std::size_t(below)]) {
        // Stops on the last entry of the shown row's subtree, and the loop's own increment then
        // leaves it: a subtree of 4 starting at 5 moves i to 8, then 9.
        i += std::size_t(structure.subtreeSize[std::size_t(below)]) - 1;
        continue;
      }
      if (i != begin) leftOut = true;
      if (!structure.Part(scene, below)) continue;
      const velhost::Look& look = looks[std::size_t(below)];
      if (!look.shown || look.opacity == 0) {
        ++summary.hidden;
      } else if (look.opacity >= 100) {
        ++summary.solid;
        solid.Add(look);
      } else {
        ++summary.ghosted;
        ghosted.Add(look);
      }
    }
    // A row can have occurrences left out only deeper down, beneath rows that are themselves
    // shown. Its below is then above zero, but it gets no summary, as those rows carry the counts.
    if (!leftOut) continue;
    // The row's own look remains when no part was counted, as when only empty assemblies were left
    // out.
    summary.look = looks[node];
    if (!solid.Empty())
      summary.look = solid.Look();
    else if (!ghosted.Empty())
      summary.look = ghosted.Look();
    else if (summary.hidden > 0)
      summary.look.shown = false;
    summaries[r] = summary;
  }
  return summaries;
}

PlacedScene PlaceScene(const velhost::Scene& scene, const Structure& structure,
                       const PageGeometrySource& source, std::size_t maxNodes) {
  PlacedScene placed;
  std::vector<int> rowOf;
  placed.rows = ShownRows(scene, structure, maxNodes, rowOf);
  placed.occurrences = structure.order.size();
  const std::size_t count = placed.rows.size();
  std::vector<std::vector<int>> children(count);
  std::vector<std::size_t> keptBelow(count, 0);
  placed.parentRow.assign(count, -1);
  for (std::size_t r = 0; r < count; ++r) {
    const int parent = structure.parent[std::size_t(placed.rows[r])];
    if (parent < 0) continue;
    placed.parentRow[r] = rowOf[std::size_t(parent)];
    children[std::size_t(placed.parentRow[r])].push_back(int(r));
  }
  // Children have higher row numbers than their parent, so counting down finds their totals
  // complete.
  for (std::size_t r = count; r-- > 0;)
    for (const int kid : children[r]) keptBelow[r] += 1 + keptBelow[std::size_t(kid)];
  placed.below.resize(count);
  // The subtree size includes the row itself, hence the 1: a subtree of 10 with 3 shown below the
  // row leaves 10 - 1 - 3 = 6 left out.
  for (std::size_t r = 0; r < count; ++r)
    placed.below[r] =
        std::size_t(structure.subtreeSize[std::size_t(placed.rows[r])]) - 1 - keptBelow[r];

  placed.meshOf.assign(count, -1);
  placed.placementOf.resize(count);
  placed.frameOf.resize(count);
  if (source) {
    PageGeometry geometry = source();
    placed.meshes = std::move(geometry.meshes);
    placed.simplified = std::move(geometry.simplified);
    for (std::size_t r = 0; r < count; ++r) {
      const auto n = std::size_t(placed.rows[r]);
      // A node beyond the end of meshOf counts as having no mesh. A node that has one must also
      // have an entry in placementOf, which is read without a check.
      if (n >= geometry.meshOf.size() || geometry.meshOf[n] < 0) continue;
      placed.meshOf[r] = geometry.meshOf[n];
      std::copy(geometry.placementOf[n].begin(), geometry.placementOf[n].end(),
                placed.placementOf[r].begin());
    }
    return placed;
  }
  placed.boxes = true;
  placed.meshes.push_back(UnitCube());
  const std::vector<Footprint> layout = Layout(scene, structure, placed.rows, children);
  for (std::size_t r = 0; r < count; ++r) {
    const Footprint& at = layout[r];
    if (at.ownBox) {
      // Centres the box in its cell: (1.0 - 0.8) / 2 leaves 0.1 on each side. In the matrix below,
      // kBox scales the unit cube and the last column moves it, so the box stands on the ground
      // from z = 0 to 0.8.
      const double x = at.x + at.boxX + (kCell - kBox) / 2;
      const double y = at.y + at.boxY + (kCell - kBox) / 2;
      placed.meshOf[r] = 0;
      placed.placementOf[r] = {kBox, 0, 0, x, 0, kBox, 0, y, 0, 0, kBox, 0};
    }
    if (!children[r].empty())
      placed.frameOf[r] = std::array<double, 4>{at.x, at.y, at.x + at.width, at.y + at.depth};
  }
  return placed;
}

}  // namespace ghostinghost
