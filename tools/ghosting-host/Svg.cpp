/*
 * Draws the product structure as nested boxes, one panel per state, with each node's opacity,
 * colour and flags shown on its box. WriteSchematicSvg picks the panels, has Layout choose and
 * place the boxes once, and then lets a new Painter draw that same layout with each panel's looks,
 * so a node sits in the same place in each panel. Layout needs the subtree sizes of the Structure,
 * and Painter needs its order and parents to count solid parts. The whole text is gathered in
 * memory and written at the end.
 */
#include "Svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iostream>
#include <sstream>

#include "Text.h"
#include "WholeFile.h"
#include "Xml.h"

namespace ghostinghost {
namespace {

constexpr double kTileWidth = 132;
constexpr double kTileHeight = 44;
constexpr double kGap = 8;
constexpr double kPad = 8;
constexpr double kHeader = 22;
constexpr double kMargin = 16;
constexpr double kTitleHeight = 30;
constexpr double kLegendHeight = 64;
constexpr double kMaxWidth = 2000;

// The text cut to the characters that fit (never inside one: the file must
// stay valid UTF-8), with `kept` (a marker such as " \u00b7 RM") after it
// whole whatever is cut.
std::string Fit(const std::string& text, double width, const std::string& kept = "") {
  // Taken as 6.6 units a character: a tile's name has 132 - 16 = 116 units, so 17 characters. A
  // name of 20 becomes its first 16 and the ellipsis.
  const auto chars = static_cast<std::size_t>(width / 6.6);
  const std::size_t keptChars = CodePoints(kept);
  if (CodePoints(text) + keptChars <= chars) return text + kept;
  // One character is set aside for the ellipsis; when not even that fits beside the marker, the
  // text is dropped and the ellipsis and marker remain.
  const std::size_t room = chars > keptChars + 1 ? chars - keptChars - 1 : 0;
  return std::string(FirstCodePoints(text, room)) + "\u2026" + kept;
}

// A name in an attribute or a title is cut after this many characters (and
// ends in "…"): a name read from a file can be megabytes long.
constexpr std::size_t kMaxNameInPicture = 200;

std::string CutName(const std::string& name) {
  if (CodePoints(name) <= kMaxNameInPicture) return name;
  return std::string(FirstCodePoints(name, kMaxNameInPicture - 1)) + "\u2026";
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  std::string result = text;
  while (result.back() == '0') result.pop_back();
  if (result.back() == '.') result.pop_back();
  return result;
}

// A box of the layout: an assembly's frame holding its children, a part's
// tile, or a tile counting what was left out.
struct Box {
  // Together with frame this tells the kinds apart: -1 without a frame is a tile for what was left
  // out, -1 with a frame is the unseen top box.
  int node = -1;             // -1: a tile for occurrences not drawn
  int notDrawn = 0;          // occurrences below (or instead of) this box left out
  std::vector<int> covered;  // the roots of the subtrees left out
  bool frame = false;
  std::vector<Box> children;
  // The position is relative to the enclosing box and is set by the parent's Measure; tiles keep
  // the default size.
  double x = 0, y = 0, width = kTileWidth, height = kTileHeight;
};

class Layout {
 public:
  Layout(const velhost::Scene& scene, const Structure& structure, int tiles, int maxDepth)
      : _scene(scene), _structure(structure), _drawn(Choose(scene, tiles, maxDepth)) {}

  // Boxes for the roots, laid out side by side.
  Box Build() {
    // The top box only groups the roots. It has no node, so Painter draws nothing for it and goes
    // straight on to its children.
    Box top;
    top.frame = true;
    AddChildren(top, _scene.Roots());
    Measure(top);
    return top;
  }

