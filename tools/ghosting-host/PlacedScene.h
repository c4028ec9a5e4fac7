#pragma once
// The assembly as solids placed in space, for the views that show it in 3D
// (the interactive page, the glTF file): a STEP assembly's real shapes, each
// part meshed once and placed per occurrence; any other scene a box per
// part, laid out by the product structure like the schematic picture, each
// assembly a frame on the ground round its children. A large scene keeps its
// upper levels.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Structure.h"
#include "velhost/Scene.h"

namespace ghostinghost {

// Real geometry: meshes in their own coordinates, and which mesh each node
// shows where.
struct PageGeometry {
  std::vector<std::vector<float>> meshes;          // 9 floats a triangle
  std::vector<int> meshOf;                         // by node; -1: none
  std::vector<std::array<float, 12>> placementOf;  // by node: the rows of a 3 x 4 matrix
  std::string simplified;                          // what was simplified, or ""
};
using PageGeometrySource = std::function<PageGeometry()>;

struct PlacedScene {
  bool boxes = false;                      // no shapes of its own: one mesh, the unit cube
  std::vector<std::vector<float>> meshes;  // 9 floats a triangle
  std::vector<int> rows;                   // the nodes shown, in structure order
  // By row:
  std::vector<int> parentRow;                                 // -1 for a root
  std::vector<std::size_t> below;                             // occurrences below it left out
  std::vector<int> meshOf;                                    // -1: nothing drawn
  std::vector<std::array<double, 12>> placementOf;            // the rows of a 3 x 4 matrix
  std::vector<std::optional<std::array<double, 4>>> frameOf;  // x0, y0, x1, y1 on the ground
  std::size_t occurrences = 0;                                // in the whole scene
  std::string simplified;  // how the shapes were simplified, or ""
};

// What a row with occurrences left out just below it stands for: the parts
// (and the row itself when it is a part), counted by how they are drawn,
// and the look a box standing for them takes. Solid when any of them is
// solid, in their commonest solid colour; else see-through in the
// commonest colour and opacity of their ghosts; else not drawn. Pickable
// and drawn by the render map when any of the parts that give the look is.
struct CutSummary {
  std::size_t solid = 0, ghosted = 0, hidden = 0;
  velhost::Look look;
};

// By row: set for each row with occurrences left out just below it. `looks` by
// node. Linear in the scene's size.
std::vector<std::optional<CutSummary>> SummariseCuts(const velhost::Scene& scene,
                                                     const Structure& structure,
                                                     const PlacedScene& placed,
                                                     const std::vector<velhost::Look>& looks);

// At most `maxNodes` occurrences, chosen breadth first. `geometry` unset:
// boxes.
PlacedScene PlaceScene(const velhost::Scene& scene, const Structure& structure,
                       const PageGeometrySource& geometry, std::size_t maxNodes);

}  // namespace ghostinghost
