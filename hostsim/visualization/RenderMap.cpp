// The process-wide render map and the live counts.

#include "velhost/RenderMap.h"

#include <unordered_map>
#include <utility>

#include "VELVisualization.h"
#include "record/HostEntry.h"
#include "record/RecordText.h"
#include "runtime/ObjectState.h"
#include "velhost/Alive.h"
#include "visualization/RenderMapAccess.h"

using velhost::Op;
using velhost::detail::HostEntry;
using velhost::detail::HostInternal;

namespace {

struct Entry {
  VELBaseUnknown_var handle;  // the map holds the object while it is pushed
  // 0 is never handed out by SetOpacity, whose indices start at 1, so a fresh entry refers to no
  // opacity.
  int index = 0;
};

// Two tables joined by index: an entry names its opacity by number, several entries may name the
// same one, and an entry may outlast the opacity it names.
struct RenderMapData {
  bool enabled = false;
  // Goes up with each SetOpacity and is not wound back by RemoveColor, so a removed index is not
  // reused until the map is reset.
  int nextIndex = 1;
  std::unordered_map<int, float> opacities;
  std::unordered_map<const VELBaseUnknown*, Entry> entries;  // by identity
};

RenderMapData& Map() {
  static RenderMapData* const map = new RenderMapData;  // outlives static destructors
  return *map;
}

// GetImpl(0) of the object, or the pointer itself when that gives nothing.
const VELBaseUnknown* IdentityOf(VELBaseUnknown* object) {
  // Null is never a key, because PushType refuses it, so a lookup with null finds nothing.
  if (!object) return nullptr;
  HostInternal internal;
  // Pushing and popping may come through different interface pointers of one object; both must
  // arrive at the same key.
  VELBaseUnknown* identity = object->GetImpl(0);
  return identity ? identity : object;
}

}  // namespace

int PLMSimRenderMap::SetOpacity(float opacity) {
  HostEntry entry(Op::RenderMapSetOpacity, nullptr,
                  [&] { return "opacity=" + velhost::detail::FloatText(opacity); });
  // Out-of-range values are drawn as the nearest valid one.
  if (!(opacity >= 0.0f)) opacity = 0.0f;
  // The negated test above also catches NaN, for which every comparison is false, and makes it 0.
  // Here 1.7 becomes 1.0.
  if (opacity > 1.0f) opacity = 1.0f;
  RenderMapData& map = Map();
  // The first call after start or reset returns 1. Equal opacities still get an index each, so
  // removing one does not affect the other.
  const int index = map.nextIndex++;
  map.opacities[index] = opacity;
  return index;
}

void PLMSimRenderMap::RemoveColor(int index) noexcept {
  HostEntry entry(Op::RenderMapRemoveColor, nullptr,
                  [&] { return "index=" + std::to_string(index); });
  // Objects pushed with this index stay in the map and stay held; they are just no longer drawn
  // with an opacity. Erasing an unknown index does nothing.
  Map().opacities.erase(index);
}

void PLMSimRenderMap::Enable() {
  HostEntry entry(Op::RenderMapEnable);
  Map().enabled = true;
}

void PLMSimRenderMap::Disable() {
  HostEntry entry(Op::RenderMapDisable);
  // Entries and opacities are kept, so Enable brings the same drawing back.
  Map().enabled = false;
}

HRESULT PLMSimRenderMap::PushType(const VELBaseUnknown_var& object, int index) {
  HostEntry entry(Op::RenderMapPushType, object.GetPointer(),
                  [&] { return "index=" + std::to_string(index); });
  if (entry.Failed()) return entry.Status();
  if (object.IsNull()) return E_INVALIDARG;
  RenderMapData& map = Map();
  // Checked only at the time of the push; the index may still be removed later, which
  // RenderMapDraws allows for.
  if (map.opacities.find(index) == map.opacities.end()) return E_INVALIDARG;
  const VELBaseUnknown* identity = IdentityOf(object.GetPointer());
  Entry replaced;
  {
    // Makes an empty entry for an object not yet pushed. One pushed with index 1 and then with 2
    // keeps a single entry, now with index 2, so a single PopType withdraws it.
    Entry& slot = map.entries[identity];
    replaced = std::move(slot);
    slot.handle = object;
    slot.index = index;
  }
  return S_OK;  // `replaced` lets its handle go only now, outside the map
}

