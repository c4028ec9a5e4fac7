// ghosting-host's interactive page (--html), opened in a real browser:
// headless chromium with its software WebGL. The page is opened with
// "#selfcheck", switches its states through its own selector, clicks and
// hovers with mouse events on its canvas and writes what it then shows (tree
// rows, the colour each part was drawn in, what got selected, pixels it read)
// into the page as JSON; chromium's --dump-dom hands that back. What the page
// shows is checked here against the JSON output of the same run, and a
// screenshot taken by the browser is checked at the pixels the page named.
// The glTF file (--gltf) is read back and checked as a viewer reads it.
// Runs once, in the sanitised build only: the valgrind and coverage stages
// leave it out.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// The page's ground colour, behind every part.
constexpr int kGround[3] = {212, 217, 224};
constexpr const char* kWindow = "1200,800";

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "ghosting_page_" + std::to_string(getpid()) + "_" + name;
}

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a shell command; gives its standard output and exit status.
std::string Shell(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    status = -1;
    return out;
  }
  char buffer[65536];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  const int raw = pclose(pipe);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

std::string Chromium() {
  int status = 0;
  std::string path = Shell("command -v chromium || command -v chromium-browser", status);
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

struct Page {
  std::string path;
  json run;  // the run's --json output
};

Page MakePage(const std::string& name, const std::vector<std::string>& args) {
  Page page{TempPath(name + ".html"), {}};
  std::string command =
      Quoted(GHOSTING_HOST_PATH) + " --render-map --json --html " + Quoted(page.path);
  for (const auto& arg : args) command += " " + Quoted(arg);
  int status = 0;
  const std::string out = Shell(command + " 2>/dev/null", status);
  EXPECT_EQ(status, 0) << command;
  page.run = json::parse(out, nullptr, false);
  EXPECT_FALSE(page.run.is_discarded()) << out;
  return page;
}

std::string BrowserCommand(const std::string& what, const std::string& path,
                           const std::string& fragment) {
  // Software WebGL has to be asked for explicitly without a GPU; as root,
  // chromium starts only without its sandbox.
  return Quoted(Chromium()) + " --headless" + (geteuid() == 0 ? " --no-sandbox" : "") +
         " --use-angle=swiftshader --enable-unsafe-swiftshader"
         " --hide-scrollbars --window-size=" +
         kWindow + " --virtual-time-budget=10000 " + what + " " +
         Quoted("file://" + path + "#" + fragment);
}

std::string Unescaped(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      plain += text[i];
      continue;
    }
    static const std::pair<const char*, char> kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&nbsp;", ' '}};
    bool known = false;
    for (const auto& [entity, c] : kEntities)
      if (text.compare(i, std::strlen(entity), entity) == 0) {
        plain += c;
        i += std::strlen(entity) - 1;
        known = true;
        break;
      }
    if (!known) plain += '&';
  }
  return plain;
}

// What the page said about itself, opened with #selfcheck and `fragment`.
json SelfCheck(const Page& page, const std::string& fragment, const std::string& flags = "") {
  int status = 0;
  const std::string dom = Shell(
      BrowserCommand(flags + " --dump-dom", page.path, "selfcheck&" + fragment) + " 2>/dev/null",
      status);
  const std::string open = "<pre id=\"selfcheck\"";
  const auto start = dom.find(open);
  const auto body = dom.find('>', start);
  const auto end = dom.find("</pre>", body);
  if (start == std::string::npos || end == std::string::npos ||
      dom.find("data-done", start) > body) {
    ADD_FAILURE() << "the page wrote no self-check (chromium exit " << status
                  << "); page: " << page.path;
    return json::object();
  }
  json report = json::parse(Unescaped(dom.substr(body + 1, end - body - 1)), nullptr, false);
  EXPECT_FALSE(report.is_discarded());
  return report;
}

struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  std::array<int, 3> At(int x, int y) const {
    const std::size_t at = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
    return {rgb[at], rgb[at + 1], rgb[at + 2]};
  }
};

