// The stand-in's scenes and visualisation services, driven through the host
// interfaces as a module drives them: identity and casts, value records,
// navigation, the descendants query, materials and representations, events,
// the render map, the display model and teardown.
#include "velhost/Scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "KEPIProductShadingAndColors.h"
#include "VELRuntime.h"
#include "VELVisualization.h"
#include "support/GhostLook.h"
#include "velhost/Alive.h"
#include "velhost/Faults.h"
#include "velhost/Process.h"
#include "velhost/Record.h"
#include "velhost/RenderMap.h"

namespace {

using kepmrl::test::kGhostWhite;
using velhost::Iface;
using velhost::Look;
using velhost::NodeDescription;
using velhost::Rgb;
using velhost::Scene;
using velhost::SceneDescription;

constexpr Rgb kRed{1.0f, 0.0f, 0.0f};
constexpr Rgb kGreen{0.0f, 1.0f, 0.0f};
constexpr Rgb kBlue{0.0f, 0.0f, 1.0f};
// A default Rgb is the colour the display cases expect for a node that no material reaches.
constexpr Rgb kGrey{};
// The cast is needed because the value does not fit a positive HRESULT. It differs from the
// E_FAIL, E_NOTIMPL and E_OUTOFMEMORY used elsewhere here, so getting it back shows that the armed
// fault answered and not the scene itself.
constexpr HRESULT kDenied = static_cast<HRESULT>(0x80070005u);

// Resets the process-wide host state around each test and checks that the
// test's scenes, handles and materials are all gone by its end.
class SceneTest : public ::testing::Test {
 protected:
  void SetUp() override { velhost::ResetProcessState(); }
  void TearDown() override {
    // The reset must come before the count: the render map holds references to scene objects, and
    // an entry left in it would show up as a living object. The test's own locals are already
    // gone, since the test body has returned by now.
    velhost::ResetProcessState();
    const velhost::AliveCounts alive = velhost::Alive();
    EXPECT_TRUE(alive.Nothing()) << "left alive: " << alive.Describe();
  }
};

// Turns a query's result into names in the list's own order, so that tests can compare order as
// well as content. The lists count from 1 to Size() inclusive.
std::vector<std::string> NamesOf(const Scene& scene, const VELListValVELBaseUnknown_var& list) {
  std::vector<std::string> names;
  for (int i = 1; i <= list.Size(); ++i) {
    const int node = scene.NodeOf(list[i].GetPointer());
    // A negative node means the pointer belongs to no object of this scene. The "?" keeps its
    // place in the result, so a foreign entry makes a comparison fail instead of vanishing.
    names.push_back(node < 0 ? "?" : scene.Name(node));
  }
  return names;
}

// Runs the query with the arguments 1 and 0, which leave out nodes without geometry and those
// marked as not listed. A depth of -1 takes the whole subtree. A failed status is reported but
// does not stop the test; the names gathered so far are still returned.
std::vector<std::string> Descendants(const Scene& scene, VELBaseUnknown* object, int depth = -1) {
  VELListValVELBaseUnknown_var list;
  EXPECT_EQ(VELSimVizServices::GetAllVizOccurrenceDescendants(VELBaseUnknown_var(object), list, 1,
                                                              0, depth),
            S_OK);
  return NamesOf(scene, list);
}

// Works out the expected parts from the description alone, without asking the scene, so the query
// is checked against something independent. The order is that of the node indices, which matches a
// depth-first walk only if the description was filled depth first. Extra and null children are
// ignored.
std::vector<std::string> PartsInOrder(const SceneDescription& description, int below) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < description.nodes.size(); ++i) {
    bool under = false;
    // Climbs from the node to its root, starting with the node itself, so `below` counts as being
    // under itself. With parents 3 -> 1 -> 0 and below = 1, the climb visits 3, 1 and 0 and sets
    // the flag at 1. It ends because a root has a negative parent.
    for (int at = static_cast<int>(i); at >= 0; at = description.nodes[at].parent)
      under |= at == below;
    if (under && description.nodes[i].geometry) parts.push_back(description.nodes[i].name);
  }
  return parts;
}

// A new material as a module makes one: no reference of its own until taken.
VELGraphicMaterial* NewMaterial(Rgb colour, int active = 1) {
  // The count starts at 0, so the caller has to hand the material to a representation, take a
  // reference or destroy it. Otherwise TearDown finds it still alive.
  auto* material = new VELGraphicMaterial;
  material->SetColor(VELColorDiffuse, colour.r, colour.g, colour.b);
  material->SetMaterialPropertiesActivation(active);
  return material;
}

// Null stands for two cases: the object has no GeoVisu interface, or it has one but no
// representation. The handle is released on return and the result carries no reference of its own,
// so it is used only while the scene still keeps the object.
VELRep* RepOf(VELBaseUnknown* object) {
  VELI3DGeoVisu_var geo(object);
  return !geo ? nullptr : geo->GetRep();
}

// ---------------------------------------------------------------------------
// Identity, casts and building.

TEST_F(SceneTest, InterfacesAreDistinctPointersSharingOneIdentityAndCount) {
  SceneDescription description = velhost::SampleScene();
  description.shuffleSeed = 7;
  Scene scene(description);
  const int gear = scene.Find("input_gear");
  VELBaseUnknown* object = scene.Object(gear);
  const Iface all[] = {Iface::VisProperties, Iface::ModelEvents, Iface::GeoVisu,
                       Iface::NavOccurrence, Iface::NavEntity};
  // The object's own pointer is the first entry, so the loop also shows that no interface shares
  // its address with the identity, besides differing from one another.
  std::vector<VELBaseUnknown*> seen{object};
  for (Iface which : all) {
    VELBaseUnknown* part = scene.Interface(gear, which);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), part), 0);
    seen.push_back(part);
    // Whichever interface is asked, GetImpl(0) leads back to the one object pointer. Comparing
    // these results is how two interface pointers are known to belong to the same object.
    EXPECT_EQ(part->GetImpl(0), object);
    EXPECT_EQ(scene.NodeOf(part), gear);
    EXPECT_EQ(velhost::SceneOf(part), &scene);
  }
  // A cast from one interface to another lands on the other sub-object and
  // counts on the object.
  VELIPLMNavOccurrence_var nav(scene.Interface(gear, Iface::VisProperties));
  ASSERT_FALSE(!nav);
  EXPECT_TRUE(nav == scene.Interface(gear, Iface::NavOccurrence));
  // One reference is the scene's and one is nav's, although nav was made from another interface.
  // The Interface and GetImpl calls in the loop above added none, so their results are borrowed
  // pointers that must not be released.
  EXPECT_EQ(scene.State(gear).references, 2u);
  VELBaseUnknown_var base(scene.Interface(gear, Iface::GeoVisu));
  EXPECT_EQ(scene.State(gear).references, 3u);
  EXPECT_STREQ(nav->IsA(), "KWBOccurrence");
  EXPECT_TRUE(nav->IsAKindOf("KWBOccurrence"));
}

