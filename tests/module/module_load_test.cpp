// What the plug-in does to the host when it is loaded, and what it exports.
// The call record is started before anything in this process loads the
// plug-in, so the load steps' host calls are all seen.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Environment.h"
#include "support/TestHost.h"
#include "velhost/Process.h"
#include "velhost/Record.h"
#include "velhost/RenderMap.h"

namespace kepmrl::test {
namespace {

// A function-local static is built on first use, so the environment below can fill it and the
// tests can read it without depending on the order of static initialisation.
std::vector<velhost::HostCall>& LoadCalls() {
  static std::vector<velhost::HostCall> calls;
  return calls;
}

class RecordTheLoad : public ::testing::Environment {
 public:
  // Recording must start before Plugin(), because the load steps run while the library is being
  // loaded. Started later, it would miss them.
  void SetUp() override {
    velhost::record::Start();
    Plugin();
    velhost::record::Stop();
    LoadCalls() = velhost::record::Take();
  }
};

// Googletest takes ownership of the environment and deletes it, so nothing here may. Registering
// it in a static initialiser puts SetUp ahead of the first test, and the pointer itself is not
// read again.
[[maybe_unused]] ::testing::Environment* const kRecordTheLoad =
    ::testing::AddGlobalTestEnvironment(new RecordTheLoad);

using ModuleLoadTest = HostTest;

TEST_F(ModuleLoadTest, LoadStepsCallTheHostInOrder) {
  // The whole list is compared, so an extra, missing or reordered call fails. Each product type is
  // looked up directly before its registration.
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
    // The reset comes first so that the count covers the new service alone: in render-map mode the
    // second call below expects 1 again, not 2.
    velhost::ResetProcessState();
    const KEPIMrlGhostingServices_var service = CreateService();
    EXPECT_FALSE(service.IsNull());
    return velhost::RenderMap().opacities;
  };
  const int expected = LegacyMode() ? 0 : 1;
  EXPECT_EQ(opacitiesOfANewService(), expected);

  // Remembered before the variable is flipped, because the flip and the restoring both depend on
  // the original state. Flipping means removing a defined variable or defining an absent one.
  const bool wasDefined = LegacyMode();
  if (wasDefined)
    kepmrl::SetEnvironment("KEPMRL_OLD_GHOSTING", nullptr);
  else
    kepmrl::SetEnvironment("KEPMRL_OLD_GHOSTING", "0");
  // A non-fatal check, so that the restoring below still runs when it fails and later tests do not
  // inherit the flipped variable.
  EXPECT_EQ(opacitiesOfANewService(), expected);
  if (wasDefined)
    kepmrl::SetEnvironment("KEPMRL_OLD_GHOSTING", "1");
  else
    kepmrl::SetEnvironment("KEPMRL_OLD_GHOSTING", nullptr);
}

#if defined(_WIN32)

// The names in a DLL's export table, read from the file itself (PE32+): an
// export by ordinal alone, without a name, fails the test.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::set<std::string> names;
  std::ifstream file(path, std::ios::binary);
  const std::string image{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  bool inside = true;
  // Reads two bytes, low byte first: 0b 02 gives 0x20b. A read past the end gives 0 and clears
  // `inside`, which nothing sets again, so one check can cover many reads.
  const auto u16 = [&](std::size_t at) -> std::uint32_t {
    if (at + 2 > image.size()) return inside = false, 0;
    return static_cast<unsigned char>(image[at]) | static_cast<unsigned char>(image[at + 1]) << 8;
  };
  const auto u32 = [&](std::size_t at) -> std::uint32_t { return u16(at) | u16(at + 2) << 16; };
  const std::size_t pe = u32(0x3c);
  const std::size_t optional = pe + 24;
  // An unreadable file ends here too: the image is empty, both reads give 0, and 0 + 4 exceeds its
  // size. The explicit length 4 keeps the two NULs in the signature.
  if (pe + 4 > image.size() || image.compare(pe, 4, std::string("PE\0\0", 4)) != 0 ||
      u16(optional) != 0x20b) {
    ADD_FAILURE() << path << " is not a PE32+ image";
    return names;
  }
  // A virtual address in the image to its place in the file.
  const std::size_t sections = optional + u16(pe + 20);
  // Finds the section holding the address and rebases it. With a section at 0x2000, size 0x1000
  // and file position 0x800, address 0x2100 becomes 0x900. An address in no section clears
  // `inside`.
  const auto offset = [&](std::uint32_t rva) -> std::size_t {
    for (std::size_t i = 0, count = u16(pe + 6); i < count; ++i) {
      const std::size_t header = sections + 40 * i;
      const std::uint32_t start = u32(header + 12);
      const std::uint32_t size = std::max(u32(header + 8), u32(header + 16));
      if (rva >= start && rva < start + size) return rva - start + u32(header + 20);
    }
    inside = false;
    return 0;
  };
  const std::uint32_t exportsRva = u32(optional + 112);
  if (exportsRva == 0) return names;  // exports nothing
  const std::size_t exports = offset(exportsRva);
  const std::uint32_t functions = u32(exports + 20);
  const std::uint32_t named = u32(exports + 24);
  const std::size_t nameTable = offset(u32(exports + 32));
  for (std::uint32_t i = 0; i < named && inside; ++i) {
    const std::size_t at = offset(u32(nameTable + 4 * i));
    const std::size_t end = image.find('\0', at);
    if (!inside || end == std::string::npos) break;
    names.insert(image.substr(at, end - at));
  }
  EXPECT_TRUE(inside) << path << ": its export table runs outside the file";
  // An export without a name counts as a function but not as a name: three named and one by
  // ordinal give 4 against 3.
  EXPECT_EQ(functions, named) << path << " exports by ordinal alone";
  return names;
}

#else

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
    // A line with fewer than three fields adds nothing.
    if (fields >> address >> type >> name) names.insert(name);
  }
  // popen succeeds once the shell starts, even if nm cannot be run or cannot read the file. That
  // shows only in the exit status collected here.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return names;
}

#endif

TEST_F(ModuleLoadTest, ExportsExactlyItsThreeEntryPoints) {
  const std::set<std::string> expected = {
      "CreateBOAKEPIMrlGhostingServicesKEPMrlGhostingServices",
      "CreateBOAKEPIProductShadingAndColorsKEPMrlProductShadingAndColors",
      "ZELQUOR_OBK2_INTERNAL_KEPMrlGhosting",
  };
  // Equality of sets: a symbol exported by accident fails the test just as a missing one does.
  EXPECT_EQ(DefinedDynamicSymbols(Plugin().path), expected);
  EXPECT_NE(Plugin().serviceFactory, nullptr);
  EXPECT_NE(Plugin().extensionFactory, nullptr);
  EXPECT_NE(Plugin().marker, nullptr);
}

}  // namespace
}  // namespace kepmrl::test
