#pragma once
// SequenceRunner: plays a sequence of operations on the plug-in and on the
// reference model side by side, on one scene, and says where they part. The
// random sequences, the fuzzer and the corpus replay all drive the plug-in
// through it, so that one definition of "right" serves all three.
//
// An operation may carry a host fault (or two). While no fault has been
// reached the runner compares everything after every step; once one has, the
// model no longer knows the plug-in's state, and the runner checks what must
// hold whatever the fault: only the fault's own exception comes out, a
// failure that the operation reports comes out as a failure status, nothing
// is left half-held, and everything can still be undone and torn down
// cleanly.

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "KEPIMrlGhostingServices.h"
#include "support/ReferenceModel.h"
#include "velhost/Faults.h"
#include "velhost/Scene.h"

namespace kepmrl::test {

enum class StepOp : std::uint8_t {
  GhostProduct,
  GhostProductWithColor,
  UnghostProduct,
  GhostAllExcept,
  UnghostAll,
  Ghost,
  Unghost,
  SetSemiTransparent,
  Restore,
  SaveInitialState,
  GhostWithColor,
  NewService,
  DropService,
  // The host's own edit of the target (its colour, opacity or pick attribute,
  // chosen by colorType), not through the plug-in.
  HostEdit,
  Count,
};

const char* StepOpName(StepOp op) noexcept;

// Which pointer of a node an operation is given: its main object or one of
// its interfaces (0 main, then VisProperties, ModelEvents, GeoVisu,
// NavOccurrence, NavEntity). Node -1 is a null pointer.
struct Target {
  int node = -1;
  int pointer = 0;
};

struct Step {
  StepOp op = StepOp::UnghostAll;
  int service = 0;  // slot 0 or 1
  Target target;
  std::vector<Target> selection;
  unsigned char pickFlag = 1;
  int colorType = 0;
  std::optional<velhost::Fault> fault;
  // A second fault armed beside `fault` (velhost::faults::ArmAlso): two
  // failing calls in one step.
  std::optional<velhost::Fault> alsoFault;
};

// A step with nothing but its operation and service slot.
Step MakeStep(StepOp op, int service = 0);

std::string Describe(const Step& step);

class SequenceRunner {
 public:
  static constexpr int kServiceSlots = 2;

  // `description` is built into a scene that the runner owns.
  SequenceRunner(const velhost::SceneDescription& description, bool legacy);
  ~SequenceRunner();
  SequenceRunner(const SequenceRunner&) = delete;
  SequenceRunner& operator=(const SequenceRunner&) = delete;

  velhost::Scene& Scene() noexcept { return *_scene; }

  // Plays one step; gives an empty text or what went wrong.
  std::string Run(const Step& step);
  // Undoes everything through both interfaces (with `fault`, if any, armed
  // during that), releases the services and tears the scene down; gives an
  // empty text when that all worked and nothing is left alive.
  std::string Finish(const std::optional<velhost::Fault>& fault = std::nullopt);

  VELBaseUnknown* Pointer(const Target& target) const;
  // The node the pointer stands for, or -1 for a null pointer.
  int NodeOf(const Target& target) const;

 private:
  HRESULT RunOnPlugin(const Step& step, bool& skipped);
  HRESULT RunOnModel(const Step& step);
  std::string Compare();

  std::unique_ptr<velhost::Scene> _scene;
  ReferenceModel _model;
  KEPIMrlGhostingServices_var _services[kServiceSlots];
  bool _diverged = false;
  bool _withdrawalsGivenUp = false;  // a fault struck where a service was destroyed
};

// A random scene for sequences: a small product structure with parts in
// colours, some objects lacking an interface, navigation that fails,
// shares or loops, odd representations, and shuffled addresses.
velhost::SceneDescription RandomScene(std::mt19937_64& random);
// A random step on a scene of `size` nodes. `ghostOnly` keeps to steps that
// ghost through a service (and SaveInitialState), on service slot 0.
Step RandomStep(std::mt19937_64& random, int size, bool ghostOnly);
// A random host edit of one of the scene's `size` nodes.
Step RandomHostEdit(std::mt19937_64& random, int size);

}  // namespace kepmrl::test
