// The minimal host application: loads the installed plug-in, creates the
// ghosting service by name, ghosts one product of the sample and undoes it;
// exit 0 only when all of it worked and nothing is left alive.
#include <cstdio>
#include <string>

#include "KEPIMrlGhostingServices.h"
#include "velhost/Module.h"
#include "velhost/Scene.h"

namespace {

// A view that owns its scene and a service working on it. The service is
// declared after the scene, so that it goes first: a scene's teardown
// counts what is still alive, and a service still held would be counted.
struct GhostedView {
  velhost::Scene scene{velhost::SampleScene()};
  KEPIMrlGhostingServices_var service{
      VELBaseUnknown_var::Adopt(velhost::CreateByName("KEPMrlGhostingServices"))};

  velhost::TeardownReport Close() {
    service = KEPIMrlGhostingServices_var();
    return scene.Teardown();
  }
};

}  // namespace

int main() {
  velhost::Module module;
  std::string error;
  if (!velhost::LoadModule(MODULE_PATH, module, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  GhostedView view;
  if (!view.service) {
    std::fprintf(stderr, "no KEPMrlGhostingServices by name\n");
    return 1;
  }
  const int part = view.scene.Find("bolt_1");
  int status = 1;
  if (view.service->GhostProduct(view.scene.Object(part), 1) == S_OK &&
      view.scene.Displayed(part).opacity == 25 && view.service->UnghostAll() == S_OK &&
      view.scene.Displayed(part).opacity == 100)
    status = 0;
  const velhost::TeardownReport report = view.Close();
  if (!report.Clean()) {
    std::fprintf(stderr, "left alive: %s\n", report.Describe().c_str());
    status = 1;
  }
  std::printf("consumer: %s\n", status == 0 ? "ok" : "failed");
  return status;
}
