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
#include <nlohmann/json_fwd.hpp>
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

// Writes the page; gives false and a message when it cannot be made or
// written. `geometry` unset: boxes.
bool WriteHtmlPage(const std::string& path, const std::string& title, const velhost::Scene& scene,
                   const Structure& structure, const std::vector<Panel>& panels,
                   const PageGeometrySource& geometry, std::string& error,
                   const PageLimits& limits = {});

// The looks of one state, one entry a page row (`rows`: the node of each
// row): the one form in which every producer of the page's states writes
// them, the --html file and the live session alike.
nlohmann::json PageLooks(const std::vector<velhost::Look>& looks, const std::vector<int>& rows);

// The page in its live mode, served by the live session: its script talks to
// the page's own origin, and it carries the session's controls. `rows` is
// the node of each page row. Throws what making it throws.
struct LivePage {
  std::string html;
  std::vector<int> rows;
};
LivePage MakeLivePage(const std::string& title, const velhost::Scene& scene,
                      const Structure& structure, const std::vector<Panel>& panels,
                      const PageGeometrySource& geometry, const PageLimits& limits = {});

}  // namespace ghostinghost