std::uint32_t BigEndian(const std::string& bytes, std::size_t at) {
  return std::uint32_t(static_cast<unsigned char>(bytes[at])) << 24 |
         std::uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         std::uint32_t(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         std::uint32_t(static_cast<unsigned char>(bytes[at + 3]));
}

// An 8-bit RGB or RGBA PNG without interlacing, as chromium writes them.
bool DecodePng(const std::string& file, Image& image) {
  if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return false;
  std::string compressed;
  int channels = 0;
  for (std::size_t at = 8; at + 8 <= file.size();) {
    const std::uint32_t length = BigEndian(file, at);
    const std::string type = file.substr(at + 4, 4);
    if (at + 12 + length > file.size()) return false;
    if (type == "IHDR") {
      image.width = int(BigEndian(file, at + 8));
      image.height = int(BigEndian(file, at + 12));
      const int depth = file[at + 16], colour = file[at + 17], interlace = file[at + 20];
      if (depth != 8 || interlace != 0 || (colour != 2 && colour != 6)) return false;
      channels = colour == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      compressed += file.substr(at + 8, length);
    }
    at += 12 + length;
  }
  if (channels == 0) return false;
  const std::size_t stride = std::size_t(image.width) * std::size_t(channels);
  std::vector<unsigned char> raw((stride + 1) * std::size_t(image.height));
  uLongf size = raw.size();
  if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()),
                 compressed.size()) != Z_OK ||
      size != raw.size())
    return false;
  std::vector<unsigned char> pixels(stride * std::size_t(image.height));
  for (std::size_t y = 0; y < std::size_t(image.height); ++y) {
    const unsigned char filter = raw[y * (stride + 1)];
    const unsigned char* in = &raw[y * (stride + 1) + 1];
    unsigned char* out = &pixels[y * stride];
    const unsigned char* up = y > 0 ? &pixels[(y - 1) * stride] : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      const int a = i >= std::size_t(channels) ? out[i - std::size_t(channels)] : 0;
      const int b = up ? up[i] : 0;
      const int c = up && i >= std::size_t(channels) ? up[i - std::size_t(channels)] : 0;
      int predicted = 0;
      switch (filter) {
        case 0:
          predicted = 0;
          break;
        case 1:
          predicted = a;
          break;
        case 2:
          predicted = b;
          break;
        case 3:
          predicted = (a + b) / 2;
          break;
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predicted = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
          break;
        }
        default:
          return false;
      }
      out[i] = static_cast<unsigned char>(in[i] + predicted);
    }
  }
  image.rgb.clear();
  for (std::size_t i = 0; i < pixels.size(); i += std::size_t(channels))
    image.rgb.insert(image.rgb.end(), &pixels[i], &pixels[i + 3]);
  return true;
}

Image Screenshot(const Page& page, const std::string& fragment) {
  const std::string png = TempPath("shot.png");
  int status = 0;
  Shell("cd " + Quoted(::testing::TempDir()) + " && " +
            BrowserCommand("--screenshot=" + Quoted(png), page.path, fragment) + " >/dev/null 2>&1",
        status);
  Image image;
  EXPECT_TRUE(DecodePng(ReadFile(png), image)) << "no screenshot (chromium exit " << status << ")";
  std::remove(png.c_str());
  return image;
}

std::array<int, 3> Rgb(const std::string& hex) {
  const unsigned long v = std::stoul(hex.substr(1, 6), nullptr, 16);
  return {int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)};
}

// A box of colour C at opacity a over the ground, seen through its two
// faces: ground (1-a)^2 + C (1 - (1-a)^2).
std::array<int, 3> SeenFromAbove(const json& row) {
  const double a = row.at("opacity").get<double>() / 100;
  const double ground = (1 - a) * (1 - a);
  const auto colour = Rgb(row.at("colour"));
  std::array<int, 3> seen{};
  for (int c = 0; c < 3; ++c)
    seen[c] = int(std::lround(kGround[c] * ground + colour[c] * (1 - ground)));
  return seen;
}

