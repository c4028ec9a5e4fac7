/*
 * Writes a row of scene states as one SVG picture, the panels stacked top to bottom under their
 * titles. WriteGeometrySvg picks which panels to show and has the caller's `draw` make each one a
 * whole SVG document. A single panel goes out as drawn; several pass through Composed, which nests
 * each drawing in an outer svg after its ids are made unique. The drawings are edited as plain
 * text, not parsed, so the helpers rely on how `draw` spells its attributes.
 */
#include "GeometrySvg.h"

#include <cstdlib>
#include <set>

#include "Xml.h"

namespace ghostinghost {
namespace {

constexpr int kTitleHeight = 34;

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Ids are the document's: each panel's own get the panel's number, and so do
// the references to them.
void NumberIds(std::string& drawing, std::size_t panel) {
  // Collected before anything is renamed, each once, so an id that occurs twice gets one suffix.
  std::set<std::string> ids;
  const std::string marker = " id=\"";
  for (auto at = drawing.find(marker); at != std::string::npos; at = drawing.find(marker, at + 1)) {
    const auto start = at + marker.size();
    const auto end = drawing.find('"', start);
    if (end == std::string::npos) break;
    ids.insert(drawing.substr(start, end - start));
  }
  const std::string suffix = "-" + std::to_string(panel);
  for (const std::string& id : ids) {
    // The closing quote is part of the match, so renaming "a" leaves "ab" alone.
    ReplaceAll(drawing, marker + id + "\"", marker + id + suffix + "\"");
    ReplaceAll(drawing, "url(#" + id + ")", "url(#" + id + suffix + ")");
    ReplaceAll(drawing, "href=\"#" + id + "\"", "href=\"#" + id + suffix + "\"");
  }
}

// The drawing as an element of the whole picture, placed at `y`.
std::string Embedded(std::string drawing, int y, std::size_t panel) {
  // An XML declaration may stand only at the very start of a document, so a nested drawing has to
  // lose its own.
  if (drawing.rfind("<?xml", 0) == 0) drawing.erase(0, drawing.find('\n') + 1);
  const auto root = drawing.find("<svg");
  if (root == std::string::npos) return {};
  drawing.insert(root + 4, " x=\"0\" y=\"" + std::to_string(y) + "\"");
  NumberIds(drawing, panel);
  return drawing;
}

// A number attribute of the drawing's root element, or `fallback`.
int RootSize(const std::string& drawing, const char* attribute, int fallback) {
  const auto root = drawing.find("<svg");
  const auto end = drawing.find('>', root);
  const std::string key = std::string(" ") + attribute + "=\"";
  const auto at = drawing.find(key, root);
  // A match past the root's closing '>' belongs to some inner element and doesn't count.
  if (root == std::string::npos || at == std::string::npos || at > end) return fallback;
  return std::atoi(drawing.c_str() + at + key.size());
}

std::string Composed(const std::vector<const Panel*>& shown, std::size_t skipped,
                     const GeometryDrawing& draw) {
  std::vector<std::string> drawings;
  for (const Panel* panel : shown) drawings.push_back(draw(panel->looks));
  // The first drawing's size serves for every panel: at 760 high, three panels make 3 * (34 + 760)
  // = 2382, and the second starts at 794 with its drawing at 828.
  const int width = RootSize(drawings.front(), "width", 1000);
  const int height = RootSize(drawings.front(), "height", 760);
  const int total = int(shown.size()) * (kTitleHeight + height);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
         "\" height=\"" + std::to_string(total) + "\" viewBox=\"0 0 " + std::to_string(width) +
         " " + std::to_string(total) + "\" font-family=\"DejaVu Sans, Helvetica, sans-serif\">\n";
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#f4f4f4\"/>\n";
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const int y = int(i) * (kTitleHeight + height);
    std::string title = shown[i]->title;
    // Panels are left out only between the first and the second shown, so the second title tells
    // of the gap; data-title keeps the plain title.
    if (i == 1 && skipped) title += " (" + std::to_string(skipped) + " states before not drawn)";
    out += "<g class=\"panel\" data-title=\"" + XmlEscaped(shown[i]->title) + "\">\n";
    out += "<text x=\"16\" y=\"" + std::to_string(y + 23) +
           "\" font-size=\"16\" font-weight=\"bold\" fill=\"#1a1a1a\">" + XmlEscaped(title) +
           "</text>\n";
    out += Embedded(std::move(drawings[i]), y + kTitleHeight, i + 1);
    out += "</g>\n";
  }
  out += "</svg>\n";
  return out;
}

}  // namespace

bool WriteGeometrySvg(const std::string& path, const std::vector<Panel>& panels,
                      const GeometryDrawing& draw, std::string& error) {
  std::vector<const Panel*> shown;
  std::size_t skipped = 0;
  for (std::size_t i = 0; i < panels.size(); ++i) {
    // Beyond the limit, the first panel and the last kMaxGeometryPanels - 1 stay.
    if (panels.size() <= kMaxGeometryPanels || i == 0 || i + kMaxGeometryPanels > panels.size())
      shown.push_back(&panels[i]);
    else
      ++skipped;
  }
  const std::string picture =
      shown.size() == 1 ? draw(shown.front()->looks) : Composed(shown, skipped, draw);
  return WritePicture(path, picture, error);
}

}  // namespace ghostinghost
