#pragma once
// FirstFailure: the status of a run of steps that all run, whatever the ones
// before them gave: the first failure among them, else a result of the caller's.

#include "VELRuntime.h"

// Keeps the first failure of a sequence of steps that all run.
class FirstFailure {
 public:
  HRESULT Note(HRESULT status) noexcept {
    if (status < 0 && _first >= 0) _first = status;
    return status;
  }
  // The first failure noted, else `result`.
  HRESULT Or(HRESULT result) const noexcept { return _first < 0 ? _first : result; }

 private:
  HRESULT _first = S_OK;
};
