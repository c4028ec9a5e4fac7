#pragma once
// The host's visualisation services, as a module sees them: visual property
// records and the visual-properties interface, change notifications, 3D
// visualisation with scene-graph representations and materials, PLM
// navigation, the descendants query and the process-wide render map.
//
// The numbers a module passes mean this here:
//   property types  1 opacity of the object's own geometry
//                   5 opacity handed down to everything below the object
//                   8 pick attribute
//                  12 read only: the object's current values (opacity and the rest)
//   geometry types  0 every kind of geometry, 5 surfaces
//   opacity         0 (invisible) to 100 (opaque); SetOpacity's second value 1 means "set"
//   pick attribute  0 not pickable, 1 pickable
//   colour types    0 ambient, 1 diffuse, 2 specular
//   coefficients    0 ambient, 1 diffuse, 2 specular, 3 shininess, 4 reflectivity
//   inheritance     bit 4096 of a representation's mode: its material overrides
//                   everything below it

#include "VELRuntime.h"

enum VELPickAttribut : int { VELPickOff = 0, VELPickOn = 1 };

enum VELVisPropertyType : int {
  VELVisPropertyOpacity = 1,
  VELVisPropertyOpacityBelow = 5,
  VELVisPropertyPick = 8,
  VELVisPropertyAll = 12,
};

enum VELVisGeomType : int { VELVisGeomAll = 0, VELVisGeomSurface = 5 };

enum VELColorType : int { VELColorAmbient = 0, VELColorDiffuse = 1, VELColorSpecular = 2 };

enum VELCoefficientType : int {
  VELCoefficientAmbient = 0,
  VELCoefficientDiffuse = 1,
  VELCoefficientSpecular = 2,
  VELCoefficientShininess = 3,
  VELCoefficientReflectivity = 4,
};

inline constexpr unsigned int VELInheritanceModeMask = 0x7FFFFFu;  // the mode's bits of the word
inline constexpr unsigned int VELInheritanceOverride = 4096u;

extern VEL_API const IID IID_VELIVisProperties;
extern VEL_API const IID IID_VELIModelEvents;
extern VEL_API const IID IID_VELI3DGeoVisu;
extern VEL_API const IID IID_VELIPLMNavOccurrence;
extern VEL_API const IID IID_VELIPLMNavEntity;

// ---------------------------------------------------------------------------
// A copyable record of an object's visual values. A value that was never set
// or read in cannot be got: its Get gives E_FAIL and leaves the output alone.
class VEL_API VELVisPropertiesValues {
 public:
  VELVisPropertiesValues();

  HRESULT SetPickAttr(VELPickAttribut pick);
  HRESULT GetPickAttr(VELPickAttribut& pick) const;
  // `opacity` from 0 to 100; `flag` 1 marks it as set.
  HRESULT SetOpacity(unsigned int opacity, int flag);
  HRESULT GetOpacity(unsigned int& opacity) const;
  // Show state (1 shown, 0 hidden), carried along with the rest.
  HRESULT SetShowAttr(int show);
  HRESULT GetShowAttr(int& show) const;

 private:
  std::uint32_t _valid;
  int _pick;
  unsigned int _opacity;
  int _opacityFlag;
  int _show;
};

// ---------------------------------------------------------------------------
// Paths and notifications.
class VEL_API VELPathElement {
 public:
  // A path on `object` (holding a reference on it), or an empty path.
  explicit VELPathElement(VELBaseUnknown* object = nullptr);
  VELPathElement(const VELPathElement& other);
  VELPathElement& operator=(const VELPathElement&) = delete;
  ~VELPathElement();
  VELBaseUnknown* GetObject() const noexcept { return _object; }

 private:
  VELBaseUnknown* _object;
};

class VEL_API VELNotification {
 public:
  VELNotification(const VELNotification&) = delete;
  VELNotification& operator=(const VELNotification&) = delete;
  virtual ~VELNotification();
  virtual const char* GetNotificationName() const = 0;

 protected:
  VELNotification();
};

// "These visual properties of this object changed." Keeps a copy of the path
// and of the values, and a reference on the object.
class VEL_API VELModifyVisProperties : public VELNotification {
 public:
  VELModifyVisProperties(VELBaseUnknown* object, const VELPathElement& path, int geomType,
                         VELVisPropertyType propertyType, const VELVisPropertiesValues& values);
  ~VELModifyVisProperties() override;
  const char* GetNotificationName() const override;

