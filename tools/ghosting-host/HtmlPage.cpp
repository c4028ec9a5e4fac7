#include "HtmlPage.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>

#include "PageAssets.h"  // generated from page/: kPageHtml, kPageStyle, kPageScript

namespace ghostinghost {
namespace {

using nlohmann::json;

// The box layout, in model units: a part is a box in a cell of its own, an
// assembly a frame round its children's cells, set out in rows.
constexpr double kBox = 0.8;
constexpr double kCell = 1.0;
constexpr double kGap = 0.25;
constexpr double kPadding = 0.3;

std::string Base64(const void* data, std::size_t size) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  text.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const unsigned b0 = bytes[i];
    const unsigned b1 = i + 1 < size ? bytes[i + 1] : 0;
    const unsigned b2 = i + 2 < size ? bytes[i + 2] : 0;
    const unsigned word = (b0 << 16) | (b1 << 8) | b2;
    text += kDigits[(word >> 18) & 63];
    text += kDigits[(word >> 12) & 63];
    text += i + 1 < size ? kDigits[(word >> 6) & 63] : '=';
    text += i + 2 < size ? kDigits[word & 63] : '=';
  }
  return text;
}

std::string FloatsBase64(const std::vector<float>& values) {
  return Base64(values.data(), values.size() * sizeof(float));
}

// The unit cube, outward facing, 12 triangles.
std::vector<float> UnitCube() {
  static constexpr int kFaces[6][4][3] = {
      {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
      {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, {{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0}},
      {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}, {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}},
  };
  std::vector<float> cube;
  for (const auto& face : kFaces)
    for (const int corner : {0, 1, 2, 0, 2, 3})
      for (const int axis : {0, 1, 2}) cube.push_back(float(face[corner][axis]));
  return cube;
}

// The occurrences shown: breadth first from the roots, so that a large
// scene keeps its upper levels; then in the structure's order.
std::vector<int> ShownRows(const velhost::Scene& scene, const Structure& structure,
                           std::size_t maxNodes, std::vector<int>& rowOf) {
  rowOf.assign(std::size_t(scene.Size()), -1);
  std::vector<char> kept(std::size_t(scene.Size()), 0);
  std::deque<int> queue;
  for (const int node : structure.order)
    if (structure.parent[std::size_t(node)] < 0) queue.push_back(node);
  std::size_t count = 0;
  while (!queue.empty() && count < maxNodes) {
    const int node = queue.front();
    queue.pop_front();
    kept[std::size_t(node)] = 1;
    ++count;
    for (const int child : scene.Children(node)) queue.push_back(child);
  }
  std::vector<int> rows;
  rows.reserve(count);
  for (const int node : structure.order)
    if (kept[std::size_t(node)]) {
      rowOf[std::size_t(node)] = int(rows.size());
      rows.push_back(node);
    }
  return rows;
}

struct Footprint {
  double width = kCell, depth = kCell;  // x, y
  double x = 0, y = 0;                  // its corner, relative to its parent's, then absolute
  bool ownBox = true;
  double boxX = 0, boxY = 0;  // its own box's cell, relative
};

// Lays the shown occurrences out as nested frames of boxes, bottom up, then
// places them top down. Rows are in depth-first order, so that a row's
// children come after it.
std::vector<Footprint> Layout(const velhost::Scene& scene, const Structure& structure,
                              const std::vector<int>& rows,
                              const std::vector<std::vector<int>>& children) {
  std::vector<Footprint> fp(rows.size());
  for (std::size_t r = rows.size(); r-- > 0;) {
    const std::vector<int>& kids = children[r];
    Footprint& here = fp[r];
    here.ownBox = structure.Part(scene, rows[r]) || kids.empty();
    if (kids.empty()) continue;
    // Cells: its own box first, when it has one, then its children.
    std::vector<std::pair<double, double>> sizes;
    if (here.ownBox) sizes.push_back({kCell, kCell});
    for (const int kid : kids)
      sizes.push_back({fp[std::size_t(kid)].width, fp[std::size_t(kid)].depth});
    const auto columns = std::size_t(std::ceil(std::sqrt(double(sizes.size()))));
    double y = kPadding, widest = 0, rowX = kPadding, rowDepth = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (i > 0 && i % columns == 0) {
        y += rowDepth + kGap;
        rowX = kPadding;
        rowDepth = 0;
      }
      const bool own = here.ownBox && i == 0;
      if (own) {
        here.boxX = rowX;
        here.boxY = y;
      } else {
        Footprint& kid = fp[std::size_t(kids[i - (here.ownBox ? 1 : 0)])];
        kid.x = rowX;
        kid.y = y;
      }
      rowX += sizes[i].first + kGap;
      rowDepth = std::max(rowDepth, sizes[i].second);
      widest = std::max(widest, rowX - kGap);
    }
    here.width = widest + kPadding;
    here.depth = y + rowDepth + kPadding;
  }
  // Roots side by side along x; then every corner absolute.
  double x = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (structure.parent[std::size_t(rows[r])] >= 0) continue;
    fp[r].x = x;
    fp[r].y = 0;
    x += fp[r].width + 2 * kGap;
  }
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (const int kid : children[r]) {
      fp[std::size_t(kid)].x += fp[r].x;
      fp[std::size_t(kid)].y += fp[r].y;
    }
  return fp;
}

json LooksOf(const std::vector<velhost::Look>& looks, const std::vector<int>& rows) {
  json states = json::array();
  for (const int node : rows) {
    const velhost::Look& look = looks[std::size_t(node)];
    states.push_back({look.opacity, look.pickable ? 1 : 0, HexColour(look.colour),
                      look.renderMap ? 1 : 0, look.shown ? 1 : 0});
  }
  return states;
}

