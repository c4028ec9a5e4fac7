#pragma once
// Turning a scene source into a described assembly and then into live host
// objects. Generated assemblies can take a while: building them says so on
// standard error once it has taken more than a second.

#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "HtmlPage.h"
#include "Options.h"
#include "velhost/Scene.h"

namespace ghostinghost {

struct LoadedScene {
  velhost::SceneDescription product;
  std::string title;  // "built-in sample", "bracket.json: A bracket ...", "balanced 4 x 3"
  // The title's two halves: the file ("" for none; "-" for standard input)
  // and what it says of itself or what the scene is ("" for nothing).
  std::string path;
  std::string description;
  // A scene that also holds definitions, which are not on the screen (a
  // STEP assembly's references and instances): the roots of what is shown,
  // and the occurrences that a named definition stands for. Both unset for
  // scenes whose every node is shown.
  std::vector<int> shownRoots;
  OccurrencesOf occurrencesOf;
  // Its meshes for the interactive page and the glTF file; unset: boxes.
  PageGeometrySource pageGeometry;
};

// Reads or generates the scene. Throws InputError, also for a STEP file in a
// build without the STEP reader.
LoadedScene LoadSceneDescription(const SceneSource& source);

// Builds the live scene. Throws InputError when the stand-in refuses it.
std::unique_ptr<velhost::Scene> BuildScene(const LoadedScene& description);

}  // namespace ghostinghost
