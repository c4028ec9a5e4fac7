// Scenes: product structures built into live host objects, their inspection,
// their teardown, and the display model.
//
// The display model says what a person sees of each occurrence. It is one
// forward pass over the nodes (parents come before their children), each
// node derived from its own stored state and what its parent hands down:
//   shown     its own show state and its parent's shown.
//   pickable  its own pick attribute is 1 and so is every ancestor's.
//   opacity   the smaller of its own opacity (property type 1) and the
//             smallest opacity handed down (property type 5) by an ancestor;
//             an object's type-5 opacity applies below it, not to itself.
//   colour    a material counts only while active (activation non-zero).
//             The topmost ancestor-or-self whose representation has bit 4096
//             in its low 23 bits and an active material wins: an override
//             forces its material down over whatever lies below. Else the
//             object's own active material, else the nearest ancestor's,
//             else the default grey Rgb{}.
//   render map  while the map is enabled, an occurrence pushed under an index
//             that is still registered is drawn with renderMap set, opacity
//             round(100 * registered opacity) and its own colour with its
//             ancestors' overrides ignored: its own active material, else the
//             nearest ancestor's active material that is no override, else
//             grey. It draws the occurrence as one of its own: what it
//             draws is picked by the occurrence's own pick attribute, its
//             ancestors' not inherited, as it is not ghosted with them.
//             Showing is not the render map's business.
#include "velhost/Scene.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <random>
#include <stdexcept>
#include <unordered_map>

#include "record/HostEntry.h"
#include "runtime/ObjectState.h"
#include "scene/SceneObject.h"
#include "visualization/RenderMapAccess.h"
#include "visualization/RepAccess.h"

namespace velhost {

using detail::HostInternal;
using detail::SceneData;
using detail::SceneObject;

struct Scene::Impl {
  SceneData* data = nullptr;  // null once torn down
  std::vector<std::string> leftovers;

