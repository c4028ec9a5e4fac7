#pragma once
// What most tests share: the plug-in loaded once per process by its path, as
// the host loads it; the mode it loaded in; handles on its two interfaces;
// and a fixture that resets the process-wide host state before each test and
// checks after it that nothing of the host's or the module's is left alive.

#include <gtest/gtest.h>

#include <string>

#include "KEPIMrlGhostingServices.h"
#include "KEPIProductShadingAndColors.h"
#include "VELRuntime.h"
#include "velhost/Module.h"

namespace kepmrl::test {

// Loads the build tree's plug-in (kepmrl::BuiltModulePath()) on first use; a
// failure to load fails the calling test with the loader's message.
const velhost::Module& Plugin();

// Whether KEPMRL_OLD_GHOSTING was defined when this process started, which
// is the mode the plug-in loads in.
bool LegacyMode();

// A new ghosting service created by name, or an empty handle.
KEPIMrlGhostingServices_var CreateService();

// The product's extension, cast as the host casts it.
KEPIProductShadingAndColors_var ExtensionOf(VELBaseUnknown* product);

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Fails the test when anything is left alive once the test's scenes,
  // services and handles are gone.
  void TearDown() override;
};

}  // namespace kepmrl::test
