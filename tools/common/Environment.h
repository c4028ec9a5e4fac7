#pragma once
// Setting or removing an environment variable, for the programs of this tree
// that decide the plug-in's mode before loading it (ghosting-host, the
// tests). POSIX has setenv and unsetenv; the Windows C library has
// _putenv_s, which also changes the process environment block that the
// host reads, and removes the variable when given an empty value.

#include <cstdlib>

namespace kepmrl {

// Sets `name` to `value`, or removes it when `value` is null. False when the
// environment could not be changed.
inline bool SetEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
  return _putenv_s(name, value ? value : "") == 0;
#else
  return (value ? setenv(name, value, 1) : unsetenv(name)) == 0;
#endif
}

}  // namespace kepmrl