TEST_F(SceneTest, MissingInterfacesGiveEmptyHandlesAndImplNullGivesNoIdentity) {
  SceneDescription description;
  NodeDescription bare;
  bare.name = "bare";
  // `missing` is a set of Iface bits, so several interfaces can be taken away at once; the others
  // still answer.
  bare.missing = Iface::VisProperties | Iface::GeoVisu;
  bare.implNull = true;
  description.Add(bare);
  Scene scene(description);
  VELBaseUnknown* object = scene.Object(0);
  EXPECT_TRUE(!VELIVisProperties_var(object));
  // This cast starts from an interface that the node does have, so it shows that a missing
  // interface stays missing from wherever it is asked for.
  EXPECT_TRUE(!VELI3DGeoVisu_var(scene.Interface(0, Iface::ModelEvents)));
  EXPECT_EQ(scene.Interface(0, Iface::VisProperties), nullptr);
  // `out` starts non-null on purpose: the check after the call then proves that a refused query
  // clears it and does not merely leave it alone.
  void* out = object;
  EXPECT_EQ(object->QueryInterface(IID_VELI3DGeoVisu, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  VELIModelEvents_var events(object);
  ASSERT_FALSE(!events);
  EXPECT_EQ(object->GetImpl(0), nullptr);
  EXPECT_EQ(events->GetImpl(0), nullptr);
  // The references are the scene's and that of `events`. The two casts that gave empty handles and
  // the refused query left nothing behind.
  EXPECT_EQ(scene.State(0).references, 2u);
}

TEST_F(SceneTest, RejectsBadDescriptionsNamingTheFault) {
  struct Case {
    const char* name;
    std::function<void(SceneDescription&)> spoil;
    const char* mentions;
  };
  // Each entry damages one thing in the sample and names the text that the error message must
  // contain. A parent needs a lower index than its child, which is why node 1 with parent 2 is
  // refused, and 99 lies beyond the sample's last node.
  const Case cases[] = {
      {"unknown type", [](SceneDescription& s) { s.nodes[1].type = "NoSuchProduct"; },
       "NoSuchProduct"},
      {"parent after child", [](SceneDescription& s) { s.nodes[1].parent = 2; }, "housing"},
      {"duplicate name", [](SceneDescription& s) { s.nodes[2].name = "housing"; }, "housing"},
      {"extra child out of range", [](SceneDescription& s) { s.nodes[0].extraChildren = {99}; },
       "gearbox"},
  };
  for (const Case& c : cases) {
    // Every case starts from a new sample, so one case's damage cannot cause the next one's error.
    SceneDescription description = velhost::SampleScene();
    c.spoil(description);
    try {
      // Reaching the line after this one means that the description was accepted, which is the
      // failure. An exception of another type is not caught here and fails the test as well.
      Scene scene(description);
      ADD_FAILURE() << c.name << ": built";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos)
          << c.name << ": " << error.what();
    }
  }
}

TEST_F(SceneTest, ShuffledScenePlacesObjectsOutOfCreationOrder) {
  SceneDescription description = velhost::SampleScene();
  // Built before the seed is set, so this scene is the unshuffled control for the same
  // description. Both scenes stay alive together.
  Scene plain(description);
  description.shuffleSeed = 12345;
  Scene shuffled(description);
  // The two flags work in opposite directions: one pair out of order clears the first, and one
  // child at a lower address than its parent sets the second. The seed is fixed, so the outcome
  // does not change from run to run.
  bool ascending = true;
  bool someChildBelowItsParent = false;
  for (int i = 1; i < shuffled.Size(); ++i) {
    EXPECT_LT(plain.Object(i - 1), plain.Object(i));
    ascending &= shuffled.Object(i - 1) < shuffled.Object(i);
    // Starting the loop at 1 skips the root, the one node of the sample without a parent, so this
    // index can be used directly.
    const int parent = shuffled.Description(i).parent;
    someChildBelowItsParent |= shuffled.Object(i) < shuffled.Object(parent);
    // However the addresses are mixed, a node keeps the index its description gave it. Tests can
    // therefore go on using indices and names with any seed.
    EXPECT_EQ(shuffled.NodeOf(shuffled.Object(i)), i);
  }
  EXPECT_FALSE(ascending);
  EXPECT_TRUE(someChildBelowItsParent);
}

TEST_F(SceneTest, GeneratedScenesHaveTheirShape) {
  struct Case {
    const char* name;
    SceneDescription description;
    int size;
    std::vector<std::string> listed;  // the descendants of the root
  };
  // BalancedScene takes the children per node and the number of levels below the root: 3 and 2
  // give 1 + 3 + 9 = 13 nodes. Nodes 1 to 3 are assemblies, so the list starts at part_4. With 0
  // levels, or a chain of 1, the root is itself the leaf and is listed as its own descendant.
  const Case cases[] = {
      {"balanced 3x2",
       velhost::BalancedScene(3, 2),
       13,
       {"part_4", "part_5", "part_6", "part_7", "part_8", "part_9", "part_10", "part_11",
        "part_12"}},
      {"balanced, root only", velhost::BalancedScene(4, 0), 1, {"root"}},
      {"chain of 3", velhost::ChainScene(3), 3, {"link_2"}},
      {"chain of 1", velhost::ChainScene(1), 1, {"link_0"}},
  };
  for (const Case& c : cases) {
    Scene scene(c.description);
    EXPECT_EQ(scene.Size(), c.size) << c.name;
    EXPECT_EQ(scene.Roots(), std::vector<int>{0}) << c.name;
    EXPECT_EQ(Descendants(scene, scene.Object(0)), c.listed) << c.name;
  }
  // A tree without children per node and a chain without links are refused while the description
  // is made, before any Scene exists.
  EXPECT_THROW(velhost::BalancedScene(0, 2), std::invalid_argument);
  EXPECT_THROW(velhost::ChainScene(0), std::invalid_argument);
}

TEST_F(SceneTest, SampleSceneIsARecognisableGearbox) {
  const SceneDescription description = velhost::SampleScene();
  Scene scene(description);
  ASSERT_EQ(scene.Roots(), std::vector<int>{0});
  EXPECT_EQ(scene.Name(0), "gearbox");
  const std::vector<std::string> parts = PartsInOrder(description, 0);
  EXPECT_GE(parts.size(), 12u);
  EXPECT_LE(parts.size(), 16u);
  std::vector<Rgb> colours;
  for (const std::string& name : parts) {
    const velhost::NodeState state = scene.State(scene.Find(name));
    // This has to stop the test, because the colour and the active flag checked next mean
    // something only when there is a material.
    ASSERT_TRUE(state.hasMaterial) << name;
    EXPECT_TRUE(state.materialActive) << name;
    // The colour is looked up before it is added, so a hit means that an earlier part already has
    // it. Distinct colours let a test tell from the colour alone which part it is looking at.
    EXPECT_EQ(std::count(colours.begin(), colours.end(), state.materialColour), 0) << name;
    colours.push_back(state.materialColour);
  }
}

// ---------------------------------------------------------------------------
// Value records and visual properties.

TEST_F(SceneTest, ValueRecordsHoldOnlyWhatWasSet) {
  VELVisPropertiesValues values;
  // The variables start with recognisable values, so the checks after the failed reads can show
  // that a getter leaves its argument untouched when the record holds nothing. Callers must look
  // at the status before they use the value.
  VELPickAttribut pick = VELPickOn;
  unsigned opacity = 42;
  int show = 7;
  EXPECT_EQ(values.GetPickAttr(pick), E_FAIL);
  EXPECT_EQ(values.GetOpacity(opacity), E_FAIL);
  EXPECT_EQ(values.GetShowAttr(show), E_FAIL);
  EXPECT_EQ(pick, VELPickOn);
  EXPECT_EQ(opacity, 42u);
  EXPECT_EQ(show, 7);

  // A refused value is not stored in part: the record still answers E_FAIL for both properties
  // afterwards. 101 is one past full opacity.
  EXPECT_EQ(values.SetPickAttr(static_cast<VELPickAttribut>(2)), E_INVALIDARG);
  EXPECT_EQ(values.SetOpacity(101, 1), E_INVALIDARG);
  EXPECT_EQ(values.GetPickAttr(pick), E_FAIL);
  EXPECT_EQ(values.GetOpacity(opacity), E_FAIL);

  EXPECT_EQ(values.SetPickAttr(VELPickOff), S_OK);
  EXPECT_EQ(values.SetOpacity(25, 1), S_OK);
  // A copy carries the values along with the knowledge of which ones were set. It is const, so the
  // getters must work on a record that cannot be changed.
  const VELVisPropertiesValues copy = values;
  EXPECT_EQ(copy.GetPickAttr(pick), S_OK);
  EXPECT_EQ(copy.GetOpacity(opacity), S_OK);
  EXPECT_EQ(pick, VELPickOff);
  EXPECT_EQ(opacity, 25u);
}

TEST_F(SceneTest, VisPropertiesReadAndWriteTheStoredState) {
  SceneDescription description;
  NodeDescription node;
  node.name = "part";
  // Both values are chosen to be recognisable when read back: pick is off and opacity is 80.
  node.pick = 0;
  node.opacity = 80;
  description.Add(node);
  Scene scene(description);
  VELIVisProperties_var vis(scene.Object(0));
  ASSERT_FALSE(!vis);

  struct Read {
    VELVisPropertyType type;
    int pick;     // -1: the record holds none
    int opacity;  // -1: the record holds none
    int show;
  };
  // What a type reads is not obvious from its name: VELVisPropertyAll fills opacity and show but
  // leaves pick unset, so pick has to be asked for separately. In this scene, where no opacity has
  // been written, OpacityBelow reads back as 80 too.
  const Read reads[] = {{VELVisPropertyPick, 0, -1, -1},
                        {VELVisPropertyAll, -1, 80, 1},
                        {VELVisPropertyOpacity, -1, 80, -1},
                        {VELVisPropertyOpacityBelow, -1, 80, -1}};
  for (const Read& read : reads) {
    // A new record each round, because a value left from the previous type would hide that this
    // one does not fill it.
    VELVisPropertiesValues values;
    ASSERT_EQ(vis->GetVisProperties(values, read.type, 5, 0, 0), S_OK) << read.type;
    VELPickAttribut pick;
    unsigned opacity;
    int show;
    // The value is read only after the getter has answered S_OK. The variables are not
    // initialised, so the order inside the conditional matters; -1 stands for "not in the record".
    EXPECT_EQ(values.GetPickAttr(pick) == S_OK ? int(pick) : -1, read.pick) << read.type;
    EXPECT_EQ(values.GetOpacity(opacity) == S_OK ? int(opacity) : -1, read.opacity) << read.type;
    EXPECT_EQ(values.GetShowAttr(show) == S_OK ? show : -1, read.show) << read.type;
  }
  // The refused read below must leave this record empty, because it serves again as the record
  // without any value in the write checks.
  VELVisPropertiesValues none;
  EXPECT_EQ(vis->GetVisProperties(none, static_cast<VELVisPropertyType>(3), 0, 0, 0), E_INVALIDARG);

  // A write needs the value its type is about.
  VELVisPropertiesValues opacityOnly;
  opacityOnly.SetOpacity(25, 1);
  EXPECT_EQ(vis->SetVisProperties(opacityOnly, VELVisPropertyPick, 0, 0, 0), E_INVALIDARG);
  EXPECT_EQ(vis->SetVisProperties(none, VELVisPropertyOpacity, 5, 0, 0), E_INVALIDARG);
  EXPECT_EQ(vis->SetVisProperties(opacityOnly, VELVisPropertyAll, 5, 0, 0), E_INVALIDARG);
  // The three refused writes changed nothing. The status comes before any effect, so a caller that
  // gets E_INVALIDARG need not undo anything.
  EXPECT_EQ(scene.State(0).opacityOwn, 80u);

  // The same record goes to two different places depending on the type: first to what is handed
  // down, leaving the object's own 80 alone, and then to the object itself.
  EXPECT_EQ(vis->SetVisProperties(opacityOnly, VELVisPropertyOpacityBelow, 5, 0, 0), S_OK);
  EXPECT_EQ(scene.State(0).opacityOwn, 80u);
  EXPECT_EQ(scene.State(0).opacityBelow, 25u);
  EXPECT_EQ(vis->SetVisProperties(opacityOnly, VELVisPropertyOpacity, 5, 0, 0), S_OK);
  EXPECT_EQ(scene.State(0).opacityOwn, 25u);
  VELVisPropertiesValues pickOn;
  pickOn.SetPickAttr(VELPickOn);
  EXPECT_EQ(vis->SetVisProperties(pickOn, VELVisPropertyPick, 0, 0, 0), S_OK);
  EXPECT_EQ(scene.State(0).pick, 1);
}

TEST_F(SceneTest, RecordShowsModuleCallsWithTheirArgumentsAndNothingOfBuilding) {
  // Recording starts before the scene is built, so the empty result that follows shows that
  // building it does not count as calls by the module. Take also empties the record, and the calls
  // below start from nothing.
  velhost::record::Start();
  Scene scene(velhost::SampleScene());
  EXPECT_TRUE(velhost::record::Take().empty());

  VELIVisProperties_var vis(scene.Object(0));
  VELVisPropertiesValues values;
  // Both values are set, yet each expected line shows only the one that its type is about: pick=1
  // for the pick write and opacity=25 for the opacity write.
  values.SetPickAttr(VELPickOn);
  values.SetOpacity(25, 1);
  vis->SetVisProperties(values, VELVisPropertyPick, 0, 0, 0);
  vis->SetVisProperties(values, VELVisPropertyOpacity, 5, 0, 0);
  vis->GetVisProperties(values, VELVisPropertyAll, 5, 0, 0);
  VELRep* rep = RepOf(scene.Object(0));
  ASSERT_NE(rep, nullptr);
  rep->SetInheritanceMode(4096);
  // Null is accepted and takes the material away. The representation gives up its reference, or
  // TearDown would find the material alive.
  rep->SetMaterial(nullptr);
  const std::vector<velhost::HostCall> calls = velhost::record::Take();
  velhost::record::Stop();
  // Lines picks out the four named operations, so whatever else RepOf and the handles add to the
  // record does not matter. The representation's name comes from NameOf because the test does not
  // fix it.
  EXPECT_EQ(
      velhost::record::Lines(calls, {velhost::Op::SetVisProperties, velhost::Op::GetVisProperties,
                                     velhost::Op::SetInheritanceMode, velhost::Op::SetMaterial}),
      (std::vector<std::string>{"SetVisProperties gearbox type=8 geom=0 pick=1",
                                "SetVisProperties gearbox type=1 geom=5 opacity=25",
                                "GetVisProperties gearbox type=12 geom=5",
                                "SetInheritanceMode " + velhost::NameOf(rep) + " mode=4096",
                                "SetMaterial " + velhost::NameOf(rep) + " material=null"}));
}

// ---------------------------------------------------------------------------
// Navigation.

class NavigationTest : public SceneTest {
 protected:
  // root: a (part), b (part without 3D visualisation), c (without an entity),
  // then itself again (a cycle) and two null entries.
  static SceneDescription Description() {
    // The indices follow the order of adding: root 0, a 1, b 2, c 3. The tests below use these
    // numbers directly, so a node inserted here would shift them.
    SceneDescription description;
    const int root = description.Assembly("root");
    description.Part("a", root, kRed);
    const int b = description.Part("b", root, kGreen);
    description.nodes[b].missing = unsigned(Iface::GeoVisu);
    const int c = description.Assembly("c", root);
    description.nodes[c].missing = unsigned(Iface::NavEntity);
    // The root lists itself once more, so code that follows children without remembering where it
    // has been would not end. Extra children come after those of the tree and null entries come
    // last.
    description.nodes[root].extraChildren = {root};
    description.nodes[root].nullChildren = 2;
    return description;
  }

  // Hands the status out separately, so a test can tell "no entity, no failure" from a failed
  // call. A non-null result carries its own reference, which the caller has to release, even when
  // the status is a failure.
  static VELIPLMNavEntity* EntityOf(VELBaseUnknown* object, HRESULT& status) {
    VELIPLMNavOccurrence_var occurrence(object);
    VELIPLMNavEntity* entity = nullptr;
    status = occurrence->GetNavEntity(entity);
    return entity;
  }
};

TEST_F(NavigationTest, ChildEntitiesComeWithOneReferenceEachAndMayLoop) {
  Scene scene(Description());
  HRESULT status = E_FAIL;
  VELIPLMNavEntity* entity = EntityOf(scene.Object(0), status);
  ASSERT_EQ(status, S_OK);
  ASSERT_EQ(entity, scene.Interface(0, Iface::NavEntity));
  EXPECT_EQ(scene.State(0).references, 2u);

  VELListPtrVELIPLMNavEntity children;
  int count = 0;
  ASSERT_EQ(entity->ListChildEntities(children, count, 0), S_OK);
  // Six children are described, but c has no entity interface and is passed over: a, b, the root
  // itself and two nulls make 5. A listing can therefore be shorter than the node's number of
  // children, and still hold nulls.
  ASSERT_EQ(count, 5);
  ASSERT_EQ(children.Size(), 5);
  EXPECT_EQ(children[1], scene.Interface(1, Iface::NavEntity));
  EXPECT_EQ(children[2], scene.Interface(2, Iface::NavEntity));
  EXPECT_EQ(children[3], entity);  // the cycle
  EXPECT_EQ(children[4], nullptr);
  EXPECT_EQ(children[5], nullptr);
  // The root is counted three times: by the scene, by `entity` and by its own entry in the list.
  // Node 3 stays at 1 because it was not listed.
  EXPECT_EQ(scene.State(0).references, 3u);
  EXPECT_EQ(scene.State(1).references, 2u);
  EXPECT_EQ(scene.State(2).references, 2u);
  EXPECT_EQ(scene.State(3).references, 1u);
  EXPECT_TRUE(!VELI3DGeoVisu_var(children[2]));
  // The list holds plain pointers and gives nothing back by itself, so each entry is released here
  // before the list is emptied; emptying first would lose the pointers. The null entries have to
  // be skipped.
  for (int i = 1; i <= children.Size(); ++i)
    if (children[i]) children[i]->Release();
  children.RemoveAll(1);
  entity->Release();
  for (int node = 0; node < scene.Size(); ++node) EXPECT_EQ(scene.State(node).references, 1u);

  // Without an entity interface there is nothing to navigate, and no failure.
  EXPECT_EQ(EntityOf(scene.Object(3), status), nullptr);
  // Success with a null entity is an ordinary answer, so checking the status alone is not enough
  // before using the pointer.
  EXPECT_EQ(status, S_OK);
}

TEST_F(NavigationTest, NavigationFaultsOfTheSceneAndInjected) {
  SceneDescription description = Description();
  // These three settings belong to the scene and apply on each matching call: a failure status,
  // success with a null entity, and a failing child listing. Arm, used further down, injects a
  // fault from outside for a chosen call.
  description.nodes[1].navEntityStatus = E_OUTOFMEMORY;
  description.nodes[2].navEntityNull = true;
  description.nodes[0].listChildrenStatus = E_NOTIMPL;
  Scene scene(description);
  HRESULT status = S_OK;
  EXPECT_EQ(EntityOf(scene.Object(1), status), nullptr);
  EXPECT_EQ(status, E_OUTOFMEMORY);
  EXPECT_EQ(EntityOf(scene.Object(2), status), nullptr);
  EXPECT_EQ(status, S_OK);

  VELIPLMNavEntity* entity = EntityOf(scene.Object(0), status);
  ASSERT_NE(entity, nullptr);
  VELListPtrVELIPLMNavEntity children;
  int count = 0;
  EXPECT_EQ(entity->ListChildEntities(children, count, 0), E_NOTIMPL);
  EXPECT_EQ(children.Size(), 0);

  // The number is the matching call, counted from here, that is to fail. This listing would have
  // failed with E_NOTIMPL anyway; getting kDenied shows that an armed fault takes precedence over
  // the scene's own.
  velhost::faults::Arm(
      {velhost::Op::ListChildEntities, 1, velhost::FaultKind::Status, false, kDenied});
  EXPECT_EQ(entity->ListChildEntities(children, count, 0), kDenied);
  EXPECT_TRUE(velhost::faults::Reached());
  velhost::faults::Disarm();
  entity->Release();
}

// A fault with effects hands back half (rounded up) or all of what the call
// fills, each child with its reference, and then fails.
TEST_F(NavigationTest, FaultsWithEffectsHandBackPartOrAllThenFail) {
  Scene scene(Description());
  // The listing has 5 entries, so half rounded up is 3: a, b and the root. A single result rounds
  // up to 1, which is why GetNavEntity hands its entity back under both kinds. The first pair is
  // spelt out because it fixes the type for the bare braces of the second.
  for (const auto& [kind, listed] :
       {std::pair{velhost::FaultKind::PartThenStatus, 3}, {velhost::FaultKind::AllThenStatus, 5}}) {
    SCOPED_TRACE(listed);
    velhost::faults::Arm({velhost::Op::GetNavEntity, 1, kind, false, kDenied});
    HRESULT status = S_OK;
    VELIPLMNavEntity* entity = EntityOf(scene.Object(0), status);
    velhost::faults::Disarm();
    EXPECT_EQ(status, kDenied);
    ASSERT_EQ(entity, scene.Interface(0, Iface::NavEntity)) << "handed back all the same";
    // The reference was taken although the call failed. Code that ignores the out parameter on
    // failure would leak it.
    EXPECT_EQ(scene.State(0).references, 2u);

    VELListPtrVELIPLMNavEntity children;
    int count = 0;
    velhost::faults::Arm({velhost::Op::ListChildEntities, 1, kind, false, kDenied});
    EXPECT_EQ(entity->ListChildEntities(children, count, 0), kDenied);
    velhost::faults::Disarm();
    EXPECT_EQ(count, listed);
    ASSERT_EQ(children.Size(), listed);
    EXPECT_EQ(children[1], scene.Interface(1, Iface::NavEntity));
    EXPECT_EQ(scene.State(1).references, 2u);
    // The root is the third entry, so it gains its extra reference with 3 entries as well as with
    // 5.
    EXPECT_EQ(scene.State(0).references, listed >= 3 ? 3u : 2u);
    for (int i = 1; i <= children.Size(); ++i)
      if (children[i]) children[i]->Release();
    children.RemoveAll(1);
    // Releasing after the failure brings every node back to the scene's single reference, which
    // the next line checks before the other kind is tried on the same scene.
    entity->Release();
    for (int node = 0; node < scene.Size(); ++node) EXPECT_EQ(scene.State(node).references, 1u);
  }
}

// The host's own list runs out of memory part-way: the children appended
// before are in the list, each with its reference, and no other reference
// was taken. Only a fault armed on the list's growth reaches it.
TEST_F(NavigationTest, ListGrowthThatRunsOutOfMemoryLeavesWhatWasAppended) {
  Scene scene(Description());
  HRESULT status = S_OK;
  VELIPLMNavEntity* entity = EntityOf(scene.Object(0), status);
  ASSERT_NE(entity, nullptr);
  VELListPtrVELIPLMNavEntity children;
  int count = 0;
  // Used after the full listing and after the broken one. It goes by the list's own size and not
  // by `count`, so it also fits a call that threw before it finished.
  auto giveBack = [&] {
    for (int i = 1; i <= children.Size(); ++i)
      if (children[i]) children[i]->Release();
    children.RemoveAll(1);
  };
  // The listing is one call, however many entries it appends. The second call that this fault
  // waits for does not come, and the listing succeeds with all 5.
  velhost::faults::Arm({velhost::Op::Any, 2, velhost::FaultKind::Throw, false, E_FAIL});
  EXPECT_EQ(entity->ListChildEntities(children, count, 0), S_OK);
  EXPECT_FALSE(velhost::faults::Reached()) << "an Any fault counts the call, not its growth";
  velhost::faults::Disarm();
  EXPECT_EQ(children.Size(), 5);
  giveBack();

  // The third growth fails, so a and b are in the list and the root's entry is not. The reference
  // counts at the end show that the root's was not taken ahead of the append, as nothing in the
  // list would have given it back.
  velhost::faults::Arm({velhost::Op::HostListGrowth, 3, velhost::FaultKind::Throw, false, E_FAIL});
  EXPECT_THROW(entity->ListChildEntities(children, count, 0), velhost::InjectedNoMemory);
  EXPECT_TRUE(velhost::faults::Reached());
  velhost::faults::Disarm();
  ASSERT_EQ(children.Size(), 2);
  EXPECT_EQ(children[1], scene.Interface(1, Iface::NavEntity));
  EXPECT_EQ(scene.State(1).references, 2u);
  giveBack();
  entity->Release();
  for (int node = 0; node < scene.Size(); ++node) EXPECT_EQ(scene.State(node).references, 1u);
}

// ---------------------------------------------------------------------------
// The descendants query.

// Its three arguments choose what it lists: 1, 0, -1 the visualised parts
// with geometry that are not kept from it, the whole subtree.
TEST_F(SceneTest, DescendantsArgumentsChooseWhatIsListed) {
  SceneDescription description = velhost::SampleScene();
  // This keeps the part from the query without touching its geometry or interfaces, so the
  // arguments alone decide whether it appears.
  description.nodes[description.Find("gasket")].listed = false;
  Scene scene(description);
  const std::vector<std::string> parts = [&] {
    std::vector<std::string> all = PartsInOrder(description, 0);
    std::erase(all, "gasket");
    return all;
  }();
  // The three arguments are passed straight through, so each check below changes one thing against
  // the plain 1, 0, -1.
  auto query = [&](unsigned char visibleOnly, unsigned char includeHidden, int depth) {
    VELListValVELBaseUnknown_var list;
    EXPECT_EQ(VELSimVizServices::GetAllVizOccurrenceDescendants(
                  VELBaseUnknown_var(scene.Object(0)), list, visibleOnly, includeHidden, depth),
              S_OK);
    return NamesOf(scene, list);
  };
  EXPECT_EQ(query(1, 0, -1), parts);
  const std::vector<std::string> withAssemblies = query(0, 0, -1);
  // With the first argument 0, nodes without geometry are listed too. The result grows, and the
  // start object comes before everything below it.
  EXPECT_GT(withAssemblies.size(), parts.size());
  EXPECT_EQ(withAssemblies.front(), scene.Name(0)) << "the root, without geometry, listed first";
  const std::vector<std::string> withKept = query(1, 1, -1);
  // The second argument brings back exactly one name, the gasket, which is the only part that was
  // set aside.
  EXPECT_EQ(withKept.size(), parts.size() + 1);
  EXPECT_NE(std::find(withKept.begin(), withKept.end(), "gasket"), withKept.end());
  // A depth of 1 stops one level below the start object, so the parts inside deeper assemblies are
  // missing.
  EXPECT_LT(query(1, 0, 1).size(), parts.size());
}

// A query that fails may have listed half of it, or all.
TEST_F(SceneTest, DescendantsFaultsWithEffectsListPartOrAllThenFail) {
  Scene scene(velhost::SampleScene());
  // The listing without a fault is the yardstick. It is taken before arming, so it does not use up
  // the counted call.
  const std::vector<std::string> all = Descendants(scene, scene.Object(0));
  for (const auto& [kind, listed] :
       {std::pair{velhost::FaultKind::PartThenStatus, (all.size() + 1) / 2},
        {velhost::FaultKind::AllThenStatus, all.size()}}) {
    velhost::faults::Arm({velhost::Op::GetAllVizOccurrenceDescendants, 1, kind, false, kDenied});
    VELListValVELBaseUnknown_var list;
    EXPECT_EQ(VELSimVizServices::GetAllVizOccurrenceDescendants(VELBaseUnknown_var(scene.Object(0)),
                                                                list, 1, 0, -1),
              kDenied);
    velhost::faults::Disarm();
    const std::vector<std::string> names = NamesOf(scene, list);
    // What a failed query leaves is a prefix of the full listing, in the same order, and not some
    // arbitrary selection. For an odd total such as 13, the half is (13 + 1) / 2 = 7. The cast
    // gives the iterator the signed offset it expects.
    EXPECT_EQ(names, std::vector<std::string>(all.begin(), all.begin() + long(listed)));
  }
}

TEST_F(SceneTest, DescendantsAreTheVisualisedPartsDepthFirstOnce) {
  SceneDescription description = velhost::SampleScene();
  description.shuffleSeed = 99;  // the order is the tree's, not the addresses'
  const int housing = description.Find("housing");
  const int input = description.Find("input_stage");
  description.nodes[description.Find("gasket")].listed = false;
  // Unlike the gasket, this part is left out because it has no 3D visualisation at all. The two
  // reasons for leaving a part out are tested side by side.
  description.nodes[description.Find("input_gear")].missing = unsigned(Iface::GeoVisu);
  // Whether a node is listed depends on its geometry, not on its having children: this assembly
  // appears itself, ahead of the parts inside it.
  description.nodes[input].geometry = true;  // an assembly with geometry of its own
  Scene scene(description);

  std::vector<std::string> expected = PartsInOrder(description, 0);
  std::erase(expected, "gasket");
  std::erase(expected, "input_gear");
  EXPECT_EQ(Descendants(scene, scene.Object(0)), expected);
  // The start may be any interface of the object; the answer is the same as for the object
  // pointer.
  EXPECT_EQ(Descendants(scene, scene.Interface(0, Iface::NavOccurrence)), expected);

  std::vector<std::string> housingParts = PartsInOrder(description, housing);
  std::erase(housingParts, "gasket");
  EXPECT_EQ(Descendants(scene, scene.Object(housing)), housingParts);
  // The start object counts as its own descendant, so asking a leaf gives the leaf and not an
  // empty list.
  EXPECT_EQ(Descendants(scene, scene.Object(scene.Find("bolt_2"))),
            std::vector<std::string>{"bolt_2"});
  // Depth 0 stays at the start object, which is listed here because it was given geometry above.
  EXPECT_EQ(Descendants(scene, scene.Object(input), 0), std::vector<std::string>{"input_stage"});
}

TEST_F(SceneTest, DescendantsOfNothingOrOfAForeignObjectAreEmpty) {
  Scene scene(velhost::SampleScene());
  auto* material = new VELGraphicMaterial;
  // The handle takes over the material as it came from new and lets it go at the end of the test.
  // The material is a valid object that belongs to no scene, which is a different case from the
  // empty handle.
  VELBaseUnknown_var foreign = VELBaseUnknown_var::Adopt(material);
  for (const VELBaseUnknown_var& handle : {VELBaseUnknown_var(), foreign}) {
    VELListValVELBaseUnknown_var list;
    // Both count as success with nothing found, so a caller cannot tell from the status that it
    // passed an object without a scene.
    EXPECT_EQ(VELSimVizServices::GetAllVizOccurrenceDescendants(handle, list, 1, 0, -1), S_OK);
    EXPECT_EQ(list.Size(), 0);
  }
}

// A million occurrences under KEPMRL_HEAVY; a tenth of that otherwise, so
// that the sanitised suite stays quick.
TEST_F(SceneTest, LongChainIsBuiltWalkedDisplayedAndTornDown) {
  // The variable's presence decides, not its value. Such a depth matters because code that called
  // itself once per link could run out of stack, in the query, the display or the teardown.
  const int kLength = std::getenv("KEPMRL_HEAVY") ? 1'000'000 : 100'000;
  Scene scene(velhost::ChainScene(kLength));
  ASSERT_EQ(scene.Size(), kLength);
  EXPECT_EQ(Descendants(scene, scene.Object(0)), std::vector<std::string>{scene.Name(kLength - 1)});
  {
    // The inner block releases the handle before Teardown at the end, which would otherwise report
    // the first link as still held.
    VELIVisProperties_var vis(scene.Object(0));
    VELVisPropertiesValues values;
    values.SetOpacity(25, 1);
    vis->SetVisProperties(values, VELVisPropertyOpacityBelow, 5, 0, 0);
  }
  const std::vector<Look> looks = scene.DisplayAll();
  ASSERT_EQ(looks.size(), static_cast<std::size_t>(kLength));
  // The value written at the first link arrives unchanged at the last, past all the links between.
  // The next check shows that asking for one node gives the same answer as working out all of them
  // at once.
  EXPECT_EQ(looks.back().opacity, 25u);
  EXPECT_EQ(scene.Displayed(kLength - 1), looks.back());
  EXPECT_TRUE(scene.Teardown().Clean());
}

// ---------------------------------------------------------------------------
// Materials and representations.

TEST_F(SceneTest, MaterialsLiveWhileReferredToAndDieAtTheirLastDestroy) {
  Scene scene(velhost::SampleScene());
  // The scene has materials of its own, so the checks below compare with this number and not with
  // zero.
  const std::int64_t sceneMaterials = velhost::Alive().materials;

  VELGraphicMaterial::Destroy(nullptr);
  VELGraphicMaterial* fresh = NewMaterial(kRed, 0);
  EXPECT_EQ(fresh->GetReferenceCount(), 0);
  EXPECT_EQ(velhost::Alive().materials, sceneMaterials + 1);
  // With a count of 0, Destroy frees the material at once. Further down the same call on a
  // material still referred to leaves it alone.
  VELGraphicMaterial::Destroy(fresh);  // nothing refers to it
  EXPECT_EQ(velhost::Alive().materials, sceneMaterials);

  VELGraphicMaterial* shared = NewMaterial(kBlue);
  shared->AddReference();  // ours
  VELRep* rep = RepOf(scene.Object(scene.Find("bolt_1")));
  ASSERT_NE(rep, nullptr);
  VELGraphicMaterial* original = rep->GetMaterial();
  ASSERT_NE(original, nullptr);
  // Without this reference the next SetMaterial would give up the representation's own, the last
  // one, and there would be nothing left to put back.
  original->AddReference();  // kept to put back
  rep->SetMaterial(shared);
  // One reference is the test's and one the representation's. The original drops from 2 to 1, the
  // reference taken above.
  EXPECT_EQ(shared->GetReferenceCount(), 2);
  EXPECT_EQ(original->GetReferenceCount(), 1);
  rep->SetMaterial(shared);  // the same again: must survive its own replacement
  EXPECT_EQ(shared->GetReferenceCount(), 2);

  // Giving up our reference leaves the representation's, so the Destroy that follows has no effect
  // yet and the pointer stays valid.
  shared->SubReference();
  VELGraphicMaterial::Destroy(shared);  // the representation still shows it
  EXPECT_EQ(velhost::Alive().materials, sceneMaterials + 1);
  EXPECT_EQ(rep->GetMaterial(), shared);

  rep->SetMaterial(original);  // gives the shared one back: its last reference
  EXPECT_EQ(velhost::Alive().materials, sceneMaterials);
  // The representation has taken its reference again, making 2, so this leaves 1 and Destroy
  // spares the material. The scene ends in the state it started in.
  original->SubReference();
  VELGraphicMaterial::Destroy(original);
  EXPECT_EQ(scene.State(scene.Find("bolt_1")).materialReferences, 1);
  EXPECT_EQ(velhost::Alive().materials, sceneMaterials);
}

TEST_F(SceneTest, InheritanceModeKeepsTheUpperBitsOfItsWord) {
  SceneDescription description;
  NodeDescription node;
  node.name = "part";
  // The word starts with upper bits that are not part of the mode, next to the mode 0x12, so it
  // can be seen which bits a write touches.
  node.inheritanceWord = 0xA5800000u | 0x12u;
  description.Add(node);
  Scene scene(description);
  VELRep* rep = RepOf(scene.Object(0));
  ASSERT_NE(rep, nullptr);
  EXPECT_EQ(rep->GetInheritanceMode(), 0xA5800012u);
  rep->SetInheritanceMode(0xFFFFF000u);
  // Only the bits inside the mask come from the argument; those above it keep their old value even
  // when the argument has them set.
  EXPECT_EQ(rep->GetInheritanceMode(), 0xA5800000u | (0xFFFFF000u & VELInheritanceModeMask));
  rep->SetInheritanceMode(0x12u);
  // Writing 0x12 replaces the earlier mode and does not add to it: the bits that 0xFFFFF000 set
  // are gone, and the upper ones have survived both writes.
  EXPECT_EQ(scene.State(0).inheritanceWord, 0xA5800012u);
  rep->SetRepValue(-3);
  EXPECT_EQ(rep->GetRepValue(), -3);
}

TEST_F(SceneTest, RepresentationsAnswerTheirKind) {
  SceneDescription description;
  description.Part("bag", -1, kRed);
  description.Part("surfaces", -1, kGreen);
  description.nodes[1].rep = velhost::RepKind::Surfacic;
  description.Part("none", -1, kBlue);
  // This node keeps its GeoVisu interface but has no representation behind it, so RepOf gives null
  // by its second way and not through a missing interface.
  description.nodes[2].rep = velhost::RepKind::None;
  Scene scene(description);
  VELRep* bag = RepOf(scene.Object(0));
  VELRep* surfaces = RepOf(scene.Object(1));
  ASSERT_TRUE(bag && surfaces);
  EXPECT_TRUE(bag->IsAKindOf(VEL3DBagRep::ClassName()));
  EXPECT_TRUE(bag->IsAKindOf(VELRep::ClassName()));
  // The kind of a representation has to be asked for before it is treated as a bag: both are
  // VELRep, and only the first is a VEL3DBagRep as well.
  EXPECT_FALSE(surfaces->IsAKindOf(VEL3DBagRep::ClassName()));
  EXPECT_TRUE(surfaces->IsAKindOf(VELRep::ClassName()));
  EXPECT_EQ(RepOf(scene.Object(2)), nullptr);
  EXPECT_FALSE(scene.State(1).repIsBag);
  EXPECT_FALSE(scene.State(2).hasRep);
}

// ---------------------------------------------------------------------------
// Notifications and events.

TEST_F(SceneTest, EventsAreLoggedAndListenersCalledBeforeDispatchReturns) {
  Scene scene(velhost::SampleScene());
  const int shaft = scene.Find("input_shaft");
  int heard = 0;
  std::size_t loggedWhenHeard = 0;
  // The listener runs inside DispatchEvent, so it can use the test's locals by reference. It notes
  // the length of the log at that moment to show which comes first, the entry or the call.
  scene.AddListener(shaft, [&](const VELNotification& notification) {
    ++heard;
    loggedWhenHeard = scene.Events().size();
    EXPECT_STREQ(notification.GetNotificationName(), "VELModifyVisProperties");
    // A listener's own host calls count as calls from outside.
    VELIVisProperties_var vis(scene.Object(shaft));
    VELVisPropertiesValues values;
    vis->GetVisProperties(values, VELVisPropertyPick, 0, 0, 0);
  });

  VELIModelEvents_var events(scene.Object(shaft));
  VELIVisProperties_var vis(scene.Object(shaft));
  VELVisPropertiesValues values;
  values.SetOpacity(25, 1);
  velhost::record::Start();
  {
    VELPathElement path;
    VELModifyVisProperties change(vis.GetPointer(), path, 5, VELVisPropertyOpacity, values);
    EXPECT_EQ(scene.State(shaft).references, 4u);  // scene, two handles, the notification
    EXPECT_EQ(events->DispatchEvent(change), S_OK);
    EXPECT_EQ(heard, 1);
    // The notification keeps its own copy of the path and a reference to its object, so it does
    // not depend on the caller's variables. All of it is given back when the block ends, as the
    // counts after it show.
    EXPECT_EQ(velhost::Alive().notifications, 1);
    EXPECT_EQ(velhost::Alive().pathElements, 2);  // ours and the notification's copy
  }
  const auto lines = velhost::record::Lines(
      velhost::record::Take(), {velhost::Op::DispatchEvent, velhost::Op::GetVisProperties});
  velhost::record::Stop();
  // The dispatch is recorded when it begins, so it stands before the read that its listener made
  // while it was still running.
  EXPECT_EQ(lines, (std::vector<std::string>{"DispatchEvent input_shaft type=1 geom=5",
                                             "GetVisProperties input_shaft type=8 geom=0"}));
  // The event was already in the log when the listener ran; a listener may therefore look at the
  // log and find its own event there.
  EXPECT_EQ(loggedWhenHeard, 1u);
  ASSERT_EQ(scene.Events().size(), 1u);
  const velhost::EventRecord& logged = scene.Events()[0];
  EXPECT_EQ(logged.node, shaft);
  EXPECT_EQ(logged.propertyType, VELVisPropertyOpacity);
  EXPECT_EQ(logged.geomType, 5);
  EXPECT_EQ(logged.opacity, 25);
  // -1 marks a value that the notification's record did not hold, the same way the opacity would
  // be marked for a pick change.
  EXPECT_EQ(logged.pick, -1);
  EXPECT_EQ(scene.State(shaft).references, 3u);
  EXPECT_EQ(velhost::Alive().notifications, 0);
  EXPECT_EQ(velhost::Alive().pathElements, 0);
}

TEST_F(SceneTest, AScenePutToKeepNoEventsStillCallsItsListeners) {
  velhost::SceneDescription description = velhost::SampleScene();
  // With this off the log stays empty however many events are sent, so a long run does not pile
  // them up.
  description.keepEvents = false;
  Scene scene(description);
  int heard = 0;
  scene.AddListener(0, [&](const VELNotification&) { ++heard; });
  VELIModelEvents_var events(scene.Object(0));
  VELVisPropertiesValues values;
  VELPathElement path;
  VELModifyVisProperties change(scene.Object(0), path, 0, VELVisPropertyPick, values);
  // One notification may be dispatched several times. Its record is empty, which dispatch accepts
  // as well.
  for (int round = 0; round < 3; ++round) EXPECT_EQ(events->DispatchEvent(change), S_OK);
  EXPECT_EQ(heard, 3);
  EXPECT_TRUE(scene.Events().empty());
}

TEST_F(SceneTest, FailedDispatchAndThrowingConstructorsLeaveNothingBehind) {
  Scene scene(velhost::SampleScene());
  bool heard = false;
  scene.AddListener(0, [&](const VELNotification&) { heard = true; });
  VELIModelEvents_var events(scene.Object(0));
  VELVisPropertiesValues values;
  VELPathElement path;
  VELModifyVisProperties change(scene.Object(0), path, 0, VELVisPropertyPick, values);
  velhost::faults::Arm({velhost::Op::DispatchEvent, 1, velhost::FaultKind::Status, false, E_FAIL});
  EXPECT_EQ(events->DispatchEvent(change), E_FAIL);
  // A dispatch that fails by this fault neither logs the event nor calls the listener: the failure
  // comes before both effects.
  EXPECT_FALSE(heard);
  EXPECT_TRUE(scene.Events().empty());

  for (velhost::Op op : {velhost::Op::PathElement, velhost::Op::ModifyVisProperties,
                         velhost::Op::MaterialConstruct}) {
    // `change` and `path` are still alive, so the counts are not zero here. Comparing before with
    // after isolates what the throwing constructor did.
    const velhost::AliveCounts before = velhost::Alive();
    const ULONG references = scene.State(0).references;
    velhost::faults::Arm({op, 1, velhost::FaultKind::Throw});
    try {
      // A throwing constructor runs no destructor for its object, so anything taken before the
      // throw, such as a path copy or a reference on the scene object, must be given back by the
      // constructor itself. The reference count is compared for that reason.
      if (op == velhost::Op::PathElement) VELPathElement thrown(scene.Object(0));
      if (op == velhost::Op::ModifyVisProperties)
        VELModifyVisProperties thrown(scene.Object(0), path, 0, VELVisPropertyPick, values);
      // The delete matters when the fault does not fire: the test then fails for the missing throw
      // alone, without a leaked material confusing the result.
      if (op == velhost::Op::MaterialConstruct) delete new VELGraphicMaterial;
      ADD_FAILURE() << velhost::OpName(op) << " did not throw";
    } catch (const VELError& error) {
      EXPECT_EQ(error.Code(), velhost::kFaultErrorCode);
    }
    velhost::faults::Disarm();
    const velhost::AliveCounts after = velhost::Alive();
    EXPECT_EQ(after.pathElements, before.pathElements) << velhost::OpName(op);
    EXPECT_EQ(after.notifications, before.notifications) << velhost::OpName(op);
    EXPECT_EQ(after.materials, before.materials) << velhost::OpName(op);
    EXPECT_EQ(after.objects, before.objects) << velhost::OpName(op);
    EXPECT_EQ(scene.State(0).references, references) << velhost::OpName(op);
  }
}

// ---------------------------------------------------------------------------
// The render map.

TEST_F(SceneTest, RenderMapKeysByIdentityAndHoldsWhatItDraws) {
  Scene scene(velhost::SampleScene());
  const int gear = scene.Find("output_gear");
  // Registering an opacity gives back an index that counts from 1; PushType takes this index and
  // not the opacity. An index that was not handed out is refused, and so is an empty handle.
  const int index = PLMSimRenderMap::SetOpacity(0.5f);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(PLMSimRenderMap::SetOpacity(1.0f), 2);
  EXPECT_EQ(PLMSimRenderMap::PushType(VELBaseUnknown_var(), index), E_INVALIDARG);
  EXPECT_EQ(PLMSimRenderMap::PushType(scene.Object(gear), 99), E_INVALIDARG);

  ASSERT_EQ(PLMSimRenderMap::PushType(scene.Interface(gear, Iface::VisProperties), 2), S_OK);
  ASSERT_EQ(PLMSimRenderMap::PushType(scene.Interface(gear, Iface::GeoVisu), index), S_OK);
  // Both pushes name the same object through different interfaces, so they share one entry and one
  // reference. The later push replaces the earlier: 0.5 is drawn, not 1.0.
  EXPECT_EQ(velhost::RenderMap().entries, 1);
  EXPECT_EQ(scene.State(gear).references, 2u);
  EXPECT_TRUE(velhost::RenderMapHolds(scene.Object(gear)));
  // A negative opacity means that the map does not draw the object. The entry exists already, but
  // nothing is drawn before Enable.
  EXPECT_LT(velhost::RenderMapOpacityOf(scene.Object(gear)), 0.0f);  // not enabled
  PLMSimRenderMap::Enable();
  EXPECT_EQ(velhost::RenderMapOpacityOf(scene.Object(gear)), 0.5f);

  // Popping works through yet another interface of the object and gives the entry's reference
  // back.
  EXPECT_EQ(PLMSimRenderMap::PopType(scene.Interface(gear, Iface::NavEntity)), S_OK);
  EXPECT_FALSE(velhost::RenderMapHolds(scene.Object(gear)));
  EXPECT_EQ(scene.State(gear).references, 1u);

  // Removing an opacity leaves what was pushed under it in place, not drawn.
  PLMSimRenderMap::PushType(scene.Object(gear), index);
  PLMSimRenderMap::RemoveColor(index);
  // The other opacity is still registered and the map is still enabled, so the negative answer
  // below comes from the removed index alone. The entry goes on holding its object.
  EXPECT_EQ(velhost::RenderMap().opacities, 1);
  EXPECT_TRUE(velhost::RenderMapHolds(scene.Object(gear)));
  EXPECT_LT(velhost::RenderMapOpacityOf(scene.Object(gear)), 0.0f);
  EXPECT_EQ(velhost::Alive().renderMapEntries, 1);
  // The reset drops the leftover entry with its reference and switches the map off, so a test need
  // not pop everything it pushed.
  velhost::ResetProcessState();
  EXPECT_EQ(scene.State(gear).references, 1u);
  EXPECT_EQ(velhost::RenderMap().entries, 0);
  EXPECT_FALSE(velhost::RenderMap().enabled);
}

// ---------------------------------------------------------------------------
// The display model.

// top (assembly)
//   sub (assembly, blue)
//     red (part, red), bare (part, no material)
//   plain (assembly, no material)
//     green (part, green), none (part, no material)
class DisplayTest : public SceneTest {
 protected:
  static SceneDescription Description() {
    SceneDescription description;
    const int top = description.Assembly("top");
    const int sub = description.Assembly("sub", top);
    description.nodes[sub].material = kBlue;
    description.Part("red", sub, kRed);
    const int bare = description.Part("bare", sub, kRed);
    // Part asks for a colour, so the material is taken away afterwards. This leaves a part whose
    // colour has to come from an ancestor, here the blue of `sub`; `none` further down finds no
    // material on its way up.
    description.nodes[bare].material.reset();
    const int plain = description.Assembly("plain", top);
    description.Part("green", plain, kGreen);
    const int none = description.Part("none", plain, kRed);
    description.nodes[none].material.reset();
    return description;
  }
};

// Forcing a colour takes both steps, a material and the override mode. The representation holds
// the material's only reference, so nothing is left to release. A failed assertion leaves this
// helper but not the test that called it.
void Override(Scene& scene, const char* name, Rgb colour, int active = 1) {
  VELRep* rep = RepOf(scene.Object(scene.Find(name)));
  ASSERT_NE(rep, nullptr);
  rep->SetMaterial(NewMaterial(colour, active));
  rep->SetInheritanceMode(VELInheritanceOverride);
}

void Write(Scene& scene, const char* name, VELVisPropertyType type, unsigned value) {
  VELIVisProperties_var vis(scene.Object(scene.Find(name)));
  VELVisPropertiesValues values;
  // A pick write needs the pick value in the record; the other types used here, Opacity and
  // OpacityBelow, both take an opacity. Setting the wrong one would make the write fail.
  if (type == VELVisPropertyPick)
    values.SetPickAttr(static_cast<VELPickAttribut>(value));
  else
    values.SetOpacity(value, 1);
  ASSERT_EQ(vis->SetVisProperties(values, type, 5, 0, 0), S_OK);
}

void Hide(Scene& scene, const char* name) {
  VELIVisProperties_var vis(scene.Object(scene.Find(name)));
  VELVisPropertiesValues values;
  // The current values are read first, since the write goes through the opacity type and needs an
  // opacity in the record; the object thus keeps its own. Reading after SetShowAttr would
  // overwrite the 0, because this type fills show as well.
  vis->GetVisProperties(values, VELVisPropertyAll, 5, 0, 0);
  values.SetShowAttr(0);
  ASSERT_EQ(vis->SetVisProperties(values, VELVisPropertyOpacity, 5, 0, 0), S_OK);
}

// Each call registers another opacity, even for the same value. Enabling concerns the whole map
// and not this one object, so passing false tests an entry that exists but is not drawn.
void Push(Scene& scene, const char* name, float opacity, bool enable = true) {
  const int index = PLMSimRenderMap::SetOpacity(opacity);
  ASSERT_EQ(PLMSimRenderMap::PushType(scene.Object(scene.Find(name)), index), S_OK);
  if (enable) PLMSimRenderMap::Enable();
}

TEST_F(DisplayTest, WhatAPersonSees) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> change;
    const char* node;
    Look look;  // opacity, pickable, colour, renderMap, shown
  };
  const Case cases[] = {
      {"own colour", [](Scene&) {}, "red", {100, true, kRed, false, true}},
      {"nearest ancestor's colour", [](Scene&) {}, "bare", {100, true, kBlue, false, true}},
      {"grey without any material", [](Scene&) {}, "none", {100, true, kGrey, false, true}},
      {"override forces its colour down",
       [](Scene& s) { Override(s, "top", kGhostWhite); },
       "red",
       {100, true, kGhostWhite, false, true}},
      {"topmost override wins",
       [](Scene& s) {
         // Both ancestors force a colour. The one nearer the top decides, the opposite of ordinary
         // materials, where the nearest ancestor gives the colour.
         Override(s, "sub", kGreen);
         Override(s, "top", kGhostWhite);
       },
       "red",
       {100, true, kGhostWhite, false, true}},
      {"inactive override forces nothing",
       [](Scene& s) { Override(s, "top", kGhostWhite, 0); },
       "red",
       {100, true, kRed, false, true}},
      {"opacity handed down",
       [](Scene& s) { Write(s, "top", VELVisPropertyOpacityBelow, 25); },
       "green",
       {25, true, kGreen, false, true}},
      {"handed-down opacity spares the object itself",
       [](Scene& s) { Write(s, "top", VELVisPropertyOpacityBelow, 25); },
       "top",
       {100, true, kGrey, false, true}},
      {"own opacity below the inherited one",
       [](Scene& s) {
         // Green receives 25 from above and has 10 of its own. The result is the smaller, 10, and
         // not a product of the two.
         Write(s, "top", VELVisPropertyOpacityBelow, 25);
         Write(s, "green", VELVisPropertyOpacity, 10);
       },
       "green",
       {10, true, kGreen, false, true}},
      {"unpickable ancestor",
       [](Scene& s) { Write(s, "plain", VELVisPropertyPick, 0); },
       "none",
       {100, false, kGrey, false, true}},
      {"hidden ancestor", [](Scene& s) { Hide(s, "sub"); }, "red", {100, true, kRed, false, false}},
      // Drawn as one of the map's own: an ancestor's ghost does not reach
      // its colour, its opacity or its picking.
      {"render map: own colour at the registered opacity, picked as its own",
       [](Scene& s) {
         // All three effects of a ghosted ancestor are applied, and none reaches the pushed part:
         // it keeps red, shows 100 and can be picked.
         Override(s, "top", kGhostWhite);
         Write(s, "top", VELVisPropertyOpacityBelow, 25);
         Write(s, "top", VELVisPropertyPick, 0);
         Push(s, "red", 1.0f);
       },
       "red",
       {100, true, kRed, true, true}},
      {"render map: its own pick attribute still counts",
       [](Scene& s) {
         Write(s, "red", VELVisPropertyPick, 0);
         Push(s, "red", 1.0f);
       },
       "red",
       {100, false, kRed, true, true}},
      {"render map: nearest non-override ancestor's colour",
       [](Scene& s) {
         // `bare` has no material and `top` forces white, yet the part turns blue: the colour
         // comes from `sub`, which is not an override. The registered 0.5 shows as 50.
         Override(s, "top", kGhostWhite);
         Push(s, "bare", 0.5f);
       },
       "bare",
       {50, true, kBlue, true, true}},
      {"render map disabled draws nothing",
       [](Scene& s) {
         // The same push without Enable has no effect, so the override from above colours the part
         // as usual.
         Override(s, "top", kGhostWhite);
         Push(s, "red", 1.0f, false);
       },
       "red",
       {100, true, kGhostWhite, false, true}},
      {"render map: removed opacity draws nothing",
       [](Scene& s) {
         // With its opacity removed the entry draws nothing, and green falls back on the 25 handed
         // down, not the 100 it was pushed with. The index 1 is that of the first opacity
         // registered since the last reset, so this depends on the loop resetting after each case.
         Write(s, "top", VELVisPropertyOpacityBelow, 25);
         Push(s, "green", 1.0f);
         PLMSimRenderMap::RemoveColor(1);
       },
       "green",
       {25, true, kGreen, false, true}},
  };
  for (const Case& c : cases) {
    Scene scene(Description());
    c.change(scene);
    const int node = scene.Find(c.node);
    const Look seen = scene.Displayed(node);
    EXPECT_EQ(seen, c.look) << c.name << ": opacity " << seen.opacity << " pickable "
                            << seen.pickable << " colour " << seen.colour.r << "," << seen.colour.g
                            << "," << seen.colour.b << " renderMap " << seen.renderMap << " shown "
                            << seen.shown;
    // The look of one node and the look from the pass over all nodes are worked out by separate
    // calls and have to agree in each case.
    EXPECT_EQ(scene.DisplayAll()[node], seen) << c.name;
    // This must come before Teardown: an object still held by the map would be reported as left
    // over, and the next case would find old entries and indices.
    velhost::ResetProcessState();  // lets go of what the render map holds
    EXPECT_TRUE(scene.Teardown().Clean()) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Teardown.

// A data extension of "ASMProduct" objects that keeps a handle on its
// product, as real extensions do: a cycle that only teardown's order breaks.
class HoldingExtension final : public KEPIProductShadingAndColors {
 public:
  // The cast starts at the extension and ends on the product it extends, where the handle takes a
  // reference. The product's count therefore stays above zero as long as the extension lives.
  HoldingExtension() : _product(static_cast<VELBaseUnknown*>(this)) {}
  // The operations do nothing, as the tests need this class for its lifetime and not for what it
  // does.
  HRESULT Ghost(unsigned char) override { return E_NOTIMPL; }
  HRESULT Unghost() override { return E_NOTIMPL; }
  HRESULT SetSemiTransparent() override { return E_NOTIMPL; }
  HRESULT Restore() override { return E_NOTIMPL; }
  HRESULT SaveInitialState() override { return E_NOTIMPL; }
  HRESULT GhostWithColor(int) override { return E_NOTIMPL; }
  const VELMetaClass* GetMetaObject() const override { return Meta(); }

  // Registers the class with the runtime on first use and returns the same description afterwards.
  // The function-local static makes this happen once for the process. A test calls it before it
  // asks a product for the interface, since without the entry the cast would find no extension.
  static const VELMetaClass* Meta() {
    static VELMetaClass* const meta = [] {
      VELMetaClass* made =
          fct_RetrieveMetaObject("SceneTestHoldingExtension", VELTypeOfClassDataExtension,
                                 KEPIProductShadingAndColors::MetaObject(), "ASMProduct",
                                 "SceneTest", sizeof(HoldingExtension));
      made->SetExtensionOf(fct_FindMetaObject("ASMProduct"));
      // This entry ties the class and the interface to Factory, which is how a cast on an
      // "ASMProduct" gets to the extension. It is static so that it outlives the lambda.
      static VELFillDictionary entry(made, KEPIProductShadingAndColors::MetaObject(), &Factory,
                                     nullptr, 1);
      return made;
    }();
    return meta;
  }

 private:
  static VELBaseUnknown* Create() { return new HoldingExtension; }
  // Hands Create to the runtime instead of calling it, so the runtime decides whether a new
  // extension has to be made for this object.
  static IUnknown* Factory(VELBaseUnknown* object, VELBaseUnknown* extended) {
    return ToCreateBOA(object, extended, Meta(), IID_KEPIProductShadingAndColors, &Create);
  }
  VELIVisProperties_var _product;
};

SceneDescription ExtendedProduct() {
  SceneDescription description;
  description.Part("extended", -1, kRed);
  // The extension is declared for this type, so the part must have it for the cast to succeed.
  description.nodes[0].type = "ASMProduct";
  return description;
}

TEST_F(SceneTest, TeardownReleasesExtensionsBeforeObjects) {
  HoldingExtension::Meta();
  Scene scene(ExtendedProduct());
  {
    KEPIProductShadingAndColors_var extension(scene.Object(0));
    ASSERT_FALSE(!extension);
    // A second cast, from another interface, reaches the same extension and does not make a new
    // one. The block then ends, so that neither handle counts in what follows.
    EXPECT_TRUE(extension ==
                KEPIProductShadingAndColors_var(scene.Interface(0, Iface::GeoVisu)).GetPointer());
    EXPECT_EQ(extension->GetImpl(0), scene.Object(0));
  }
  // With both handles gone the extension is still there, because its object keeps it. Together
  // with the extension's handle on the product this closes the cycle.
  EXPECT_TRUE(scene.State(0).hasExtension);
  EXPECT_EQ(scene.State(0).references, 2u);  // the scene's and the extension's
  EXPECT_EQ(velhost::Alive().extensions, 1);
  // Teardown drops the extension first, and with it the second reference; the product can then go
  // with the scene's. In the other order the product would still be held when its turn came.
  const velhost::TeardownReport report = scene.Teardown();
  EXPECT_TRUE(report.Clean()) << report.Describe();
}

TEST_F(SceneTest, TeardownReportsAProductAnExtensionHeldOnToKeepsAlive) {
  HoldingExtension::Meta();
  // Declared outside the block so that it outlives the scene. It holds the extension and not the
  // product.
  KEPIProductShadingAndColors_var kept;
  {
    Scene scene(ExtendedProduct());
    kept = KEPIProductShadingAndColors_var(scene.Object(0));
    const velhost::TeardownReport report = scene.Teardown();
    // The product is reported although no handle of the test points to it: `kept` holds the
    // extension, and the extension holds the product. The name of a leftover may thus point to an
    // object held only indirectly.
    EXPECT_EQ(report.leftovers, std::vector<std::string>{"extended"});
    EXPECT_EQ(report.alive.extensions, 1);
  }
  // Letting go here frees the extension and through it the product, after their scene is gone.
  // TearDown checks that nothing remains.
  kept = KEPIProductShadingAndColors_var();
}

TEST_F(SceneTest, TeardownIsCleanWhenNothingIsHeld) {
  Scene scene(velhost::SampleScene());
  // Without objects to begin with, a clean report would prove nothing.
  EXPECT_GT(velhost::Alive().sceneObjects, 0);
  const velhost::TeardownReport report = scene.Teardown();
  EXPECT_TRUE(report.Clean()) << report.Describe();
  EXPECT_EQ(report.Describe(), "clean");
  // The scene is empty after Teardown, so node indices found before it must not be used any more.
  EXPECT_EQ(scene.Size(), 0);
}

TEST_F(SceneTest, TeardownReportsObjectsStillHeldAndKeepsThemUsable) {
  VELIVisProperties_var kept;
  {
    Scene scene(velhost::SampleScene());
    const int bolt = scene.Find("bolt_3");
    // One handle on one interface is enough to keep the whole object; the rest of the scene is
    // still taken down, as the single leftover shows.
    kept = VELIVisProperties_var(scene.Object(bolt));
    EXPECT_EQ(velhost::SceneOf(kept.GetPointer()), &scene);
    const velhost::TeardownReport report = scene.Teardown();
    EXPECT_FALSE(report.Clean());
    EXPECT_EQ(report.leftovers, std::vector<std::string>{"bolt_3"});
    EXPECT_EQ(report.alive.sceneObjects, 1);
    EXPECT_NE(report.Describe().find("bolt_3"), std::string::npos) << report.Describe();
  }
  // The held object outlives its scene: still answers, no longer navigates.
  EXPECT_EQ(velhost::SceneOf(kept.GetPointer()), nullptr);
  VELVisPropertiesValues values;
  EXPECT_EQ(kept->GetVisProperties(values, VELVisPropertyPick, 0, 0, 0), S_OK);
  // Casting still works, because the interfaces belong to the object. Navigation needs the scene,
  // so it fails and leaves the entity null.
  VELIPLMNavOccurrence_var nav(kept.GetPointer());
  VELIPLMNavEntity* entity = nullptr;
  EXPECT_EQ(nav->GetNavEntity(entity), E_FAIL);
  EXPECT_EQ(entity, nullptr);
  // Both handles hold the same object, so giving up this one leaves it alive; only the release of
  // `kept` further down frees it.
  nav = VELIPLMNavOccurrence_var();
  EXPECT_EQ(velhost::Alive().sceneObjects, 1);
  kept = VELIVisProperties_var();
  EXPECT_TRUE(velhost::Alive().Nothing()) << velhost::Alive().Describe();
}

}  // namespace