std::string Plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

json SceneData(const std::string& title, const velhost::Scene& scene, const Structure& structure,
               const std::vector<Panel>& panels, const PageGeometrySource& source,
               const PageLimits& limits) {
  std::vector<int> rowOf;
  const std::vector<int> rows = ShownRows(scene, structure, limits.maxNodes, rowOf);
  std::vector<std::vector<int>> children(rows.size());
  std::vector<std::size_t> keptBelow(rows.size(), 0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const int parent = structure.parent[std::size_t(rows[r])];
    if (parent >= 0) children[std::size_t(rowOf[std::size_t(parent)])].push_back(int(r));
  }
  for (std::size_t r = rows.size(); r-- > 0;)
    for (const int kid : children[r]) keptBelow[r] += 1 + keptBelow[std::size_t(kid)];

  json data;
  data["format"] = "ghosting-host page 1";
  data["title"] = title;
  json notes = json::array();
  json nodes = json::array();
  json meshes = json::array();
  const PageGeometry geometry = source ? source() : PageGeometry{};
  std::vector<Footprint> layout;
  if (source) {
    for (const auto& mesh : geometry.meshes) meshes.push_back(FloatsBase64(mesh));
  } else {
    meshes.push_back(FloatsBase64(UnitCube()));
    layout = Layout(scene, structure, rows, children);
    notes.push_back(
        "Each part is drawn as a box, set out by the product structure: this scene "
        "has no shapes of its own.");
  }
  std::size_t triangles = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const int node = rows[r];
    const std::size_t n = std::size_t(node);
    const bool part = structure.Part(scene, node);
    json row = {{"name", scene.Name(node)},
                {"kind", part ? "part" : "assembly"},
                {"depth", structure.depth[n]},
                {"parent", structure.parent[n] < 0 ? -1 : rowOf[std::size_t(structure.parent[n])]},
                {"below", std::size_t(structure.subtreeSize[n]) - 1 - keptBelow[r]}};
    if (source) {
      const int mesh = n < geometry.meshOf.size() ? geometry.meshOf[n] : -1;
      row["mesh"] = mesh;
      if (mesh >= 0) {
        row["place"] = geometry.placementOf[n];
        triangles += geometry.meshes[std::size_t(mesh)].size() / 9;
      }
    } else {
      const Footprint& at = layout[r];
      row["mesh"] = at.ownBox ? 0 : -1;
      if (at.ownBox) {
        const double x = at.x + at.boxX + (kCell - kBox) / 2;
        const double y = at.y + at.boxY + (kCell - kBox) / 2;
        row["place"] = {kBox, 0, 0, x, 0, kBox, 0, y, 0, 0, kBox, 0};
        triangles += 12;
      }
      if (!children[r].empty()) row["frame"] = {at.x, at.y, at.x + at.width, at.y + at.depth};
    }
    nodes.push_back(std::move(row));
  }
  if (!geometry.simplified.empty()) notes.push_back("Shapes " + geometry.simplified + ".");
  if (rows.size() < structure.order.size())
    notes.push_back("Shows " + std::to_string(rows.size()) + " of " +
                    Plural(structure.order.size(), "occurrence", "occurrences") +
                    ", the upper levels; " + std::to_string(structure.order.size() - rows.size()) +
                    " below them are left out (counted on their assemblies' rows).");

  json states = json::array();
  const std::size_t keep = std::min(panels.size(), limits.maxStates);
  for (std::size_t i = 0; i < panels.size(); ++i) {
    // The first state and the last ones.
    if (i != 0 && i < panels.size() - (keep - 1)) continue;
    states.push_back({{"title", panels[i].title}, {"looks", LooksOf(panels[i].looks, rows)}});
  }
  if (keep < panels.size())
    notes.push_back("Shows the first and the last " + std::to_string(keep - 1) + " of " +
                    Plural(panels.size(), "state", "states") + ".");
  data["triangles"] = triangles;
  data["notes"] = std::move(notes);
  data["meshes"] = std::move(meshes);
  data["nodes"] = std::move(nodes);
  data["states"] = std::move(states);
  return data;
}

// JSON that may stand inside a script element: '<', '>' and '&' only occur
// in strings, where their escapes read the same, so "</script>" in a name
// cannot end the element. Text that is not UTF-8 is replaced, not refused.
std::string ScriptSafe(const json& data) {
  const std::string text = data.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string safe;
  safe.reserve(text.size());
  for (const char c : text) {
    if (c == '<')
      safe += "\\u003c";
    else if (c == '>')
      safe += "\\u003e";
    else if (c == '&')
      safe += "\\u0026";
    else
      safe += c;
  }
  return safe;
}

void Substitute(std::string& page, const std::string& slot, const std::string& value) {
  const auto at = page.find(slot);
  if (at != std::string::npos) page.replace(at, slot.size(), value);
}

}  // namespace

bool WriteHtmlPage(const std::string& path, const std::string& title, const velhost::Scene& scene,
                   const Structure& structure, const std::vector<Panel>& panels,
                   const PageGeometrySource& geometry, std::string& error,
                   const PageLimits& limits) {
  std::string page;
  try {
    const json data = SceneData(title, scene, structure, panels, geometry, limits);
    // The data goes in last: nothing in it is taken for a slot.
    page = kPageHtml;
    Substitute(page, "@STYLE@", kPageStyle);
    Substitute(page, "@SCRIPT@", kPageScript);
    Substitute(page, "@DATA@", ScriptSafe(data));
  } catch (const std::exception& failure) {
    error = "cannot make the page for '" + path + "': " + failure.what();
    return false;
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file << page;
  if (!file) {
    error = "cannot write '" + path + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace ghostinghost