::testing::AssertionResult Near(const std::array<int, 3>& got, const std::array<int, 3>& want) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(got[c] - want[c]) > 3)
      return ::testing::AssertionFailure()
             << "rgb(" << got[0] << "," << got[1] << "," << got[2] << ") is not rgb(" << want[0]
             << "," << want[1] << "," << want[2] << ")";
  return ::testing::AssertionSuccess();
}

// The tables of a run, one per state the page shows: before, after each command.
std::vector<json> Tables(const json& run) {
  std::vector<json> tables;
  if (!run.at("before").is_null()) tables.push_back(run.at("before"));
  for (const auto& command : run.at("commands"))
    if (!command.at("table").is_null()) tables.push_back(command.at("table"));
  if (tables.empty()) tables.push_back(run.at("final"));
  return tables;
}

json RowNamed(const json& table, const std::string& name) {
  for (const auto& row : table.at("rows"))
    if (row.at("name") == name) return row;
  ADD_FAILURE() << "no row " << name;
  return json::object();
}

// Every state's tree rows and drawn looks are those of the run's tables.
// Without a drawing, no part is drawn.
void ExpectStatesAsTheRunSays(const json& report, const json& run, bool drawing = true) {
  const std::vector<json> tables = Tables(run);
  ASSERT_EQ(report.at("states").size(), tables.size());
  for (std::size_t s = 0; s < tables.size(); ++s) {
    const json& state = report.at("states")[s];
    const json& rows = tables[s].at("rows");
    SCOPED_TRACE(state.at("title").get<std::string>());
    ASSERT_EQ(state.at("rows").size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const json& want = rows[r];
      const json& got = state.at("rows")[r];
      SCOPED_TRACE(want.at("name").get<std::string>());
      EXPECT_EQ(got.at("name"), want.at("name"));
      EXPECT_EQ(got.at("kind"), want.at("kind") == "part" ? "part" : "asm");
      EXPECT_EQ(got.at("opacity"), want.at("opacity"));
      EXPECT_EQ(got.at("pick"), want.at("pickable").get<bool>() ? "yes" : "no");
      EXPECT_EQ(got.at("colour"), want.at("colour"));
      EXPECT_EQ(got.at("drawn"),
                std::string(want.at("renderMap").get<bool>() ? "render map" : "own") +
                    (want.at("shown").get<bool>() ? "" : ", hidden"));
      const bool drawn = drawing && want.at("kind") == "part" && want.at("shown").get<bool>() &&
                         want.at("opacity").get<int>() > 0;
      ASSERT_EQ(!got.at("gl").is_null(), drawn);
      if (!drawn) continue;
      EXPECT_EQ(got.at("gl").at("colour"), want.at("colour"));
      EXPECT_EQ(got.at("gl").at("opacity"), want.at("opacity"));
    }
  }
}

void ExpectCleanPage(const json& report) {
  EXPECT_NE(report.value("webgl", "none"), "none") << "the browser gave the page no WebGL";
  EXPECT_EQ(report.value("errors", json::array()), json::array());
  EXPECT_EQ(report.value("resources", json::array()), json::array()) << "no request of any kind";
}

json PageData(const std::string& path) {
  const std::string page = ReadFile(path);
  const std::string open = "<script type=\"application/json\" id=\"ghosting-data\">";
  const auto start = page.find(open);
  const auto end = page.find("</script>", start);
  if (start == std::string::npos || end == std::string::npos) return json();
  return json::parse(page.substr(start + open.size(), end - start - open.size()), nullptr, false);
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Chromium().empty())
        << "chromium is not installed: the page is checked in a real browser (scripts/install-deps "
           "installs Debian's chromium)";
  }
};

