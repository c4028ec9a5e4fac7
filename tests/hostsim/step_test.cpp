// STEP assemblies in the stand-in host: the product structure read from the
// public test models, a failure as one line, the models ghosted with the
// plug-in in the mode it loaded in, and the picture of what a person sees.

#include <gtest/gtest.h>

#if KEPMRL_HAVE_STEP

#if defined(__SANITIZE_ADDRESS__)
#define STEP_TEST_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define STEP_TEST_LEAK_CHECKED 1
#endif
#endif
#ifdef STEP_TEST_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

#include <unistd.h>

#include <BRepBuilderAPI_MakeEdge.hxx>
#include <BRepPrimAPI_MakeBox.hxx>
#include <BRepPrimAPI_MakeSphere.hxx>
#include <BRep_Builder.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Quantity_Color.hxx>
#include <STEPCAFControl_Writer.hxx>
#include <TDataStd_Name.hxx>
#include <TDocStd_Document.hxx>
#include <TopoDS_Compound.hxx>
#include <XCAFApp_Application.hxx>
#include <XCAFDoc_ColorTool.hxx>
#include <XCAFDoc_DocumentTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gp_Pnt.hxx>
#include <gp_Trsf.hxx>
#include <gp_Vec.hxx>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "KEPIMrlGhostingServices.h"
#include "support/GhostLook.h"
#include "support/GhostingTestSupport.h"
#include "support/ProductFixture.h"
#include "velhost/Record.h"
#include "velhost/Scene.h"
#include "velhost/StepScene.h"

