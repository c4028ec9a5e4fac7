/*
 * Builds a .glb file in memory and then writes it in one go. MakeGltf fills two things side by
 * side: the JSON that describes the scene, and `bin`, the raw vertex floats that the JSON points
 * into by byte offset. WriteGltf wraps both in the binary container with their lengths. The JSON's
 * parts refer to one another by array index, so materials, meshes and vertex data are made on
 * first use and found again by key, and nodes must be appended in the order their indices were
 * given out.
 */
#include "Gltf.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "WholeFile.h"

namespace ghostinghost {
namespace {

using nlohmann::json;

// As many occurrences as the page shows.
constexpr std::size_t kMaxNodes = 5000;
// These are WebGL's own numbers, which glTF takes over for a buffer view's target and an
// accessor's component type.
constexpr std::uint32_t kArrayBuffer = 34962;
constexpr int kFloat = 5126;

// Copies the floats' bytes as they lie in memory. At four bytes a value, `bin` stays a multiple of
// four long, which is the alignment float accessors need for their offsets.
void Append(std::string& bin, const float* values, std::size_t count) {
  bin.append(reinterpret_cast<const char*>(values), count * sizeof(float));
}

// Adds a bufferView and a VEC3 float accessor over `values`; gives the
// accessor's index.
int AddVectors(json& gltf, std::string& bin, const std::vector<float>& values, bool bounds) {
  // Must be read before the values are appended, since it is where they will start. Two triangles
  // are 18 floats: 72 bytes and a count of 6, so if they come first, their normals start at offset
  // 72.
  const std::size_t offset = bin.size();
  Append(bin, values.data(), values.size());
  gltf["bufferViews"].push_back({{"buffer", 0},
                                 {"byteOffset", offset},
                                 {"byteLength", values.size() * sizeof(float)},
                                 {"target", kArrayBuffer}});
  json accessor = {{"bufferView", gltf["bufferViews"].size() - 1},
                   {"componentType", kFloat},
                   {"count", values.size() / 3},
                   {"type", "VEC3"}};
  // glTF requires min and max on a POSITION accessor; normals go without. The values run x, y, z,
  // so i % 3 picks the axis.
  if (bounds) {
    std::array<float, 3> low, high;
    low.fill(std::numeric_limits<float>::max());
    high.fill(std::numeric_limits<float>::lowest());
    for (std::size_t i = 0; i < values.size(); ++i) {
      low[i % 3] = std::min(low[i % 3], values[i]);
      high[i % 3] = std::max(high[i % 3], values[i]);
    }
    accessor["min"] = low;
    accessor["max"] = high;
  }
  gltf["accessors"].push_back(std::move(accessor));
  return int(gltf["accessors"].size() - 1);
}

// One flat normal a triangle, at its three corners.
std::vector<float> FlatNormals(const std::vector<float>& positions) {
  std::vector<float> normals;
  normals.reserve(positions.size());
  // Nine floats make a triangle; a shorter remainder at the end gives no normal.
  for (std::size_t t = 0; t + 9 <= positions.size(); t += 9) {
    const float* p = &positions[t];
    const double u[3] = {p[3] - p[0], p[4] - p[1], p[5] - p[2]};
    const double v[3] = {p[6] - p[0], p[7] - p[1], p[8] - p[2]};
    // The cross product of two edges, so the normal's side follows the corners' winding. Corners
    // (0,0,0), (2,0,0), (0,3,0) give u = (2,0,0), v = (0,3,0) and n = (0,0,6), which scales to
    // (0,0,1).
    double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // A NaN length also fails this test and gets the fixed normal.
    if (length > 0)
      for (double& c : n) c /= length;
    else
      n[0] = 0, n[1] = 0, n[2] = 1;  // a sliver: any unit normal
    for (int corner = 0; corner < 3; ++corner)
      for (const double c : n) normals.push_back(float(c));
  }
  return normals;
}

// glTF's base colour is linear; the displayed colour is sRGB.
double Linear(float srgb) {
  // Clamped first, so the factor stays within the 0 to 1 that glTF allows. An sRGB 0.5 becomes
  // about 0.214.
  const double c = std::clamp(double(srgb), 0.0, 1.0);
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// A node's name: a path's last step below its parent ("nut_1" for
// "as1/rod-assembly_1/nut_1"), since viewers take '/' out of names; any
// other name whole.
std::string LastStep(const std::string& name, const std::string& parent) {
  // The name must go on past the slash, so "as1/" under "as1" stays whole rather than becoming
  // empty. The slash test keeps "as1/rod" under "as1/ro" from being cut in the middle of a step.
  if (!parent.empty() && name.size() > parent.size() + 1 &&
      name.compare(0, parent.size(), parent) == 0 && name[parent.size()] == '/')
    return name.substr(parent.size() + 1);
  return name;
}

// `bin` must come in empty: the offsets count from its start, and the single buffer is taken to be
// all of it.
json MakeGltf(const velhost::Scene& scene, const Structure& structure,
              const std::vector<velhost::Look>& looks, const PageGeometrySource& source,
              std::string& bin) {
  const PlacedScene placed = PlaceScene(scene, structure, source, kMaxNodes);
  json gltf = {{"asset", {{"version", "2.0"}, {"generator", "ghosting-host"}}},
               {"scene", 0},
               {"bufferViews", json::array()},
               {"accessors", json::array()},
               {"materials", json::array()},
               {"meshes", json::array()},
               {"nodes", json::array()}};
  // Each mesh's vertices once, however many occurrences show it.
  std::vector<std::pair<int, int>> attributes(placed.meshes.size(), {-1, -1});
  std::map<std::pair<std::string, unsigned>, int> materials;
  std::map<std::pair<int, int>, int> meshes;
  // Gives the index of the material for a look, adding it the first time. The key is the colour's
  // hex text with the opacity, so colours that differ only below that text's precision share the
  // first one's material.
  const auto material = [&](const velhost::Look& look) {
    const auto key = std::make_pair(HexColour(look.colour), look.opacity);
    const auto found = materials.find(key);
    if (found != materials.end()) return found->second;
    // Back faces are culled unless a material is double sided, so a see-through part would lack
    // the inner side of its far walls. At opacity 40 the alpha is 0.4 and the mode BLEND.
    const bool blended = look.opacity < 100;
    json entry = {{"name", key.first + " " + std::to_string(look.opacity) + "%"},
                  {"pbrMetallicRoughness",
                   {{"baseColorFactor",
                     {Linear(look.colour.r), Linear(look.colour.g), Linear(look.colour.b),
                      look.opacity / 100.0}},
                    {"metallicFactor", 0.0},
                    {"roughnessFactor", 0.7}}},
                  {"alphaMode", blended ? "BLEND" : "OPAQUE"},
                  {"doubleSided", blended}};
    gltf["materials"].push_back(std::move(entry));
    return materials[key] = int(gltf["materials"].size() - 1);
  };
  // A glTF mesh holds its material, so one shape in two colours needs two meshes. Both point to
  // the same position and normal accessors, which is why `attributes` is kept per shape and
  // `meshes` per pair.
  const auto mesh = [&](int shape, int colour) {
    const auto key = std::make_pair(shape, colour);
    const auto found = meshes.find(key);
    if (found != meshes.end()) return found->second;
    auto& [positions, normals] = attributes[std::size_t(shape)];
    // -1 marks a shape whose vertices are not in `bin` yet.
    if (positions < 0) {
      positions = AddVectors(gltf, bin, placed.meshes[std::size_t(shape)], true);
      normals = AddVectors(gltf, bin, FlatNormals(placed.meshes[std::size_t(shape)]), false);
    }
    gltf["meshes"].push_back({{"name", "shape " + std::to_string(shape)},
                              {"primitives",
                               {{{"attributes", {{"POSITION", positions}, {"NORMAL", normals}}},
                                 {"material", colour},
                                 {"mode", 4}}}}});
    return meshes[key] = int(gltf["meshes"].size() - 1);
  };

  // One node a row, in the same order; a part's own shape on a node of its
  // own when it also has children, so that its placement is not theirs.
  std::vector<json> children(placed.rows.size(), json::array());
  json roots = json::array();
  // A row's number serves as its node's index, which holds because the loop below appends one node
  // per row in row order.
  for (std::size_t r = 0; r < placed.rows.size(); ++r)
    (placed.parentRow[r] < 0 ? roots : children[std::size_t(placed.parentRow[r])]).push_back(r);
  std::vector<json> extraNodes;
  const auto summaries = SummariseCuts(scene, structure, placed, looks);
  for (std::size_t r = 0; r < placed.rows.size(); ++r) {
    const int node = placed.rows[r];
    const velhost::Look& own = looks[std::size_t(node)];
    const std::string path = scene.Name(node);
    const int parent = placed.parentRow[r];
    json entry = {
        {"name",
         LastStep(path, parent < 0 ? std::string() : scene.Name(placed.rows[std::size_t(parent)]))},
        {"extras",
         {{"path", path},
          {"opacity", own.opacity},
          {"pickable", own.pickable},
          {"renderMap", own.renderMap},
          {"shown", own.shown},
          {"colour", HexColour(own.colour)}}}};
    // A box standing for parts left out is drawn in their summed-up look.
    const velhost::Look& look = summaries[r] ? summaries[r]->look : own;
    if (summaries[r])
      entry["extras"]["leftOut"] = {{"solid", summaries[r]->solid},
                                    {"ghosted", summaries[r]->ghosted},
                                    {"hidden", summaries[r]->hidden}};
    // A hidden or fully transparent occurrence still gets its node and extras, only no mesh.
    if (placed.meshOf[r] >= 0 && look.shown && look.opacity > 0) {
      const auto& m = placed.placementOf[r];
      json shape = {{"mesh", mesh(placed.meshOf[r], material(look))}};
      static constexpr std::array<double, 12> kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
      // The placement is three rows of four; glTF wants sixteen numbers column by column, so the
      // translation m[3], m[7], m[11] lands near the end. An identity is left out because it is
      // glTF's default. Only nodes without children carry a matrix, so no placement is applied on
      // top of another.
      if (m != kIdentity)
        shape["matrix"] = {m[0], m[4], m[8],  0, m[1], m[5], m[9],  0,
                           m[2], m[6], m[10], 0, m[3], m[7], m[11], 1};
      if (children[r].empty()) {
        entry.update(shape);
      } else {
        shape["name"] = entry["name"].get<std::string>() + " (own shape)";
        // The index this extra node will have once the extras are appended after the rows: with 10
        // rows and 2 extras so far it is 12. It must be taken before the push below.
        children[r].push_back(placed.rows.size() + extraNodes.size());
        extraNodes.push_back(std::move(shape));
      }
    }
    // Has to come after the own-shape node was added to the list. An empty list is left out, as
    // glTF allows no empty `children`.
    if (!children[r].empty()) entry["children"] = std::move(children[r]);
    gltf["nodes"].push_back(std::move(entry));
  }
  for (json& extra : extraNodes) gltf["nodes"].push_back(std::move(extra));
  gltf["scenes"] = {{{"nodes", std::move(roots)}}};
  // A chunk's length must be a multiple of four, and byteLength below has to count the padding
  // too.
  bin.resize((bin.size() + 3) / 4 * 4, '\0');
  gltf["buffers"] = {{{"byteLength", bin.size()}}};
  // glTF wants these arrays absent rather than empty, as when nothing is shown.
  for (const char* empty : {"materials", "meshes", "bufferViews", "accessors"})
    if (gltf[empty].empty()) gltf.erase(empty);
  if (bin.empty()) gltf.erase("buffers");
  return gltf;
}

// Writes the low byte first whatever the host's byte order: 0x46546C67 comes out as 67 6C 54 46,
// which reads "glTF".
void Word(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += char((value >> shift) & 0xff);
}

}  // namespace

// The file is complete in memory before writing starts, so a failure while making it leaves `path`
// untouched.
bool WriteGltf(const std::string& path, const velhost::Scene& scene, const Structure& structure,
               const std::vector<velhost::Look>& looks, const PageGeometrySource& geometry,
               std::string& error) {
  std::string file;
  try {
    std::string bin;
    // A name that is not valid UTF-8 gets replacement characters; the default handler would throw.
    std::string text = MakeGltf(scene, structure, looks, geometry, bin)
                           .dump(-1, ' ', false, json::error_handler_t::replace);
    // The JSON chunk is padded with spaces, which a parser skips, where the binary one takes
    // zeros.
    text.resize((text.size() + 3) / 4 * 4, ' ');
    // 12 bytes of file header and 8 before each chunk: 1000 bytes of text and 144 of vertices make
    // 12 + 8 + 1000 + 8 + 144 = 1172. The check must come before the casts below, which would cut
    // a larger size short without notice.
    const std::size_t total = 12 + 8 + text.size() + (bin.empty() ? 0 : 8 + bin.size());
    if (total > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("over 4 GiB");
    Word(file, 0x46546C67);  // "glTF"
    Word(file, 2);
    Word(file, std::uint32_t(total));
    Word(file, std::uint32_t(text.size()));
    Word(file, 0x4E4F534A);  // "JSON"
    file += text;
    if (!bin.empty()) {
      Word(file, std::uint32_t(bin.size()));
      Word(file, 0x004E4942);  // "BIN"
      file += bin;
    }
  } catch (const std::exception& failure) {
    error = "cannot make the glTF file '" + path + "': " + failure.what();
    return false;
  }
  return WriteWholeFile(path, file, error);
}

}  // namespace ghostinghost