  VELBaseUnknown* GetObject() const noexcept { return _object; }
  const VELPathElement& GetPath() const noexcept { return _path; }
  int GetGeomType() const noexcept { return _geomType; }
  VELVisPropertyType GetPropertyType() const noexcept { return _propertyType; }
  const VELVisPropertiesValues& GetValues() const noexcept { return _values; }

 private:
  VELBaseUnknown* _object;
  VELPathElement _path;
  int _geomType;
  VELVisPropertyType _propertyType;
  VELVisPropertiesValues _values;
};

// ---------------------------------------------------------------------------
// Interfaces of visualised objects.
class VEL_API VELIVisProperties : public VELBaseUnknown {
 public:
  static const IID& InterfaceId() { return IID_VELIVisProperties; }
  // Fills `values` with the object's current values for (type, geometry).
  virtual HRESULT GetVisProperties(VELVisPropertiesValues& values, VELVisPropertyType type,
                                   int geomType, int reserved1, int reserved2) = 0;
  // The object shows those values from now on.
  virtual HRESULT SetVisProperties(const VELVisPropertiesValues& values, VELVisPropertyType type,
                                   int geomType, int reserved1, int reserved2) = 0;

 protected:
  explicit VELIVisProperties(SubObjectOf sub) : VELBaseUnknown(sub) {}
  ~VELIVisProperties() override;
};

class VEL_API VELIModelEvents : public VELBaseUnknown {
 public:
  static const IID& InterfaceId() { return IID_VELIModelEvents; }
  // Delivers the notification to the object's listeners before it returns.
  virtual HRESULT DispatchEvent(VELNotification& notification) = 0;

 protected:
  explicit VELIModelEvents(SubObjectOf sub) : VELBaseUnknown(sub) {}
  ~VELIModelEvents() override;
};

// ---------------------------------------------------------------------------
// Materials: reference counted apart from the object count. Whoever gives up a
// reference calls SubReference and then Destroy, which disposes of the
// material once no reference is left.
class VEL_API VELGraphicMaterial : public VELBaseUnknown {
 public:
  VELGraphicMaterial();
  ~VELGraphicMaterial() override;

  void AddReference();
  void SubReference() noexcept;
  static void Destroy(VELGraphicMaterial* material) noexcept;
  int GetReferenceCount() const noexcept { return _references; }

  void SetColor(VELColorType type, float red, float green, float blue);
  void GetColor(VELColorType type, float& red, float& green, float& blue) const;
  void SetCoefficient(VELCoefficientType type, float value);
  float GetCoefficient(VELCoefficientType type) const;
  void SetMaterialPropertiesActivation(int active);
  int GetMaterialPropertiesActivation() const noexcept { return _activation; }

  const VELMetaClass* GetMetaObject() const override;
  static const VELMetaClass* MetaObject();
  static const char* ClassName();

 private:
  float _colors[3][3];
  float _coefficients[5];
  int _activation;
  int _references;
};

// ---------------------------------------------------------------------------
// Scene-graph representations. The inheritance mode is the low 23 bits of a
// 32-bit word; the upper bits are other state of the representation.
class VEL_API VELRep : public VELBaseUnknown {
 public:
  ~VELRep() override;

  // The material shown, or null; no reference for the caller.
  VELGraphicMaterial* GetMaterial() const;
  // Shows `material` (null included); the representation takes its own reference.
  void SetMaterial(VELGraphicMaterial* material);
  // The whole word, read in place: mask it with VELInheritanceModeMask.
  unsigned int GetInheritanceMode() const;
  // Sets the low 23 bits; the upper bits stay as they are.
  void SetInheritanceMode(unsigned int mode);
  int GetRepValue() const;
  void SetRepValue(int value);

  // Answered through the representation's meta-class.
  int IsAKindOf(const char* typeName) const override;
  const VELMetaClass* GetMetaObject() const override;
  static const VELMetaClass* MetaObject();
  static const char* ClassName();

 protected:
  VELRep();

 private:
  friend struct VELRepAccess;  // the host's own reads and writes, outside the call record
  VELGraphicMaterial* _material;
  unsigned int _inheritance;
  int _repValue;
};

// A representation that groups an object's geometry and what lies below it.
class VEL_API VEL3DBagRep : public VELRep {
 public:
  VEL3DBagRep();
  ~VEL3DBagRep() override;
  const VELMetaClass* GetMetaObject() const override;
  static const VELMetaClass* MetaObject();
  static const char* ClassName();
};

