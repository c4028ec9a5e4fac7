#pragma once
// CaptureFrame and CapturePath: the path of a capture's walk down the product
// structure, held on the heap one frame a depth, each frame owning what the
// navigation handed back for its object until the walk leaves it.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "VELRuntime.h"
#include "VELVisualization.h"
#include "module/KEPMrlAddressKeys.h"

// One level of the path of the capture, from the product down to the object
// whose children are being walked. A slot serves every object met at its
// depth during one capture, so that going down costs no allocation of the
// walk's own. While entered it owns the references that navigation gave:
// its entity's and those of the child entries not yet walked.
class CaptureFrame {
 public:
  CaptureFrame() = default;
  ~CaptureFrame() { Leave(); }
  CaptureFrame(const CaptureFrame&) = delete;
  CaptureFrame& operator=(const CaptureFrame&) = delete;

  void Enter(VELI3DGeoVisu_var geoVisu) noexcept {
    _geoVisu = std::move(geoVisu);
    _status = S_OK;
    _count = 0;
    _current = 0;
    _released = 0;
  }
  // Gives up what the frame holds: the child entries not walked, the list,
  // the entity, the navigation and the object, in that order. Every entry
  // the navigation appended carries a reference, also those of a listing
  // that failed or threw half-way: all are given back.
  void Leave() noexcept {
    for (int position = _released + 1; position <= _children.Size(); ++position)
      if (VELIPLMNavEntity* entry = _children[position]) entry->Release();
    _count = 0;
    _current = 0;
    _released = 0;
    if (_geoVisu.IsNull()) return;
    _children.RemoveAll(1);
    _entity = VELBaseUnknown_var();
    _navigation = VELIPLMNavOccurrence_var();
    _geoVisu = VELI3DGeoVisu_var();
  }

  HRESULT Status() const noexcept { return _status; }
  void SetStatus(HRESULT status) noexcept { _status = status; }

  // Takes an entry that the walk will reach a few entries later, to fetch
  // what it will need there, while Wanted(); by default nothing more than the
  // entry itself is fetched.
  struct NothingAhead {
    static bool Wanted() noexcept { return false; }
    void operator()(VELIPLMNavEntity* /*entry*/) const noexcept {}
  };

  // Asks the navigation for the children; a frame without them has none to
  // walk. `ahead` sees each of the first few entries listed.
  template <class Ahead = NothingAhead>
  void ListChildren(const Ahead& ahead = Ahead{}) {
    _navigation = VELIPLMNavOccurrence_var(_geoVisu.GetPointer());
    if (_navigation.IsNull()) return;
    VELIPLMNavEntity* entity = nullptr;
    _status = _navigation->GetNavEntity(entity);
    // An entity handed back with a failure is ours to give back all the same.
    _entity = VELBaseUnknown_var::Adopt(entity);
    if (_status < 0 || !entity) return;
    int count = 0;
    // Its failure is not reported: the status stays that of GetNavEntity.
    // What a failed listing appended is not walked, only given back.
    if (entity->ListChildEntities(_children, count, 0) < 0) return;
    _count = _children.Size();
    // The children are reached one after another: their objects are fetched
    // while the walk is busy with the ones before.
    const int first = _count < kKEPMrlPrefetchDistance ? _count : kKEPMrlPrefetchDistance;
    if (!ahead.Wanted()) {
      for (int position = 1; position <= first; ++position) KEPMrlPrefetch(_children[position]);
      return;
    }
    for (int position = 1; position <= first; ++position) {
      VELIPLMNavEntity* const child = _children[position];
      KEPMrlPrefetch(child);
      ahead(child);
    }
  }

  // The next child entry (null entries included), or false when all are
  // walked. `ahead` sees the entry as many places further on as the first
  // ones that ListChildren showed it.
  template <class Ahead = NothingAhead>
  bool Next(VELIPLMNavEntity*& entry, const Ahead& ahead = Ahead{}) {
    if (_current >= _count) return false;
    ++_current;
    entry = _children[_current];
    if (_current + kKEPMrlPrefetchDistance <= _count) {
      VELIPLMNavEntity* const later = _children[_current + kKEPMrlPrefetchDistance];
      KEPMrlPrefetch(later);
      if (ahead.Wanted()) ahead(later);
    }
    return true;
  }
  // Gives up the reference of the entry last given by Next.
  void ReleaseCurrent() noexcept {
    if (VELIPLMNavEntity* entry = _children[_current]) entry->Release();
    _released = _current;
  }

 private:
  VELI3DGeoVisu_var _geoVisu;  // null while the slot is not entered
  VELIPLMNavOccurrence_var _navigation;
  VELListPtrVELIPLMNavEntity _children{0};
  VELBaseUnknown_var _entity;
  HRESULT _status = S_OK;
  int _count = 0;
  int _current = 0;
  int _released = 0;
};

// The frames of one capture, one slot a depth, made when the walk first goes
// that deep and kept for the rest of the capture.
class CapturePath {
 public:
  bool Empty() const noexcept { return _depth == 0; }
  CaptureFrame& Top() noexcept { return *_slots[_depth - 1]; }
  // The slot is made before anything is entered, so that a failure to make
  // it leaves `geoVisu` with the caller.
  CaptureFrame& Push(VELI3DGeoVisu_var& geoVisu) {
    if (_depth == _slots.size()) _slots.push_back(std::make_unique<CaptureFrame>());
    CaptureFrame& frame = *_slots[_depth];
    frame.Enter(std::move(geoVisu));
    ++_depth;
    return frame;
  }
  void Pop() noexcept { _slots[--_depth]->Leave(); }
  // Unwinding: the deepest frame gives up its references first.
  ~CapturePath() {
    while (_depth > 0) Pop();
  }

 private:
  std::vector<std::unique_ptr<CaptureFrame>> _slots;
  std::size_t _depth = 0;
};