  void CheckNode(int node) const {
    if (!data) throw std::logic_error("the scene is torn down");
    if (node < 0 || node >= static_cast<int>(data->descriptions.size()))
      throw std::out_of_range("no node " + std::to_string(node) + " in the scene");
  }
};

namespace {

// Validates the description and gives each node's meta-class.
std::vector<const VELMetaClass*> CheckDescription(const SceneDescription& description) {
  const int size = static_cast<int>(description.nodes.size());
  std::vector<const VELMetaClass*> metas;
  metas.reserve(description.nodes.size());
  std::unordered_map<std::string, const VELMetaClass*> byType;
  for (int i = 0; i < size; ++i) {
    const NodeDescription& node = description.nodes[i];
    if (node.parent < -1 || node.parent >= i)
      throw std::invalid_argument("node '" + node.name + "': its parent must come before it");
    for (int extra : node.extraChildren)
      if (extra < 0 || extra >= size)
        throw std::invalid_argument("node '" + node.name + "': extra child out of range");
    if (node.opacity > 100)
      throw std::invalid_argument("node '" + node.name + "': opacity above 100");
    auto found = byType.find(node.type);
    if (found == byType.end()) {
      const VELMetaClass* meta = fct_FindMetaObject(node.type.c_str());
      if (!meta) throw std::invalid_argument("unknown product type '" + node.type + "'");
      found = byType.emplace(node.type, meta).first;
    }
    metas.push_back(found->second);
  }
  return metas;
}

void IndexNodes(SceneData& data) {
  const int size = static_cast<int>(data.descriptions.size());
  data.children.resize(data.descriptions.size());
  data.names.reserve(data.descriptions.size());
  for (int i = 0; i < size; ++i) {
    const NodeDescription& node = data.descriptions[i];
    if (!data.names.emplace(node.name, i).second)
      throw std::invalid_argument("node name '" + node.name + "' is not unique");
    if (node.parent < 0)
      data.roots.push_back(i);
    else
      data.children[node.parent].push_back(i);
  }
  data.marks.assign(data.descriptions.size(), 0);
}

void PlaceSlots(SceneData& data, std::uint64_t seed) {
  const std::size_t size = data.descriptions.size();
  data.nodeOfSlot.resize(size);
  for (std::size_t i = 0; i < size; ++i) data.nodeOfSlot[i] = static_cast<int>(i);
  if (seed != 0) {
    std::mt19937_64 random(seed);
    std::shuffle(data.nodeOfSlot.begin(), data.nodeOfSlot.end(), random);
  }
  if (size == 0) return;
  data.arenaBytes = size * sizeof(SceneObject);
  data.arena = static_cast<std::byte*>(
      ::operator new (data.arenaBytes, std::align_val_t{alignof(SceneObject)}));
}

// A host-made material of the colour, as a part's own material is made.
VELGraphicMaterial* ColourMaterial(const Rgb& colour) {
  auto* material = new VELGraphicMaterial;
  if (!material) throw std::bad_alloc();
  material->SetColor(VELColorDiffuse, colour.r, colour.g, colour.b);
  material->SetColor(VELColorAmbient, 0.25f * colour.r, 0.25f * colour.g, 0.25f * colour.b);
  material->SetMaterialPropertiesActivation(1);
  return material;
}

VELRep* MakeRep(const NodeDescription& node) {
  VELRep* rep = nullptr;
  if (node.rep == RepKind::Bag) rep = new VEL3DBagRep;
  if (node.rep == RepKind::Surfacic) rep = new VELSurfacicRep;
  if (node.rep == RepKind::None) return nullptr;
  if (!rep) throw std::bad_alloc();
  detail::MarkHostOwned(rep);
  VELRepAccess::SetWord(*rep, node.inheritanceWord);
  VELRepAccess::SetValue(*rep, node.repValue);
  if (!node.material) return rep;
  VELGraphicMaterial* material = nullptr;
  try {
    material = ColourMaterial(*node.material);
  } catch (...) {
    rep->Release();
    throw;
  }
  rep->SetMaterial(material);  // the representation's reference is the only one
  return rep;
}

void BuildObjects(SceneData& data, const std::vector<const VELMetaClass*>& metas) {
  const int size = static_cast<int>(data.descriptions.size());
  std::vector<std::size_t> slotOfNode(data.descriptions.size());
  for (int slot = 0; slot < size; ++slot) slotOfNode[data.nodeOfSlot[slot]] = slot;
  data.objects.reserve(data.descriptions.size());
  for (int i = 0; i < size; ++i) {
    void* where = data.arena + slotOfNode[i] * sizeof(SceneObject);
    auto* object = new (where) SceneObject(&data, i, data.descriptions[i], metas[i]);
    data.objects.push_back(object);
    object->SetRep(MakeRep(data.descriptions[i]));
  }
}

// Extensions first (they hold references on objects), then the scene's own
// reference on each object. Gives the objects someone else still holds.
std::vector<std::string> ReleaseAll(SceneData& data) {
  for (SceneObject* object : data.objects) detail::ReleaseExtensions(object->Object());
  std::vector<std::string> leftovers;
  for (SceneObject* object : data.objects) {
    const std::uint32_t held = detail::ReferenceCount(object->Object());
    const int node = object->Node();
    object->Object()->Release();
    if (held > 1) leftovers.push_back(data.descriptions[node].name);
  }
  data.tornDown = true;
  data.scene = nullptr;
  return leftovers;
}

// Frees the scene's data now, or keeps it for objects that are still held.
void Dispose(SceneData* data) {
  if (data->live > 0) {
    detail::Retire(data);
    return;
  }
  detail::UnregisterArena(data);
  delete data;
}

const VELGraphicMaterial* ActiveMaterial(const VELRep* rep) {
  if (!rep) return nullptr;
  const VELGraphicMaterial* material = VELRepAccess::Material(*rep);
  if (!material || material->GetMaterialPropertiesActivation() == 0) return nullptr;
  return material;
}

Rgb DiffuseOf(const VELGraphicMaterial* material) {
  if (!material) return Rgb{};
  Rgb colour;
  material->GetColor(VELColorDiffuse, colour.r, colour.g, colour.b);
  return colour;
}

// What a node hands down to its children.
struct Carry {
  bool shown = true;
  bool pickable = true;
  unsigned below = 100;
  const VELGraphicMaterial* override = nullptr;  // the topmost override above
  const VELGraphicMaterial* nearest = nullptr;   // the nearest active material that is no override
};

Look LookOf(const SceneObject& object, const Carry& parent, Carry& out) {
  const detail::VisState& vis = object.Vis();
  const VELRep* rep = object.Rep();
  const VELGraphicMaterial* own = ActiveMaterial(rep);
  const bool overrides =
      own && (VELRepAccess::Word(*rep) & VELInheritanceModeMask & VELInheritanceOverride);
  out.shown = parent.shown && vis.show != 0;
  out.pickable = parent.pickable && vis.pick == 1;
  out.below = std::min(parent.below, vis.opacityBelow);
  out.override = parent.override ? parent.override : (overrides ? own : nullptr);
  out.nearest = (own && !overrides) ? own : parent.nearest;

  Look look;
  look.shown = out.shown;
  look.pickable = out.pickable;
  look.opacity = std::min(vis.opacityOwn, parent.below);
  look.colour = DiffuseOf(out.override ? out.override : (own ? own : parent.nearest));
  if (auto drawn = detail::RenderMapDraws(object.Object())) {
    look.renderMap = true;
    look.opacity = static_cast<unsigned>(std::lround(100.0f * *drawn));
    look.colour = DiffuseOf(own ? own : parent.nearest);
    look.pickable = vis.pick == 1;
  }
  return look;
}

}  // namespace

// ---------------------------------------------------------------------------

Scene::Scene(const SceneDescription& description) : _impl(std::make_unique<Impl>()) {
  HostInternal internal;
  const std::vector<const VELMetaClass*> metas = CheckDescription(description);
  auto data = std::make_unique<SceneData>();
  data->scene = this;
  data->descriptions = description.nodes;
  data->keepEvents = description.keepEvents;
  IndexNodes(*data);
  PlaceSlots(*data, description.shuffleSeed);
  detail::RegisterArena(data.get());
  try {
    BuildObjects(*data, metas);
  } catch (...) {
    ReleaseAll(*data);
    Dispose(data.release());
    throw;
  }
  _impl->data = data.release();
}

Scene::~Scene() {
  if (_impl->data) Teardown();
}

int Scene::Size() const noexcept {
  return _impl->data ? static_cast<int>(_impl->data->descriptions.size()) : 0;
}

int Scene::Find(std::string_view name) const {
  if (!_impl->data) return -1;
  auto found = _impl->data->names.find(name);
  return found == _impl->data->names.end() ? -1 : found->second;
}

const std::string& Scene::Name(int node) const { return Description(node).name; }

const NodeDescription& Scene::Description(int node) const {
  _impl->CheckNode(node);
  return _impl->data->descriptions[node];
}

const std::vector<int>& Scene::Children(int node) const {
  _impl->CheckNode(node);
  return _impl->data->children[node];
}

std::vector<int> Scene::Roots() const {
  return _impl->data ? _impl->data->roots : std::vector<int>{};
}

VELBaseUnknown* Scene::Object(int node) const {
  _impl->CheckNode(node);
  return _impl->data->objects[node]->Object();
}

VELBaseUnknown* Scene::Interface(int node, Iface which) const {
  _impl->CheckNode(node);
  return _impl->data->objects[node]->Part(which);
}

int Scene::NodeOf(const VELBaseUnknown* object) const {
  SceneData* data = nullptr;
  int node = -1;
  if (!detail::LocateNode(object, data, node) || data != _impl->data) return -1;
  return node;
}

NodeState Scene::State(int node) const {
  _impl->CheckNode(node);
  HostInternal internal;
  const SceneObject& object = *_impl->data->objects[node];
  NodeState state;
  state.pick = object.Vis().pick;
  state.opacityOwn = object.Vis().opacityOwn;
  state.opacityBelow = object.Vis().opacityBelow;
  state.hasExtension = detail::HasExtension(object.Object());
  state.references = detail::ReferenceCount(object.Object());
  const VELRep* rep = object.Rep();
  if (!rep) return state;
  state.hasRep = true;
  state.repIsBag = rep->VELRep::IsAKindOf(VEL3DBagRep::ClassName()) != 0;
  state.inheritanceWord = VELRepAccess::Word(*rep);
  state.repValue = VELRepAccess::Value(*rep);
  const VELGraphicMaterial* material = VELRepAccess::Material(*rep);
  if (!material) return state;
  state.hasMaterial = true;
  state.materialColour = DiffuseOf(material);
  state.materialActive = material->GetMaterialPropertiesActivation() != 0;
  state.materialReferences = material->GetReferenceCount();
  return state;
}

Look Scene::Displayed(int node) const {
  _impl->CheckNode(node);
  const SceneData& data = *_impl->data;
  std::vector<int> chain;  // the node and its ancestors, nearest first
  for (int at = node; at >= 0; at = data.descriptions[at].parent) chain.push_back(at);
  Carry carry;
  Look look;
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
    Carry next;
    look = LookOf(*data.objects[*at], carry, next);
    carry = next;
  }
  return look;
}