namespace kepmrl::test {
namespace {

using velhost::Look;
using velhost::Rgb;
using velhost::StepScene;

const std::string kStepDir = std::string(KEPMRL_TEST_DATA_DIR) + "/step/";

// A test data file that is missing or does not load fails the test that
// wants it (the exception ends that test with the path in its message): no
// test goes on with an empty scene.
const StepScene& Loaded(const std::string& file) {
  static std::map<std::string, std::unique_ptr<StepScene>> cache;
  auto& slot = cache[file];
  if (!slot) {
    const std::string path = kStepDir + file;
    if (!std::filesystem::exists(path)) throw std::runtime_error("missing test data: " + path);
    auto loaded = std::make_unique<StepScene>();
    std::string error;
    if (!velhost::LoadStepScene(path, *loaded, error))
      throw std::runtime_error("cannot load test data " + path + ": " + error);
    slot = std::move(loaded);
  }
  return *slot;
}
const StepScene& As1() { return Loaded("as1-oc-214.stp"); }
const StepScene& Dm1() { return Loaded("dm1-oc-214.stp"); }

const std::string& NameOf(const StepScene& s, int node) {
  return s.description.nodes[std::size_t(node)].name;
}

int OccurrenceNamed(const StepScene& s, const std::string& name) {
  for (const velhost::StepOccurrence& o : s.occurrences)
    if (NameOf(s, o.node) == name) return o.node;
  return -1;
}

std::array<double, 3> Centroid(const velhost::StepOccurrence& o) {
  std::array<double, 3> sum{0, 0, 0};
  for (const velhost::StepTriangle& t : o.triangles)
    for (const auto& c : t.corners)
      for (std::size_t k = 0; k < 3; ++k) sum[k] += c[k];
  for (double& v : sum) v /= 3.0 * double(o.triangles.size());
  return sum;
}

double Distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

bool Below(const StepScene& s, int node, int top) {
  for (int at = node; at >= 0; at = s.description.nodes[std::size_t(at)].parent)
    if (at == top) return true;
  return false;
}

// A STEP assembly as a CAD system writes one, of `uses` uses of `parts`
// coloured parts (tetrahedra, each a solid of its own) in a row in one group,
// the group used `copies` times in the root "assembly". Use i is of part
// i % parts; every fourth is unnamed (its id, a bare number, stands in the
// name) and every fourth named "twin", so that names are made for both.
std::string AssemblyText(int parts, int uses, int copies) {
  std::string text =
      "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('generated assembly'),'2;1');\n"
      "FILE_NAME('assembly','',(''),(''),'','','');\n"
      "FILE_SCHEMA(('AUTOMOTIVE_DESIGN { 1 0 10303 214 1 1 1 1 }'));\nENDSEC;\nDATA;\n";
  int last = 0;
  const auto add = [&](const std::string& entity) {
    text += "#" + std::to_string(++last) + "=" + entity + ";\n";
    return "#" + std::to_string(last);
  };
  const auto number = [](double v) { return std::to_string(v); };
  const auto point = [&](double x, double y, double z) {
    return add("CARTESIAN_POINT('',(" + number(x) + "," + number(y) + "," + number(z) + "))");
  };
  const auto direction = [&](double x, double y, double z) {
    return add("DIRECTION('',(" + number(x) + "," + number(y) + "," + number(z) + "))");
  };
  const auto axes = [&](const std::array<double, 3>& at, const std::array<double, 3>& z,
                        const std::array<double, 3>& x) {
    const std::string p = point(at[0], at[1], at[2]);
    const std::string d = direction(z[0], z[1], z[2]);
    const std::string r = direction(x[0], x[1], x[2]);
    return add("AXIS2_PLACEMENT_3D(''," + p + "," + d + "," + r + ")");
  };
  const std::string application = add("APPLICATION_CONTEXT('mechanical design')");
  const std::string productContext = add("PRODUCT_CONTEXT(''," + application + ",'mechanical')");
  const std::string definitionContext =
      add("PRODUCT_DEFINITION_CONTEXT('part definition'," + application + ",'design')");
  const std::string mm = add("( LENGTH_UNIT() NAMED_UNIT(*) SI_UNIT(.MILLI.,.METRE.) )");
  const std::string rad = add("( NAMED_UNIT(*) PLANE_ANGLE_UNIT() SI_UNIT($,.RADIAN.) )");
  const std::string sr = add("( NAMED_UNIT(*) SI_UNIT($,.STERADIAN.) SOLID_ANGLE_UNIT() )");
  const std::string uncertainty = add("UNCERTAINTY_MEASURE_WITH_UNIT(LENGTH_MEASURE(1.E-07)," + mm +
                                      ",'distance_accuracy_value','')");
  const std::string context =
      add("( GEOMETRIC_REPRESENTATION_CONTEXT(3) GLOBAL_UNCERTAINTY_ASSIGNED_CONTEXT((" +
          uncertainty + ")) GLOBAL_UNIT_ASSIGNED_CONTEXT((" + mm + "," + rad + "," + sr +
          ")) REPRESENTATION_CONTEXT('','') )");
  const std::string origin = axes({0, 0, 0}, {0, 0, 1}, {1, 0, 0});
  const auto product = [&](const std::string& name) {
    const std::string p = add("PRODUCT('" + name + "','" + name + "','',(" + productContext + "))");
    const std::string formation = add("PRODUCT_DEFINITION_FORMATION('',''," + p + ")");
    const std::string pd =
        add("PRODUCT_DEFINITION('design',''," + formation + "," + definitionContext + ")");
    return std::make_pair(pd, add("PRODUCT_DEFINITION_SHAPE('',''," + pd + ")"));
  };
  const auto tetrahedron = [&](double size) {
    const std::array<std::array<double, 3>, 4> corner = {
        {{0, 0, 0}, {size, 0, 0}, {0, size, 0}, {0, 0, size}}};
    std::array<std::string, 4> points, vertices;
    for (std::size_t c = 0; c < 4; ++c) {
      points[c] = point(corner[c][0], corner[c][1], corner[c][2]);
      vertices[c] = add("VERTEX_POINT(''," + points[c] + ")");
    }
    std::map<std::pair<int, int>, std::string> edges;
    for (const auto& [a, b] :
         std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}) {
      const auto& p = corner[std::size_t(a)];
      const auto& q = corner[std::size_t(b)];
      const std::string d = direction(q[0] - p[0], q[1] - p[1], q[2] - p[2]);
      const std::string vector = add("VECTOR(''," + d + "," + number(size) + ")");
      const std::string line = add("LINE(''," + points[std::size_t(a)] + "," + vector + ")");
      edges[{a, b}] = add("EDGE_CURVE(''," + vertices[std::size_t(a)] + "," +
                          vertices[std::size_t(b)] + "," + line + ",.T.)");
    }
    const auto oriented = [&](int a, int b) {
      if (edges.count({a, b}) != 0) return add("ORIENTED_EDGE('',*,*," + edges[{a, b}] + ",.T.)");
      return add("ORIENTED_EDGE('',*,*," + edges[{b, a}] + ",.F.)");
    };
    struct Face {
      std::array<int, 3> loop;
      std::array<double, 3> normal, reference;
    };
    const Face faces[] = {{{0, 2, 1}, {0, 0, -1}, {1, 0, 0}},
                          {{0, 1, 3}, {0, -1, 0}, {1, 0, 0}},
                          {{0, 3, 2}, {-1, 0, 0}, {0, 1, 0}},
                          {{1, 2, 3}, {1, 1, 1}, {1, -1, 0}}};
    std::string shell;
    for (const Face& face : faces) {
      std::string loop;
      for (std::size_t k = 0; k < 3; ++k)
        loop += (k ? "," : "") + oriented(face.loop[k], face.loop[(k + 1) % 3]);
      const std::string bound =
          add("FACE_OUTER_BOUND(''," + add("EDGE_LOOP('',(" + loop + "))") + ",.T.)");
      const std::string plane = add(
          "PLANE(''," + axes(corner[std::size_t(face.loop[0])], face.normal, face.reference) + ")");
      shell +=
          (shell.empty() ? "" : ",") + add("ADVANCED_FACE('',(" + bound + ")," + plane + ",.T.)");
    }
    return add("MANIFOLD_SOLID_BREP(''," + add("CLOSED_SHELL('',(" + shell + "))") + ")");
  };
  const auto place = [&](const std::string& parent, const std::string& parentShape,
                         const std::string& child, const std::string& childShape,
                         const std::string& target, const std::string& id,
                         const std::string& name) {
    const std::string use = add("NEXT_ASSEMBLY_USAGE_OCCURRENCE('" + id + "','" + name + "',''," +
                                parent + "," + child + ",$)");
    const std::string shape = add("PRODUCT_DEFINITION_SHAPE('Placement',''," + use + ")");
    const std::string transformation =
        add("ITEM_DEFINED_TRANSFORMATION('',''," + origin + "," + target + ")");
    const std::string relationship =
        add("( REPRESENTATION_RELATIONSHIP('',''," + childShape + "," + parentShape +
            ") REPRESENTATION_RELATIONSHIP_WITH_TRANSFORMATION(" + transformation +
            ") SHAPE_REPRESENTATION_RELATIONSHIP() )");
    add("CONTEXT_DEPENDENT_SHAPE_REPRESENTATION(" + relationship + "," + shape + ")");
  };
  std::vector<std::string> partDefinitions, partShapes, styled;
  for (int k = 0; k < parts; ++k) {
    const auto [pd, shape] = product("part_" + std::to_string(k));
    const std::string solid = tetrahedron(5 + k % 7);
    const std::string representation = add("ADVANCED_BREP_SHAPE_REPRESENTATION('',(" + origin +
                                           "," + solid + ")," + context + ")");
    add("SHAPE_DEFINITION_REPRESENTATION(" + shape + "," + representation + ")");
    partDefinitions.push_back(pd);
    partShapes.push_back(representation);
    const std::string colour = add("COLOUR_RGB(''," + number((k * 37 % 256) / 255.0) + "," +
                                   number((k * 91 % 256) / 255.0) + ",0.5)");
    const std::string fill =
        add("FILL_AREA_STYLE('',(" + add("FILL_AREA_STYLE_COLOUR(''," + colour + ")") + "))");
    const std::string side =
        add("SURFACE_SIDE_STYLE('',(" + add("SURFACE_STYLE_FILL_AREA(" + fill + ")") + "))");
    const std::string assignment = add("PRESENTATION_STYLE_ASSIGNMENT((" +
                                       add("SURFACE_STYLE_USAGE(.BOTH.," + side + ")") + "))");
    styled.push_back(add("STYLED_ITEM('color',(" + assignment + ")," + solid + ")"));
  }
  const auto assembly = [&](const std::string& name, int count, double spacing) {
    const auto [pd, shape] = product(name);
    std::vector<std::string> targets;
    std::string items = origin;
    for (int i = 0; i < count; ++i) {
      targets.push_back(axes({spacing * (i % 100), spacing * (i / 100), 0}, {0, 0, 1}, {1, 0, 0}));
      items += "," + targets.back();
    }
    const std::string representation =
        add("SHAPE_REPRESENTATION('',(" + items + ")," + context + ")");
    add("SHAPE_DEFINITION_REPRESENTATION(" + shape + "," + representation + ")");
    return std::make_tuple(pd, representation, targets);
  };
  const auto [root, rootShape, rootTargets] = assembly("assembly", copies, 2500);
  const auto [group, groupShape, groupTargets] = assembly("group", uses, 20);
  int id = 0;
  for (int c = 0; c < copies; ++c)
    place(root, rootShape, group, groupShape, rootTargets[std::size_t(c)], std::to_string(++id),
          "group_" + std::to_string(c + 1));
  for (int i = 0; i < uses; ++i) {
    const int k = i % parts;
    const std::string name = i % 4 == 3   ? ""
                             : i % 4 == 2 ? "twin"
                                          : "part_" + std::to_string(k) + ":" + std::to_string(i);
    place(group, groupShape, partDefinitions[std::size_t(k)], partShapes[std::size_t(k)],
          groupTargets[std::size_t(i)], std::to_string(++id), name);
  }
  std::string items;
  for (const std::string& item : styled) items += (items.empty() ? "" : ",") + item;
  add("MECHANICAL_DESIGN_GEOMETRIC_PRESENTATION_REPRESENTATION('',(" + items + ")," + context +
      ")");
  return text + "ENDSEC;\nEND-ISO-10303-21;\n";
}

// --- the product structure ---------------------------------------------------

TEST(StepStructure, As1HasItsReferencesInstancesAndOccurrences) {
  const StepScene& s = As1();
  EXPECT_EQ(s.references.size(), 9u);
  EXPECT_EQ(s.instances.size(), 13u);
  EXPECT_EQ(s.occurrences.size(), 28u);
  std::map<std::string, int> types;
  std::set<std::string> names;
  for (const velhost::NodeDescription& node : s.description.nodes) {
    ++types[node.type];
    EXPECT_TRUE(names.insert(node.name).second) << "two nodes named " << node.name;
  }
  EXPECT_EQ(types["KWBOccurrence"], 28);
  EXPECT_EQ(types["PCCMemKWBReference"], 9);
  EXPECT_EQ(types["PCCMemKWBInstance"], 13);
  std::set<std::string> references;
  for (const velhost::StepReference& r : s.references) references.insert(r.name);
  EXPECT_EQ(references,
            (std::set<std::string>{"as1", "rod-assembly", "nut", "rod", "l-bracket-assembly",
                                   "nut-bolt-assembly", "bolt", "l-bracket", "plate"}));
}

TEST(StepStructure, SixBoltOccurrencesShareTheOneBoltReference) {
  const StepScene& s = As1();
  const int bolt = s.FindReference("bolt");
  ASSERT_GE(bolt, 0);
  std::set<std::string> bolts;
  for (int node : s.OccurrencesOf(s.references[std::size_t(bolt)].node))
    bolts.insert(NameOf(s, node));
  std::set<std::string> expected;
  for (int bracket : {1, 2})
    for (int nutBolt : {1, 2, 3})
      expected.insert("as1/l-bracket-assembly_" + std::to_string(bracket) + "/nut-bolt-assembly_" +
                      std::to_string(nutBolt) + "/bolt_1");
  EXPECT_EQ(bolts, expected);
  // The instance bolt_1 of the nut-bolt assembly makes the same six.
  const auto& uses = s.references[std::size_t(s.FindReference("nut-bolt-assembly"))].instances;
  const auto boltUse = std::find_if(uses.begin(), uses.end(), [&](int i) {
    return s.instances[std::size_t(i)].reference == bolt;
  });
  ASSERT_NE(boltUse, uses.end());
  EXPECT_EQ(s.OccurrencesOf(s.instances[std::size_t(*boltUse)].node).size(), 6u);
}

// Each occurrence is named by its path, sits below the occurrence of its
// parent, and a part carries its definition's colour and placed triangles.
TEST(StepStructure, OccurrencesArePathsWithTheirPartsColourAndGeometry) {
  for (const StepScene* s : {&As1(), &Dm1()}) {
    for (const velhost::StepOccurrence& o : s->occurrences) {
      const velhost::NodeDescription& node = s->description.nodes[std::size_t(o.node)];
      const velhost::StepReference& r = s->references[std::size_t(o.reference)];
      SCOPED_TRACE(node.name);
      EXPECT_EQ(node.type, "KWBOccurrence");
      EXPECT_EQ(node.parent, o.parent);
      if (o.parent < 0) {
        EXPECT_EQ(node.name, r.name);
      } else {
        const velhost::StepInstance& use = s->instances[std::size_t(o.instance)];
        EXPECT_EQ(node.name, NameOf(*s, o.parent) + "/" + use.name);
        EXPECT_EQ(use.reference, o.reference);
        EXPECT_EQ(use.parent, s->occurrences[std::size_t(o.parent)].reference);
      }
      EXPECT_EQ(node.geometry, !r.assembly);
      EXPECT_EQ(o.triangles.empty(), r.assembly);
      EXPECT_EQ(node.material.has_value(), !r.assembly && r.colour.has_value());
      if (node.material && r.colour) {
        EXPECT_EQ(*node.material, *r.colour);
      }
    }
  }
  // as1 colours every part; dm1 none.
  for (const velhost::StepReference& r : As1().references)
    EXPECT_EQ(r.colour.has_value(), !r.assembly) << r.name;
  for (const velhost::StepReference& r : Dm1().references)
    EXPECT_FALSE(r.colour.has_value()) << r.name;
}

// The placements of every level are applied: each bolt lies nearer its own
// nut than any other nut, nearer its own bracket than the other one, and no
// two bolts lie in one place.
TEST(StepStructure, PlacementsPutEachBoltAtItsOwnNutAndBracket) {
  const StepScene& s = As1();
  const auto centroid = [&](const std::string& name) {
    const int node = OccurrenceNamed(s, name);
    EXPECT_GE(node, 0) << name;
    return node < 0 ? std::array<double, 3>{} : Centroid(s.occurrences[std::size_t(node)]);
  };
  const std::string brackets[] = {"as1/l-bracket-assembly_1", "as1/l-bracket-assembly_2"};
  std::vector<std::string> units;
  for (const std::string& bracket : brackets)
    for (int k = 1; k <= 3; ++k)
      units.push_back(bracket + "/nut-bolt-assembly_" + std::to_string(k));
  std::vector<std::array<double, 3>> seen;
  for (const std::string& unit : units) {
    SCOPED_TRACE(unit);
    const auto bolt = centroid(unit + "/bolt_1");
    const double ownNut = Distance(bolt, centroid(unit + "/nut_3"));
    for (const std::string& other : units) {
      if (other != unit) {
        EXPECT_LT(ownNut, Distance(bolt, centroid(other + "/nut_3"))) << other;
      }
    }
    const bool first = unit.rfind(brackets[0], 0) == 0;
    const double ownBracket = Distance(bolt, centroid(brackets[first ? 0 : 1] + "/l-bracket_1"));
    EXPECT_LT(ownBracket, Distance(bolt, centroid(brackets[first ? 1 : 0] + "/l-bracket_1")));
    for (const auto& previous : seen) {
      EXPECT_GT(Distance(bolt, previous), 1e-3);
    }
    seen.push_back(bolt);
  }
}

// A part is meshed once: each occurrence's triangles are its reference's,
// carried by the occurrence's placement (so that a view can draw one mesh at
// several places and show what the picture shows).
TEST(StepStructure, EachOccurrenceIsItsReferencesMeshPlaced) {
  const StepScene& s = As1();
  EXPECT_EQ(s.simplified, "") << "as1 is small";
  for (const velhost::StepOccurrence& o : s.occurrences) {
    SCOPED_TRACE(NameOf(s, o.node));
    const auto& own = s.references[std::size_t(o.reference)].triangles;
    ASSERT_EQ(own.size(), o.triangles.size());
    const auto& m = o.placement;
    double worst = 0;
    for (std::size_t t = 0; t < own.size(); ++t) {
      // A mirroring placement turns the corners' order round.
      const auto& placed = o.triangles[t].corners;
      for (std::size_t c = 0; c < 3; ++c) {
        const auto& p = own[t].corners[c];
        const std::array<double, 3> world = {m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3],
                                             m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7],
                                             m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11]};
        double nearest = 1e300;
        for (const auto& q : placed)
          nearest = std::min(nearest, Distance(world, {q[0], q[1], q[2]}));
        worst = std::max(worst, nearest);
      }
    }
    EXPECT_LT(worst, 1e-3);
  }
}

