// Materials and scene-graph representations.
#include <string>

#include "VELVisualization.h"
#include "record/HostEntry.h"
#include "record/RecordText.h"
#include "runtime/Inherit.h"
#include "runtime/ObjectState.h"
#include "velhost/Record.h"

using velhost::NameOf;
using velhost::Op;
using velhost::detail::HostEntry;
using velhost::detail::HostInternal;

namespace {

using velhost::detail::FloatText;

// The meta-class of one of the host's implementation classes, made on first
// use below its base's.
template <class Class, class Base>
const VELMetaClass* HostClassMeta() {
  // Function-local static in a template, so each Class and Base pair registers once, on the first
  // call, and later calls return the same pointer.
  static const VELMetaClass* const meta = [] {
    HostInternal internal;
    // Base::MetaObject() is evaluated as an argument, so the base's meta-class exists before this
    // one is made. Asking for VEL3DBagRep first therefore makes VELRep's on the way.
    return fct_RetrieveMetaObject(Class::ClassName(), VELTypeOfClassImplementation,
                                  Base::MetaObject(), Class::ClassName(), "VELHost", sizeof(Class));
  }();
  return meta;
}

// The type is used directly as an index into _colors, so a value cast from an arbitrary int has to
// be stopped here.
bool ValidColorType(VELColorType type) {
  return type >= VELColorAmbient && type <= VELColorSpecular;
}

// Guards the index into _coefficients in the same way, for both the setter and the getter.
bool ValidCoefficient(VELCoefficientType type) {
  return type >= VELCoefficientAmbient && type <= VELCoefficientReflectivity;
}

// Gives up one reference on a material and lets the host dispose of it.
void GiveBack(VELGraphicMaterial* material) noexcept {
  // A representation that was never given a material has null here.
  if (!material) return;
  // The count must drop before Destroy, which declines while any reference is left. From 2 it
  // falls to 1 and the material stays; from 1 it falls to 0 and Destroy goes on to Release.
  material->SubReference();
  VELGraphicMaterial::Destroy(material);
}

}  // namespace

// ---------------------------------------------------------------------------

VELGraphicMaterial::VELGraphicMaterial()
    : _colors{{0.2f, 0.2f, 0.2f}, {0.8f, 0.8f, 0.8f}, {0.0f, 0.0f, 0.0f}},
      _coefficients{1.0f, 1.0f, 1.0f, 0.5f, 0.0f},
      _activation(0),
      _references(0) {
  // Marked first, so that the record names it; a fault raised here unwinds
  // the base, which stops counting it.
  velhost::detail::MarkMaterial(this);
  HostEntry entry(Op::MaterialConstruct, this);
}

VELGraphicMaterial::~VELGraphicMaterial() = default;

// This count is separate from the one that Release works on. It starts at 0 and is what Destroy
// consults to see whether something still shows the material.
void VELGraphicMaterial::AddReference() {
  HostEntry entry(Op::AddReference, this);
  ++_references;
}

void VELGraphicMaterial::SubReference() noexcept {
  HostEntry entry(Op::SubReference, this);
  // Stops at zero, so a surplus call cannot make the count negative and cancel out a later
  // AddReference. Reaching zero disposes of nothing by itself; that takes Destroy.
  if (_references > 0) --_references;
}

void VELGraphicMaterial::Destroy(VELGraphicMaterial* material) noexcept {
  // Opened before the null test, so a call with null passes through the entry too.
  HostEntry entry(Op::DestroyMaterial, material);
  // A material that something still refers to (a representation showing it) survives.
  if (!material || material->_references > 0) return;
  material->Release();
}

void VELGraphicMaterial::SetColor(VELColorType type, float red, float green, float blue) {
  HostEntry entry(Op::SetColor, this, [&] {
    return "type=" + std::to_string(static_cast<int>(type)) + " rgb=" + FloatText(red) + "," +
           FloatText(green) + "," + FloatText(blue);
  });
  // An unknown type changes nothing, and the caller gets no sign of it beyond the entry made
  // above.
  if (!ValidColorType(type)) return;
  _colors[type][0] = red;
  _colors[type][1] = green;
  _colors[type][2] = blue;
}

void VELGraphicMaterial::GetColor(VELColorType type, float& red, float& green, float& blue) const {
  // The three outputs are left untouched for an unknown type, so a caller that may pass one must
  // initialise them first.
  if (!ValidColorType(type)) return;
  red = _colors[type][0];
  green = _colors[type][1];
  blue = _colors[type][2];
}

void VELGraphicMaterial::SetCoefficient(VELCoefficientType type, float value) {
  HostEntry entry(Op::SetCoefficient, this, [&] {
    return "type=" + std::to_string(static_cast<int>(type)) + " value=" + FloatText(value);
  });
  if (!ValidCoefficient(type)) return;
  _coefficients[type] = value;
}

