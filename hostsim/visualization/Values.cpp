// Visual property records, paths and change notifications.
#include <string>

#include "VELVisualization.h"
#include "record/HostEntry.h"
#include "runtime/ObjectState.h"

using velhost::Op;
using velhost::detail::Count;
using velhost::detail::HostEntry;
using velhost::detail::HostInternal;

namespace {

// Which values a record holds: a value never set or read in cannot be got.
constexpr std::uint32_t kHasPick = 1u << 0;
// Each value has its own bit in _valid, so a record with pick and opacity set holds 1 | 2 = 3.
constexpr std::uint32_t kHasOpacity = 1u << 1;
constexpr std::uint32_t kHasShow = 1u << 2;

constexpr unsigned kMaxOpacity = 100;

}  // namespace

// The zeros are placeholders: with _valid at 0 every getter fails until its value has been set.
VELVisPropertiesValues::VELVisPropertiesValues()
    : _valid(0), _pick(0), _opacity(0), _opacityFlag(0), _show(0) {}

HRESULT VELVisPropertiesValues::SetPickAttr(VELPickAttribut pick) {
  HostEntry entry(Op::ValuesSetPickAttr, nullptr,
                  [&] { return "pick=" + std::to_string(static_cast<int>(pick)); });
  if (entry.Failed()) return entry.Status();
  // Refused before anything is written, so an earlier valid value survives a bad call.
  if (pick != VELPickOff && pick != VELPickOn) return E_INVALIDARG;
  _pick = pick;
  _valid |= kHasPick;
  return S_OK;
}

HRESULT VELVisPropertiesValues::GetPickAttr(VELPickAttribut& pick) const {
  HostEntry entry(Op::ValuesGetPickAttr);
  if (entry.Failed()) return entry.Status();
  // `pick` is left as the caller had it.
  if (!(_valid & kHasPick)) return E_FAIL;
  pick = static_cast<VELPickAttribut>(_pick);
  return S_OK;
}

HRESULT VELVisPropertiesValues::SetOpacity(unsigned int opacity, int flag) {
  HostEntry entry(Op::ValuesSetOpacity, nullptr, [&] {
    return "opacity=" + std::to_string(opacity) + " flag=" + std::to_string(flag);
  });
  if (entry.Failed()) return entry.Status();
  // Tested whatever the flag is: 150 with a flag of 0 is refused and withdraws nothing. A negative
  // number converted to unsigned becomes huge and is refused as well.
  if (opacity > kMaxOpacity) return E_INVALIDARG;
  _opacity = opacity;
  _opacityFlag = flag;
  // A flag of 0 withdraws the value: the record then carries no opacity.
  if (flag != 0)
    _valid |= kHasOpacity;
  else
    _valid &= ~kHasOpacity;
  return S_OK;
}

HRESULT VELVisPropertiesValues::GetOpacity(unsigned int& opacity) const {
  HostEntry entry(Op::ValuesGetOpacity);
  if (entry.Failed()) return entry.Status();
  // The bit decides, not the stored number: after a call with flag 0, _opacity holds that call's
  // value but cannot be got.
  if (!(_valid & kHasOpacity)) return E_FAIL;
  opacity = _opacity;
  return S_OK;
}

// Unlike the pick and opacity calls, this one and GetShowAttr open no entry, so their status
// depends only on the value itself.
HRESULT VELVisPropertiesValues::SetShowAttr(int show) {
  if (show != 0 && show != 1) return E_INVALIDARG;
  _show = show;
  _valid |= kHasShow;
  return S_OK;
}

HRESULT VELVisPropertiesValues::GetShowAttr(int& show) const {
  if (!(_valid & kHasShow)) return E_FAIL;
  show = _show;
  return S_OK;
}

// ---------------------------------------------------------------------------

VELPathElement::VELPathElement(VELBaseUnknown* object) : _object(nullptr) {
  // Comes before the reference and the count: if it throws, the destructor does not run, and there
  // must be nothing for it to undo.
  HostEntry entry(Op::PathElement, object);
  if (object) object->AddRef();
  _object = object;
  ++Count().pathElements;
}

// Copies are the host's own (a notification keeps one): not a module call.
VELPathElement::VELPathElement(const VELPathElement& other) : _object(other._object) {
  HostInternal internal;
  if (_object) _object->AddRef();
  // Copies count too, since each one's destructor takes one off.
  ++Count().pathElements;
}

VELPathElement::~VELPathElement() {
  // Ahead of the null test, because an element without an object was counted as well.
  --Count().pathElements;
  if (!_object) return;
  HostInternal internal;
  _object->Release();
}

// ---------------------------------------------------------------------------

VELNotification::VELNotification() { ++Count().notifications; }

VELNotification::~VELNotification() { --Count().notifications; }

namespace {

// Records and faults the construction before any member takes a reference,
// so that a fault leaves nothing behind and the path copy stays internal.
VELBaseUnknown* AdmitNotification(VELBaseUnknown* object, int geomType,
                                  VELVisPropertyType propertyType) {
  HostEntry entry(Op::ModifyVisProperties, object, [&] {
    return "type=" + std::to_string(static_cast<int>(propertyType)) +
           " geom=" + std::to_string(geomType);
  });
  // This reference belongs to the notification's _object and is given back in its destructor.
  if (object) object->AddRef();
  return object;
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order written here,
// so _object must stay declared ahead of _path for the entry to come before the path's copy takes
// its reference.
VELModifyVisProperties::VELModifyVisProperties(VELBaseUnknown* object, const VELPathElement& path,
                                               int geomType, VELVisPropertyType propertyType,
                                               const VELVisPropertiesValues& values)
    : _object(AdmitNotification(object, geomType, propertyType)),
      _path(path),
      _geomType(geomType),
      _propertyType(propertyType),
      _values(values) {}

// Gives back only the reference taken by AdmitNotification. The path's copy has its own, released
// by its own destructor after this body, also when _object is null and this returns early.
VELModifyVisProperties::~VELModifyVisProperties() {
  if (!_object) return;
  HostInternal internal;
  _object->Release();
}

const char* VELModifyVisProperties::GetNotificationName() const { return "VELModifyVisProperties"; }