TEST(StepStructure, UnnamedInstancesGetStableUniqueNames) {
  const StepScene& first = Dm1();
  StepScene second;
  std::string error;
  ASSERT_TRUE(velhost::LoadStepScene(kStepDir + "dm1-oc-214.stp", second, error)) << error;
  EXPECT_EQ(first.references.size(), 5u);
  EXPECT_EQ(first.instances.size(), 6u);
  EXPECT_EQ(first.occurrences.size(), 11u);
  ASSERT_EQ(first.description.nodes.size(), second.description.nodes.size());
  for (std::size_t i = 0; i < first.description.nodes.size(); ++i)
    EXPECT_EQ(first.description.nodes[i].name, second.description.nodes[i].name);
  // The file names none of its instances: they are named after what they use.
  for (int k = 1; k <= 3; ++k)
    EXPECT_GE(OccurrenceNamed(
                  first, "l-bracket assembly/nut-bolt-assembly_" + std::to_string(k) + "/bolt_1"),
              0);
}

// A file written from an assembly whose components were never named carries
// the writer's labels of them as instance names ("=>[0:1:1:3]"): they are
// no names, and the instances are named after what they use, REFERENCE_K
// with the smallest K free under their parent.
TEST(StepStructure, InstancesNamedByTheWritersLabelsAreNamedAfterWhatTheyUse) {
  std::ifstream in(kStepDir + "as1-oc-214.stp", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::regex usage(R"(NEXT_ASSEMBLY_USAGE_OCCURRENCE\('([^']*)','[^']*')");
  const std::string relabelled =
      std::regex_replace(text, usage, "NEXT_ASSEMBLY_USAGE_OCCURRENCE('$1','=>[0:1:1:$1]'");
  ASSERT_NE(relabelled, text);
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("kepmrl-labels-" + std::to_string(getpid()) + ".stp");
  std::ofstream(path, std::ios::binary) << relabelled;
  StepScene scene;
  std::string error;
  const bool loaded = velhost::LoadStepScene(path.string(), scene, error);
  std::filesystem::remove(path);
  ASSERT_TRUE(loaded) << error;
  ASSERT_EQ(scene.description.nodes.size(), As1().description.nodes.size());
  for (const velhost::NodeDescription& node : scene.description.nodes)
    EXPECT_EQ(node.name.find("=>"), std::string::npos) << node.name;
  for (const char* name :
       {"as1/rod-assembly_1/nut_1", "as1/rod-assembly_1/nut_2", "as1/rod-assembly_1/rod_1",
        "as1/l-bracket-assembly_1/nut-bolt-assembly_1/nut_1",
        "as1/l-bracket-assembly_2/nut-bolt-assembly_3/bolt_1"})
    EXPECT_GE(OccurrenceNamed(scene, name), 0) << name;
}

// Two readings of one file give one scene: every node, reference, instance,
// occurrence, placement and triangle, field by field.
void ExpectSameScene(const StepScene& here, const StepScene& there) {
  const auto sameTriangles = [](const std::vector<velhost::StepTriangle>& a,
                                const std::vector<velhost::StepTriangle>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t t = 0; t < a.size(); ++t) EXPECT_EQ(a[t].corners, b[t].corners) << t;
  };
  ASSERT_EQ(there.description.nodes.size(), here.description.nodes.size());
  for (std::size_t i = 0; i < here.description.nodes.size(); ++i) {
    const velhost::NodeDescription& a = here.description.nodes[i];
    const velhost::NodeDescription& b = there.description.nodes[i];
    EXPECT_EQ(std::tie(a.name, a.type, a.parent, a.geometry, a.rep, a.material, a.listed, a.missing,
                       a.extraChildren),
              std::tie(b.name, b.type, b.parent, b.geometry, b.rep, b.material, b.listed, b.missing,
                       b.extraChildren))
        << a.name;
  }
  ASSERT_EQ(there.references.size(), here.references.size());
  for (std::size_t r = 0; r < here.references.size(); ++r) {
    const auto& a = here.references[r];
    const auto& b = there.references[r];
    EXPECT_EQ(std::tie(a.name, a.node, a.assembly, a.colour, a.instances),
              std::tie(b.name, b.node, b.assembly, b.colour, b.instances));
    sameTriangles(a.triangles, b.triangles);
  }
  ASSERT_EQ(there.instances.size(), here.instances.size());
  for (std::size_t i = 0; i < here.instances.size(); ++i) {
    const auto& a = here.instances[i];
    const auto& b = there.instances[i];
    EXPECT_EQ(std::tie(a.name, a.node, a.parent, a.reference),
              std::tie(b.name, b.node, b.parent, b.reference));
  }
  ASSERT_EQ(there.occurrences.size(), here.occurrences.size());
  for (std::size_t o = 0; o < here.occurrences.size(); ++o) {
    const auto& a = here.occurrences[o];
    const auto& b = there.occurrences[o];
    EXPECT_EQ(std::tie(a.node, a.parent, a.reference, a.instance, a.placement),
              std::tie(b.node, b.parent, b.reference, b.instance, b.placement));
    sameTriangles(a.triangles, b.triangles);
  }
  EXPECT_EQ(there.simplified, here.simplified);
}