 private:
  // Breadth first, so that a cut scene still shows its upper levels whole
  // and loses only its deepest ones.
  static std::vector<char> Choose(const velhost::Scene& scene, int tiles, int maxDepth) {
    // A node is queued only by a parent already marked, so a drawn node's ancestors are drawn too.
    // Make depends on that when it stops at the first node without drawn children.
    std::vector<char> drawn(static_cast<std::size_t>(scene.Size()), 0);
    std::deque<std::pair<int, int>> queue;
    for (int root : scene.Roots()) queue.emplace_back(root, 0);
    int budget = tiles;
    while (!queue.empty() && budget > 0) {
      const auto [node, depth] = queue.front();
      queue.pop_front();
      drawn[node] = 1;
      --budget;
      if (depth >= maxDepth) continue;
      for (int child : scene.Children(node)) {
        // A child is queued only while the budget can still pay for it. With 24 tiles and a root
        // of 100 children, the root leaves 23, so 23 children are queued and drawn and the other
        // 77 go into one tile of their own.
        if (queue.size() >= static_cast<std::size_t>(budget)) break;
        queue.emplace_back(child, depth + 1);
      }
    }
    return drawn;
  }

  // Recursion is bounded by the depth limit, not by the scene.
  Box Make(int node) {
    Box box;
    box.node = node;
    const auto& children = _scene.Children(node);
    const bool anyDrawn =
        std::any_of(children.begin(), children.end(), [&](int child) { return _drawn[child]; });
    if (!anyDrawn) {
      // Everything below this node is left out, the node itself is not, hence the minus one. A
      // real leaf gets 0 and is drawn as a plain tile.
      box.notDrawn = _structure.subtreeSize[node] - 1;
      box.covered = children;
      return box;
    }
    box.frame = true;
    AddChildren(box, children);
    return box;
  }

  void AddChildren(Box& box, const std::vector<int>& children) {
    Box more;
    for (int child : children) {
      if (!_drawn[child]) {
        // Counts whole subtrees, not just the direct children, since nothing below an undrawn
        // child is drawn either.
        more.notDrawn += _structure.subtreeSize[child];
        more.covered.push_back(child);
        continue;
      }
      box.children.push_back(Make(child));
    }
    // Added last, so the tile for the rest follows the siblings that are drawn.
    if (more.notDrawn) box.children.push_back(std::move(more));
  }

  // Sizes bottom-up; children in a grid about as wide as it is tall.
  static void Measure(Box& box) {
    // A tile has its fixed size already. Children are measured before their frame, because the
    // grid is built from their final sizes.
    if (!box.frame) return;
    for (auto& child : box.children) Measure(child);
    const std::size_t count = box.children.size();
    const auto columns =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(std::sqrt(double(count)))));
    const std::size_t rows = (count + columns - 1) / columns;
    // A column is as wide as its widest child and a row as tall as its tallest, so boxes of
    // different size never overlap.
    std::vector<double> widths(columns, 0), heights(rows, 0);
    for (std::size_t i = 0; i < count; ++i) {
      widths[i % columns] = std::max(widths[i % columns], box.children[i].width);
      heights[i / columns] = std::max(heights[i / columns], box.children[i].height);
    }
    // Only a box with a node has a title strip; the top box needs no room for one.
    const double header = box.node >= 0 ? kHeader : 0;
    double y = kPad + header;
    for (std::size_t row = 0; row < rows; ++row) {
      double x = kPad;
      for (std::size_t column = 0; column < columns; ++column) {
        const std::size_t i = row * columns + column;
        if (i >= count) break;
        box.children[i].x = x;
        box.children[i].y = y;
        x += widths[column] + kGap;
      }
      y += heights[row] + kGap;
    }
    double width = kPad;
    for (double w : widths) width += w + kGap;
    // The loop added a gap after the last column, which is exchanged for the padding here. Three
    // columns of plain tiles give 8 + 3 * 140 - 8 + 8 = 428. The minimum keeps a frame no narrower
    // than a tile.
    box.width = std::max(width - kGap + kPad, kTileWidth);
    box.height = std::max(y - kGap + kPad, header + kPad);
  }

  const velhost::Scene& _scene;
  const Structure& _structure;
  std::vector<char> _drawn;
};

// The parts of each subtree by how they look, so that a tile standing for
// what was left out still tells how much of it stays solid.
struct PartCount {
  int solid = 0;
  int seeThrough = 0;
  int Total() const { return solid + seeThrough; }
};

