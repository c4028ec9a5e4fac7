#pragma once
// ProductFixture: a HostTest with one stand-in scene and the ways tests reach
// and inspect it: a product's extension cast as the host casts it, the host
// calls recorded while a step runs, what a person sees of every occurrence.
// At the end of a test it gives up the extension handles, tears the scene
// down and fails the test when anything of it is still referenced.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KEPIProductShadingAndColors.h"
#include "support/TestHost.h"
#include "velhost/Record.h"
#include "velhost/Scene.h"

namespace kepmrl::test {

// asm (no material) with parts p1, p2 and a sub-assembly sub with part p3:
//   asm
//   +-- p1      red-brown
//   +-- sub
//   |   +-- p3  blue
//   +-- p2      green
velhost::SceneDescription SmallProduct();

class ProductFixture : public HostTest {
 protected:
  void TearDown() override;

  velhost::Scene& Build(const velhost::SceneDescription& description);
  int Node(std::string_view name) const;
  VELBaseUnknown* Object(std::string_view name) const;
  // The product's extension, made on first request; kept until the test ends.
  KEPIProductShadingAndColors& Extension(std::string_view name);
  // The host calls that `step` makes, in order.
  std::vector<velhost::HostCall> Recorded(const std::function<void()>& step);
  // Reference count of a scene object.
  ULONG References(std::string_view name) const;

  std::optional<velhost::Scene> scene;

 private:
  std::vector<KEPIProductShadingAndColors_var> _extensions;
};

}  // namespace kepmrl::test
