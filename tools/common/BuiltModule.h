#pragma once
// The plug-in of this build tree, for what runs from it (ghosting-host, the
// tests, the fuzzer, the benchmarks): $KEPMRL_MODULE when set, else the path
// the build put in. The installed stand-in knows no such path: an installed
// host application finds the plug-in through the package
// (KEPMrl::GhostingModule).

#include <cstdlib>
#include <string>

namespace kepmrl {

inline std::string BuiltModulePath() {
  const char* fromEnvironment = std::getenv("KEPMRL_MODULE");
  if (fromEnvironment && *fromEnvironment) return fromEnvironment;
  return KEPMRL_BUILT_MODULE;
}

}  // namespace kepmrl
