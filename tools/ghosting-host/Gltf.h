#pragma once
// The assembly in its final look as a glTF 2.0 binary (.glb) that standard
// viewers open: one node per occurrence shown, named by the last step of
// its path (the whole name in its extras' `path`), parts
// carrying their mesh (shared by the occurrences of one part) placed where
// they are, and a material per displayed colour and opacity, blended where
// it is see-through. Each node's extras hold its look: opacity, pickable,
// renderMap, shown; a box that stands for parts left out below it is drawn
// in their summed-up look (CutSummary), which its extras' `leftOut` counts.

#include <string>
#include <vector>

#include "PlacedScene.h"
#include "Structure.h"
#include "velhost/Scene.h"

namespace ghostinghost {

// Gives false and a message when the file cannot be made or written.
bool WriteGltf(const std::string& path, const velhost::Scene& scene, const Structure& structure,
               const std::vector<velhost::Look>& looks, const PageGeometrySource& geometry,
               std::string& error);

}  // namespace ghostinghost
