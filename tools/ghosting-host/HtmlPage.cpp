/*
 * Makes the page by filling a fixed HTML template with style, script and one JSON document.
 * SceneData builds that document: meshes once, a row per occurrence shown, and for each state kept
 * only the looks of those rows. PageText puts it into the template, and ScriptSafe escapes it for
 * its place there. Rows, placements and looks are matched by position alone, so they must all come
 * from the same PlacedScene. WriteHtmlPage writes the result to a file, while MakeLivePage returns
 * it with that PlacedScene, so that later states fit the same rows.
 */
#include "HtmlPage.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "PageAssets.h"  // generated from page/: kPageHtml, kPageStyle, kPageScript, kPageLiveScript
#include "WholeFile.h"

namespace ghostinghost {
namespace {

using nlohmann::json;

// Takes three bytes at a time as one 24-bit word and writes it as four 6-bit digits. Bytes missing
// at the end count as zero and their digits become '='. The two bytes "Ma" make the word 0x4D6100,
// digits 19, 22 and 4, and so "TWE=". Empty input gives empty text.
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

std::string Plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Builds the page's whole JSON document. `placedOut`, when given, receives the placement the rows
// were made from.
json SceneData(const std::string& title, const velhost::Scene& scene, const Structure& structure,
               const std::vector<Panel>& panels, const PageGeometrySource& source,
               const PageLimits& limits, PlacedScene* placedOut = nullptr) {
  const PlacedScene placed = PlaceScene(scene, structure, source, limits.maxNodes);
  json data;
  data["format"] = "ghosting-host page 1";
  data["title"] = title;
  json notes = json::array();
  json meshes = json::array();
  for (const auto& mesh : placed.meshes) meshes.push_back(FloatsBase64(mesh));
  if (placed.boxes)
    notes.push_back(
        "Each part is drawn as a box, set out by the product structure: this scene "
        "has no shapes of its own.");
  json nodes = json::array();
  std::size_t triangles = 0;
  for (std::size_t r = 0; r < placed.rows.size(); ++r) {
    const int node = placed.rows[r];
    json row = {{"name", scene.Name(node)},
                {"kind", structure.Part(scene, node) ? "part" : "assembly"},
                {"depth", structure.depth[std::size_t(node)]},
                {"parent", placed.parentRow[r]},
                {"below", placed.below[r]},
                {"mesh", placed.meshOf[r]}};
    if (placed.meshOf[r] >= 0) {
      row["place"] = placed.placementOf[r];
      // Counted per occurrence, not per mesh: a part of 200 triangles shown three times adds 600,
      // though its mesh is written once.
      triangles += placed.meshes[std::size_t(placed.meshOf[r])].size() / 9;
    }
    // Not each row has a frame; the key is left out where there is none.
    if (placed.frameOf[r]) row["frame"] = *placed.frameOf[r];
    nodes.push_back(std::move(row));
  }
  if (!placed.simplified.empty()) notes.push_back("Shapes " + placed.simplified + ".");
  // With 5000 rows out of 12000 occurrences, the note says that 7000 are left out.
  if (placed.rows.size() < placed.occurrences)
    notes.push_back("Shows " + std::to_string(placed.rows.size()) + " of " +
                    Plural(placed.occurrences, "occurrence", "occurrences") +
                    ", the upper levels; " +
                    std::to_string(placed.occurrences - placed.rows.size()) +
                    " below them are left out (counted on their assemblies' rows).");

  json states = json::array();
  const std::size_t keep = std::min(panels.size(), limits.maxStates);
  json omitted = json::array();
  for (std::size_t i = 0; i < panels.size(); ++i) {
    // The first state and the last ones; a state says which were left out
    // just before it.
    if (i != 0 && i < panels.size() - (keep - 1)) {
      omitted.push_back(panels[i].title);
      continue;
    }
    json state = {{"title", panels[i].title},
                  {"looks", PageLooks(scene, structure, placed, panels[i].looks)}};
    if (!panels[i].outcome.empty()) state["outcome"] = panels[i].outcome;
    // Goes to the first state kept after the gap, so in that example state 5 lists four titles.
    // The list is then made a fresh array, since it has been moved from.
    if (!omitted.empty()) state["omitted"] = std::move(omitted);
    omitted = json::array();
    states.push_back(std::move(state));
  }
  bool summarised = false;
  // Both halves are needed: a row may have parts left out below it and yet no box to draw them in.
  for (std::size_t r = 0; r < placed.rows.size(); ++r)
    summarised = summarised || (placed.below[r] > 0 && placed.meshOf[r] >= 0);
  if (summarised)
    notes.push_back(
        "A box that stands for an assembly whose parts are left out shows those parts summed up: "
        "solid in their commonest colour when any of them is solid, else see-through in the "
        "commonest look of their ghosts, else not drawn; its row counts them.");
  if (keep < panels.size())
    notes.push_back("Shows the first and the last " + std::to_string(keep - 1) + " of " +
                    Plural(panels.size(), "state", "states") + ".");
  data["triangles"] = triangles;
  data["notes"] = std::move(notes);
  data["meshes"] = std::move(meshes);
  data["nodes"] = std::move(nodes);
  data["states"] = std::move(states);
  // Handed out only once the document is complete, so an exception on the way leaves the caller's
  // copy as it was.
  if (placedOut) *placedOut = placed;
  return data;
}

// JSON that may stand inside a script element: '<', '>' and '&' only occur
// in strings, where their escapes read the same, so "</script>" in a name
// cannot end the element. Text that is not UTF-8 is replaced, not refused.
std::string ScriptSafe(const json& data) {
  // Dumped without line breaks or indentation, since the meshes and looks can be long.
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

// Replaces the first occurrence only, and leaves the page as it is when the slot is not there.
void Substitute(std::string& page, const std::string& slot, const std::string& value) {
  const auto at = page.find(slot);
  if (at != std::string::npos) page.replace(at, slot.size(), value);
}

// The page's policy: in the file nothing may be fetched; the live page
// talks to its own origin.
constexpr const char* kFilePolicy = "default-src 'none';";
// Without connect-src the live script could not reach its session, as default-src 'none' blocks
// its requests.
constexpr const char* kLivePolicy = "default-src 'none'; connect-src 'self';";

std::string PageText(const json& data, bool live) {
  // The data goes in last: nothing in it is taken for a slot.
  std::string page = kPageHtml;
  // Done while the page is still the bare template, so the text found is the template's own policy
  // and not a match in something inserted.
  if (live) Substitute(page, kFilePolicy, kLivePolicy);
  // In the file the slot is replaced by nothing, so the page carries no live script.
  Substitute(page, "@LIVE@", live ? std::string("<script>\n") + kPageLiveScript + "</script>" : "");
  Substitute(page, "@STYLE@", kPageStyle);
  Substitute(page, "@SCRIPT@", kPageScript);
  Substitute(page, "@DATA@", ScriptSafe(data));
  return page;
}

}  // namespace

json LookEntry(const velhost::Look& look) {
  return {look.opacity, look.pickable ? 1 : 0, HexColour(look.colour), look.renderMap ? 1 : 0,
          look.shown ? 1 : 0};
}

// Entry r belongs to row r of `placed`, while `looks` is indexed by scene node; placed.rows turns
// one into the other.
json PageLooks(const velhost::Scene& scene, const Structure& structure, const PlacedScene& placed,
               const std::vector<velhost::Look>& looks) {
  const auto summaries = SummariseCuts(scene, structure, placed, looks);
  json states = json::array();
  for (std::size_t r = 0; r < placed.rows.size(); ++r) {
    json entry = LookEntry(looks[std::size_t(placed.rows[r])]);
    // The inner braces make one nested array, so the entry grows from five elements to six, not to
    // nine.
    if (const auto& summary = summaries[r])
      entry.push_back(
          {summary->solid, summary->ghosted, summary->hidden, LookEntry(summary->look)});
    states.push_back(std::move(entry));
  }
  return states;
}

// An exception from placing the scene or making the text passes to the caller, unlike in
// WriteHtmlPage, which turns it into a message.
LivePage MakeLivePage(const std::string& title, const velhost::Scene& scene,
                      const Structure& structure, const std::vector<Panel>& panels,
                      const PageGeometrySource& geometry, const PageLimits& limits) {
  LivePage page;
  json data = SceneData(title, scene, structure, panels, geometry, limits, &page.placed);
  // Must be set before PageText turns the data into text.
  data["live"] = true;
  page.html = PageText(data, true);
  return page;
}

// The page is made in full before the file is touched, so a failure in making it leaves `path`
// alone.
bool WriteHtmlPage(const std::string& path, const std::string& title, const velhost::Scene& scene,
                   const Structure& structure, const std::vector<Panel>& panels,
                   const PageGeometrySource& geometry, std::string& error,
                   const PageLimits& limits) {
  std::string page;
  try {
    page = PageText(SceneData(title, scene, structure, panels, geometry, limits), false);
  } catch (const std::exception& failure) {
    error = "cannot make the page for '" + path + "': " + failure.what();
    return false;
  }
  return WriteWholeFile(path, page, error);
}

}  // namespace ghostinghost
