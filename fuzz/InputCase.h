#pragma once
// One case of the input fuzzer (input_fuzzer.cpp), shared with the test that
// replays its seeds: the scene file's text, a NUL byte, the script's text.
// Reading it either succeeds or is bad input (InputError, returned as its
// line); anything else escapes to the caller as the fault it is.
#include <string>

#include "Commands.h"
#include "InputError.h"
#include "Options.h"
#include "SceneFile.h"

namespace ghostinghost {

inline std::string ReadInputCase(const std::string& input) {
  const std::size_t split = input.find('\0');
  const std::string scene = input.substr(0, split);
  const std::string script = split == std::string::npos ? "" : input.substr(split + 1);
  try {
    const SceneFile file = ParseSceneText(scene, "fuzz.json");
    ParseCommands(ScriptCommands(script, "fuzz.script"), file.product, {});
  } catch (const InputError& error) {
    return error.what();
  }
  return "";
}

}  // namespace ghostinghost