// Read in a child process, the assemblies come back exactly as read in
// this one: every node, reference, instance, occurrence and triangle.
TEST(StepStructure, ReadingInAChildProcessGivesTheSameScene) {
  for (const char* file : {"as1-oc-214.stp", "dm1-oc-214.stp"}) {
    SCOPED_TRACE(file);
    StepScene there;
    std::string error;
    ASSERT_TRUE(velhost::LoadStepSceneIsolated(kStepDir + file, there, error)) << error;
    ExpectSameScene(Loaded(file), there);
  }
}

// Two products, and `uses` uses of the second in the first, none placed.
std::string UsesWithoutPlacements(std::size_t uses) {
  std::string text =
      "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\n"
      "FILE_NAME('x','',(''),(''),'','','');\nFILE_SCHEMA(('AUTOMOTIVE_DESIGN'));\nENDSEC;\n"
      "DATA;\n#1=APPLICATION_CONTEXT('');\n#2=PRODUCT_CONTEXT('',#1,'mechanical');\n"
      "#3=PRODUCT_DEFINITION_CONTEXT('part definition',#1,'design');\n";
  for (int product : {0, 1}) {
    const std::string p = std::to_string(10 + 3 * product);
    text += "#" + p + "=PRODUCT('p" + p + "','p" + p + "','',(#2));\n";
    text += "#" + std::to_string(11 + 3 * product) + "=PRODUCT_DEFINITION_FORMATION('',''," + "#" +
            p + ");\n";
    text += "#" + std::to_string(12 + 3 * product) + "=PRODUCT_DEFINITION('design',''," + "#" +
            std::to_string(11 + 3 * product) + ",#3);\n";
  }
  for (std::size_t i = 0; i < uses; ++i)
    text += "#" + std::to_string(100 + i) + "=NEXT_ASSEMBLY_USAGE_OCCURRENCE('" +
            std::to_string(i) + "','','',#12,#15,$);\n";
  return text + "ENDSEC;\nEND-ISO-10303-21;\n";
}