// Walks the order backwards, so a node has received the counts of all its descendants before it
// passes its own on to its parent. The looks are indexed by node and need one entry for each node
// in the order. Hidden parts are in neither count.
std::vector<PartCount> CountParts(const velhost::Scene& scene, const Structure& structure,
                                  const std::vector<velhost::Look>& looks) {
  std::vector<PartCount> counts(static_cast<std::size_t>(scene.Size()));
  for (auto node = structure.order.rbegin(); node != structure.order.rend(); ++node) {
    const velhost::Look& look = looks[*node];
    if (scene.Description(*node).geometry && look.shown) {
      if (look.opacity >= 100)
        ++counts[*node].solid;
      else
        ++counts[*node].seeThrough;
    }
    const int parent = structure.parent[*node];
    if (parent < 0) continue;
    counts[parent].solid += counts[*node].solid;
    counts[parent].seeThrough += counts[*node].seeThrough;
  }
  return counts;
}

class Painter {
 public:
  Painter(std::ostream& out, const velhost::Scene& scene, const Structure& structure,
          const std::vector<velhost::Look>& looks)
      : _out(out), _scene(scene), _looks(looks), _counts(CountParts(scene, structure, looks)) {}

  // Box positions are relative, so each level adds its own to the origin and passes the sum down.
  // A frame is painted before its children, which would otherwise be covered by it.
  void Draw(const Box& box, double originX, double originY) {
    const double x = originX + box.x;
    const double y = originY + box.y;
    if (box.node < 0 && !box.frame) {
      More(box, x, y);
      return;
    }
    if (box.node >= 0) {
      if (box.frame)
        Frame(box, x, y);
      else
        Tile(box, x, y);
    }
    for (const auto& child : box.children) Draw(child, x, y);
  }

 private:
  // Opens a group and leaves it open; Tile and Frame each close it after their last element. Frame
  // does so before its children are drawn, so the groups stand side by side in the file and are
  // not nested.
  void Attributes(int node, const char* kind) {
    const velhost::Look& look = _looks[node];
    _out << "<g class=\"" << kind << "\" data-name=\"" << XmlEscaped(CutName(_scene.Name(node)))
         << "\" data-opacity=\"" << look.opacity << "\" data-colour=\"" << HexColour(look.colour)
         << "\" data-render-map=\"" << (look.renderMap ? "true" : "false") << "\" data-shown=\""
         << (look.shown ? "true" : "false") << "\">";
  }

  static bool DarkFill(const velhost::Look& look) {
    // The luminance weights count green most and blue least: pure blue gives 0.07 and gets white
    // ink, yellow gives 0.93 and gets dark ink. Below 60% opacity the light ground shows through,
    // so dark ink is used whatever the colour.
    const double luminance =
        0.2126 * look.colour.r + 0.7152 * look.colour.g + 0.0722 * look.colour.b;
    return look.opacity >= 60 && luminance < 0.45;
  }

  void Outline(const velhost::Look& look, double x, double y, double width, double height,
               double radius) {
    if (!look.renderMap) return;
    // Lies 3 units outside the box on each side, so the size grows by 6 and the corner radius by
    // 3. With a gap of 8 between boxes, the outlines of two neighbours stay apart by 2 between
    // their centre lines.
    _out << "<rect x=\"" << Number(x - 3) << "\" y=\"" << Number(y - 3) << "\" width=\""
         << Number(width + 6) << "\" height=\"" << Number(height + 6) << "\" rx=\""
         << Number(radius + 3)
         << "\" fill=\"none\" stroke=\"#e0a000\" stroke-width=\"2.5\" stroke-dasharray=\"6 3\"/>";
  }

