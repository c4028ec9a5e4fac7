// HandleSet on live host objects: one entry per object whatever interface its
// handle is on, identity order with the empty handle first, insertion order
// newest first, references held and given back, and one GetImpl(0) per
// operation, never one per held handle.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ghosting/HandleSet.h"
#include "support/GhostingTestSupport.h"
#include "support/TestHost.h"
#include "velhost/Faults.h"
#include "velhost/Ops.h"
#include "velhost/Scene.h"

namespace kepmrl::test {
namespace {

using velhost::Iface;
using velhost::Op;
using velhost::Scene;
using velhost::SceneDescription;

// Six parts below one assembly, addresses shuffled so that insertion order
// and identity order differ.
SceneDescription SixParts(std::uint64_t seed) {
  SceneDescription description;
  const int root = description.Assembly("Root");
  for (int i = 0; i < 6; ++i) description.Part("P" + std::to_string(i), root, {0.2f, 0.3f, 0.4f});
  description.shuffleSeed = seed;
  return description;
}

std::vector<VELBaseUnknown*> ByIdentity(const HandleSet& set) {
  std::vector<VELBaseUnknown*> walked;
  set.ForEachByIdentity([&](const VELBaseUnknown_var& h) { walked.push_back(h.GetPointer()); });
  return walked;
}

std::vector<VELBaseUnknown*> NewestFirst(const HandleSet& set) {
  std::vector<VELBaseUnknown*> walked;
  set.ForEachNewestFirst([&](const VELBaseUnknown_var& h) { walked.push_back(h.GetPointer()); });
  return walked;
}

class HandleSetTest : public HostTest {};

TEST_F(HandleSetTest, KeepsOneEntryPerObjectWhateverInterfaceItsHandleIsOn) {
  Scene scene(SixParts(0));
  const int part = scene.Find("P2");
  VELBaseUnknown* object = scene.Object(part);
  VELBaseUnknown* visProperties = scene.Interface(part, Iface::VisProperties);
  VELBaseUnknown* geoVisu = scene.Interface(part, Iface::GeoVisu);
  ASSERT_NE(visProperties, object);
  const ULONG before = scene.State(part).references;
  {
    HandleSet set;
    EXPECT_TRUE(set.Insert(visProperties));
    EXPECT_FALSE(set.Insert(object));
    EXPECT_FALSE(set.Insert(geoVisu));
    EXPECT_EQ(set.Size(), 1u);
    EXPECT_EQ(scene.State(part).references, before + 1) << "one reference per entry";

    const VELBaseUnknown_var* found = set.Find(geoVisu);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetPointer(), visProperties) << "the entry keeps the handle inserted first";
    EXPECT_EQ(set.Find(scene.Object(scene.Find("P3"))), nullptr);

    EXPECT_FALSE(set.Erase(scene.Object(scene.Find("P3"))));
    EXPECT_TRUE(set.Erase(object));
    EXPECT_TRUE(set.Empty());
    EXPECT_EQ(scene.State(part).references, before) << "erasing gives the reference back";
    EXPECT_FALSE(set.Erase(object));
  }
  EXPECT_TRUE(scene.Teardown().Clean());
}

TEST_F(HandleSetTest, WalksByIdentityAndNewestFirstWhateverTheInsertionOrder) {
  for (std::uint64_t seed : {0u, 3u, 11u, 97u}) {
    SCOPED_TRACE(seed);
    Scene scene(SixParts(seed));
    std::vector<int> parts;
    for (const char* name : {"P4", "P0", "P5", "P2", "P1", "P3"}) parts.push_back(scene.Find(name));

    HandleSet set;
    std::vector<VELBaseUnknown*> inserted;
    for (int part : parts) {
      // Handles on an interface sub-object: the order must come from GetImpl(0),
      // not from the handle's own pointer.
      VELBaseUnknown* handle = scene.Interface(part, Iface::ModelEvents);
      set.Insert(handle);
      inserted.push_back(handle);
    }
    set.Insert(VELBaseUnknown_var());
    set.Insert(VELBaseUnknown_var());    // every empty handle is the same key
    set.Insert(scene.Object(parts[0]));  // already held: neither added nor moved

    std::vector<int> byAddress = parts;
    std::sort(byAddress.begin(), byAddress.end(), [&](int a, int b) { return Below(scene, a, b); });
    std::vector<VELBaseUnknown*> expected{nullptr};
    for (int part : byAddress) expected.push_back(scene.Interface(part, Iface::ModelEvents));
    EXPECT_EQ(ByIdentity(set), expected);

    std::vector<VELBaseUnknown*> newest{nullptr};
    newest.insert(newest.end(), inserted.rbegin(), inserted.rend());
    EXPECT_EQ(NewestFirst(set), newest);

    // Erasing one keeps the order of the others, and a re-insertion counts as new.
    set.Erase(scene.Object(parts[2]));
    set.Insert(scene.Object(parts[2]));
    std::vector<VELBaseUnknown*> afterReinsert{scene.Object(parts[2]), nullptr};
    for (auto it = inserted.rbegin(); it != inserted.rend(); ++it)
      if (*it != inserted[2]) afterReinsert.push_back(*it);
    EXPECT_EQ(NewestFirst(set), afterReinsert);

    set.Clear();
    EXPECT_TRUE(set.Empty());
    EXPECT_TRUE(scene.Teardown().Clean());
  }
}

// Thousands of entries inserted and erased at random, in creation order and
// on shuffled addresses, against a plain model: the index keeps finding
// every entry as it grows and as entries leave it, and the holes erasing
// leaves are squeezed out without disturbing either order. Now and then
// room is made ahead for the insertions to come, as the service does before
// its pushes, more or less than they turn out to be; half-way the set is
// cleared and filled again.
TEST_F(HandleSetTest, StaysExactThroughManyInsertionsAndErasures) {
  for (std::uint64_t seed : {0u, 5u}) {
    SCOPED_TRACE(seed);
    SceneDescription description = velhost::BalancedScene(10, 3);
    description.shuffleSeed = seed;
    Scene scene(description);
    std::mt19937 random(static_cast<unsigned>(seed) + 1);
    {
      HandleSet set;
      std::map<std::uintptr_t, VELBaseUnknown*> byIdentity;  // the model
      std::vector<VELBaseUnknown*> inserted;                 // oldest first
      const auto check = [&] {
        std::vector<VELBaseUnknown*> identityOrder;
        for (const auto& [key, object] : byIdentity) identityOrder.push_back(object);
        ASSERT_EQ(ByIdentity(set), identityOrder);
        ASSERT_EQ(NewestFirst(set),
                  std::vector<VELBaseUnknown*>(inserted.rbegin(), inserted.rend()));
      };
      for (int round = 0; round < 4; ++round) {
        // Mostly insertions, in node order (ascending addresses when not shuffled)...
        for (int node = 0; node < scene.Size(); ++node) {
          if (random() % 97 == 0) set.Reserve(random() % 300);
          VELBaseUnknown* object = scene.Object(node);
          const auto key = reinterpret_cast<std::uintptr_t>(object->GetImpl(0));
          const bool fresh = !byIdentity.contains(key);
          if (random() % 3 == 0) continue;
          ASSERT_EQ(set.Insert(object), fresh);
          if (fresh) {
            byIdentity[key] = object;
            inserted.push_back(object);
          }
        }
        check();
        // ...then most of them erased, so that holes outnumber entries.
        for (int node = 0; node < scene.Size(); ++node) {
          VELBaseUnknown* object = scene.Object(node);
          if (random() % 5 == 0) continue;
          const auto key = reinterpret_cast<std::uintptr_t>(object->GetImpl(0));
          ASSERT_EQ(set.Erase(object), byIdentity.erase(key) == 1);
          std::erase(inserted, object);
          ASSERT_EQ(set.Size(), byIdentity.size());
        }
        check();
        for (const auto& [key, object] : byIdentity) ASSERT_TRUE(set.Contains(object));
        if (round == 1) {
          // Cleared half-way: the rounds after it start from nothing.
          set.Clear();
          byIdentity.clear();
          inserted.clear();
          check();
        }
      }
    }
    EXPECT_TRUE(scene.Teardown().Clean()) << "every reference was given back";
  }
}

// A large set is sorted into identity order in room of its own, and a set
// larger still is walked from a sorted list of its own, the set's
// references lent to the visits (none taken or given back for them); when
// no room is to be had for either, the set is sorted in place, to the same
// order.
TEST_F(HandleSetTest, WalksByIdentityAlsoWhenTheSortGetsNoRoom) {
  if (!velhost::faults::GlobalNewWatched()) GTEST_SKIP() << "operator new is not the host's here";
  for (const auto& [fanOut, depth] : {std::pair{10, 3}, std::pair{8, 4}}) {
    SceneDescription description = velhost::BalancedScene(fanOut, depth);
    SCOPED_TRACE(description.nodes.size());
    description.shuffleSeed = 9;
    Scene scene(description);
    {
      HandleSet set;
      std::map<std::uintptr_t, VELBaseUnknown*> byIdentity;
      for (int node = 0; node < scene.Size(); ++node) {
        VELBaseUnknown* object = scene.Object(node);
        ASSERT_TRUE(set.Insert(object));
        byIdentity[reinterpret_cast<std::uintptr_t>(object->GetImpl(0))] = object;
      }
      std::vector<VELBaseUnknown*> expected;
      for (const auto& [key, object] : byIdentity) expected.push_back(object);
      for (const bool room : {true, false}) {
        SCOPED_TRACE(room ? "with room" : "without room");
        // One entry out and in again, so that the order must be made afresh.
        VELBaseUnknown* first = scene.Object(0);
        ASSERT_TRUE(set.Erase(first));
        ASSERT_TRUE(set.Insert(first));
        std::vector<VELBaseUnknown*> walked;
        walked.reserve(set.Size());  // the walk itself then allocates nothing of the test's
        const auto walk = [&] {
          set.ForEachByIdentity(
              [&](const VELBaseUnknown_var& handle) { walked.push_back(handle.GetPointer()); });
        };
        if (room) {
          const auto calls = CallsOf(walk);
          EXPECT_EQ(Count(calls, Op::AddRef) + Count(calls, Op::Release), 0);
        } else {
          velhost::faults::Arm({Op::GlobalNew, 1, velhost::FaultKind::Throw, true});
          walk();
          const bool struck = velhost::faults::Reached();
          velhost::faults::Disarm();
          EXPECT_TRUE(struck) << "the walk asked for room";
        }
        EXPECT_EQ(walked, expected);
      }
    }
    EXPECT_TRUE(scene.Teardown().Clean()) << "every reference was given back";
  }
}

// The host gives these objects no implementation, so they have no identity
// to compare: each is kept apart by the pointer it was handed over as, so
// that two of them never fall together into one entry (the second would
// then never be undone).
TEST_F(HandleSetTest, ObjectsWithoutImplementationAreKeptApartByTheirPointer) {
  SceneDescription description = SixParts(5);
  for (const char* name : {"P3", "P4"}) description.nodes[description.Find(name)].implNull = true;
  Scene scene(description);
  VELBaseUnknown* first = scene.Interface(scene.Find("P3"), Iface::VisProperties);
  VELBaseUnknown* second = scene.Interface(scene.Find("P4"), Iface::VisProperties);
  ASSERT_EQ(first->GetImpl(0), nullptr);
  ASSERT_EQ(second->GetImpl(0), nullptr);
  {
    HandleSet set;
    for (const char* name : {"P0", "P1"}) set.Insert(scene.Object(scene.Find(name)));
    EXPECT_TRUE(set.Insert(first));
    EXPECT_TRUE(set.Insert(second));
    EXPECT_FALSE(set.Insert(first)) << "the same pointer again is the same entry";
    set.Insert(VELBaseUnknown_var());
    const std::vector<VELBaseUnknown*> walked = ByIdentity(set);
    ASSERT_EQ(walked.size(), 5u);
    EXPECT_EQ(walked[0], nullptr);
    EXPECT_TRUE(set.Contains(first));
    EXPECT_TRUE(set.Contains(second));
    EXPECT_TRUE(set.Erase(second));
    EXPECT_TRUE(set.Contains(first));
    EXPECT_FALSE(set.Contains(second));
  }
  EXPECT_TRUE(scene.Teardown().Clean());
}

TEST_F(HandleSetTest, AsksForOneImplementationPerOperationNotPerHeldHandle) {
  Scene scene(SixParts(7));
  std::vector<VELBaseUnknown*> objects;
  for (int i = 0; i < 6; ++i) objects.push_back(scene.Object(scene.Find("P" + std::to_string(i))));
  {
    HandleSet set;
    const auto inserting = CallsOf([&] {
      for (VELBaseUnknown* object : objects) set.Insert(object);
    });
    EXPECT_EQ(Count(inserting, Op::GetImpl), 6);

    const auto lookingUp = CallsOf([&] {
      set.ForEachByIdentity([](const VELBaseUnknown_var&) {});
      set.ForEachNewestFirst([](const VELBaseUnknown_var&) {});
      set.Find(objects[3]);
      set.Erase(objects[4]);
      set.Insert(objects[1]);
    });
    EXPECT_EQ(Count(lookingUp, Op::GetImpl), 3) << "walks ask nothing; each lookup asks once";

    const auto clearing = CallsOf([&] { set.Clear(); });
    EXPECT_EQ(Count(clearing, Op::GetImpl), 0);
    EXPECT_EQ(Count(clearing, Op::Release), 5) << "every held handle is released once";
  }
  EXPECT_TRUE(scene.Teardown().Clean());
}

}  // namespace
}  // namespace kepmrl::test