// In a child process the reason is the child's, whatever the path holds; an
// assembly of more component instances than the reader can transfer in time
// is refused before the transfer; and a reading past its time is ended.
// (With the other readings in a child, before any file is written here: under
// valgrind a child reports at its exit what the writer left behind.)
TEST(StepStructure, TheReaderInAChildGivesItsReasonAndKeepsToItsBounds) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("step_bounds_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string longPath = (dir / "").string() + [] {
    std::string deep;
    while (deep.size() < 4096) deep += "d/";
    return deep + "x.stp";
  }();
  for (const std::string& path : {(dir / "two\nlines.stp").string(), longPath}) {
    StepScene s;
    std::string error;
    EXPECT_FALSE(velhost::LoadStepSceneIsolated(path, s, error));
    EXPECT_EQ(error, "cannot load STEP file '" + path +
                         "': " + (path.size() < 4096 ? "no such file" : "File name too long"));
  }

  // Two products, and one more use of the second in the first than can be
  // read through the document: refused once counted, before the transfer.
  std::string text = UsesWithoutPlacements(velhost::kMaxStepDocumentInstances + 1);
  const std::string many = (dir / "many.stp").string();
  std::ofstream(many, std::ios::binary) << text;
  StepScene s;
  std::string error;
  // Their uses have no placements: the file is read through the document,
  // whose transfer takes time in the square of them.
  EXPECT_FALSE(velhost::LoadStepSceneIsolated(many, s, error));
  EXPECT_EQ(error, "cannot load STEP file '" + many + "': holds " +
                       std::to_string(velhost::kMaxStepDocumentInstances + 1) +
                       " component instances, more than the " +
                       std::to_string(velhost::kMaxStepDocumentInstances) +
                       " that can be read in a file that holds a use without a placement");

  // No reading is over before it began: a limit of no time ends every one.
  const std::string as1 = kStepDir + "as1-oc-214.stp";
  EXPECT_FALSE(velhost::LoadStepSceneIsolated(as1, s, error, {}, 0));
  EXPECT_EQ(error, "cannot load STEP file '" + as1 + "': the reader took longer than 0 s");
  EXPECT_TRUE(s.description.nodes.empty());
  EXPECT_TRUE(velhost::LoadStepSceneIsolated(as1, s, error)) << error;
  std::filesystem::remove_all(dir);
}

// --- one part, and failures ----------------------------------------------------

// Keeps the writer's reports off the terminal while a fixture is written,
// and puts the printers back: the reader must silence them by itself.
class Quiet {
 public:
  Quiet() : _printers(Message::DefaultMessenger()->Printers()) {
    Message::DefaultMessenger()->ChangePrinters().Clear();
  }
  ~Quiet() { Message::DefaultMessenger()->ChangePrinters() = _printers; }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  Message_SequenceOfPrinters _printers;
};

class StepFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("step_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string Write(const std::string& name, const std::string& text) const {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // What `fill` puts into a fresh XCAF document, written as a STEP file.
  // Open CASCADE's writer leaks a few bytes of every placement it writes;
  // it only makes this fixture's files, so the leak checker looks away while
  // it runs.
  using Fill = std::function<void(XCAFDoc_ShapeTool&, XCAFDoc_ColorTool&)>;
  std::string WriteDocument(const std::string& name, const Fill& fill) const {
#ifdef STEP_TEST_LEAK_CHECKED
    __lsan::ScopedDisabler writerLeaks;
#endif
    Quiet quiet;
    Handle(TDocStd_Document) doc;
    XCAFApp_Application::GetApplication()->NewDocument("MDTV-XCAF", doc);
    fill(*XCAFDoc_DocumentTool::ShapeTool(doc->Main()),
         *XCAFDoc_DocumentTool::ColorTool(doc->Main()));
    STEPCAFControl_Writer writer;
    const std::string path = (dir / name).string();
    const bool written =
        writer.Transfer(doc, STEPControl_AsIs) && writer.Write(path.c_str()) == IFSelect_RetDone;
    XCAFApp_Application::GetApplication()->Close(doc);
    EXPECT_TRUE(written);
    return path;
  }

  // A STEP file of one coloured, named box, as another CAD system writes it.
  std::string WriteBox(const std::string& name) const {
    return WriteDocument(name, [](XCAFDoc_ShapeTool& shapes, XCAFDoc_ColorTool& colours) {
      const TDF_Label box =
          shapes.AddShape(BRepPrimAPI_MakeBox(10, 20, 30).Shape(), Standard_False);
      TDataStd_Name::Set(box, "cube");
      colours.SetColor(box, Quantity_Color(0.0, 0.0, 1.0, Quantity_TOC_sRGB), XCAFDoc_ColorSurf);
    });
  }

  // A part whose shape is a solid and a wire-frame edge beside it, one
  // definition, as a CAD system writes a part with a sketch left in it.
  std::string WriteSolidWithWire(const std::string& name) const {
    return WriteDocument(name, [](XCAFDoc_ShapeTool& shapes, XCAFDoc_ColorTool&) {
      BRep_Builder builder;
      TopoDS_Compound compound;
      builder.MakeCompound(compound);
      builder.Add(compound, BRepPrimAPI_MakeBox(10, 20, 30).Shape());
      builder.Add(compound, BRepBuilderAPI_MakeEdge(gp_Pnt(0, 0, 40), gp_Pnt(10, 0, 40)).Edge());
      TDataStd_Name::Set(shapes.AddShape(compound, Standard_False), "bracket");
    });
  }

  // An assembly of side^3 spheres packed in a cube, all one definition: far
  // more triangles at the reader's first meshing than a picture can take.
  std::string WriteSpheres(const std::string& name, int side) const {
    return WriteDocument(name, [side](XCAFDoc_ShapeTool& shapes, XCAFDoc_ColorTool&) {
      const TDF_Label ball = shapes.AddShape(BRepPrimAPI_MakeSphere(1.0).Shape(), Standard_False);
      TDataStd_Name::Set(ball, "ball");
      const TDF_Label pile = shapes.NewShape();
      TDataStd_Name::Set(pile, "pile");
      for (int x = 0; x < side; ++x)
        for (int y = 0; y < side; ++y)
          for (int z = 0; z < side; ++z) {
            gp_Trsf placement;
            placement.SetTranslation(gp_Vec(2.5 * x, 2.5 * y, 2.5 * z));
            shapes.AddComponent(pile, ball, TopLoc_Location(placement));
          }
      shapes.UpdateAssemblies();
    });
  }

  std::filesystem::path dir;
};

TEST_F(StepFiles, OnePartIsASceneOfOneOccurrence) {
  const std::string path = WriteBox("box.stp");
  StepScene s;
  std::string error;
  ASSERT_TRUE(velhost::LoadStepScene(path, s, error)) << error;
  ASSERT_EQ(s.occurrences.size(), 1u);
  EXPECT_EQ(s.references.size(), 1u);
  EXPECT_TRUE(s.instances.empty());
  const velhost::NodeDescription& node = s.description.nodes[std::size_t(s.occurrences[0].node)];
  EXPECT_EQ(node.name, "cube");
  EXPECT_EQ(node.parent, -1);
  EXPECT_TRUE(node.geometry);
  ASSERT_TRUE(node.material.has_value());
  EXPECT_EQ(*node.material, (Rgb{0.0f, 0.0f, 1.0f}));
  // A box's six faces, two triangles each, all within the box.
  EXPECT_EQ(s.occurrences[0].triangles.size(), 12u);
  for (const velhost::StepTriangle& t : s.occurrences[0].triangles)
    for (const auto& c : t.corners) {
      EXPECT_TRUE(c[0] >= -1e-4 && c[0] <= 10.0001 && c[1] >= -1e-4 && c[1] <= 20.0001 &&
                  c[2] >= -1e-4 && c[2] <= 30.0001);
    }
}

// 7^3 balls are meshed more coarsely; 10^3 are past the coarsest meshing
// and thinned. Either way every ball keeps triangles.
TEST_F(StepFiles, APartOfASolidAndAWireIsOnePart) {
  const std::string path = WriteSolidWithWire("wired.stp");
  StepScene s;
  std::string error;
  ASSERT_TRUE(velhost::LoadStepScene(path, s, error)) << error;
  // One definition, one occurrence, drawn once: the edge is no part of its own.
  ASSERT_EQ(s.occurrences.size(), 1u);
  EXPECT_EQ(s.references.size(), 1u);
  EXPECT_EQ(s.description.nodes[std::size_t(s.occurrences[0].node)].name, "bracket");
  EXPECT_EQ(s.occurrences[0].triangles.size(), 12u);
}

TEST_F(StepFiles, ALargeModelIsMeshedWithinTheTriangleBudget) {
  for (int side : {7, 10}) {
    SCOPED_TRACE(side);
    StepScene s;
    std::string error;
    ASSERT_TRUE(velhost::LoadStepScene(WriteSpheres("pile.stp", side), s, error)) << error;
    ASSERT_EQ(s.occurrences.size(), std::size_t(side * side * side + 1));
    EXPECT_LE(s.TriangleCount(), velhost::kStepTriangleBudget);
    EXPECT_GT(s.TriangleCount(), velhost::kStepTriangleBudget / 4) << "coarser than it needs";
    EXPECT_NE(s.simplified.find(side == 7 ? "times coarser to stay within" : "one triangle in"),
              std::string::npos)
        << s.simplified;
    for (const velhost::StepOccurrence& o : s.occurrences)
      EXPECT_EQ(o.triangles.empty(), o.parent < 0) << s.description.nodes[std::size_t(o.node)].name;
  }
}

