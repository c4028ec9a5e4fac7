// Scene descriptions: the building helpers, the sample product and the
// generated ones. Generation is iterative and reserves up front, so that a
// million occurrences take seconds.
#include <stdexcept>
#include <utility>

#include "velhost/Scene.h"

namespace velhost {

// The returned index is the node's identity: callers pass it as the parent of later nodes, so
// nodes must not be reordered or removed once children refer to them.
int SceneDescription::Add(NodeDescription node) {
  nodes.push_back(std::move(node));
  return static_cast<int>(nodes.size()) - 1;
}

int SceneDescription::Assembly(std::string name, int parent) {
  NodeDescription node;
  node.name = std::move(name);
  node.parent = parent;
  return Add(std::move(node));
}

int SceneDescription::Part(std::string name, int parent, Rgb colour) {
  NodeDescription node;
  node.name = std::move(name);
  node.parent = parent;
  node.geometry = true;
  node.material = colour;
  return Add(std::move(node));
}

// Linear scan in insertion order: with duplicate names the first one added wins, and -1 means no
// match.
int SceneDescription::Find(std::string_view name) const {
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].name == name) return static_cast<int>(i);
  return -1;
}

// Adds the root, then each sub-assembly directly followed by its parts, 20 nodes in all: gearbox
// is 0, housing 1 with parts 2 to 8, input_stage 9, output_stage 13 and cooling 17.
SceneDescription SampleScene() {
  SceneDescription description;
  const int gearbox = description.Assembly("gearbox");

  const int housing = description.Assembly("housing", gearbox);
  description.Part("housing_base", housing, {0.45f, 0.47f, 0.50f});
  description.Part("housing_cover", housing, {0.60f, 0.65f, 0.72f});
  description.Part("gasket", housing, {0.15f, 0.15f, 0.15f});
  description.Part("bolt_1", housing, {0.80f, 0.70f, 0.20f});
  description.Part("bolt_2", housing, {0.85f, 0.55f, 0.15f});
  description.Part("bolt_3", housing, {0.70f, 0.80f, 0.25f});
  description.Part("bolt_4", housing, {0.90f, 0.80f, 0.45f});

  const int input = description.Assembly("input_stage", gearbox);
  description.Part("input_shaft", input, {0.75f, 0.20f, 0.20f});
  description.Part("input_gear", input, {0.95f, 0.35f, 0.30f});
  description.Part("input_bearing", input, {0.55f, 0.10f, 0.35f});

  const int output = description.Assembly("output_stage", gearbox);
  description.Part("output_shaft", output, {0.20f, 0.35f, 0.80f});
  description.Part("output_gear", output, {0.30f, 0.55f, 0.95f});
  description.Part("output_bearing", output, {0.10f, 0.25f, 0.45f});

  const int cooling = description.Assembly("cooling", gearbox);
  description.Part("oil_pump", cooling, {0.20f, 0.65f, 0.30f});
  description.Part("drain_plug", cooling, {0.40f, 0.85f, 0.55f});
  return description;
}

namespace {

// A colour per part from its number, so that generated parts are told apart.
Rgb GeneratedColour(std::size_t index) {
  // 37 and 360 share no factor, so the hue repeats only after 360 consecutive indices. Index 10
  // gives 370 % 360 = 10, a hue of about 0.028, and so red near 0.317 and green near 0.883.
  const float hue = static_cast<float>((index * 37) % 360) / 360.0f;
  return {0.3f + 0.6f * hue, 0.9f - 0.6f * hue, 0.5f};
}

}  // namespace

SceneDescription BalancedScene(int fanOut, int depth) {
  if (fanOut < 1 || depth < 0)
    throw std::invalid_argument("BalancedScene: fanOut >= 1, depth >= 0");
  // Counts the nodes before building any: fanOut 3 and depth 2 give 1 + 3 + 9 = 13.
  std::size_t total = 1;
  std::size_t level = 1;
  for (int d = 0; d < depth; ++d) {
    level *= static_cast<std::size_t>(fanOut);
    total += level;
    // Tested on every pass, so the product is stopped soon after it passes the limit, and accepted
    // indices fit the int used for parents.
    if (total > (std::size_t{1} << 28)) throw std::invalid_argument("BalancedScene: too large");
  }
  SceneDescription description;
  description.nodes.reserve(total);
  // Breadth first: each level's parents are the previous level's nodes.
  std::size_t levelStart = 0;
  std::size_t levelEnd = 1;
  // At depth 0 the root is also the leaf level, so it must be a part to carry geometry.
  if (depth == 0)
    description.Part("root", -1, GeneratedColour(0));
  else
    description.Assembly("root");
  for (int d = 1; d <= depth; ++d) {
    const bool parts = d == depth;
    // levelEnd stays fixed while children are appended behind it, so the loop does not run into
    // the nodes it is adding.
    for (std::size_t parent = levelStart; parent < levelEnd; ++parent) {
      for (int c = 0; c < fanOut; ++c) {
        // Read before the node is added, so the number in the name equals the node's index: fanOut
        // 2 and depth 2 give asm_1, asm_2, then part_3 to part_6.
        const std::size_t index = description.nodes.size();
        std::string name = (parts ? "part_" : "asm_") + std::to_string(index);
        if (parts)
          description.Part(std::move(name), static_cast<int>(parent), GeneratedColour(index));
        else
          description.Assembly(std::move(name), static_cast<int>(parent));
      }
    }
    levelStart = levelEnd;
    levelEnd = description.nodes.size();
  }
  return description;
}

SceneDescription ChainScene(int length) {
  if (length < 1) throw std::invalid_argument("ChainScene: length >= 1");
  SceneDescription description;
  description.nodes.reserve(static_cast<std::size_t>(length));
  // Each link hangs below the one before it, and the first gets parent -1 as the root. Length 3
  // gives link_0 and link_1 as assemblies and link_2 as the part under node 1; length 1 skips the
  // loop and leaves a single root part.
  for (int i = 0; i + 1 < length; ++i) description.Assembly("link_" + std::to_string(i), i - 1);
  description.Part("link_" + std::to_string(length - 1), length - 2, GeneratedColour(0));
  return description;
}

}  // namespace velhost