  void Tile(const Box& box, double x, double y) {
    const velhost::Look& look = _looks[box.node];
    Attributes(box.node, _scene.Description(box.node).geometry ? "part" : "assembly");
    // A hidden node keeps its tile and its place but has no fill. Its edge stays at 0.35 opacity
    // or more and is dashed, so it can still be found.
    const double fill = look.shown ? look.opacity / 100.0 : 0.0;
    _out << "<title>" << XmlEscaped(CutName(_scene.Name(box.node))) << ": opacity " << look.opacity
         << ", " << HexColour(look.colour) << (look.pickable ? ", pickable" : ", not pickable")
         << (look.renderMap ? ", drawn by the render map" : "") << "</title>";
    Outline(look, x, y, box.width, box.height, 8);
    _out << "<rect x=\"" << Number(x) << "\" y=\"" << Number(y) << "\" width=\""
         << Number(box.width) << "\" height=\"" << Number(box.height) << "\" rx=\"8\" fill=\""
         << HexColour(look.colour) << "\" fill-opacity=\"" << Number(fill)
         << "\" stroke=\"#333333\" stroke-opacity=\"" << Number(std::max(0.35, fill)) << "\""
         << (look.shown ? "" : " stroke-dasharray=\"2 3\"") << "/>";
    const char* ink = DarkFill(look) ? "#ffffff" : "#1a1a1a";
    _out << "<text x=\"" << Number(x + 8) << "\" y=\"" << Number(y + 18)
         << "\" font-size=\"12\" fill=\"" << ink << "\">"
         << XmlEscaped(Fit(_scene.Name(box.node), box.width - 16)) << "</text>";
    // The later cases replace the earlier ones: "hidden" takes the place of the percentage, and a
    // count of nodes left out takes the place of both. A hidden tile with such a count is still
    // known by its dashed edge.
    std::string detail = std::to_string(look.opacity) + "%";
    if (!look.pickable) detail += " \u00b7 no pick";
    // Kept apart from the detail so that Fit cuts around it. "100% · no pick" and " · RM" need 19
    // characters where 18 fit, so the text becomes "100% · no pi… · RM".
    std::string marker = look.renderMap ? " \u00b7 RM" : "";
    if (!look.shown) {
      detail = "hidden";
      marker.clear();
    }
    if (box.notDrawn) {
      detail = "+" + std::to_string(box.notDrawn) + " below \u00b7 " + Solid(box);
      marker.clear();
    }
    _out << "<text x=\"" << Number(x + 8) << "\" y=\"" << Number(y + 32)
         << "\" font-size=\"10\" fill=\"" << ink << "\" fill-opacity=\"0.8\">"
         << XmlEscaped(Fit(detail, box.width - 12, marker)) << "</text>";
    if (box.notDrawn) Bar(box, x, y);
    _out << "</g>\n";
  }

  void Frame(const Box& box, double x, double y) {
    const velhost::Look& look = _looks[box.node];
    Attributes(box.node, _scene.Description(box.node).geometry ? "part" : "assembly");
    const double fill = look.shown ? look.opacity / 100.0 : 0.0;
    Outline(look, x, y, box.width, box.height, 6);
    // The body is only faintly white whatever the look, so the children on it stay readable; the
    // node's own colour and opacity go into the title strip.
    _out << "<rect x=\"" << Number(x) << "\" y=\"" << Number(y) << "\" width=\""
         << Number(box.width) << "\" height=\"" << Number(box.height)
         << "\" rx=\"6\" fill=\"#ffffff\" fill-opacity=\"0.35\" stroke=\"#555555\"/>";
    // Weakened to 0.6 of the opacity, so that the dark title can be read on a strong colour.
    _out << "<rect x=\"" << Number(x) << "\" y=\"" << Number(y) << "\" width=\""
         << Number(box.width) << "\" height=\"" << Number(kHeader) << "\" rx=\"6\" fill=\""
         << HexColour(look.colour) << "\" fill-opacity=\"" << Number(fill * 0.6) << "\"/>";
    const std::string label = _scene.Name(box.node) + "  " + std::to_string(look.opacity) + "%";
    _out << "<text x=\"" << Number(x + 8) << "\" y=\"" << Number(y + 15)
         << "\" font-size=\"12\" font-weight=\"bold\" fill=\"#1a1a1a\">"
         << XmlEscaped(Fit(label, box.width - 16, look.renderMap ? " RM" : "")) << "</text></g>\n";
  }

  void More(const Box& box, double x, double y) {
    _out << "<g class=\"more\" data-count=\"" << box.notDrawn << "\"><rect x=\"" << Number(x)
         << "\" y=\"" << Number(y) << "\" width=\"" << Number(box.width) << "\" height=\""
         << Number(box.height)
         << "\" rx=\"8\" fill=\"none\" stroke=\"#777777\" stroke-dasharray=\"4 3\"/>"
         << "<text x=\"" << Number(x + 8) << "\" y=\"" << Number(y + 18)
         << "\" font-size=\"11\" fill=\"#444444\">+" << box.notDrawn << " more</text>"
         << "<text x=\"" << Number(x + 8) << "\" y=\"" << Number(y + 32)
         << "\" font-size=\"10\" fill=\"#444444\">" << XmlEscaped(Solid(box)) << "</text>";
    Bar(box, x, y);
    _out << "</g>\n";
  }

