/*
 * Builds scenes for tests, finds their objects by name and takes them down with a check that
 * nothing is still referenced. Extension handles are kept beside the scene and hold references
 * into it, so they are dropped before the scene is replaced or torn down.
 */
#include "support/ProductFixture.h"

namespace kepmrl::test {

velhost::SceneDescription SmallProduct() {
  velhost::SceneDescription description;
  const int root = description.Assembly("asm");
  description.Part("p1", root, {0.6f, 0.3f, 0.2f});
  const int sub = description.Assembly("sub", root);
  description.Part("p3", sub, {0.1f, 0.2f, 0.9f});
  description.Part("p2", root, {0.2f, 0.7f, 0.3f});
  return description;
}

void ProductFixture::TearDown() {
  _extensions.clear();
  if (scene) {
    const velhost::TeardownReport report = scene->Teardown();
    EXPECT_TRUE(report.Clean()) << "teardown: " << report.Describe();
    scene.reset();
  }
  HostTest::TearDown();
}

velhost::Scene& ProductFixture::Build(const velhost::SceneDescription& description) {
  _extensions.clear();
  scene.emplace(description);
  return *scene;
}

// An unknown name marks the test as failed but does not stop it; the negative index is still
// returned.
int ProductFixture::Node(std::string_view name) const {
  const int node = scene->Find(name);
  EXPECT_GE(node, 0) << "no node " << name;
  return node;
}

VELBaseUnknown* ProductFixture::Object(std::string_view name) const {
  return scene->Object(Node(name));
}

KEPIProductShadingAndColors& ProductFixture::Extension(std::string_view name) {
  KEPIProductShadingAndColors_var extension = ExtensionOf(Object(name));
  if (extension.IsNull()) {
    ADD_FAILURE() << "no extension for " << name;
    ThrowErrorNullVar();
  }
  // The raw pointer is taken before the handle is moved away. The stored handle then keeps the
  // returned reference valid.
  KEPIProductShadingAndColors* pointer = extension.GetPointer();
  _extensions.push_back(std::move(extension));
  return *pointer;
}

std::vector<velhost::HostCall> ProductFixture::Recorded(const std::function<void()>& step) {
  // Drops whatever was recorded earlier, so that the result holds the calls of this step alone.
  velhost::record::Take();
  velhost::record::Start();
  step();
  velhost::record::Stop();
  return velhost::record::Take();
}

ULONG ProductFixture::References(std::string_view name) const {
  return scene->State(Node(name)).references;
}

}  // namespace kepmrl::test
