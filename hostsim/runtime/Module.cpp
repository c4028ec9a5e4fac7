// Loading a module the way the host does, the environment lookup, and the
// reset of process-wide state between tests.

#include "velhost/Module.h"

#include <string>

#include "record/HostEntry.h"
#include "runtime/Platform.h"
#include "velhost/Process.h"
#include "visualization/RenderMapAccess.h"

namespace velhost {

namespace {

constexpr const char* kServiceFactory = "CreateBOAKEPIMrlGhostingServicesKEPMrlGhostingServices";
constexpr const char* kExtensionFactory =
    "CreateBOAKEPIProductShadingAndColorsKEPMrlProductShadingAndColors";
constexpr const char* kMarker = "ZELQUOR_OBK2_INTERNAL_KEPMrlGhosting";

// Looks an export up; on failure writes the one-line error.
template <class Function>
bool Export(void* handle, const std::string& path, const char* name, Function& function,
            std::string& error) {
  void* symbol = platform::FindExport(handle, name);
  if (!symbol) {
    error = "module '" + path + "' lacks the export '" + name + "'";
    return false;
  }
  function = reinterpret_cast<Function>(symbol);
  return true;
}

}  // namespace

bool LoadModule(const std::string& path, Module& module, std::string& error) {
  // Never unloaded: the runtime keeps the module's function pointers and
  // meta-class pointers for the life of the process.
  std::string reason;
  void* handle = platform::OpenModule(path, reason);
  if (!handle) {
    error = "cannot load module '" + path + "': " + reason;
    return false;
  }
  Module loaded;
  loaded.handle = handle;
  loaded.path = path;
  if (!Export(handle, path, kServiceFactory, loaded.serviceFactory, error)) return false;
  if (!Export(handle, path, kExtensionFactory, loaded.extensionFactory, error)) return false;
  if (!Export(handle, path, kMarker, loaded.marker, error)) return false;
  module = loaded;
  return true;
}

void ResetProcessState() {
  detail::ResetRenderMap();
  detail::ResetRecordAndFaults();
}

}  // namespace velhost

HRESULT VELGetEnvValue(const char* name, const char** value) {
  velhost::detail::HostEntry entry(velhost::Op::GetEnvValue, nullptr,
                                   [&] { return std::string("name=") + (name ? name : "null"); });
  if (entry.Failed()) return entry.Status();
  if (!name) return E_INVALIDARG;
  const char* text = velhost::platform::GetEnvironment(name);
  if (!text) return E_FAIL;
  if (value) *value = text;
  return S_OK;
}
