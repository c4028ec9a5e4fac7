/*
 * Turns raw addresses back into the scene arena and node they lie in. A process-wide registry,
 * keyed by arena start and guarded by a mutex, finds the candidate arena, and that scene's slot
 * table then gives the node. The same lookup drives release: when an object's memory is given
 * back, ObjectGone finds its arena and frees the data once it is retired and holds no live object.
 */
#include "scene/SceneData.h"

#include <map>
#include <mutex>
#include <new>

#include "runtime/ObjectState.h"
#include "scene/SceneObject.h"

namespace velhost::detail {
namespace {

struct ArenaRegistry {
  std::mutex mutex;
  std::map<std::uintptr_t, SceneData*> byStart;
};

// Function-local: scene objects may be released by static destructors at exit.
ArenaRegistry& Registry() {
  static ArenaRegistry* const registry = new ArenaRegistry;
  return *registry;
}

std::uintptr_t Address(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

}  // namespace

SceneData::~SceneData() {
  if (arena) ::operator delete (arena, std::align_val_t{alignof(SceneObject)});
}

int SceneData::NodeAt(const void* address) const noexcept {
  const std::uintptr_t start = Address(arena);
  const std::uintptr_t at = Address(address);
  if (!arena || at < start || at >= start + arenaBytes) return -1;
  // Division rounds down, so an interface's address inside an object gives that object's slot:
  // with 200-byte objects, offset 450 is slot 2.
  const std::size_t slot = (at - start) / sizeof(SceneObject);
  if (slot >= nodeOfSlot.size()) return -1;
  return nodeOfSlot[slot];
}

void RegisterArena(SceneData* data) {
  if (!data->arena) return;
  ArenaRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.byStart[Address(data->arena)] = data;
}

void UnregisterArena(SceneData* data) noexcept {
  if (!data->arena) return;
  ArenaRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.byStart.erase(Address(data->arena));
}

SceneData* ArenaAt(const void* address) noexcept {
  if (!address) return nullptr;
  ArenaRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  // upper_bound finds the first arena starting after the address, so only the one before it can
  // hold it. With arenas at 0x1000 and 0x5000, 0x4000 selects 0x1000, and NodeAt rejects it if
  // that arena ends earlier.
  auto after = registry.byStart.upper_bound(Address(address));
  if (after == registry.byStart.begin()) return nullptr;
  SceneData* data = std::prev(after)->second;
  return data->NodeAt(address) >= 0 ? data : nullptr;
}

void Retire(SceneData* data) { data->retired = true; }

void ObjectGone(const void* address) noexcept {
  SceneData* data = ArenaAt(address);
  if (!data || !data->retired || data->live > 0) return;
  // Must come before the delete, since the registry key is read from data->arena.
  UnregisterArena(data);
  delete data;
}

bool LocateNode(const VELBaseUnknown* object, SceneData*& data, int& node) noexcept {
  if (!object) return false;
  data = ArenaAt(object);
  if (!data) {
    const VELBaseUnknown* extended = ExtendedObject(object);
    if (!extended) return false;
    data = ArenaAt(extended);
    object = extended;
  }
  if (!data || data->tornDown) return false;
  node = data->NodeAt(object);
  return node >= 0;
}

}  // namespace velhost::detail