  // The covered roots are siblings, so their subtrees do not overlap and no part is counted twice.
  // The tile's own node is not included.
  PartCount Covered(const Box& box) const {
    PartCount total;
    for (int node : box.covered) {
      total.solid += _counts[node].solid;
      total.seeThrough += _counts[node].seeThrough;
    }
    return total;
  }

  // Reads for example "3/7 solid": 3 of the 7 parts left out that are shown. Hidden parts are
  // missing from both numbers.
  std::string Solid(const Box& box) const {
    const PartCount parts = Covered(box);
    return std::to_string(parts.solid) + "/" + std::to_string(parts.Total()) + " solid";
  }

  // The share of solid parts left out, as a bar along the tile's foot.
  void Bar(const Box& box, double x, double y) {
    const PartCount parts = Covered(box);
    // Nothing shown among the parts left out means no share to draw, and would be a division by
    // zero below.
    if (parts.Total() == 0) return;
    const double width = box.width - 16;
    // On a tile of 132 the bar is 116 wide, so 3 solid parts of 4 fill 87 of it.
    const double solid = width * parts.solid / parts.Total();
    _out << "<rect class=\"share\" x=\"" << Number(x + 8) << "\" y=\"" << Number(y + 36)
         << "\" width=\"" << Number(width)
         << "\" height=\"4\" fill=\"#ffffff\" stroke=\"#888888\" "
            "stroke-width=\"0.5\"/>";
    if (solid > 0)
      _out << "<rect x=\"" << Number(x + 8) << "\" y=\"" << Number(y + 36) << "\" width=\""
           << Number(solid) << "\" height=\"4\" fill=\"#1f4e99\"/>";
  }

  std::ostream& _out;
  const velhost::Scene& _scene;
  const std::vector<velhost::Look>& _looks;
  std::vector<PartCount> _counts;
};

// The samples repeat the styles of Tile and Outline by hand, so a changed stroke or colour there
// has to be changed here as well. Its two rows reach 40 units below y, which with the margin above
// fits into kLegendHeight.
void Legend(std::ostream& out, double y) {
  out << "<g class=\"legend\" font-size=\"11\" fill=\"#1a1a1a\">"
      << "<rect x=\"" << kMargin << "\" y=\"" << y
      << "\" width=\"28\" height=\"16\" rx=\"4\" fill=\"#4a7fd0\" stroke=\"#333333\"/>"
      << "<text x=\"" << kMargin + 36 << "\" y=\"" << y + 12
      << "\">solid: opacity 100, its own colour</text>"
      << "<rect x=\"" << kMargin + 250 << "\" y=\"" << y
      << "\" width=\"28\" height=\"16\" rx=\"4\" fill=\"#ffffff\" fill-opacity=\"0.25\" "
         "stroke=\"#333333\" stroke-opacity=\"0.35\"/>"
      << "<text x=\"" << kMargin + 286 << "\" y=\"" << y + 12
      << "\">see-through: ghosted (tinted by its override)</text>"
      << "<rect x=\"" << kMargin << "\" y=\"" << y + 24
      << "\" width=\"28\" height=\"16\" rx=\"4\" fill=\"none\" stroke=\"#e0a000\" "
         "stroke-width=\"2.5\" stroke-dasharray=\"6 3\"/>"
      << "<text x=\"" << kMargin + 36 << "\" y=\"" << y + 36
      << "\">RM: drawn by the render map in its own material</text>"
      << "<text x=\"" << kMargin + 330 << "\" y=\"" << y + 36
      << "\">boxes: assemblies, tiles: parts</text></g>\n";
}

}  // namespace