TEST_F(Browser, SampleStatesShowTheLooksOfTheRunAndTheGhostsSeeThrough) {
  const Page page = MakePage("sample", {});
  const json report = SelfCheck(page, "view=top&state=1&canvas=640x480");
  ExpectCleanPage(report);
  ExpectStatesAsTheRunSays(report, page.run);

  // From above, in the state after ghost-all-except: the kept parts in their
  // colours, the ghosts white and see-through over the ground, in the
  // page's own reading and in the browser's screenshot.
  const json during = Tables(page.run).at(1);
  const Image shot = Screenshot(page, "view=top&state=1&canvas=640x480");
  ASSERT_FALSE(report.at("top").empty());
  int solid = 0, ghosted = 0;
  for (const auto& top : report.at("top")) {
    const json row = RowNamed(during, top.at("name"));
    SCOPED_TRACE(top.dump());
    const auto want = SeenFromAbove(row);
    EXPECT_TRUE(Near(Rgb(top.at("read")), want)) << "read in the page";
    ASSERT_LT(top.at("x").get<int>(), shot.width);
    ASSERT_LT(top.at("y").get<int>(), shot.height);
    EXPECT_TRUE(Near(shot.At(top.at("x"), top.at("y")), want)) << "in the screenshot";
    (row.at("opacity") == 100 ? solid : ghosted) += 1;
  }
  EXPECT_EQ(solid, 7) << "the housing's parts";
  EXPECT_EQ(ghosted, 8);
  std::remove(page.path.c_str());
}

// The same ghost in front of the same solid part: a click lands on the part
// behind when the ghost cannot be picked, on the ghost when it can.
TEST_F(Browser, ClickingThroughAGhostFollowsItsPickAttribute) {
  struct Case {
    const char* pick;
    bool ghostSelected;
  };
  std::string ghost, behind;
  for (const Case& c : {Case{"nopick", false}, Case{"pick", true}}) {
    SCOPED_TRACE(c.pick);
    const Page page = MakePage(std::string("pick_") + c.pick,
                               {"ghost output_stage,cooling,input_stage " + std::string(c.pick)});
    const json report = SelfCheck(page, "state=0");
    ExpectCleanPage(report);
    ExpectStatesAsTheRunSays(report, page.run);
    const json& pick = report.at("pick");
    ASSERT_TRUE(pick.is_object()) << "no ghost found in front of a solid part";
    const json& final = page.run.at("final");
    const json ghostRow = RowNamed(final, pick.at("ghost"));
    const json behindRow = RowNamed(final, pick.at("behind"));
    EXPECT_LT(ghostRow.at("opacity"), 100);
    EXPECT_EQ(ghostRow.at("pickable"), c.ghostSelected);
    EXPECT_EQ(behindRow.at("opacity"), 100);
    EXPECT_EQ(behindRow.at("pickable"), true);
    EXPECT_EQ(pick.at("selected"), c.ghostSelected ? pick.at("ghost") : pick.at("behind"));
    EXPECT_EQ(pick.at("hovered"), pick.at("selected")) << "hovering marks what a click selects";
    EXPECT_EQ(pick.at("tip").get<std::string>().find("cannot be picked") != std::string::npos,
              !c.ghostSelected)
        << pick.at("tip");
    if (ghost.empty()) {
      ghost = pick.at("ghost");
      behind = pick.at("behind");
    }
    EXPECT_EQ(pick.at("ghost"), ghost);
    EXPECT_EQ(pick.at("behind"), behind);
    std::remove(page.path.c_str());
  }
}

// Names are data: a name holding "</script>" or control characters
// reaches the page as it is and changes nothing else; a hidden part is in
// the tree and not drawn.
TEST_F(Browser, NamesReachThePageAsData) {
  const std::string hostile = "x</script><script>document.title='taken'</script>";
  const std::string scene = TempPath("names.json");
  std::ofstream(scene) << json{{"roots",
                                {{{"name", "root"},
                                  {"children",
                                   {{{"name", hostile}, {"colour", "#4a7fd0"}},
                                    {{"name", "bell\u0007&amp;<!--"}},
                                    {{"name", "hidden_part"}, {"show", 0}}}}}}}}
                              .dump();
  const Page page = MakePage("names", {"--scene", scene});
  const std::string text = ReadFile(page.path);
  std::size_t ends = 0;
  for (auto at = text.find("</script>"); at != std::string::npos;
       at = text.find("</script>", at + 1))
    ++ends;
  EXPECT_EQ(ends, 2u) << "the data's element and the script's";
  const json data = PageData(page.path);
  ASSERT_TRUE(data.is_object());
  EXPECT_EQ(data.at("nodes")[1].at("name"), hostile);

  const json report = SelfCheck(page, "");
  ExpectCleanPage(report);
  ExpectStatesAsTheRunSays(report, page.run);
  std::remove(page.path.c_str());
  std::remove(scene.c_str());
}

