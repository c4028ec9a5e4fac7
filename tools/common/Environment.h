#pragma once
// Setting or removing an environment variable, for the programs of this tree
// that decide the plug-in's mode before loading it (ghosting-host, the
// tests). POSIX has setenv and unsetenv. On Windows the host reads the
// process environment block (GetEnvironmentVariableW), while getenv() reads
// the C library's copy of it: both are set, the copy by _putenv_s, which
// cannot hold an empty value (it removes the variable then), and the block
// by SetEnvironmentVariableA, declared here so that <windows.h>, whose names
// clash with the host's, stays out.

#include <cstdlib>

#if defined(_WIN32)
extern "C" __declspec(dllimport) int __stdcall SetEnvironmentVariableA(const char* name,
                                                                       const char* value);
#endif

namespace kepmrl {

// Sets `name` to `value`, or removes it when `value` is null. False when the
// environment could not be changed.
inline bool SetEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
  const bool copied = _putenv_s(name, value ? value : "") == 0;
  return SetEnvironmentVariableA(name, value) != 0 && copied;
#else
  return (value ? setenv(name, value, 1) : unsetenv(name)) == 0;
#endif
}

}  // namespace kepmrl
