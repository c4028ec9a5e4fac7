#pragma once
// The picture of a scene that has real geometry (a STEP assembly): the
// scene's own drawing of each state shown, one below the other, each under
// its title. A single state is the drawing as it is.

#include <functional>
#include <string>
#include <vector>

#include "Svg.h"
#include "velhost/Scene.h"

namespace ghostinghost {

// A whole SVG document of the scene in the given looks, one look per node.
using GeometryDrawing = std::function<std::string(const std::vector<velhost::Look>&)>;

// At most this many states are drawn, the first and the last ones: each is
// a full drawing of every triangle.
inline constexpr std::size_t kMaxGeometryPanels = 4;

// Writes the picture; gives false and a message when the file cannot be
// written.
bool WriteGeometrySvg(const std::string& path, const std::vector<Panel>& panels,
                      const GeometryDrawing& draw, std::string& error);

}  // namespace ghostinghost