HRESULT PLMSimRenderMap::PopType(const VELBaseUnknown_var& object) {
  HostEntry entry(Op::RenderMapPopType, object.GetPointer());
  if (entry.Failed()) return entry.Status();
  if (object.IsNull()) return S_FALSE;
  RenderMapData& map = Map();
  auto found = map.entries.find(IdentityOf(object.GetPointer()));
  if (found == map.entries.end()) return S_FALSE;
  // Out of the map before the release: the last reference may run module code.
  Entry withdrawn = std::move(found->second);
  // Erased while `withdrawn` still holds the object, so the map is already consistent when that
  // handle goes at the end of the function.
  map.entries.erase(found);
  return S_OK;
}

// ---------------------------------------------------------------------------

namespace velhost {

namespace detail {

// Nothing is different from an opacity of 0, which is a valid value; hence the optional.
std::optional<float> RenderMapDraws(const VELBaseUnknown* identity) noexcept {
  const RenderMapData& map = Map();
  if (!map.enabled) return std::nullopt;
  auto found = map.entries.find(identity);
  if (found == map.entries.end()) return std::nullopt;
  auto opacity = map.opacities.find(found->second.index);
  if (opacity == map.opacities.end()) return std::nullopt;
  return opacity->second;
}

std::int64_t RenderMapEntryCount() noexcept {
  return static_cast<std::int64_t>(Map().entries.size());
}

std::int64_t RenderMapOpacityCount() noexcept {
  return static_cast<std::int64_t>(Map().opacities.size());
}

void ResetRenderMap() noexcept {
  RenderMapData& map = Map();
  // Taken out first: releasing a held object may call back into the map.
  auto entries = std::move(map.entries);
  // A moved-from map is only guaranteed to be valid, not empty, so it is cleared explicitly.
  map.entries.clear();
  map.opacities.clear();
  map.enabled = false;
  // Numbering starts over, so an index kept from before the reset may come to name a new opacity.
  map.nextIndex = 1;
  HostInternal internal;
  // Cleared by hand because `internal` is declared later and would be destroyed first; left to
  // scope exit, the handles would be released outside the host's own scope.
  entries.clear();
}

}  // namespace detail

RenderMapState RenderMap() {
  const RenderMapData& map = Map();
  return {map.enabled, static_cast<int>(map.opacities.size()),
          static_cast<int>(map.entries.size())};
}

// -1 cannot be mistaken for an opacity, since SetOpacity clamps what it stores to 0..1.
float RenderMapOpacityOf(const VELBaseUnknown* object) {
  const auto drawn = detail::RenderMapDraws(IdentityOf(const_cast<VELBaseUnknown*>(object)));
  return drawn ? *drawn : -1.0f;
}

// Looks at the entries alone: it is true for a pushed object even while the map is disabled or its
// opacity has been removed.
bool RenderMapHolds(const VELBaseUnknown* object) {
  const RenderMapData& map = Map();
  return map.entries.count(IdentityOf(const_cast<VELBaseUnknown*>(object))) != 0;
}

AliveCounts Alive() {
  // A copy, so filling in the two render map figures does not write to the shared counters.
  AliveCounts alive = detail::Count();
  alive.renderMapEntries = detail::RenderMapEntryCount();
  alive.renderMapOpacities = detail::RenderMapOpacityCount();
  return alive;
}

// Opacities left in the map are not tested. With one opacity and all else at zero this is true,
// while Describe still gives "1 render map opacity".
bool AliveCounts::Nothing() const noexcept {
  return objects == 0 && sceneObjects == 0 && extensions == 0 && materials == 0 &&
         renderMapEntries == 0 && pathElements == 0 && notifications == 0 && handleLists == 0;
}

std::string AliveCounts::Describe() const {
  struct Item {
    std::int64_t count;
    const char* one;
    const char* many;
  };
  const Item items[] = {
      {objects, "object", "objects"},
      {sceneObjects, "scene object", "scene objects"},
      {extensions, "extension", "extensions"},
      {materials, "material", "materials"},
      {renderMapEntries, "render map entry", "render map entries"},
      {renderMapOpacities, "render map opacity", "render map opacities"},
      {pathElements, "path element", "path elements"},
      {notifications, "notification", "notifications"},
      {handleLists, "handle list", "handle lists"},
  };
  std::string text;
  // Zero counts are skipped: two materials and one handle list give "2 materials, 1 handle list".
  for (const Item& item : items) {
    if (item.count == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(item.count) + " " + (item.count == 1 ? item.one : item.many);
  }
  return text.empty() ? "nothing" : text;
}

}  // namespace velhost