std::vector<Look> Scene::DisplayAll() const {
  if (!_impl->data) return {};
  const SceneData& data = *_impl->data;
  const std::size_t size = data.descriptions.size();
  std::vector<Carry> carries(size);
  std::vector<Look> looks;
  looks.reserve(size);
  const Carry top;
  for (std::size_t i = 0; i < size; ++i) {
    const int parent = data.descriptions[i].parent;
    looks.push_back(LookOf(*data.objects[i], parent < 0 ? top : carries[parent], carries[i]));
  }
  return looks;
}

bool Scene::SetColour(int node, Rgb colour) {
  _impl->CheckNode(node);
  HostInternal internal;
  VELRep* rep = _impl->data->objects[node]->Rep();
  if (!rep) return false;
  VELGraphicMaterial* material = ColourMaterial(colour);
  rep->SetMaterial(material);  // the representation's reference is the only one
  return true;
}

void Scene::SetOpacity(int node, unsigned opacity) {
  _impl->CheckNode(node);
  if (opacity > 100) throw std::invalid_argument("opacity above 100");
  detail::VisState& vis = _impl->data->objects[node]->Vis();
  vis.opacityOwn = opacity;
  vis.opacityBelow = opacity;
}

void Scene::SetPick(int node, int pick) {
  _impl->CheckNode(node);
  if (pick != 0 && pick != 1) throw std::invalid_argument("pick attribute other than 0 or 1");
  _impl->data->objects[node]->Vis().pick = pick;
}