// The file's own entities give the scene that the reader library's document
// gives, on every kind of file the suite reads: the shipped assemblies,
// files its writer makes (one part, a part with a wire, a pile of shared
// balls), and a generated assembly of shared parts in a group used twice,
// with unnamed and twin uses.
TEST_F(StepFiles, TheEntitiesGiveTheDocumentsScene) {
  const std::string files[] = {
      kStepDir + "as1-oc-214.stp", kStepDir + "dm1-oc-214.stp",
      WriteBox("box.stp"),         WriteSolidWithWire("wired.stp"),
      WriteSpheres("pile.stp", 4), Write("generated.stp", AssemblyText(3, 14, 2))};
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    StepScene byEntities, byDocument;
    std::string error;
    ASSERT_TRUE(velhost::LoadStepSceneBy(velhost::StepWay::Entities, path, byEntities, error))
        << error;
    ASSERT_TRUE(velhost::LoadStepSceneBy(velhost::StepWay::Document, path, byDocument, error))
        << error;
    ExpectSameScene(byDocument, byEntities);
  }
  // The generated one as a person reads it: the twins and the unnamed uses
  // are named after their parts, the named ones keep their names.
  StepScene s;
  std::string error;
  ASSERT_TRUE(velhost::LoadStepScene(dir.string() + "/generated.stp", s, error)) << error;
  EXPECT_EQ(s.occurrences.size(), 2u * 14u + 3u);
  for (const char* name : {"assembly/group_2/part_0:0", "assembly/group_1/part_2_1",
                           "assembly/group_1/part_0_1", "assembly/group_2/part_1:13"})
    EXPECT_GE(OccurrenceNamed(s, name), 0) << name;
  for (const velhost::StepReference& r : s.references)
    EXPECT_EQ(r.colour.has_value(), !r.assembly) << r.name;

  // Made names take the smallest number that no sibling holds: four uses
  // without a name of their own beside one the file names part_0_2.
  std::string text = AssemblyText(1, 8, 1);
  const auto named = text.find("'part_0:0'");
  ASSERT_NE(named, std::string::npos);
  text.replace(named, 10, "'part_0_2'");
  ASSERT_TRUE(velhost::LoadStepScene(Write("numbered.stp", text), s, error)) << error;
  std::set<std::string> made;
  for (const velhost::StepInstance& use : s.instances)
    if (use.name.rfind("part_0_", 0) == 0) made.insert(use.name);
  EXPECT_EQ(made,
            (std::set<std::string>{"part_0_1", "part_0_2", "part_0_3", "part_0_4", "part_0_5"}));
}

// A file built in a way that the entities are not read in (here a use
// without a placement) is read through the document, whole.
TEST_F(StepFiles, WhatTheEntitiesDoNotReadIsReadThroughTheDocument) {
  std::string text = AssemblyText(2, 5, 1);
  const auto placement = text.rfind("CONTEXT_DEPENDENT_SHAPE_REPRESENTATION");
  ASSERT_NE(placement, std::string::npos);
  const auto start = text.rfind('\n', placement) + 1;
  text.erase(start, text.find('\n', placement) + 1 - start);
  const std::string path = Write("unplaced.stp", text);
  StepScene automatic, byDocument, byEntities;
  std::string error;
  EXPECT_FALSE(velhost::LoadStepSceneBy(velhost::StepWay::Entities, path, byEntities, error));
  EXPECT_EQ(error, "cannot load STEP file '" + path +
                       "': cannot be read from its entities: a use without a placement");
  ASSERT_TRUE(velhost::LoadStepScene(path, automatic, error)) << error;
  ASSERT_TRUE(velhost::LoadStepSceneBy(velhost::StepWay::Document, path, byDocument, error))
      << error;
  ExpectSameScene(byDocument, automatic);
  EXPECT_FALSE(automatic.occurrences.empty());
}

// More uses of one part than the document's way takes are read, each placed
// from its own entities: the reading's time grows with the file.
TEST_F(StepFiles, AnAssemblyOfMoreInstancesThanTheDocumentTakesIsRead) {
  const int uses = int(velhost::kMaxStepDocumentInstances) + 1;
  const std::string path = Write("large.stp", AssemblyText(1, uses, 1));
  StepScene s;
  std::string error;
  ASSERT_TRUE(velhost::LoadStepSceneBy(velhost::StepWay::Entities, path, s, error)) << error;
  ASSERT_EQ(s.occurrences.size(), std::size_t(uses) + 2);
  EXPECT_EQ(s.references.size(), 3u);
  EXPECT_EQ(s.instances.size(), std::size_t(uses) + 1);
  // In a row of 100 a line, 20 apart: use i of the group at its own place.
  std::set<std::pair<int, int>> places;
  for (const velhost::StepOccurrence& o : s.occurrences) {
    if (o.parent < 0 || s.references[std::size_t(o.reference)].assembly) continue;
    places.insert({int(std::lround(o.placement[3])), int(std::lround(o.placement[7]))});
  }
  EXPECT_EQ(places.size(), std::size_t(uses));
  EXPECT_EQ(places.count({20 * ((uses - 1) % 100), 20 * ((uses - 1) / 100)}), 1u);
}

// More component instances than any reading takes are refused as soon as
// the file has been read, whichever way it would be read.
TEST_F(StepFiles, MoreInstancesThanCanBeReadAreRefusedOnceCounted) {
  const std::string path = Write("many.stp", UsesWithoutPlacements(velhost::kMaxStepInstances + 1));
  StepScene s;
  std::string error;
  EXPECT_FALSE(velhost::LoadStepScene(path, s, error));
  EXPECT_EQ(error, "cannot load STEP file '" + path + "': holds " +
                       std::to_string(velhost::kMaxStepInstances + 1) +
                       " component instances, more than the " +
                       std::to_string(velhost::kMaxStepInstances) + " that can be read");
}

