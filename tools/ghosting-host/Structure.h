#pragma once
// The product structure of a built scene in the order a person reads it:
// each root, then its children depth first, with each occurrence's depth.
// Built iteratively, so that a chain of a million occurrences is fine.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velhost/Scene.h"

namespace ghostinghost {

struct Structure {
  std::vector<int> order;                                  // nodes, depth first from each root
  std::vector<int> depth;                                  // by node
  std::vector<int> parent;                                 // by node, -1 for a root
  std::vector<int> subtreeSize;                            // by node, itself included
  bool Part(const velhost::Scene& scene, int node) const;  // has geometry of its own
};

// Below the given roots only, when there are any: the nodes that are not on
// the screen (definitions beside the occurrences) are left out.
Structure MakeStructure(const velhost::Scene& scene, const std::vector<int>& shownRoots = {});

// "#ffffff".
std::string HexColour(const velhost::Rgb& colour);
// "#rrggbb" read back; nothing when the text is not of that form.
std::optional<velhost::Rgb> ParseHexColour(std::string_view text);
// "white", "red", ... for the colours the plug-in and the sample use, else "".
const char* ColourWord(const velhost::Rgb& colour);

}  // namespace ghostinghost
