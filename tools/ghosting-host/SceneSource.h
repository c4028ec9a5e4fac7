#pragma once
// Turning a scene source into a described assembly and then into live host
// objects. Generated assemblies can take a while: building them says so on
// standard error once it has taken more than a second.

#include <memory>
#include <string>

#include "Options.h"
#include "velhost/Scene.h"

namespace ghostinghost {

struct SceneDescription {
  velhost::SceneSpec spec;
  std::string title;  // "built-in sample", "bracket.json: A bracket ...", "balanced 4 x 3"
};

// Reads or generates the scene. Throws InputError.
SceneDescription LoadSceneSpec(const SceneSource& source);

// Builds the live scene. Throws InputError when the stand-in refuses it.
std::unique_ptr<velhost::Scene> BuildScene(const SceneDescription& description);

}  // namespace ghostinghost