float VELGraphicMaterial::GetCoefficient(VELCoefficientType type) const {
  // The same answer as for a valid coefficient that holds zero; the two cannot be told apart from
  // the result.
  if (!ValidCoefficient(type)) return 0.0f;
  return _coefficients[type];
}

void VELGraphicMaterial::SetMaterialPropertiesActivation(int active) {
  HostEntry entry(Op::SetMaterialPropertiesActivation, this,
                  [&] { return "active=" + std::to_string(active); });
  _activation = active;
}

const VELMetaClass* VELGraphicMaterial::GetMetaObject() const { return MetaObject(); }

const VELMetaClass* VELGraphicMaterial::MetaObject() {
  return HostClassMeta<VELGraphicMaterial, VELBaseUnknown>();
}

const char* VELGraphicMaterial::ClassName() { return "VELGraphicMaterial"; }

// ---------------------------------------------------------------------------

VELRep::VELRep() : _material(nullptr), _inheritance(0), _repValue(0) {}

VELRep::~VELRep() {
  // Giving the material back runs SubReference and Destroy, which open entries of their own; this
  // scope covers them as the host's work.
  HostInternal internal;
  GiveBack(_material);
  _material = nullptr;
}

// The pointer comes back without an added reference. It is the representation's own, and a later
// SetMaterial may dispose of it.
VELGraphicMaterial* VELRep::GetMaterial() const {
  HostEntry entry(Op::GetMaterial, this);
  return _material;
}

void VELRep::SetMaterial(VELGraphicMaterial* material) {
  HostEntry entry(Op::SetMaterial, this, [&] {
    return std::string("material=") + (material ? NameOf(material) : std::string("null"));
  });
  // The new one is taken first: setting the material already shown must not dispose of it.
  if (material) material->AddReference();
  VELGraphicMaterial* old = _material;
  // Replaced before the old one is given back, so the representation never points at a material
  // that has been disposed of.
  _material = material;
  // Setting the shown material again takes its count from 1 to 2 and back to 1 here, so Destroy
  // leaves it alone. With null as the new material this simply drops the old one.
  GiveBack(old);
}

unsigned int VELRep::GetInheritanceMode() const {
  HostEntry entry(Op::GetInheritanceMode, this);
  return _inheritance;
}

void VELRep::SetInheritanceMode(unsigned int mode) {
  HostEntry entry(Op::SetInheritanceMode, this, [&] { return "mode=" + std::to_string(mode); });
  // Only the bits under the mask are replaced; the rest of the word is kept. If the mask were 0x3,
  // a word of 0x5 and a mode of 0x2 would give 0x6. GetInheritanceMode returns the whole word, so
  // it can show bits that were not in the mode set here.
  _inheritance = (_inheritance & ~VELInheritanceModeMask) | (mode & VELInheritanceModeMask);
}

int VELRep::GetRepValue() const {
  HostEntry entry(Op::GetRepValue, this);
  return _repValue;
}

void VELRep::SetRepValue(int value) {
  HostEntry entry(Op::SetRepValue, this, [&] { return "value=" + std::to_string(value); });
  _repValue = value;
}

int VELRep::IsAKindOf(const char* typeName) const {
  HostEntry entry(Op::RepIsAKindOf, this,
                  [&] { return std::string("type=") + (typeName ? typeName : "null"); });
  // Null is recorded as "null" and then matches no type.
  if (!typeName) return 0;
  return velhost::detail::IsKindOf(GetMetaObject(), typeName);
}

const VELMetaClass* VELRep::GetMetaObject() const { return MetaObject(); }

const VELMetaClass* VELRep::MetaObject() { return HostClassMeta<VELRep, VELBaseUnknown>(); }

const char* VELRep::ClassName() { return "VELRep"; }

// ---------------------------------------------------------------------------

VEL3DBagRep::VEL3DBagRep() = default;
VEL3DBagRep::~VEL3DBagRep() = default;

const VELMetaClass* VEL3DBagRep::GetMetaObject() const { return MetaObject(); }

const VELMetaClass* VEL3DBagRep::MetaObject() { return HostClassMeta<VEL3DBagRep, VELRep>(); }

const char* VEL3DBagRep::ClassName() { return "VEL3DBagRep"; }

VELSurfacicRep::VELSurfacicRep() = default;
VELSurfacicRep::~VELSurfacicRep() = default;

const VELMetaClass* VELSurfacicRep::GetMetaObject() const { return MetaObject(); }

const VELMetaClass* VELSurfacicRep::MetaObject() { return HostClassMeta<VELSurfacicRep, VELRep>(); }

const char* VELSurfacicRep::ClassName() { return "VELSurfacicRep"; }