// Without WebGL the page says so, and its tree still shows every state.
TEST_F(Browser, WithoutWebGLThePageSaysSoAndKeepsItsTree) {
  const Page page = MakePage("nogl", {});
  const json report = SelfCheck(page, "", "--disable-3d-apis");
  EXPECT_EQ(report.at("webgl"), "none");
  EXPECT_NE(report.at("message").get<std::string>().find("no WebGL"), std::string::npos);
  EXPECT_EQ(report.at("errors"), json::array());
  ExpectStatesAsTheRunSays(report, page.run, false);
  std::remove(page.path.c_str());
}

// A large scene keeps its upper levels, within the bound, and says so.
TEST_F(Browser, LargeScenesAreCutToTheUpperLevelsAndSaySo) {
  const Page page = MakePage("large", {"--balanced", "10", "5", "ghost-all-except root asm_1"});
  const json data = PageData(page.path);
  ASSERT_TRUE(data.is_object());
  EXPECT_EQ(data.at("nodes").size(), 5000u);
  EXPECT_LE(data.at("triangles").get<int>(), 60000);
  bool said = false;
  for (const auto& note : data.at("notes"))
    said = said ||
           note.get<std::string>().find("Shows 5000 of 111111 occurrences") != std::string::npos;
  EXPECT_TRUE(said) << data.at("notes").dump();
  for (const auto& node : data.at("nodes")) EXPECT_LE(node.at("depth").get<int>(), 4);
  // The boxes that stand for the parts left out are summed up, and the
  // page says how.
  const std::string notes = data.at("notes").dump();
  EXPECT_NE(notes.find("shows those parts summed up"), std::string::npos) << notes;
  const json report = SelfCheck(page, "");
  ExpectCleanPage(report);
  EXPECT_EQ(report.at("occurrences"), 5000);
  std::remove(page.path.c_str());
}

// --- the glTF file (--gltf), read back and checked as a viewer would ---------

struct Glb {
  json gltf;
  std::string bin;
};