bool WriteSchematicSvg(const std::string& path, const velhost::Scene& scene,
                       const Structure& structure, const std::vector<Panel>& panels,
                       std::string& error, const SvgLimits& limits) {
  // Too many states: the first and the last ones.
  std::vector<const Panel*> shown;
  std::size_t skipped = 0;
  for (std::size_t i = 0; i < panels.size(); ++i) {
    // The first state and the last maxPanels - 1 are kept. With 10 panels and a limit of 4 these
    // are 0, 7, 8 and 9, and 6 are skipped.
    const bool keep = panels.size() <= static_cast<std::size_t>(limits.maxPanels) || i == 0 ||
                      i + limits.maxPanels - 1 >= panels.size();
    if (keep)
      shown.push_back(&panels[i]);
    else
      ++skipped;
  }
  // The tiles are shared out among the panels, but a panel gets at least 24, so many panels
  // together may exceed maxTiles. The clamp needs maxTilesPerPanel to be 24 or more. The inner max
  // avoids a division by zero when there are no panels.
  const int tiles = std::clamp(limits.maxTiles / std::max<int>(1, int(shown.size())), 24,
                               limits.maxTilesPerPanel);
  // One layout serves all panels, since it depends on the scene and the limits but not on the
  // looks.
  Box layout = Layout(scene, structure, tiles, limits.maxDepth).Build();

  // Panels side by side while the picture stays about as wide as a screen.
  const double panelWidth = layout.width + 2 * kMargin;
  const double panelHeight = kTitleHeight + layout.height + kMargin;
  const std::size_t byWidth = std::max<std::size_t>(1, std::size_t(kMaxWidth / panelWidth));
  const auto bySquare =
      static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(shown.size()))));
  // The smaller of what fits the width and what makes a square. A layout of 428 gives panels of
  // 460, so 4 would fit; six panels make ceil(2.45) = 3 columns and 2 rows.
  const std::size_t columns = std::max<std::size_t>(1, std::min(byWidth, bySquare));
  const std::size_t rows = (shown.size() + columns - 1) / columns;
  // The minimum leaves room for the legend when the panels are narrow.
  const double width = std::max(panelWidth * double(columns), 620.0);
  const double height = kLegendHeight + panelHeight * double(rows) + kMargin;

  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Number(width) << "\" height=\""
      << Number(height) << "\" viewBox=\"0 0 " << Number(width) << " " << Number(height)
      << "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">\n"
      << "<defs><pattern id=\"ground\" width=\"16\" height=\"16\" patternUnits=\"userSpaceOnUse\">"
      << "<rect width=\"16\" height=\"16\" fill=\"#d8d8d8\"/>"
      << "<rect width=\"8\" height=\"8\" fill=\"#b8b8b8\"/>"
      << "<rect x=\"8\" y=\"8\" width=\"8\" height=\"8\" fill=\"#b8b8b8\"/></pattern></defs>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#f4f4f4\"/>\n";
  Legend(out, kMargin);
  if (skipped)
    out << "<text x=\"" << kMargin + 560 << "\" y=\"" << kMargin + 12
        << "\" font-size=\"11\" fill=\"#444444\">(" << skipped
        << " states after the first not drawn)</text>\n";
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const Panel& panel = *shown[i];
    const double x = panelWidth * double(i % columns);
    const double y = kLegendHeight + panelHeight * double(i / columns);
    out << "<g class=\"panel\" data-title=\"" << XmlEscaped(panel.title) << "\">\n"
        << "<text x=\"" << Number(x + kMargin) << "\" y=\"" << Number(y + 20)
        << "\" font-size=\"14\" font-weight=\"bold\" fill=\"#1a1a1a\">"
        << XmlEscaped(Fit(panel.title, layout.width)) << "</text>\n"
        << "<rect x=\"" << Number(x + kMargin - 4) << "\" y=\"" << Number(y + kTitleHeight - 4)
        << "\" width=\"" << Number(layout.width + 8) << "\" height=\"" << Number(layout.height + 8)
        << "\" fill=\"url(#ground)\"/>\n";
    // A new Painter for each panel, because its part counts are taken from that panel's looks.
    Painter(out, scene, structure, panel.looks).Draw(layout, x + kMargin, y + kTitleHeight);
    out << "</g>\n";
  }
  out << "</svg>\n";

  // Nothing has been written up to here, so this one result covers the whole picture, and error is
  // filled in by the writer.
  return WritePicture(path, out.str(), error);
}

bool WritePicture(const std::string& path, const std::string& picture, std::string& error) {
  return WriteWholeFile(path, picture, error);
}

}  // namespace ghostinghost
