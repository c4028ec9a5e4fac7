// GhostAllExcept ghosts through the service's own virtual GhostProduct, so a
// service that refines GhostProduct sees every product ghosted: the root in
// render-map mode, every remaining occurrence (by its navigation interface,
// in identity order) in legacy mode, each with the caller's pick byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ghosting/KEPMrlGhostingServices.h"
#include "module/KEPMrlGhostingModule.h"
#include "support/GhostingTestSupport.h"
#include "support/TestHost.h"
#include "velhost/Scene.h"

namespace kepmrl::test {
namespace {

using velhost::Iface;
using velhost::Scene;

// Stands in for the service and notes each GhostProduct call before forwarding it to the base, so
// the real ghosting still takes place and UnghostAll runs against real state.
class WatchedService : public KEPMrlGhostingServices {
 public:
  HRESULT GhostProduct(VELBaseUnknown* object, unsigned char pickFlag) override {
    // Noted before the base call, so a call that fails is listed too. The pointers hold no
    // reference and are only compared while the scene lives.
    ghosted.push_back(object);
    flags.push_back(pickFlag);
    return KEPMrlGhostingServices::GhostProduct(object, pickFlag);
  }
  std::vector<VELBaseUnknown*> ghosted;
  std::vector<unsigned char> flags;
};

class GhostingServiceWhiteboxTest : public HostTest {};

TEST_F(GhostingServiceWhiteboxTest, GhostAllExceptGhostsThroughTheVirtualGhostProduct) {
  for (std::uint64_t seed : {0u, 9u}) {
    SCOPED_TRACE(seed);
    velhost::SceneDescription description = Bicycle();
    description.shuffleSeed = seed;
    Scene scene(description);
    {
      WatchedService* service = new WatchedService();
      ASSERT_NE(service, nullptr);
      // Takes over the reference that new gave, so the service is released when the inner block
      // ends, before Teardown is checked.
      const VELBaseUnknown_var owner = VELBaseUnknown_var::Adopt(service);
      const Selection selection(scene, {scene.Find("Frame")});
      EXPECT_EQ(service->GhostAllExcept(scene.Object(scene.Find("Bicycle")), selection, 7), S_OK);

      // The expected list below is chosen by this switch, so a mismatch with the host's mode must
      // stop the test here.
      ASSERT_EQ(legacyGhosting, LegacyMode()) << "these objects read the same switch";
      std::vector<VELBaseUnknown*> wanted;
      if (!legacyGhosting) {
        wanted.push_back(scene.Object(scene.Find("Bicycle")));
      } else {
        std::vector<int> rest;
        for (const char* name : {"Rim", "Tyre", "RearWheel", "Seat"})
          rest.push_back(scene.Find(name));
        // The names above are in no particular order. Sorting with Below gives the identity order,
        // which the shuffled seed changes.
        std::sort(rest.begin(), rest.end(), [&](int a, int b) { return Below(scene, a, b); });
        // The comparison is by pointer, so the same occurrence on another interface would not
        // match.
        for (int node : rest) wanted.push_back(scene.Interface(node, Iface::NavOccurrence));
      }
      EXPECT_EQ(service->ghosted, wanted);
      // One pick byte per recorded call: a single 7 in render-map mode, four in legacy mode.
      EXPECT_EQ(service->flags, std::vector<unsigned char>(wanted.size(), 7));
      EXPECT_EQ(service->UnghostAll(), S_OK);
    }
    EXPECT_TRUE(scene.Teardown().Clean());
  }
}

TEST_F(GhostingServiceWhiteboxTest, AnEmptySelectionIsOneGhostProductOfTheRoot) {
  Scene scene(Bicycle());
  {
    WatchedService* service = new WatchedService();
    ASSERT_NE(service, nullptr);
    const VELBaseUnknown_var owner = VELBaseUnknown_var::Adopt(service);
    VELBaseUnknown* root = scene.Object(scene.Find("Bicycle"));
    EXPECT_EQ(service->GhostAllExcept(root, Selection(), 0), S_OK);
    // With nothing to keep, the root alone is expected in both modes, so there is no branch on
    // legacyGhosting.
    EXPECT_EQ(service->ghosted, std::vector<VELBaseUnknown*>{root});
    EXPECT_EQ(service->GhostAllExcept(nullptr, Selection(), 0), E_FAIL);
    // The list is not cleared between calls, so the 1 is still the root from the first call.
    EXPECT_EQ(service->ghosted.size(), 1u) << "a null root reaches nothing";
    EXPECT_EQ(service->UnghostAll(), S_OK);
  }
  EXPECT_TRUE(scene.Teardown().Clean());
}

}  // namespace
}  // namespace kepmrl::test
