#pragma once
// The picture of a STEP assembly's geometry, for --svg on a STEP scene.

#include <string>
#include <vector>

#include "velhost/Scene.h"
#include "velhost/StepScene.h"

namespace ghostinghost {

// An SVG picture of the scene's parts in a fixed isometric view: every
// triangle of the scene sorted back to front and drawn in its occurrence's
// displayed colour and opacity. `looks` holds one look per node of
// scene.description (Scene::DisplayAll); a node without one is drawn as loaded.
// Each polygon carries data-node="<node index>" and a fill-opacity.
std::string RenderStepSvg(const velhost::StepScene& scene, const std::vector<velhost::Look>& looks);

}  // namespace ghostinghost
