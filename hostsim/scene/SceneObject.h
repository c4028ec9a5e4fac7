#pragma once
// One occurrence of a scene as the host object a module is given: the object
// itself plus one interface sub-object per interface, each at its own
// address, all sharing the object's reference count. Scene objects live in
// their scene's arena; the scene owns the memory, the count owns the object.

#include <cstddef>

#include "VELVisualization.h"
#include "scene/SceneData.h"
#include "velhost/Scene.h"

namespace velhost::detail {

class SceneObject;

// The interface sub-objects. Casts and identity go to the owner.
class VisPropertiesPart final : public VELIVisProperties {
 public:
  explicit VisPropertiesPart(SceneObject* owner);
  ~VisPropertiesPart() override = default;
  HRESULT QueryInterface(const IID& iid, void** object) override;
  VELBaseUnknown* GetImpl(int flag) override;
  const VELMetaClass* GetMetaObject() const override;
  HRESULT GetVisProperties(VELVisPropertiesValues& values, VELVisPropertyType type, int geomType,
                           int reserved1, int reserved2) override;
  HRESULT SetVisProperties(const VELVisPropertiesValues& values, VELVisPropertyType type,
                           int geomType, int reserved1, int reserved2) override;

 private:
  SceneObject* _owner;
};

class ModelEventsPart final : public VELIModelEvents {
 public:
  explicit ModelEventsPart(SceneObject* owner);
  ~ModelEventsPart() override = default;
  HRESULT QueryInterface(const IID& iid, void** object) override;
  VELBaseUnknown* GetImpl(int flag) override;
  const VELMetaClass* GetMetaObject() const override;
  HRESULT DispatchEvent(VELNotification& notification) override;

 private:
  SceneObject* _owner;
};

class GeoVisuPart final : public VELI3DGeoVisu {
 public:
  explicit GeoVisuPart(SceneObject* owner);
  ~GeoVisuPart() override = default;
  HRESULT QueryInterface(const IID& iid, void** object) override;
  VELBaseUnknown* GetImpl(int flag) override;
  const VELMetaClass* GetMetaObject() const override;
  VELRep* GetRep() override;

 private:
  SceneObject* _owner;
};

class NavOccurrencePart final : public VELIPLMNavOccurrence {
 public:
  explicit NavOccurrencePart(SceneObject* owner);
  ~NavOccurrencePart() override = default;
  HRESULT QueryInterface(const IID& iid, void** object) override;
  VELBaseUnknown* GetImpl(int flag) override;
  const VELMetaClass* GetMetaObject() const override;
  HRESULT GetNavEntity(VELIPLMNavEntity*& entity) override;

 private:
  SceneObject* _owner;
};

class NavEntityPart final : public VELIPLMNavEntity {
 public:
  explicit NavEntityPart(SceneObject* owner);
  ~NavEntityPart() override = default;
  HRESULT QueryInterface(const IID& iid, void** object) override;
  VELBaseUnknown* GetImpl(int flag) override;
  const VELMetaClass* GetMetaObject() const override;
  HRESULT ListChildEntities(VELListPtrVELIPLMNavEntity& children, int& count, int flag) override;

 private:
  SceneObject* _owner;
};

// The stored visual state of an occurrence.
struct VisState {
  int pick = 1;
  unsigned opacityOwn = 100;
  unsigned opacityBelow = 100;
  int show = 1;
};

class SceneObject final : public VELBaseUnknown {
 public:
  SceneObject(SceneData* scene, int node, const NodeDescription& description,
              const VELMetaClass* meta);
  ~SceneObject() override;

  // The arena owns the memory: destruction only ends the object (and may
  // free the arena of a torn-down scene whose last object this was).
  static void operator delete(void* memory) noexcept { ObjectGone(memory); }
  static void* operator new(std::size_t, void* where) noexcept { return where; }
  static void operator delete(void*, void*) noexcept {}

  HRESULT QueryInterface(const IID& iid, void** object) override;
  VELBaseUnknown* GetImpl(int flag) override;
  const VELMetaClass* GetMetaObject() const override;

  // The interface sub-object, or null when the occurrence lacks it.
  VELBaseUnknown* Part(Iface which) noexcept;
  NavEntityPart* Entity() noexcept;
  bool Offers(Iface which) const noexcept { return !(_missing & unsigned(which)); }

  int Node() const noexcept { return _node; }
  // Null once the scene is torn down (a leftover still held by someone).
  SceneData* Home() const noexcept { return _scene->tornDown ? nullptr : _scene; }

  VisState& Vis() noexcept { return _vis; }
  const VisState& Vis() const noexcept { return _vis; }
  VELRep* Rep() const noexcept { return _rep; }
  void SetRep(VELRep* rep) noexcept { _rep = rep; }

 private:
  SceneData* _scene;  // outlives the object: a torn-down scene's data waits for its leftovers
  const VELMetaClass* _meta;
  VELRep* _rep = nullptr;  // owned: one reference
  VisState _vis;
  int _node;
  unsigned _missing;
  bool _implNull;
  VisPropertiesPart _visProperties;
  ModelEventsPart _modelEvents;
  GeoVisuPart _geoVisu;
  NavOccurrencePart _navOccurrence;
  NavEntityPart _navEntity;
};

}  // namespace velhost::detail
