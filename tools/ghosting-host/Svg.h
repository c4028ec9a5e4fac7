#pragma once
// A picture of the assembly as displayed: the product tree as nested boxes,
// each part a rounded tile in its displayed colour at its displayed opacity,
// over a checkered ground so that see-through parts show as such, and the
// parts drawn by the render map outlined. One panel per state shown. Large
// scenes are cut to a bounded number of tiles, their upper levels kept; a
// tile standing for what was left out counts it and shows how much of it
// stays solid.

#include <string>
#include <vector>

#include "Structure.h"
#include "velhost/Scene.h"

namespace ghostinghost {

struct Panel {
  std::string title;  // "before", "after: ghost-all-except bike frame"
  std::vector<velhost::Look> looks;
  std::string outcome;  // how its command went ("S_OK"), "" for none
};

struct SvgLimits {
  int maxPanels = 8;
  int maxTiles = 400;  // over all panels
  int maxTilesPerPanel = 160;
  int maxDepth = 6;  // levels of nesting drawn below a root
};

// Writes a whole picture to `path`, or to standard output for "-"; gives
// false and a message when it cannot be written.
bool WritePicture(const std::string& path, const std::string& picture, std::string& error);

// Writes the schematic; gives false and a message when the file cannot be
// written.
bool WriteSchematicSvg(const std::string& path, const velhost::Scene& scene,
                       const Structure& structure, const std::vector<Panel>& panels,
                       std::string& error, const SvgLimits& limits = {});

}  // namespace ghostinghost
