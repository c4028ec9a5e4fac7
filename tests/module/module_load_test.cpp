// What the plug-in does to the host when it is loaded, and what it exports.
// The call record is started before anything in this process loads the
// plug-in, so the load steps' host calls are all seen.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestHost.h"
#include "velhost/Process.h"
#include "velhost/Record.h"
#include "velhost/RenderMap.h"

namespace kepmrl::test {
namespace {

std::vector<velhost::HostCall>& LoadCalls() {
  static std::vector<velhost::HostCall> calls;
  return calls;
}

class RecordTheLoad : public ::testing::Environment {
 public:
  void SetUp() override {
    velhost::record::Start();
    Plugin();
    velhost::record::Stop();
    LoadCalls() = velhost::record::Take();
  }
};

[[maybe_unused]] ::testing::Environment* const kRecordTheLoad =
    ::testing::AddGlobalTestEnvironment(new RecordTheLoad);

using ModuleLoadTest = HostTest;

TEST_F(ModuleLoadTest, LoadStepsCallTheHostInOrder) {
  const std::vector<std::string> expected = {
      "GetEnvValue name=KEPMRL_OLD_GHOSTING",
      "RetrieveMetaObject name=KEPMrlGhostingServices",
      "FillDictionary class=KEPMrlGhostingServices interface=KEPIMrlGhostingServices",
      "RegisterFunctionCreation name=KEPMrlGhostingServices",
      "RetrieveMetaObject name=KEPMrlProductShadingAndColors",
      "FindMetaObject name=PCCMemKWBReference",
      "SetExtensionOf class=KEPMrlProductShadingAndColors type=PCCMemKWBReference",
      "FindMetaObject name=PCCMemKWBInstance",
      "SetExtensionOf class=KEPMrlProductShadingAndColors type=PCCMemKWBInstance",
      "FindMetaObject name=KWBOccurrence",
      "SetExtensionOf class=KEPMrlProductShadingAndColors type=KWBOccurrence",
      "FillDictionary class=KEPMrlProductShadingAndColors interface=KEPIProductShadingAndColors",
  };
  EXPECT_EQ(velhost::record::Lines(LoadCalls()), expected);
}

TEST_F(ModuleLoadTest, ModeComesFromTheEnvironmentAtLoadAndStays) {
  // Render-map mode shows in a new service registering its opacity.
  const auto opacitiesOfANewService = [] {
    velhost::ResetProcessState();
    const KEPIMrlGhostingServices_var service = CreateService();
    EXPECT_FALSE(service.IsNull());
    return velhost::RenderMap().opacities;
  };
  const int expected = LegacyMode() ? 0 : 1;
  EXPECT_EQ(opacitiesOfANewService(), expected);

  const bool wasDefined = LegacyMode();
  if (wasDefined)
    unsetenv("KEPMRL_OLD_GHOSTING");
  else
    setenv("KEPMRL_OLD_GHOSTING", "0", 1);
  EXPECT_EQ(opacitiesOfANewService(), expected);
  if (wasDefined)
    setenv("KEPMRL_OLD_GHOSTING", "1", 1);
  else
    unsetenv("KEPMRL_OLD_GHOSTING");
}

std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return names;
  }
  char line[1024];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) names.insert(name);
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return names;
}

TEST_F(ModuleLoadTest, ExportsExactlyItsThreeEntryPoints) {
  const std::set<std::string> expected = {
      "CreateBOAKEPIMrlGhostingServicesKEPMrlGhostingServices",
      "CreateBOAKEPIProductShadingAndColorsKEPMrlProductShadingAndColors",
      "ZELQUOR_OBK2_INTERNAL_KEPMrlGhosting",
  };
  EXPECT_EQ(DefinedDynamicSymbols(Plugin().path), expected);
  EXPECT_NE(Plugin().serviceFactory, nullptr);
  EXPECT_NE(Plugin().extensionFactory, nullptr);
  EXPECT_NE(Plugin().marker, nullptr);
}

}  // namespace
}  // namespace kepmrl::test
