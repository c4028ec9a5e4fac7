// Loads the installed plug-in, creates the ghosting service by name and
// ghosts one product of the sample: exit 0 only when all of it worked.
#include <cstdio>
#include <string>

#include "KEPIMrlGhostingServices.h"
#include "velhost/Host.h"
#include "velhost/Scene.h"

int main() {
  velhost::Module module;
  std::string error;
  if (!velhost::LoadModule(MODULE_PATH, module, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  int status = 1;
  velhost::Scene scene(velhost::SampleScene());
  {
    KEPIMrlGhostingServices_var service(
        VELBaseUnknown_var::Adopt(velhost::CreateByName("KEPMrlGhostingServices")));
    if (!service) return 1;
    const int part = scene.Find("bolt_1");
    if (service->GhostProduct(scene.Object(part), 1) == S_OK && scene.Displayed(part).opacity == 25)
      status = 0;
    service->UnghostAll();
  }
  const velhost::TeardownReport report = scene.Teardown();
  if (!report.Clean()) {
    std::fprintf(stderr, "left alive: %s\n", report.Describe().c_str());
    status = 1;
  }
  std::printf("consumer: %s\n", status == 0 ? "ok" : "failed");
  return status;
}
