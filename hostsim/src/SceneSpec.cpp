// Scene descriptions: the building helpers, the sample product and the
// generated ones. Generation is iterative and reserves up front, so that a
// million occurrences take seconds.
#include <stdexcept>
#include <utility>

#include "velhost/Scene.h"

namespace velhost {

// Parents are stored as indices into nodes, so the value returned here stays valid as the vector
// grows, where a pointer to the node would not.
int SceneSpec::Add(NodeSpec node) {
  nodes.push_back(std::move(node));
  return static_cast<int>(nodes.size()) - 1;
}

int SceneSpec::Assembly(std::string name, int parent) {
  NodeSpec node;
  node.name = std::move(name);
  node.parent = parent;
  return Add(std::move(node));
}

// Differs from Assembly in setting the geometry flag and a material.
int SceneSpec::Part(std::string name, int parent, Rgb colour) {
  NodeSpec node;
  node.name = std::move(name);
  node.parent = parent;
  node.geometry = true;
  node.material = colour;
  return Add(std::move(node));
}

// Compares names one by one, so the cost grows with the node count. If a name occurs twice, the
// lower index is returned; -1 stands for not found.
int SceneSpec::Find(std::string_view name) const {
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].name == name) return static_cast<int>(i);
  return -1;
}

// Parents are added before their children, as the index each Assembly call returns is needed for
// the parts below it. The result has one root, four sub-assemblies and 15 parts.
SceneSpec SampleScene() {
  SceneSpec spec;
  const int gearbox = spec.Assembly("gearbox");

  const int housing = spec.Assembly("housing", gearbox);
  spec.Part("housing_base", housing, {0.45f, 0.47f, 0.50f});
  spec.Part("housing_cover", housing, {0.60f, 0.65f, 0.72f});
  spec.Part("gasket", housing, {0.15f, 0.15f, 0.15f});
  spec.Part("bolt_1", housing, {0.80f, 0.70f, 0.20f});
  spec.Part("bolt_2", housing, {0.85f, 0.55f, 0.15f});
  spec.Part("bolt_3", housing, {0.70f, 0.80f, 0.25f});
  spec.Part("bolt_4", housing, {0.90f, 0.80f, 0.45f});

  const int input = spec.Assembly("input_stage", gearbox);
  spec.Part("input_shaft", input, {0.75f, 0.20f, 0.20f});
  spec.Part("input_gear", input, {0.95f, 0.35f, 0.30f});
  spec.Part("input_bearing", input, {0.55f, 0.10f, 0.35f});

  const int output = spec.Assembly("output_stage", gearbox);
  spec.Part("output_shaft", output, {0.20f, 0.35f, 0.80f});
  spec.Part("output_gear", output, {0.30f, 0.55f, 0.95f});
  spec.Part("output_bearing", output, {0.10f, 0.25f, 0.45f});

  const int cooling = spec.Assembly("cooling", gearbox);
  spec.Part("oil_pump", cooling, {0.20f, 0.65f, 0.30f});
  spec.Part("drain_plug", cooling, {0.40f, 0.85f, 0.55f});
  return spec;
}

namespace {

// A colour per part from its number, so that generated parts are told apart.
Rgb GeneratedColour(std::size_t index) {
  // The remainder keeps hue at 0 or above and below 1, so red runs from 0.3 up towards 0.9 while
  // green falls from 0.9 towards 0.3. Index 1 gives 37 / 360, about 0.103, hence red 0.362 and
  // green 0.838.
  const float hue = static_cast<float>((index * 37) % 360) / 360.0f;
  return {0.3f + 0.6f * hue, 0.9f - 0.6f * hue, 0.5f};
}

}  // namespace

SceneSpec BalancedScene(int fanOut, int depth) {
  if (fanOut < 1 || depth < 0)
    throw std::invalid_argument("BalancedScene: fanOut >= 1, depth >= 0");
  // Works out the size first, so that an oversized request throws before memory is reserved.
  // fanOut 10 and depth 3 need 1 + 10 + 100 + 1000 = 1111 nodes.
  std::size_t total = 1;
  std::size_t level = 1;
  for (int d = 0; d < depth; ++d) {
    level *= static_cast<std::size_t>(fanOut);
    total += level;
    if (total > (std::size_t{1} << 28)) throw std::invalid_argument("BalancedScene: too large");
  }
  SceneSpec spec;
  spec.nodes.reserve(total);
  // Breadth first: each level's parents are the previous level's nodes.
  std::size_t levelStart = 0;
  std::size_t levelEnd = 1;
  // Without levels below it the root is itself the leaf, so it is made a part.
  if (depth == 0)
    spec.Part("root", -1, GeneratedColour(0));
  else
    spec.Assembly("root");
  for (int d = 1; d <= depth; ++d) {
    // Only the last level holds parts; the levels between it and the root are assemblies.
    const bool parts = d == depth;
    for (std::size_t parent = levelStart; parent < levelEnd; ++parent) {
      for (int c = 0; c < fanOut; ++c) {
        // The size before the insertion is the index the new node will get, which ties its name
        // and colour to its position.
        const std::size_t index = spec.nodes.size();
        std::string name = (parts ? "part_" : "asm_") + std::to_string(index);
        if (parts)
          spec.Part(std::move(name), static_cast<int>(parent), GeneratedColour(index));
        else
          spec.Assembly(std::move(name), static_cast<int>(parent));
      }
    }
    // Moves the window on to the nodes just added: with fanOut 2 it covers [0,1), then [1,3), then
    // [3,7).
    levelStart = levelEnd;
    levelEnd = spec.nodes.size();
  }
  return spec;
}

SceneSpec ChainScene(int length) {
  if (length < 1) throw std::invalid_argument("ChainScene: length >= 1");
  SceneSpec spec;
  spec.nodes.reserve(static_cast<std::size_t>(length));
  // Stops one short of length, as the last link is the part added below. With length 4, links 0 to
  // 2 are assemblies with parents -1, 0 and 1, and link_3 is a part under node 2.
  for (int i = 0; i + 1 < length; ++i) spec.Assembly("link_" + std::to_string(i), i - 1);
  spec.Part("link_" + std::to_string(length - 1), length - 2, GeneratedColour(0));
  return spec;
}

}  // namespace velhost
