/*
 * Draws a STEP scene by painting triangles from back to front, so that nearer ones cover farther
 * ones. RenderStepSvg has Project look up each occurrence's look, drop what cannot be seen, split
 * large triangles and flatten the pieces to view coordinates, then sorts the pieces by depth.
 * FrameOf separately works out the scale and offset that AppendPolygon applies while writing.
 * Project and FrameOf must use the same View, and the sort has to come before the writing loop,
 * because SVG has no depth test of its own.
 */
#include "StepSvg.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "Xml.h"

namespace ghostinghost {
namespace {

using velhost::kStepTriangleBudget;
using velhost::Look;
using velhost::Rgb;
using velhost::StepOccurrence;
using velhost::StepScene;
using velhost::StepTriangle;

using Vec = std::array<double, 3>;

// The same 1000 by 760 is written out in the svg and rect strings of RenderStepSvg, so a new size
// has to be entered there too.
constexpr double kWidth = 1000;
constexpr double kHeight = 760;
constexpr double kMargin = 30;

Vec Sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double Dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec Cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// A zero vector comes back unchanged, so a triangle without area gets a zero normal instead of a
// division by zero.
Vec Normalised(const Vec& v) {
  const double length = std::sqrt(Dot(v, v));
  if (length == 0) return v;
  return {v[0] / length, v[1] / length, v[2] / length};
}
Vec ToVec(const std::array<float, 3>& p) { return {p[0], p[1], p[2]}; }

// The fixed isometric view: the eye looks from +x +y +z towards the origin,
// z pointing up on the screen.
struct View {
  // The three view axes are unit length and perpendicular, and right x up points to the eye:
  // (-1,1,0) x (-1,-1,2) = (2,2,2). Reversing one of them would mirror the picture or turn the
  // depth order round.
  Vec toEye = Normalised({1, 1, 1});
  Vec right = Normalised({-1, 1, 0});
  Vec up = Normalised({-1, -1, 2});
  Vec light = Normalised({0.3, 0.6, 1.0});
};

// One piece ready to sort. Its points are view coordinates with y already flipped, not yet scaled;
// the Frame is applied only on writing.
struct Projected {
  double depth = 0;  // larger is nearer the eye
  int node = -1;
  std::array<double, 6> points{};  // screen x, y of the three corners
  Rgb colour;
  unsigned opacity = 100;
};

// A node's look, or the look it has as loaded when `looks` has none for it.
Look LookOf(const StepScene& scene, const std::vector<Look>& looks, int node) {
  if (std::size_t(node) < looks.size()) return looks[std::size_t(node)];
  Look look;
  const auto& material = scene.description.nodes[std::size_t(node)].material;
  if (material) look.colour = *material;
  return look;
}

Rgb Shaded(const Rgb& colour, double light) {
  const auto scale = [&](float c) { return float(std::clamp(c * light, 0.0, 1.0)); };
  return Rgb{scale(colour.r), scale(colour.g), scale(colour.b)};
}

// The painter's order is only right for triangles that are small beside the
// parts around them: a long sliver of a large face, sorted by its centre,
// would cover a bolt in front of it. Larger triangles are split at their
// edges' midpoints, at most kMaxSplits times.
constexpr int kMaxSplits = 4;

struct Corners {
  Vec a, b, c;
};

double LongestEdge(const Corners& t) {
  const auto length = [](const Vec& p, const Vec& q) {
    const Vec d = Sub(p, q);
    return std::sqrt(Dot(d, d));
  };
  return std::max({length(t.a, t.b), length(t.b, t.c), length(t.c, t.a)});
}

Vec Mid(const Vec& p, const Vec& q) {
  return {(p[0] + q[0]) / 2, (p[1] + q[1]) / 2, (p[2] + q[2]) / 2};
}

// Cuts at the midpoints into four triangles of half the size and the same winding, so each round
// halves the longest edge: 10 against a limit of 3 goes to 5, then 2.5, which makes 16 pieces.
// Pieces counts on this halving, so another way of cutting would need another count there. When
// the splits run out, a piece is kept even if it is still too long.
void Split(const Corners& t, double longest, int splits, std::vector<Corners>& out) {
  if (splits == 0 || LongestEdge(t) <= longest) {
    out.push_back(t);
    return;
  }
  const Vec ab = Mid(t.a, t.b), bc = Mid(t.b, t.c), ca = Mid(t.c, t.a);
  Split({t.a, ab, ca}, longest, splits - 1, out);
  Split({ab, t.b, bc}, longest, splits - 1, out);
  Split({ca, bc, t.c}, longest, splits - 1, out);
  Split({ab, bc, ca}, longest, splits - 1, out);
}

// How many pieces a triangle becomes.
std::size_t Pieces(const Corners& t, double longest) {
  // Counts what Split would produce without building it; the loop's cap of 4^4 = 256 is kMaxSplits
  // rounds of four.
  std::size_t pieces = 1;
  for (double edge = LongestEdge(t); edge > longest && pieces < (1u << (2 * kMaxSplits)); edge /= 2)
    pieces *= 4;
  return pieces;
}

// The longest edge that keeps the pieces within the triangle budget.
double SplitLength(const StepScene& scene, double modelSize) {
  // Starts at a thirtieth of the model's diagonal and doubles while the count is over budget.
  // After five doublings the length is 32/30 of the diagonal, longer than any edge, so nothing is
  // split any more. A scene whose own triangles exceed the budget therefore ends by running out of
  // attempts and is drawn unsplit.
  double longest = modelSize / 30;
  for (int attempt = 0; attempt < 8; ++attempt, longest *= 2) {
    std::size_t total = 0;
    // Hidden occurrences are counted as well, so the split length does not change with the looks.
    for (const StepOccurrence& occurrence : scene.occurrences)
      for (const StepTriangle& t : occurrence.triangles)
        total += Pieces({ToVec(t.corners[0]), ToVec(t.corners[1]), ToVec(t.corners[2])}, longest);
    if (total <= kStepTriangleBudget) break;
  }
  return longest;
}

double ModelSize(const StepScene& scene) {
  Vec low{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
          std::numeric_limits<double>::max()};
  // The bounds start inverted, so the first corner sets both of them.
  Vec high{-low[0], -low[1], -low[2]};
  for (const StepOccurrence& occurrence : scene.occurrences)
    for (const StepTriangle& t : occurrence.triangles)
      for (const auto& corner : t.corners)
        for (std::size_t k = 0; k < 3; ++k) {
          low[k] = std::min(low[k], double(corner[k]));
          high[k] = std::max(high[k], double(corner[k]));
        }
  // Still inverted means that no corner was seen.
  if (low[0] > high[0]) return 0;
  const Vec span = Sub(high, low);
  return std::sqrt(Dot(span, span));
}

std::vector<Projected> Project(const StepScene& scene, const std::vector<Look>& looks,
                               const View& view) {
  std::vector<Projected> drawn;
  const double longest = SplitLength(scene, ModelSize(scene));
  std::vector<Corners> pieces;
  for (const StepOccurrence& occurrence : scene.occurrences) {
    if (occurrence.triangles.empty()) continue;
    const Look look = LookOf(scene, looks, occurrence.node);
    if (!look.shown || look.opacity == 0) continue;
    const bool solid = look.opacity >= 100;
    for (const StepTriangle& triangle : occurrence.triangles) {
      const Corners whole{ToVec(triangle.corners[0]), ToVec(triangle.corners[1]),
                          ToVec(triangle.corners[2])};
      // The corners have to run counterclockwise seen from outside, or the test below would drop
      // the near side of a solid part. A triangle without area has a zero normal and is dropped
      // from solid parts too.
      const Vec normal = Normalised(Cross(Sub(whole.b, whole.a), Sub(whole.c, whole.a)));
      // A solid part's far side is hidden by its near side; a see-through
      // part shows both.
      if (solid && Dot(normal, view.toEye) <= 0) continue;
      // The factor runs from 0.35, edge-on to the light, to 1, facing it; a top face with normal
      // (0,0,1) gets about 0.89. The absolute value lights the far side of a see-through part as
      // well. All pieces of one triangle share the colour, so the cuts do not show as shading.
      const Rgb colour = Shaded(look.colour, 0.35 + 0.65 * std::abs(Dot(normal, view.light)));
      // Split only appends, so the reused buffer must be emptied for each triangle.
      pieces.clear();
      Split(whole, longest, kMaxSplits, pieces);
      for (const Corners& t : pieces) {
        Projected p;
        p.node = occurrence.node;
        p.opacity = std::min(look.opacity, 100u);
        p.colour = colour;
        // The distance of the piece's centre along the view direction, which is the sort key.
        p.depth = (Dot(t.a, view.toEye) + Dot(t.b, view.toEye) + Dot(t.c, view.toEye)) / 3;
        const std::array<const Vec*, 3> corners{&t.a, &t.b, &t.c};
        for (std::size_t k = 0; k < 3; ++k) {
          p.points[2 * k] = Dot(*corners[k], view.right);
          // SVG's y grows downwards, hence the minus; FrameOf flips it in the same way.
          p.points[2 * k + 1] = -Dot(*corners[k], view.up);
        }
        drawn.push_back(p);
      }
    }
  }
  return drawn;
}

// Screen placement of the whole model, from every part whether drawn or not,
// so that the framing does not move when a look changes.
struct Frame {
  double scale = 1, offsetX = 0, offsetY = 0;
};

Frame FrameOf(const StepScene& scene, const View& view) {
  double minX = std::numeric_limits<double>::max(), minY = minX;
  double maxX = std::numeric_limits<double>::lowest(), maxY = maxX;
  for (const StepOccurrence& occurrence : scene.occurrences) {
    for (const StepTriangle& triangle : occurrence.triangles) {
      for (const auto& corner : triangle.corners) {
        const double x = Dot(ToVec(corner), view.right);
        const double y = -Dot(ToVec(corner), view.up);
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
      }
    }
  }
  Frame frame;
  // With no triangles the bounds are still inverted, and the default frame does.
  if (minX > maxX) return frame;
  // The small floor avoids a division by zero when the model is seen edge-on or is a single point.
  const double spanX = std::max(maxX - minX, 1e-9), spanY = std::max(maxY - minY, 1e-9);
  // The tighter direction decides, and the other is centred: a view 100 by 100 gives min(9.4, 7) =
  // 7, so x starts at 150 and y at 30.
  frame.scale = std::min((kWidth - 2 * kMargin) / spanX, (kHeight - 2 * kMargin) / spanY);
  frame.offsetX = (kWidth - spanX * frame.scale) / 2 - minX * frame.scale;
  frame.offsetY = (kHeight - spanY * frame.scale) / 2 - minY * frame.scale;
  return frame;
}

void AppendColour(std::string& out, const Rgb& colour) {
  char text[8];
  const auto byte = [](float c) { return unsigned(std::lround(std::clamp(c, 0.0f, 1.0f) * 255)); };
  std::snprintf(text, sizeof text, "#%02x%02x%02x", byte(colour.r), byte(colour.g), byte(colour.b));
  out += text;
}

void AppendPolygon(std::string& out, const Projected& p, const Frame& frame) {
  char number[32];
  out += "<polygon data-node=\"";
  out += std::to_string(p.node);
  out += "\" points=\"";
  for (std::size_t k = 0; k < 3; ++k) {
    std::snprintf(number, sizeof number, "%s%.1f,%.1f", k == 0 ? "" : " ",
                  p.points[2 * k] * frame.scale + frame.offsetX,
                  p.points[2 * k + 1] * frame.scale + frame.offsetY);
    out += number;
  }
  out += "\" fill=\"";
  AppendColour(out, p.colour);
  std::snprintf(number, sizeof number, "%.2f", p.opacity / 100.0);
  out += "\" fill-opacity=\"";
  out += number;
  // An outline in the fill's own colour closes the hairline gaps between a
  // solid part's triangles; a see-through part would show it as seams.
  if (p.opacity >= 100) {
    out += "\" stroke=\"";
    AppendColour(out, p.colour);
  }
  out += "\"/>\n";
}

}  // namespace

std::string RenderStepSvg(const StepScene& scene, const std::vector<Look>& looks) {
  const View view;
  std::vector<Projected> drawn = Project(scene, looks, view);
  // The sort is stable, so pieces of equal depth keep the scene's order and the same input gives
  // the same picture.
  std::stable_sort(drawn.begin(), drawn.end(),
                   [](const Projected& a, const Projected& b) { return a.depth < b.depth; });
  const Frame frame = FrameOf(scene, view);
  std::string title =
      scene.occurrences.empty()
          ? std::string("empty scene")
          : scene.description.nodes[std::size_t(scene.occurrences.front().node)].name;
  std::string out;
  // Only an estimate of the bytes per polygon, to spare regrowth; the string still grows when it
  // is too low.
  out.reserve(drawn.size() * 110 + 1024);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out +=
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"760\" "
      "viewBox=\"0 0 1000 760\">\n";
  out += "<title>" + XmlEscaped(title) + "</title>\n";
  out +=
      "<defs><linearGradient id=\"sky\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1\">"
      "<stop offset=\"0\" stop-color=\"#3c4658\"/><stop offset=\"1\" stop-color=\"#1e232c\"/>"
      "</linearGradient></defs>\n";
  out += "<rect width=\"1000\" height=\"760\" fill=\"url(#sky)\"/>\n";
  out += "<g stroke-width=\"0.6\" stroke-linejoin=\"round\">\n";
  for (const Projected& p : drawn) AppendPolygon(out, p, frame);
  out += "</g>\n";
  out += "<text x=\"16\" y=\"28\" font-family=\"sans-serif\" font-size=\"16\" fill=\"#e8ecf2\">" +
         XmlEscaped(title) + "</text>\n";
  out += "</svg>\n";
  return out;
}

}  // namespace ghostinghost