// A NUL is no part of a name: a file whose strings encode one is refused
// with one line, as a scene file is, not read with the character dropped.
TEST_F(StepFiles, AStringThatEncodesANulIsRefused) {
  const std::string text = AssemblyText(1, 1, 1);
  const std::string name = "'part_0','part_0'";
  ASSERT_NE(text.find(name), std::string::npos);
  const struct {
    const char* encoded;
    const char* read;  // the name read, or null: refused
  } cases[] = {{"bolt\\X2\\0000\\X0\\tail", nullptr},
               {"bolt\\X2\\00E90000\\X0\\tail", nullptr},
               {"bolt\\X4\\00000000\\X0\\tail", nullptr},
               {"bolt\\X\\00tail", nullptr},
               {"bolt\\X2\\00E9\\X0\\tail", "bolt\xc3\xa9tail"},
               {"bolt\\\\X2\\\\0000tail", "bolt\\X2\\0000tail"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    std::string named = text;
    named.replace(named.find(name), name.size(), "'part_0','" + std::string(c.encoded) + "'");
    const std::string path = Write("nul.stp", named);
    StepScene s;
    std::string error;
    EXPECT_EQ(velhost::LoadStepScene(path, s, error), c.read != nullptr) << error;
    if (c.read == nullptr) {
      EXPECT_EQ(error, "cannot load STEP file '" + path +
                           "': a string in it encodes a NUL character, which no name may hold");
    } else {
      // Read as the document reads it, the escapes turned into what they say.
      StepScene byDocument;
      ASSERT_TRUE(velhost::LoadStepSceneBy(velhost::StepWay::Document, path, byDocument, error))
          << error;
      ExpectSameScene(byDocument, s);
      EXPECT_GE(s.FindReference(c.read), 0) << c.read;
    }
  }
}

TEST_F(StepFiles, AMissingOrMalformedFileIsOneLineAndNothingOnTheTerminal) {
  std::ifstream as1(kStepDir + "as1-oc-214.stp", std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(as1)), {});
  const std::string header =
      "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\n"
      "FILE_NAME('x','',(''),(''),'','','');\nFILE_SCHEMA(('AUTOMOTIVE_DESIGN'));\nENDSEC;\n";
  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"missing", (dir / "absent.stp").string()},
      {"a directory", dir.string()},
      {"empty", Write("empty.stp", "")},
      {"not STEP at all", Write("text.stp", "just some text\n")},
      {"cut off halfway", Write("cut.stp", whole.substr(0, whole.size() / 2))},
      {"no data", Write("nodata.stp", header + "DATA;\nENDSEC;\nEND-ISO-10303-21;\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StepScene s = Dm1();  // a failure leaves nothing of an earlier scene behind
    std::string error;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool loaded = velhost::LoadStepScene(c.path, s, error);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(loaded);
    EXPECT_EQ(out + err, "");
    EXPECT_NE(error.find("'" + c.path + "'"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_TRUE(s.occurrences.empty() && s.references.empty() && s.description.nodes.empty());
  }
}

// --- ghosting it with the plug-in ------------------------------------------------

class StepGhosting : public ProductFixture {
 protected:
  void SetUp() override {
    ProductFixture::SetUp();
    service = CreateService();
    ASSERT_FALSE(service.IsNull());
    Build(As1().description);
    before = scene->DisplayAll();
  }
  void TearDown() override {
    service = KEPIMrlGhostingServices_var();
    ProductFixture::TearDown();
  }

  // The parts whose looks differ from before.
  std::set<std::string> Changed() const {
    std::set<std::string> changed;
    const std::vector<Look> now = scene->DisplayAll();
    for (std::size_t i = 0; i < now.size(); ++i)
      if (!(now[i] == before[i])) changed.insert(scene->Name(int(i)));
    return changed;
  }

  static bool Ghosted(const Look& look) { return look.opacity == 25 && look.colour == kGhostWhite; }
  bool SolidAsLoaded(int node) const {
    const Look look = scene->Displayed(node);
    const auto& material = As1().description.nodes[std::size_t(node)].material;
    return look.opacity == 100 && material && look.colour == *material && look.shown;
  }

  KEPIMrlGhostingServices_var service;
  std::vector<Look> before;
};

TEST_F(StepGhosting, AllButOneNutBoltAssemblyShowsItSolidAndTheRestGhosted) {
  const StepScene& s = As1();
  const int keep = scene->Find("as1/l-bracket-assembly_2/nut-bolt-assembly_2");
  ASSERT_GE(keep, 0);
  const Selection selection(*scene, {keep});
  EXPECT_GE(service->GhostAllExcept(scene->Object(0), selection, 1), 0);
  int solid = 0, ghosted = 0;
  for (const velhost::StepOccurrence& o : s.occurrences) {
    if (o.triangles.empty()) continue;
    SCOPED_TRACE(scene->Name(o.node));
    if (Below(s, o.node, keep)) {
      EXPECT_TRUE(SolidAsLoaded(o.node));
      ++solid;
    } else {
      EXPECT_TRUE(Ghosted(scene->Displayed(o.node)));
      ++ghosted;
    }
  }
  EXPECT_EQ(solid, 2);
  EXPECT_EQ(ghosted, 16);
  EXPECT_EQ(service->UnghostAll(), S_OK);
  EXPECT_EQ(Changed(), std::set<std::string>{});
}

TEST_F(StepGhosting, OneBoltOccurrenceGhostedLeavesTheOtherFiveAsTheyWere) {
  const std::string bolt = "as1/l-bracket-assembly_1/nut-bolt-assembly_2/bolt_1";
  EXPECT_EQ(service->GhostProduct(Object(bolt), 1), S_OK);
  EXPECT_TRUE(Ghosted(scene->Displayed(Node(bolt))));
  EXPECT_EQ(Changed(), std::set<std::string>{bolt});
  for (int other :
       As1().OccurrencesOf(As1().references[std::size_t(As1().FindReference("bolt"))].node))
    if (scene->Name(other) != bolt) {
      EXPECT_TRUE(SolidAsLoaded(other)) << scene->Name(other);
    }
  EXPECT_EQ(service->UnghostProduct(Object(bolt)), S_OK);
  EXPECT_EQ(Changed(), std::set<std::string>{});
}

// The bolt reference is a definition, not drawn: ghosting that object alone
// changes nothing a person sees; ghosting what it stands for in the view
// ghosts the six bolts and nothing else.
TEST_F(StepGhosting, TheBoltReferenceStandsForItsSixOccurrences) {
  const StepScene& s = As1();
  const int reference = s.references[std::size_t(s.FindReference("bolt"))].node;
  service->GhostProduct(scene->Object(reference), 1);
  std::set<std::string> shown = Changed();
  shown.erase(scene->Name(reference));
  EXPECT_EQ(shown, std::set<std::string>{});
  std::set<std::string> bolts;
  for (int node : s.OccurrencesOf(reference)) {
    EXPECT_EQ(service->GhostProduct(scene->Object(node), 1), S_OK);
    bolts.insert(scene->Name(node));
  }
  shown = Changed();
  shown.erase(scene->Name(reference));
  EXPECT_EQ(shown, bolts);
  EXPECT_EQ(bolts.size(), 6u);
  for (int node : s.OccurrencesOf(reference)) EXPECT_TRUE(Ghosted(scene->Displayed(node)));
  EXPECT_EQ(service->UnghostAll(), S_OK);
  EXPECT_EQ(Changed(), std::set<std::string>{});
}

}  // namespace
}  // namespace kepmrl::test

#else

TEST(StepTest, NeedsOpenCascade) { GTEST_SKIP() << "built without Open CASCADE"; }

#endif
