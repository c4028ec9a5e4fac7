/*
 * Loads the plug-in once for the whole process, makes handles on it for the tests, and brackets
 * each test with a host reset and a check for leftovers.
 */
#include "support/TestHost.h"

#include <cstdlib>

#include "BuiltModule.h"
#include "velhost/Alive.h"
#include "velhost/Process.h"

namespace kepmrl::test {
namespace {

// Read during static initialisation, so a test that changes the variable later does not alter the
// answer.
const bool kLegacyAtStart = std::getenv("KEPMRL_OLD_GHOSTING") != nullptr;

}  // namespace

const velhost::Module& Plugin() {
  static velhost::Module module;
  static std::string error;
  // The attempt is made once, but its error text is kept, so each later call after a failed load
  // reports it again.
  static const bool loaded = velhost::LoadModule(kepmrl::BuiltModulePath(), module, error);
  if (!loaded) ADD_FAILURE() << error;
  return module;
}

bool LegacyMode() { return kLegacyAtStart; }

KEPIMrlGhostingServices_var CreateService() {
  Plugin();
  VELBaseUnknown_var created =
      VELBaseUnknown_var::Adopt(velhost::CreateByName("KEPMrlGhostingServices"));
  return KEPIMrlGhostingServices_var(created);
}

KEPIProductShadingAndColors_var ExtensionOf(VELBaseUnknown* product) {
  Plugin();
  return KEPIProductShadingAndColors_var(product);
}

void HostTest::SetUp() {
  ASSERT_NE(Plugin().handle, nullptr);
  velhost::ResetProcessState();
}

void HostTest::TearDown() {
  // The base TearDown runs before the fixture's members are destroyed, so a derived fixture must
  // let go of its own handles first.
  velhost::ResetProcessState();
  const velhost::AliveCounts alive = velhost::Alive();
  EXPECT_TRUE(alive.Nothing()) << "left alive after the test: " << alive.Describe();
}

}  // namespace kepmrl::test