// Reads a glTF binary and checks what a viewer relies on: the header and
// chunks, every accessor inside its view and every view inside the buffer,
// positions within their declared bounds, unit normals.
::testing::AssertionResult ReadGlb(const std::string& file, Glb& glb) {
  const auto word = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (int b = 3; b >= 0; --b)
      value = value << 8 | static_cast<unsigned char>(file[at + std::size_t(b)]);
    return value;
  };
  if (file.size() < 20 || word(0) != 0x46546C67 || word(4) != 2)
    return ::testing::AssertionFailure() << "not a glTF 2 binary";
  if (word(8) != file.size()) return ::testing::AssertionFailure() << "length is not the file's";
  const std::uint32_t jsonLength = word(12);
  if (word(16) != 0x4E4F534A || jsonLength % 4 != 0 || 20 + jsonLength > file.size())
    return ::testing::AssertionFailure() << "bad JSON chunk";
  glb.gltf = json::parse(file.substr(20, jsonLength), nullptr, false);
  if (glb.gltf.is_discarded()) return ::testing::AssertionFailure() << "JSON chunk does not parse";
  const std::size_t binAt = 20 + jsonLength;
  if (binAt < file.size()) {
    if (binAt + 8 > file.size() || word(binAt + 4) != 0x004E4942 ||
        binAt + 8 + word(binAt) != file.size())
      return ::testing::AssertionFailure() << "bad BIN chunk";
    glb.bin = file.substr(binAt + 8);
  }
  const json& g = glb.gltf;
  if (g.at("asset").at("version") != "2.0") return ::testing::AssertionFailure() << "version";
  if (g.contains("buffers") && g["buffers"][0].at("byteLength").get<std::size_t>() > glb.bin.size())
    return ::testing::AssertionFailure() << "buffer longer than the BIN chunk";
  for (const auto& view : g.value("bufferViews", json::array()))
    if (view.at("byteOffset").get<std::size_t>() + view.at("byteLength").get<std::size_t>() >
        glb.bin.size())
      return ::testing::AssertionFailure() << "view outside the buffer: " << view.dump();
  for (const auto& mesh : g.value("meshes", json::array()))
    for (const auto& primitive : mesh.at("primitives")) {
      if (primitive.at("material").get<std::size_t>() >= g.at("materials").size())
        return ::testing::AssertionFailure() << "no such material";
      for (const auto& [attribute, index] : primitive.at("attributes").items()) {
        const json& accessor = g.at("accessors").at(index.get<std::size_t>());
        const json& view = g.at("bufferViews").at(accessor.at("bufferView").get<std::size_t>());
        const std::size_t count = accessor.at("count");
        if (accessor.at("componentType") != 5126 || accessor.at("type") != "VEC3" ||
            count * 12 != view.at("byteLength").get<std::size_t>() || count % 3 != 0)
          return ::testing::AssertionFailure() << attribute << " accessor: " << accessor.dump();
        std::vector<float> values(count * 3);
        std::memcpy(values.data(), glb.bin.data() + view.at("byteOffset").get<std::size_t>(),
                    count * 12);
        for (std::size_t v = 0; v < count; ++v) {
          const float* p = &values[v * 3];
          if (attribute == "NORMAL" && std::abs(std::hypot(p[0], p[1], p[2]) - 1) > 1e-4)
            return ::testing::AssertionFailure() << "normal not of unit length";
          if (attribute != "POSITION") continue;
          for (std::size_t a = 0; a < 3; ++a)
            if (p[a] < accessor.at("min")[a].get<float>() ||
                p[a] > accessor.at("max")[a].get<float>())
              return ::testing::AssertionFailure() << "position outside its declared bounds";
        }
      }
    }
  return ::testing::AssertionSuccess();
}

// A linear channel as sRGB, 0 to 255.
double Srgb(double linear) {
  const double c = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return c * 255;
}

// Each occurrence a node named as in the final table; a part shown carries
// its mesh in a material of its displayed colour and opacity, blended when
// see-through; a hidden one none.
void ExpectNodesAsTheFinalTable(const Glb& glb, const json& run) {
  const json& g = glb.gltf;
  const json& rows = run.at("final").at("rows");
  ASSERT_GE(g.at("nodes").size(), rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const json& row = rows[r];
    const json& node = g.at("nodes")[r];
    SCOPED_TRACE(row.at("name").get<std::string>());
    // Named by its path's last step below its parent; the whole path kept.
    const std::string name = row.at("name"),
                      parent = row.at("parent").is_null() ? "" : row.at("parent");
    EXPECT_EQ(node.at("name"), name.rfind(parent + "/", 0) == 0 && !parent.empty()
                                   ? name.substr(parent.size() + 1)
                                   : name);
    EXPECT_EQ(node.at("extras").at("path"), name);
    EXPECT_EQ(node.at("extras").at("opacity"), row.at("opacity"));
    EXPECT_EQ(node.at("extras").at("pickable"), row.at("pickable"));
    const bool drawn =
        row.at("kind") == "part" && row.at("shown").get<bool>() && row.at("opacity").get<int>() > 0;
    ASSERT_EQ(node.contains("mesh"), drawn);
    if (!drawn) continue;
    const json& mesh = g.at("meshes").at(node.at("mesh").get<std::size_t>());
    const json& material =
        g.at("materials").at(mesh.at("primitives")[0].at("material").get<std::size_t>());
    const json& factor = material.at("pbrMetallicRoughness").at("baseColorFactor");
    const auto rgb = Rgb(row.at("colour"));
    // The table rounds the colour to 8 bits a channel; the file keeps it whole.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(Srgb(factor[c].get<double>()), rgb[c], 0.5 + 1e-4);
    EXPECT_DOUBLE_EQ(factor[3].get<double>(), row.at("opacity").get<double>() / 100);
    EXPECT_EQ(material.at("alphaMode"), row.at("opacity").get<int>() < 100 ? "BLEND" : "OPAQUE");
  }
}

