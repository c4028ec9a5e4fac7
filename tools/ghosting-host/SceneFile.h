#pragma once
// Reading a scene from a JSON file: every field of a node's description can
// be written, children nest, and a problem is reported as
// "file:line:column: message" at the value concerned.

#include <string>

#include "velhost/Scene.h"

namespace ghostinghost {

struct SceneFile {
  velhost::SceneDescription product;
  std::string description;  // the file's "description", or ""
};

// Throws InputError.
SceneFile ReadSceneFile(const std::string& path);
// The same from text already read; `path` is only used in messages.
SceneFile ParseSceneText(const std::string& text, const std::string& path);

}  // namespace ghostinghost
