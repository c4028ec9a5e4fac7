#pragma once
// A built scene's data, shared by the scene, its objects and the services
// that look objects up by address (descendants query, record names).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velhost/Scene.h"

namespace velhost::detail {

class SceneObject;

struct SceneData {
  Scene* scene = nullptr;  // null once torn down
  std::vector<NodeDescription> descriptions;
  std::vector<std::vector<int>> children;  // product tree, extra children excluded
  std::vector<int> roots;
  std::unordered_map<std::string_view, int> names;  // views into the node names

  // Every object in one block: slot i holds the object of node nodeOfSlot[i].
  std::byte* arena = nullptr;
  std::size_t arenaBytes = 0;
  std::vector<int> nodeOfSlot;
  std::vector<SceneObject*> objects;  // by node

  std::unordered_map<int, std::vector<std::function<void(const VELNotification&)>>> listeners;
  std::vector<EventRecord> events;
  bool keepEvents = true;

  // Visit marks of the descendants query: a node is visited in the current
  // walk when its mark equals `epoch`, so a walk costs its subtree only.
  std::vector<std::uint32_t> marks;
  std::uint32_t epoch = 0;

  std::int64_t live = 0;  // objects constructed and not yet destroyed
  bool tornDown = false;
  bool retired = false;  // kept after teardown for leftovers still held

  ~SceneData();
  // The node whose object (or one of its interfaces) lies at `address`, or -1.
  int NodeAt(const void* address) const noexcept;
};

// Arenas by address, for every scene whose memory is still in place.
void RegisterArena(SceneData* data);
void UnregisterArena(SceneData* data) noexcept;
SceneData* ArenaAt(const void* address) noexcept;
// Keeps a torn-down scene's data until its last leftover object is gone.
void Retire(SceneData* data);
// Called as a scene object's memory is given back: frees a retired scene
// whose last object that was.
void ObjectGone(const void* address) noexcept;

// The name of a scene object, by identity (GetImpl(0) of any of its
// interfaces), for the call record and the reports (Scene.cpp).
bool SceneObjectName(const VELBaseUnknown* identity, std::string& name);

// The scene data and node of a host object: a scene object or any of its
// interfaces, or an extension of one. False for anything else.
bool LocateNode(const VELBaseUnknown* object, SceneData*& data, int& node) noexcept;

}  // namespace velhost::detail