void Scene::AddListener(int node, std::function<void(const VELNotification&)> listener) {
  _impl->CheckNode(node);
  _impl->data->listeners[node].push_back(std::move(listener));
}

const std::vector<EventRecord>& Scene::Events() const noexcept {
  static const std::vector<EventRecord> none;
  return _impl->data ? _impl->data->events : none;
}

void Scene::ClearEvents() noexcept {
  if (_impl->data) _impl->data->events.clear();
}

TeardownReport Scene::Teardown() {
  TeardownReport report;
  if (SceneData* data = _impl->data) {
    HostInternal internal;
    _impl->leftovers = ReleaseAll(*data);
    _impl->data = nullptr;
    Dispose(data);
  }
  report.leftovers = _impl->leftovers;
  report.alive = Alive();
  return report;
}

std::string TeardownReport::Describe() const {
  if (Clean()) return "clean";
  std::string text;
  if (!leftovers.empty()) {
    text = "still held:";
    for (const std::string& name : leftovers) text += " " + name;
  }
  if (!alive.Nothing()) {
    if (!text.empty()) text += "; ";
    text += "alive: " + alive.Describe();
  }
  return text;
}

Scene* SceneOf(const VELBaseUnknown* object) {
  SceneData* data = nullptr;
  int node = -1;
  if (!detail::LocateNode(object, data, node)) return nullptr;
  return data->scene;
}

namespace detail {

bool SceneObjectName(const VELBaseUnknown* identity, std::string& name) {
  SceneData* data = ArenaAt(identity);
  if (!data) return false;
  const int node = data->NodeAt(identity);
  if (node < 0) return false;
  name = data->descriptions[node].name;
  return true;
}

}  // namespace detail
}  // namespace velhost
