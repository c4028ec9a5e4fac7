/*
 * Flattens the scene's tree into a depth-first order with depth, parent and subtree size by node,
 * and converts colours to and from hex text. MakeStructure walks down first and sums the subtree
 * sizes in a second pass, which relies on the order the walk left behind. HexColour and ColourWord
 * both go through Byte, so they agree on how a channel is rounded.
 */
#include "Structure.h"

#include <cmath>
#include <cstdio>

namespace ghostinghost {

bool Structure::Part(const velhost::Scene& scene, int node) const {
  return scene.Description(node).geometry;
}

Structure MakeStructure(const velhost::Scene& scene, const std::vector<int>& shownRoots) {
  const int size = scene.Size();
  Structure structure;
  structure.order.reserve(static_cast<std::size_t>(size));
  // Nodes that the walk does not reach keep these values: depth 0, parent -1, subtree size 1.
  structure.depth.assign(static_cast<std::size_t>(size), 0);
  structure.parent.assign(static_cast<std::size_t>(size), -1);
  structure.subtreeSize.assign(static_cast<std::size_t>(size), 1);

  std::vector<int> stack;
  const std::vector<int> roots = shownRoots.empty() ? scene.Roots() : shownRoots;
  // Pushed in reverse, as the children are below, so that the stack hands them out in their own
  // order.
  for (auto root = roots.rbegin(); root != roots.rend(); ++root) stack.push_back(*root);
  while (!stack.empty()) {
    const int node = stack.back();
    stack.pop_back();
    structure.order.push_back(node);
    const auto& children = scene.Children(node);
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
      structure.parent[*child] = node;
      structure.depth[*child] = structure.depth[node] + 1;
      stack.push_back(*child);
    }
  }
  // Children come after their parent in `order`, so one backward pass sums.
  for (auto node = structure.order.rbegin(); node != structure.order.rend(); ++node)
    if (structure.parent[*node] >= 0)
      structure.subtreeSize[structure.parent[*node]] += structure.subtreeSize[*node];
  return structure;
}

namespace {
// Out-of-range channels are clamped before rounding: 1.2 gives 255 and 0.5 gives 127.5, rounded to
// 128.
int Byte(float channel) {
  const float clamped = channel < 0 ? 0 : (channel > 1 ? 1 : channel);
  return static_cast<int>(std::lround(clamped * 255.0f));
}
}  // namespace

std::string HexColour(const velhost::Rgb& colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", Byte(colour.r), Byte(colour.g), Byte(colour.b));
  return text;
}

std::optional<velhost::Rgb> ParseHexColour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#' ||
      text.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string_view::npos)
    return std::nullopt;
  // The digits were checked above, so stoi cannot throw here; "80" gives 128/255, which Byte turns
  // back into 128.
  const auto channel = [&](std::size_t at) {
    return static_cast<float>(std::stoi(std::string(text.substr(at, 2)), nullptr, 16)) / 255.0f;
  };
  return velhost::Rgb{channel(1), channel(3), channel(5)};
}

const char* ColourWord(const velhost::Rgb& colour) {
  struct Named {
    int r, g, b;
    const char* word;
  };
  static constexpr Named kNames[] = {
      {255, 255, 255, "white"}, {255, 0, 0, "red"},      {0, 255, 0, "green"},
      {0, 0, 255, "blue"},      {255, 255, 0, "yellow"}, {0, 0, 0, "black"},
  };
  // Compared as bytes, so a channel of 0.999 still counts as 255.
  for (const auto& name : kNames)
    if (Byte(colour.r) == name.r && Byte(colour.g) == name.g && Byte(colour.b) == name.b)
      return name.word;
  return "";
}

}  // namespace ghostinghost
