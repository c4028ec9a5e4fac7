#pragma once
// One occurrence of a scene as the host object a module is given: the object
// itself plus one interface sub-object per interface, each at its own
// address, all sharing the object's reference count. Scene objects live in
// their scene's arena; the scene owns the memory, the count owns the object.

#include <cstddef>
#include <string>

#include "VELVisualization.h"
#include "runtime/Inherit.h"
#include "scene/SceneData.h"
#include "velhost/Scene.h"

namespace velhost::detail {

// One interface of an object, at its own address inside it (a base of the
// object's class): it shares the object's reference count, and its casts,
// identity and class are the object's. The object's class implements the
// interface's operations.
template <class Interface, class Owner>
class InterfaceOf : public Inherit<Interface, InterfaceOf<Interface, Owner>> {
 public:
  const VELMetaClass* Meta() const { return static_cast<const Owner&>(*this).Meta(); }

 protected:
  // The host's sub-object contract: the interface is told its object, the
  // owner's identity base (`Owner::Identity`, constructed first).
  explicit InterfaceOf(Owner* owner)
      : Inherit<Interface, InterfaceOf>(
            typename Interface::SubObjectOf{static_cast<typename Owner::Identity*>(owner)}) {}
  ~InterfaceOf() override = default;
};

// The stored visual state of an occurrence.
struct VisState {
  int pick = 1;
  unsigned opacityOwn = 100;
  unsigned opacityBelow = 100;
  int show = 1;
};

class SceneObject final : public Inherit<VELBaseUnknown, SceneObject>,
                          public InterfaceOf<VELIVisProperties, SceneObject>,
                          public InterfaceOf<VELIModelEvents, SceneObject>,
                          public InterfaceOf<VELI3DGeoVisu, SceneObject>,
                          public InterfaceOf<VELIPLMNavOccurrence, SceneObject>,
                          public InterfaceOf<VELIPLMNavEntity, SceneObject> {
 public:
  using Identity = Inherit<VELBaseUnknown, SceneObject>;

  SceneObject(SceneData* scene, int node, const NodeDescription& description,
              const VELMetaClass* meta);
  ~SceneObject() override;

  // The arena owns the memory: destruction only ends the object (and may
  // free the arena of a torn-down scene whose last object this was).
  static void operator delete(void* memory) noexcept { ObjectGone(memory); }
  static void* operator new(std::size_t, void* where) noexcept { return where; }
  static void operator delete(void*, void*) noexcept {}

  // The object itself, as the runtime knows it (each interface is a
  // VELBaseUnknown of its own).
  VELBaseUnknown* Object() noexcept { return static_cast<Identity*>(this); }
  const VELBaseUnknown* Object() const noexcept { return static_cast<const Identity*>(this); }

  // Casts and identity, for the object and every interface alike.
  HRESULT QueryInterface(const IID& iid, void** object) override;
  VELBaseUnknown* GetImpl(int flag) override;
  const VELMetaClass* Meta() const noexcept { return _meta; }

  // VELIVisProperties
  HRESULT GetVisProperties(VELVisPropertiesValues& values, VELVisPropertyType type, int geomType,
                           int reserved1, int reserved2) override;
  HRESULT SetVisProperties(const VELVisPropertiesValues& values, VELVisPropertyType type,
                           int geomType, int reserved1, int reserved2) override;
  // VELIModelEvents
  HRESULT DispatchEvent(VELNotification& notification) override;
  // VELI3DGeoVisu
  VELRep* GetRep() override;
  // VELIPLMNavOccurrence, VELIPLMNavEntity (Navigation.cpp)
  HRESULT GetNavEntity(VELIPLMNavEntity*& entity) override;
  HRESULT ListChildEntities(VELListPtrVELIPLMNavEntity& children, int& count, int flag) override;

  // The interface, or null when the occurrence lacks it.
  VELBaseUnknown* Part(Iface which) noexcept;
  VELIPLMNavEntity* Entity() noexcept;
  bool Offers(Iface which) const noexcept { return !(_missing & unsigned(which)); }

  int Node() const noexcept { return _node; }
  // Null once the scene is torn down (a leftover still held by someone).
  SceneData* Home() const noexcept { return _scene->tornDown ? nullptr : _scene; }

  VisState& Vis() noexcept { return _vis; }
  const VisState& Vis() const noexcept { return _vis; }
  VELRep* Rep() const noexcept { return _rep; }
  void SetRep(VELRep* rep) noexcept { _rep = rep; }

 private:
  EventRecord RecordOf(const VELNotification& notification);
  std::string SubjectOf(const VELBaseUnknown* object);

  SceneData* _scene;  // outlives the object: a torn-down scene's data waits for its leftovers
  const VELMetaClass* _meta;
  VELRep* _rep = nullptr;  // owned: one reference
  VisState _vis;
  int _node;
  unsigned _missing;
  bool _implNull;
};

}  // namespace velhost::detail
