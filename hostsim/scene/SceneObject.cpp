/*
 * Implements a scene occurrence as one host object with five interface sub-objects: casts, visual
 * properties, event dispatch and access to its representation. The calls a module makes here open
 * a HostEntry first, and those returning HRESULT leave with its status when it reports failure.
 * Visual state is held in the object, while kept events and listeners belong to the SceneData
 * shared by the whole scene. Constructor and destructor keep that data's live count, on which the
 * release of a retired scene depends.
 */
#include "scene/SceneObject.h"

#include <string>
#include <utility>
#include <vector>

#include "record/HostEntry.h"
#include "record/RecordText.h"
#include "runtime/ObjectState.h"
#include "velhost/Record.h"

// Interface identifiers of the visualisation services.
const IID IID_VELIVisProperties = {
    0x3c6e1a01, 0x52d4, 0x4b7e, {0x9a, 0x10, 0x6f, 0x21, 0xc4, 0x8e, 0x00, 0x01}};
const IID IID_VELIModelEvents = {
    0x3c6e1a02, 0x52d4, 0x4b7e, {0x9a, 0x10, 0x6f, 0x21, 0xc4, 0x8e, 0x00, 0x02}};
const IID IID_VELI3DGeoVisu = {
    0x3c6e1a03, 0x52d4, 0x4b7e, {0x9a, 0x10, 0x6f, 0x21, 0xc4, 0x8e, 0x00, 0x03}};
const IID IID_VELIPLMNavOccurrence = {
    0x3c6e1a04, 0x52d4, 0x4b7e, {0x9a, 0x10, 0x6f, 0x21, 0xc4, 0x8e, 0x00, 0x04}};
const IID IID_VELIPLMNavEntity = {
    0x3c6e1a05, 0x52d4, 0x4b7e, {0x9a, 0x10, 0x6f, 0x21, 0xc4, 0x8e, 0x00, 0x05}};

VELIVisProperties::~VELIVisProperties() = default;
VELIModelEvents::~VELIModelEvents() = default;
VELI3DGeoVisu::~VELI3DGeoVisu() = default;
VELIPLMNavOccurrence::~VELIPLMNavOccurrence() = default;
VELIPLMNavEntity::~VELIPLMNavEntity() = default;
VELListPtrVELIPLMNavEntity::~VELListPtrVELIPLMNavEntity() = default;