// A representation of bare surfaces: not a bag representation.
class VEL_API VELSurfacicRep : public VELRep {
 public:
  VELSurfacicRep();
  ~VELSurfacicRep() override;
  const VELMetaClass* GetMetaObject() const override;
  static const VELMetaClass* MetaObject();
  static const char* ClassName();
};

class VEL_API VELI3DGeoVisu : public VELBaseUnknown {
 public:
  static const IID& InterfaceId() { return IID_VELI3DGeoVisu; }
  // The object's top representation, or null; no reference for the caller.
  virtual VELRep* GetRep() = 0;

 protected:
  explicit VELI3DGeoVisu(SubObjectOf sub) : VELBaseUnknown(sub) {}
  ~VELI3DGeoVisu() override;
};

// ---------------------------------------------------------------------------
// PLM navigation.
class VELIPLMNavEntity;

class VEL_API VELListPtrVELIPLMNavEntity : public VELRawCollPV {
 public:
  explicit VELListPtrVELIPLMNavEntity(int initialCapacity = 0) : VELRawCollPV(initialCapacity) {}
  ~VELListPtrVELIPLMNavEntity() override;
  int Append(VELIPLMNavEntity* entity);
  VELIPLMNavEntity* operator[](int index) const;
};

class VEL_API VELIPLMNavEntity : public VELBaseUnknown {
 public:
  static const IID& InterfaceId() { return IID_VELIPLMNavEntity; }
  // Appends the child entities, one reference each for the caller.
  virtual HRESULT ListChildEntities(VELListPtrVELIPLMNavEntity& children, int& count, int flag) = 0;

 protected:
  explicit VELIPLMNavEntity(SubObjectOf sub) : VELBaseUnknown(sub) {}
  ~VELIPLMNavEntity() override;
};

inline int VELListPtrVELIPLMNavEntity::Append(VELIPLMNavEntity* entity) {
  return VELRawCollPV::Append(static_cast<VELBaseUnknown*>(entity));
}
inline VELIPLMNavEntity* VELListPtrVELIPLMNavEntity::operator[](int index) const {
  return static_cast<VELIPLMNavEntity*>(
      static_cast<VELBaseUnknown*>(VELRawCollPV::operator[](index)));
}

class VEL_API VELIPLMNavOccurrence : public VELBaseUnknown {
 public:
  static const IID& InterfaceId() { return IID_VELIPLMNavOccurrence; }
  // `entity` is null before the call; on success it holds one reference for the caller, or null.
  virtual HRESULT GetNavEntity(VELIPLMNavEntity*& entity) = 0;

 protected:
  explicit VELIPLMNavOccurrence(SubObjectOf sub) : VELBaseUnknown(sub) {}
  ~VELIPLMNavOccurrence() override;
};

using VELIVisProperties_var = VELInterface_var<VELIVisProperties>;
using VELIModelEvents_var = VELInterface_var<VELIModelEvents>;
using VELI3DGeoVisu_var = VELInterface_var<VELI3DGeoVisu>;
using VELIPLMNavOccurrence_var = VELInterface_var<VELIPLMNavOccurrence>;
using VELIPLMNavEntity_var = VELInterface_var<VELIPLMNavEntity>;

// ---------------------------------------------------------------------------
// Simulation visualisation services.
class VEL_API VELSimVizServices {
 public:
  // Fills `descendants` with handles on the visualised occurrences of the
  // object's subtree (those with geometry of their own, the object itself
  // included when it is visualised), depth first, once each. An empty handle
  // gives an empty list. A failed query may have listed part of the subtree.
  static HRESULT GetAllVizOccurrenceDescendants(const VELBaseUnknown_var& object,
                                                VELListValVELBaseUnknown_var& descendants,
                                                unsigned char visibleOnly,
                                                unsigned char includeHidden, int depth);
};

// The render map: one drawing override for the whole process. While it is
// enabled, every pushed object is drawn in its own material at the opacity
// registered under its index (a float from 0, invisible, to 1, opaque).
class VEL_API PLMSimRenderMap {
 public:
  static int SetOpacity(float opacity);
  static void RemoveColor(int index) noexcept;
  static void Enable();
  static void Disable();
  // Pushing an object already pushed replaces its entry.
  static HRESULT PushType(const VELBaseUnknown_var& object, int index);
  // Withdraws the object's entry, whatever interface the handle is on.
  static HRESULT PopType(const VELBaseUnknown_var& object);
};
