/*
 * Helpers that record and filter host calls, arm a fault, compare object addresses, search for a
 * shuffle seed and build a sample assembly. The filters and counters work on a list such as
 * CallsOf returns and leave the record alone. ServiceSceneTest holds a service and a scene; both
 * of its ways to end a scene release the service before Teardown reports what is still alive.
 */
#include "support/GhostingTestSupport.h"

#include <utility>

namespace kepmrl::test {

Selection::Selection(const velhost::Scene& scene, std::initializer_list<int> nodes) {
  for (int node : nodes) Add(scene.Object(node));
}

std::vector<velhost::HostCall> CallsOf(const std::function<void()>& run) {
  struct Stopper {
    ~Stopper() { velhost::record::Stop(); }
  };
  // Throws away what was recorded earlier, so that the result holds the calls of run alone.
  velhost::record::Take();
  velhost::record::Start();
  {
    // Its scope ends before the Take below, so recording has stopped by then.
    Stopper stopper;
    run();
  }
  return velhost::record::Take();
}

std::vector<std::string> OpsAndObjects(const std::vector<velhost::HostCall>& calls,
                                       std::vector<velhost::Op> ops) {
  std::vector<std::string> lines;
  for (const velhost::HostCall& call : calls) {
    bool wanted = ops.empty();
    for (velhost::Op op : ops) wanted = wanted || op == call.op;
    if (!wanted) continue;
    std::string line = velhost::OpName(call.op);
    if (!call.object.empty()) line += " " + call.object;
    lines.push_back(std::move(line));
  }
  return lines;
}

int Count(const std::vector<velhost::HostCall>& calls, velhost::Op op, const std::string& object) {
  int count = 0;
  for (const velhost::HostCall& call : calls)
    if (call.op == op && (object.empty() || call.object == object)) ++count;
  return count;
}

// Counts by an explicit list: a new render-map operation has to be added here to be counted.
int RenderMapCalls(const std::vector<velhost::HostCall>& calls) {
  int count = 0;
  for (const velhost::HostCall& call : calls) {
    switch (call.op) {
      case velhost::Op::RenderMapSetOpacity:
      case velhost::Op::RenderMapRemoveColor:
      case velhost::Op::RenderMapEnable:
      case velhost::Op::RenderMapDisable:
      case velhost::Op::RenderMapPushType:
      case velhost::Op::RenderMapPopType:
        ++count;
        break;
      default:
        break;
    }
  }
  return count;
}

void ArmFault(velhost::Op op, velhost::FaultKind kind, std::int64_t callNumber, HRESULT status) {
  velhost::Fault fault;
  fault.op = op;
  fault.kind = kind;
  fault.callNumber = callNumber;
  fault.status = status;
  velhost::faults::Arm(fault);
}

std::uintptr_t IdentityOf(const velhost::Scene& scene, int node) {
  // Compared as integers, since < on pointers to unrelated objects has no specified result.
  return reinterpret_cast<std::uintptr_t>(scene.Object(node)->GetImpl(0));
}

bool Below(const velhost::Scene& scene, int lower, int higher) {
  return IdentityOf(scene, lower) < IdentityOf(scene, higher);
}

// Builds and tears down one scene per seed tried, so wanted must keep nothing from the scene it is
// given. The caller builds its own scene with the seed.
std::uint64_t SeedWhere(velhost::SceneDescription description,
                        const std::function<bool(const velhost::Scene&)>& wanted) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    description.shuffleSeed = seed;
    velhost::Scene scene(description);
    const bool found = wanted(scene);
    scene.Teardown();
    if (found) return seed;
  }
  return 0;
}

velhost::SceneDescription Bicycle(bool wheelsHaveGeometry) {
  velhost::SceneDescription description;
  const int bicycle = description.Assembly("Bicycle");
  const int frame = description.Assembly("Frame", bicycle);
  description.Part("Tube", frame, {0.8f, 0.1f, 0.1f});
  description.Part("Fork", frame, {0.1f, 0.2f, 0.9f});
  const int wheels = description.Assembly("Wheels", bicycle);
  if (wheelsHaveGeometry) {
    description.nodes[wheels].geometry = true;
    description.nodes[wheels].material = velhost::Rgb{0.5f, 0.5f, 0.55f};
  }
  const int front = description.Assembly("FrontWheel", wheels);
  description.Part("Rim", front, {0.05f, 0.05f, 0.05f});
  description.Part("Tyre", front, {0.1f, 0.6f, 0.2f});
  description.Part("RearWheel", wheels, {0.9f, 0.8f, 0.1f});
  description.Part("Seat", bicycle, {0.4f, 0.25f, 0.1f});
  return description;
}

void ServiceSceneTest::SetUp() {
  HostTest::SetUp();
  service = CreateService();
  // A failure here skips the test body, yet TearDown still runs and then finds no scene.
  ASSERT_FALSE(service.IsNull());
}

void ServiceSceneTest::TearDown() {
  // Comes first, so that a fault the test left armed does not strike the clean-up.
  velhost::faults::Disarm();
  service = KEPIMrlGhostingServices_var();
  if (scene) {
    const velhost::TeardownReport report = scene->Teardown();
    EXPECT_TRUE(report.Clean()) << report.Describe();
  }
  scene.reset();
  HostTest::TearDown();
}

void ServiceSceneTest::Build(const velhost::SceneDescription& description) {
  // The new scene is built before the old one is dropped; a test that needs a second scene calls
  // FinishScene first, which also checks the old one.
  scene = std::make_unique<velhost::Scene>(description);
}

// Needs a built scene and leaves none: call Build before using Node, Object or Displayed again.
void ServiceSceneTest::FinishScene() {
  service = KEPIMrlGhostingServices_var();
  const velhost::TeardownReport report = scene->Teardown();
  EXPECT_TRUE(report.Clean()) << report.Describe();
  scene.reset();
  service = CreateService();
}

}  // namespace kepmrl::test