namespace velhost::detail {
namespace {

struct KnownInterface {
  const IID* iid;
  Iface which;
};

// Identifiers listed here are answered by SceneObject itself, and others go to the identity base.
// A new interface needs an entry here and a case in Part, or the cast ends in E_NOINTERFACE.
const KnownInterface kInterfaces[] = {
    {&IID_VELIVisProperties, Iface::VisProperties},
    {&IID_VELIModelEvents, Iface::ModelEvents},
    {&IID_VELI3DGeoVisu, Iface::GeoVisu},
    {&IID_VELIPLMNavOccurrence, Iface::NavOccurrence},
    {&IID_VELIPLMNavEntity, Iface::NavEntity},
};

const KnownInterface* Lookup(const IID& iid) noexcept {
  for (const KnownInterface& known : kInterfaces)
    if (SameIid(*known.iid, iid)) return &known;
  return nullptr;
}

// The last two arguments of a property read or write are 0 as callers pass
// them; any other value shows in the record.
std::string PropertyText(int type, int geomType, int first = 0, int second = 0) {
  // Both trailing values are written as soon as either is non-zero: 2, 0, 0, 3 gives "type=2
  // geom=0 extra=0,3".
  std::string text = "type=" + std::to_string(type) + " geom=" + std::to_string(geomType);
  if (first != 0 || second != 0)
    text += " extra=" + std::to_string(first) + "," + std::to_string(second);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------

SceneObject::SceneObject(SceneData* scene, int node, const NodeDescription& description,
                         const VELMetaClass* meta)
    : InterfaceOf<VELIVisProperties, SceneObject>(this),
      InterfaceOf<VELIModelEvents, SceneObject>(this),
      InterfaceOf<VELI3DGeoVisu, SceneObject>(this),
      InterfaceOf<VELIPLMNavOccurrence, SceneObject>(this),
      InterfaceOf<VELIPLMNavEntity, SceneObject>(this),
      _scene(scene),
      _meta(meta),
      _node(node),
      _missing(description.missing),
      _implNull(description.implNull) {
  _vis.pick = description.pick;
  // The description has a single opacity, which starts both values; SetVisProperties can then move
  // them apart.
  _vis.opacityOwn = description.opacity;
  _vis.opacityBelow = description.opacity;
  _vis.show = description.show;
  MarkHostOwned(Object());
  ++_scene->live;
  ++Count().sceneObjects;
}

SceneObject::~SceneObject() {
  if (_rep) {
    HostInternal internal;
    // Gives back the one reference the object owns, inside the HostInternal scope.
    _rep->Release();
    _rep = nullptr;
  }
  // Must happen in the destructor: operator delete runs afterwards and calls ObjectGone, which
  // frees a retired scene only when this count has reached zero.
  --_scene->live;
  --Count().sceneObjects;
}

HRESULT SceneObject::QueryInterface(const IID& iid, void** object) {
  if (!object) return E_INVALIDARG;
  *object = nullptr;
  HostEntry entry(Op::QueryInterface, Object(), [&] { return "iid=" + InterfaceName(iid); });
  if (entry.Failed()) return entry.Status();
  const KnownInterface* known = Lookup(iid);
  if (!known) return Identity::QueryInterface(iid, object);
  VELBaseUnknown* part = Part(known->which);
  if (!part) return E_NOINTERFACE;
  // The reference is taken on the object, whose count its interfaces share, and only after the
  // cast is known to succeed. On the failing paths above, the caller's pointer stays null.
  Object()->AddRef();
  *object = part;
  return S_OK;
}

VELBaseUnknown* SceneObject::GetImpl(int) {
  HostEntry entry(Op::GetImpl, Object());
  // The flag argument is ignored; a description with implNull set makes the occurrence answer null
  // here.
  return _implNull ? nullptr : Object();
}

// Every interface is a separate base at its own address, so the cast must name the exact type;
// returning `this` under another base would hand out the wrong sub-object. Iface values serve as
// bits of _missing, and a set bit makes the interface absent.
VELBaseUnknown* SceneObject::Part(Iface which) noexcept {
  if (!Offers(which)) return nullptr;
  switch (which) {
    case Iface::VisProperties:
      return static_cast<VELIVisProperties*>(this);
    case Iface::ModelEvents:
      return static_cast<VELIModelEvents*>(this);
    case Iface::GeoVisu:
      return static_cast<VELI3DGeoVisu*>(this);
    case Iface::NavOccurrence:
      return static_cast<VELIPLMNavOccurrence*>(this);
    case Iface::NavEntity:
      return static_cast<VELIPLMNavEntity*>(this);
  }
  return nullptr;
}

VELIPLMNavEntity* SceneObject::Entity() noexcept {
  return Offers(Iface::NavEntity) ? static_cast<VELIPLMNavEntity*>(this) : nullptr;
}

// ---------------------------------------------------------------------------
// Visual properties.

HRESULT SceneObject::GetVisProperties(VELVisPropertiesValues& values, VELVisPropertyType type,
                                      int geomType, int first, int second) {
  HostEntry entry(Op::GetVisProperties, Object(),
                  [&] { return PropertyText(type, geomType, first, second); });
  if (entry.Failed()) return entry.Status();
  const VisState& vis = Vis();
  switch (type) {
    case VELVisPropertyPick:
      return values.SetPickAttr(static_cast<VELPickAttribut>(vis.pick));
    // "All" reports the show state and the object's own opacity; pick and the opacity below have
    // to be asked for by their own types.
    case VELVisPropertyAll:
      values.SetShowAttr(vis.show);
      return values.SetOpacity(vis.opacityOwn, 1);
    case VELVisPropertyOpacity:
      return values.SetOpacity(vis.opacityOwn, 1);
    case VELVisPropertyOpacityBelow:
      return values.SetOpacity(vis.opacityBelow, 1);
  }
  return E_INVALIDARG;
}

HRESULT SceneObject::SetVisProperties(const VELVisPropertiesValues& values, VELVisPropertyType type,
                                      int geomType, int first, int second) {
  HostEntry entry(Op::SetVisProperties, Object(), [&] {
    std::string text = PropertyText(type, geomType, first, second);
    // The record reads the values through the same getters a module would use, so these reads are
    // put under HostInternal. A value that is not set is left out of the text.
    HostInternal internal;
    VELPickAttribut pick;
    unsigned opacity;
    if (type == VELVisPropertyPick && values.GetPickAttr(pick) == S_OK)
      text += " pick=" + std::to_string(static_cast<int>(pick));
    if (type != VELVisPropertyPick && values.GetOpacity(opacity) == S_OK)
      text += " opacity=" + std::to_string(opacity);
    return text;
  });
  if (entry.Failed()) return entry.Status();
  VisState& vis = Vis();
  // Edits go to a copy that is stored only at the end, so a return with E_INVALIDARG leaves the
  // state as it was. Writing 40 as VELVisPropertyOpacityBelow over 100 and 100 leaves the own
  // opacity at 100 and sets the one below to 40.
  VisState changed = vis;
  if (type == VELVisPropertyPick) {
    VELPickAttribut pick;
    if (values.GetPickAttr(pick) != S_OK) return E_INVALIDARG;
    changed.pick = pick;
  } else if (type == VELVisPropertyOpacity || type == VELVisPropertyOpacityBelow) {
    unsigned opacity;
    if (values.GetOpacity(opacity) != S_OK) return E_INVALIDARG;
    (type == VELVisPropertyOpacity ? changed.opacityOwn : changed.opacityBelow) = opacity;
  } else {
    // VELVisPropertyAll ends here too: it can be read but not written.
    return E_INVALIDARG;
  }
  // The show state travels with the record: writing back what was read restores it.
  int show;
  // A record without a show state is accepted and keeps the stored one.
  if (values.GetShowAttr(show) == S_OK) changed.show = show;
  vis = changed;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Events.

// "Name Interface" for one of this object's interfaces ("Name object" for itself),
// else the object's name.
std::string SceneObject::SubjectOf(const VELBaseUnknown* object) {
  if (!object) return "";
  const std::string name = velhost::NameOf(Object());
  if (object == Object()) return name + " object";
  const std::pair<Iface, const char*> parts[] = {{Iface::VisProperties, "VELIVisProperties"},
                                                 {Iface::ModelEvents, "VELIModelEvents"},
                                                 {Iface::GeoVisu, "VELI3DGeoVisu"},
                                                 {Iface::NavOccurrence, "VELIPLMNavOccurrence"},
                                                 {Iface::NavEntity, "VELIPLMNavEntity"}};
  // Compares addresses, which tells the interfaces apart. Part gives null for a missing interface,
  // and that cannot match since object is not null here. For bolt_1 a match reads "bolt_1
  // VELIModelEvents".
  for (const auto& [which, interface] : parts)
    if (Part(which) == object) return name + " " + interface;
  return velhost::NameOf(object);
}

EventRecord SceneObject::RecordOf(const VELNotification& notification) {
  EventRecord record;
  record.node = Node();
  record.name = notification.GetNotificationName();
  // Only a visual property change carries a subject, path and values; any other notification is
  // recorded with just its node and name.
  const auto* change = dynamic_cast<const VELModifyVisProperties*>(&notification);
  if (!change) return record;
  {
    HostInternal internal;
    record.subject = SubjectOf(change->GetObject());
    if (const VELBaseUnknown* along = change->GetPath().GetObject())
      record.path = velhost::NameOf(along);
  }
  record.propertyType = change->GetPropertyType();
  record.geomType = change->GetGeomType();
  VELPickAttribut pick;
  // Pick and opacity are copied only if the notification holds them; otherwise the record keeps
  // its defaults.
  if (change->GetValues().GetPickAttr(pick) == S_OK) record.pick = pick;
  unsigned opacity;
  if (change->GetValues().GetOpacity(opacity) == S_OK) record.opacity = static_cast<int>(opacity);
  return record;
}

HRESULT SceneObject::DispatchEvent(VELNotification& notification) {
  HostEntry entry(Op::DispatchEvent, Object(), [&] {
    const auto* change = dynamic_cast<const VELModifyVisProperties*>(&notification);
    if (!change) return std::string("name=") + notification.GetNotificationName();
    return PropertyText(change->GetPropertyType(), change->GetGeomType());
  });
  if (entry.Failed()) return entry.Status();
  SceneData* data = Home();
  // After teardown a leftover object still accepts events, but they are neither kept nor
  // delivered.
  if (!data) return S_OK;
  const int node = Node();
  // Recorded before the listeners run, so an event that a listener dispatches in turn is stored
  // after the one that caused it.
  if (data->keepEvents) data->events.push_back(RecordOf(notification));
  // Listeners are looked up for this node alone; an event is not passed on to the parent's
  // listeners.
  auto found = data->listeners.find(node);
  if (found == data->listeners.end()) return S_OK;
  // A copy: a listener may call back into the module, which may reach the scene again.
  const auto listeners = found->second;
  ModuleCallout callout;
  for (const auto& listener : listeners) listener(notification);
  return S_OK;
}

// ---------------------------------------------------------------------------
// 3D visualisation.

VELRep* SceneObject::GetRep() {
  HostEntry entry(Op::GetRep, Object());
  // Hands out the stored pointer without adding a reference; it is null until SetRep has been
  // given one.
  return Rep();
}

}  // namespace velhost::detail
