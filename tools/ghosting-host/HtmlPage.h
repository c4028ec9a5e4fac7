#pragma once
// An interactive page of the assembly as displayed: one self-contained HTML
// file with a WebGL view that a person turns round, zooms and pans, a
// structure tree beside it, and every state the run showed to switch
// between. The geometry is written once; a state is only each occurrence's
// look. A STEP assembly is shown as its real shapes, one mesh per part
// placed per occurrence; any other scene as a box per part, laid out nested
// like the schematic picture. The page makes no network request.

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "PlacedScene.h"
#include "Structure.h"
#include "Svg.h"
#include "velhost/Scene.h"

namespace ghostinghost {

struct PageLimits {
  std::size_t maxStates = 8;    // the first and the last ones
  std::size_t maxNodes = 5000;  // occurrences shown, upper levels first
};

// A look as the page holds it: [opacity, pickable, "#rrggbb", render map,
// shown], the flags 0 or 1.
nlohmann::json LookEntry(const velhost::Look& look);

// One state of the page: the look of each row shown, `looks` by node. A row
// with occurrences left out below it has a sixth entry, what they are
// summed up to (CutSummary): [solid, ghosted, hidden, look], the look that
// its box, if it has one, is drawn in. Every producer of page states makes
// them here.
nlohmann::json PageLooks(const velhost::Scene& scene, const Structure& structure,
                         const PlacedScene& placed, const std::vector<velhost::Look>& looks);

// Writes the page; gives false and a message when it cannot be made or
// written. `geometry` unset: boxes.
bool WriteHtmlPage(const std::string& path, const std::string& title, const velhost::Scene& scene,
                   const Structure& structure, const std::vector<Panel>& panels,
                   const PageGeometrySource& geometry, std::string& error,
                   const PageLimits& limits = {});

// The page in its live mode, served by the live session: its script talks to
// the page's own origin, and it carries the session's controls. `placed` is
// what its rows show, for the states of PageLooks. Throws what making it
// throws.
struct LivePage {
  std::string html;
  PlacedScene placed;
};
LivePage MakeLivePage(const std::string& title, const velhost::Scene& scene,
                      const Structure& structure, const std::vector<Panel>& panels,
                      const PageGeometrySource& geometry, const PageLimits& limits = {});

}  // namespace ghostinghost