Glb GltfOf(const std::vector<std::string>& args, json& run) {
  const std::string path = TempPath("scene.glb");
  std::vector<std::string> all{"--gltf", path};
  all.insert(all.end(), args.begin(), args.end());
  const Page page = MakePage("gltf", all);
  run = page.run;
  Glb glb;
  EXPECT_TRUE(ReadGlb(ReadFile(path), glb));
  std::remove(path.c_str());
  std::remove(page.path.c_str());
  return glb;
}

TEST(Gltf, TheSampleAndAFileWithHostFaultsAreTheirFinalLook) {
  for (const std::vector<std::string>& scene :
       {std::vector<std::string>{"ghost-all-except gearbox housing"},
        std::vector<std::string>{"--scene", GHOSTING_HOST_EXAMPLES "/bracket.json", "ghost arm"}}) {
    SCOPED_TRACE(scene.back());
    json run;
    const Glb glb = GltfOf(scene, run);
    ExpectNodesAsTheFinalTable(glb, run);
  }
}

#ifdef KEPMRL_HAVE_STEP
// The six bolts are one mesh placed six times, ghosted; the rest solid.
TEST(Gltf, StepBoltsShareOneMeshBlended) {
  json run;
  const Glb glb = GltfOf({"--step", KEPMRL_STEP_DATA_DIR "/as1-oc-214.stp", "ghost ref:bolt"}, run);
  ExpectNodesAsTheFinalTable(glb, run);
  std::set<int> positions;
  int bolts = 0;
  for (const auto& node : glb.gltf.at("nodes")) {
    if (!node.contains("extras") ||
        node["extras"].at("path").get<std::string>().find("/bolt_") == std::string::npos)
      continue;
    EXPECT_EQ(node.at("name").get<std::string>().rfind("bolt_", 0), 0u) << node.dump();
    ++bolts;
    const json& mesh = glb.gltf.at("meshes").at(node.at("mesh").get<std::size_t>());
    positions.insert(mesh.at("primitives")[0].at("attributes").at("POSITION").get<int>());
  }
  EXPECT_EQ(bolts, 6);
  EXPECT_EQ(positions.size(), 1u);
}
#endif

#ifdef KEPMRL_HAVE_STEP
TEST_F(Browser, StepAssemblyIsItsShapesAndPicksThroughGhostedBolts) {
  const Page page = MakePage(
      "as1", {"--step", KEPMRL_STEP_DATA_DIR "/as1-oc-214.stp", "--each", "ghost ref:bolt"});
  const json data = PageData(page.path);
  ASSERT_TRUE(data.is_object());
  // One mesh a part, placed per occurrence: the six bolts share one.
  std::map<int, int> uses;
  std::set<int> boltMeshes;
  for (const auto& node : data.at("nodes")) {
    const int mesh = node.at("mesh");
    if (mesh < 0) continue;
    ++uses[mesh];
    if (node.at("name").get<std::string>().find("/bolt_") != std::string::npos)
      boltMeshes.insert(mesh);
  }
  EXPECT_EQ(data.at("meshes").size(), uses.size());
  ASSERT_EQ(boltMeshes.size(), 1u);
  EXPECT_EQ(uses.at(*boltMeshes.begin()), 6);

  const json report = SelfCheck(page, "state=1");
  ExpectCleanPage(report);
  ExpectStatesAsTheRunSays(report, page.run);
  const json& pick = report.at("pick");
  ASSERT_TRUE(pick.is_object()) << "no bolt found in front of a solid part";
  EXPECT_NE(pick.at("ghost").get<std::string>().find("/bolt_"), std::string::npos);
  EXPECT_EQ(pick.at("selected"), pick.at("behind"));
  EXPECT_EQ(RowNamed(page.run.at("final"), pick.at("behind")).at("pickable"), true);
  std::remove(page.path.c_str());
}
#endif

}  // namespace
