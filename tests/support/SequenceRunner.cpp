/*
 * Plays steps on the real plug-in and on the reference model side by side and describes any
 * disagreement as text, empty when there is none. Run arms the step's faults, makes the call on
 * the plug-in, judges what was thrown or returned, then repeats the step on the model and
 * compares. Once a fault strikes that the model cannot follow, _diverged stays set and later steps
 * are checked for exceptions and a few failure statuses alone. Finish undoes all changes, releases
 * the services and looks for objects left alive. The generators at the end draw scenes and steps
 * from the caller's random engine.
 */
#include "support/SequenceRunner.h"

#include <climits>
#include <sstream>

#include "KEPIProductShadingAndColors.h"
#include "velhost/Alive.h"
#include "velhost/Faults.h"
#include "velhost/Module.h"
#include "velhost/Process.h"
#include "velhost/Record.h"
#include "velhost/RenderMap.h"

namespace kepmrl::test {
namespace {

using velhost::Iface;

// A target's pointer value from 1 to 5 selects entry pointer - 1; 0 means the plain object.
// Pointer's upper bound and RandomStep's range both spell out the 5, so they have to change along
// with this list.
constexpr Iface kPointers[] = {Iface::VisProperties, Iface::ModelEvents, Iface::GeoVisu,
                               Iface::NavOccurrence, Iface::NavEntity};

// NewService and DropService are left out because they work on an empty slot too, while the
// operations here are skipped when the slot holds no service.
bool IsServiceOp(StepOp op) {
  switch (op) {
    case StepOp::GhostProduct:
    case StepOp::GhostProductWithColor:
    case StepOp::UnghostProduct:
    case StepOp::GhostAllExcept:
    case StepOp::UnghostAll:
      return true;
    default:
      return false;
  }
}

// HostEdit is left out: it edits the scene directly and never casts the node to the shading
// interface.
bool IsExtensionOp(StepOp op) {
  switch (op) {
    case StepOp::Ghost:
    case StepOp::Unghost:
    case StepOp::SetSemiTransparent:
    case StepOp::Restore:
    case StepOp::SaveInitialState:
    case StepOp::GhostWithColor:
      return true;
    default:
      return false;
  }
}

// What a HostEdit step does, from its colorType.
struct HostEditOf {
  // The remainder by 3 picks the kind and the quotient picks the value, so the two vary
  // independently. For 7 the kind is 1 and the quotient 2, which gives opacity 2. The conversion
  // to unsigned keeps negative input in range: -1 becomes 4294967295, so kind 0 and the second
  // colour. Both sides build this from the same number and so make the same edit.
  explicit HostEditOf(int value) {
    const auto bits = static_cast<unsigned>(value);
    kind = bits % 3;
    static const velhost::Rgb kColours[] = {
        {0.9f, 0.2f, 0.6f}, {0.3f, 0.9f, 0.9f}, {0.6f, 0.6f, 0.2f}, {1.0f, 1.0f, 1.0f}};
    colour = kColours[(bits / 3) % 4];
    opacity = (bits / 3) % 101;
    pick = static_cast<int>((bits / 3) % 2);
  }
  unsigned kind;  // 0 colour, 1 opacity, 2 pick
  velhost::Rgb colour;
  unsigned opacity;
  int pick;
};

// The cast limits a status to 32 bits, so a failure prints as 0x80070005 whatever the width of
// HRESULT.
std::string Hex(HRESULT status) {
  std::ostringstream out;
  out << "0x" << std::hex << static_cast<std::uint32_t>(status);
  return out.str();
}

// The operation that an armed fault struck: the k-th call that it counted.
velhost::Op Struck(const velhost::Fault& fault, const std::vector<velhost::HostCall>& calls) {
  // Repeats the fault's own counting over the recorded calls. With a fault on the second
  // SetVisProperties and the calls get, set, get, set, the count reaches 2 at the fourth call.
  std::int64_t counted = 0;
  for (const velhost::HostCall& call : calls) {
    // Calls that this kind of fault cannot apply to do not use up the count, even when the fault
    // is for Any operation.
    const bool counts = (fault.op == velhost::Op::Any || fault.op == call.op) &&
                        velhost::faults::Applies(call.op, fault.kind);
    if (counts && ++counted == fault.callNumber) return call.op;
  }
  // Count stands for no call found.
  return velhost::Op::Count;
}

// Whether the step reports a failure of the call that `fault` fails with a
// status: a render-map withdrawal undoing products, and in render-map mode a
// query or a push of GhostAllExcept (the first failure among them is the
// step's status).
bool ReportsFailureOf(const Step& step, const velhost::Fault& fault, bool legacy) {
  const bool status = fault.kind == velhost::FaultKind::Status;
  // These kinds hand over part or all of a result before they fail, so they matter just for the
  // descendants query, which fills a list.
  const bool fills = status || fault.kind == velhost::FaultKind::PartThenStatus ||
                     fault.kind == velhost::FaultKind::AllThenStatus;
  switch (step.op) {
    case StepOp::UnghostProduct:
    case StepOp::UnghostAll:
      return status && fault.op == velhost::Op::RenderMapPopType;
    case StepOp::GhostAllExcept:
      return !legacy && ((status && fault.op == velhost::Op::RenderMapPushType) ||
                         (fills && fault.op == velhost::Op::GetAllVizOccurrenceDescendants));
    default:
      return false;
  }
}

}  // namespace

// The names appear in failure messages through Describe, so a new operation needs its own case
// here.
const char* StepOpName(StepOp op) noexcept {
  switch (op) {
    case StepOp::GhostProduct:
      return "GhostProduct";
    case StepOp::GhostProductWithColor:
      return "GhostProductWithColor";
    case StepOp::UnghostProduct:
      return "UnghostProduct";
    case StepOp::GhostAllExcept:
      return "GhostAllExcept";
    case StepOp::UnghostAll:
      return "UnghostAll";
    case StepOp::Ghost:
      return "Ghost";
    case StepOp::Unghost:
      return "Unghost";
    case StepOp::SetSemiTransparent:
      return "SetSemiTransparent";
    case StepOp::Restore:
      return "Restore";
    case StepOp::SaveInitialState:
      return "SaveInitialState";
    case StepOp::GhostWithColor:
      return "GhostWithColor";
    case StepOp::NewService:
      return "NewService";
    case StepOp::DropService:
      return "DropService";
    case StepOp::HostEdit:
      return "HostEdit";
    case StepOp::Count:
      break;
  }
  return "?";
}

Step MakeStep(StepOp op, int service) {
  Step step;
  step.op = op;
  step.service = service;
  return step;
}

// Gives one line that identifies a step, such as "GhostProduct service 0 on #3/2 pick 1" for node
// 3 reached through pointer 2, or "GhostAllExcept service 0 on #0 except { #2 #4/1 } pick 0".
std::string Describe(const Step& step) {
  std::ostringstream out;
  auto target = [&](const Target& t) {
    if (t.node < 0) {
      out << "null";
      return;
    }
    out << "#" << t.node;
    if (t.pointer) out << "/" << t.pointer;
  };
  out << StepOpName(step.op);
  if (IsServiceOp(step.op) || step.op == StepOp::NewService || step.op == StepOp::DropService)
    out << " service " << step.service;
  if (step.op != StepOp::UnghostAll && step.op != StepOp::NewService &&
      step.op != StepOp::DropService) {
    out << " on ";
    target(step.target);
  }
  if (step.op == StepOp::GhostAllExcept) {
    out << " except {";
    for (const Target& t : step.selection) {
      out << " ";
      target(t);
    }
    out << " }";
  }
  if (step.op == StepOp::GhostProduct || step.op == StepOp::Ghost ||
      step.op == StepOp::GhostAllExcept)
    out << " pick " << int(step.pickFlag);
  if (step.op == StepOp::GhostProductWithColor || step.op == StepOp::GhostWithColor)
    out << " colour " << step.colorType;
  if (step.op == StepOp::HostEdit) out << " edit " << step.colorType;
  // The loop compares addresses to tell the first fault from the second, which selects the joining
  // words.
  for (const auto* fault : {&step.fault, &step.alsoFault})
    if (*fault)
      out << (fault == &step.fault ? " with fault " : " and fault ")
          << velhost::OpName((*fault)->op) << " #" << (*fault)->callNumber << " kind "
          << int((*fault)->kind) << ((*fault)->persistent ? " persistent" : "");
  return out.str();
}

// The model reads the scene as it is before any step. Members are initialised in the order of
// their declaration, so _scene has to stay declared before _model.
SequenceRunner::SequenceRunner(const velhost::SceneDescription& description, bool legacy)
    : _scene(std::make_unique<velhost::Scene>(description)), _model(*_scene, legacy) {}

// Releases the services while the scene still exists, since a service's destruction can still make
// withdrawals on the host.
SequenceRunner::~SequenceRunner() {
  for (auto& service : _services) service = KEPIMrlGhostingServices_var();
}

// Gives null for a node outside the scene. A pointer value outside 1 to 5 falls back to the plain
// object.
VELBaseUnknown* SequenceRunner::Pointer(const Target& target) const {
  if (target.node < 0 || target.node >= _scene->Size()) return nullptr;
  if (target.pointer <= 0 || target.pointer > 5) return _scene->Object(target.node);
  return _scene->Interface(target.node, kPointers[target.pointer - 1]);
}

// The model knows nodes, not pointers. Whenever the plug-in would be handed null, this gives -1,
// so both sides treat the target as missing, even if the node exists but the chosen interface gave
// null.
int SequenceRunner::NodeOf(const Target& target) const {
  return Pointer(target) ? target.node : -1;
}

// When there is nothing to call, skipped is set and the returned S_OK carries no meaning.
// Exceptions pass through to Run, which sorts them.
HRESULT SequenceRunner::RunOnPlugin(const Step& step, bool& skipped) {
  skipped = false;
  if (step.op == StepOp::NewService) {
    // Emptying the slot first lets the old service go before the new one is made, the same order
    // as DestroyService and CreateService in RunOnModel.
    _services[step.service] = KEPIMrlGhostingServices_var();
    const VELBaseUnknown_var created =
        VELBaseUnknown_var::Adopt(velhost::CreateByName("KEPMrlGhostingServices"));
    _services[step.service] = KEPIMrlGhostingServices_var(created);
    // The model expects S_OK here, so in a step without a fault a null service shows up as a
    // status difference.
    return _services[step.service].IsNull() ? E_FAIL : S_OK;
  }
  if (step.op == StepOp::DropService) {
    _services[step.service] = KEPIMrlGhostingServices_var();
    return S_OK;
  }
  if (step.op == StepOp::HostEdit) {
    const int node = NodeOf(step.target);
    if (node < 0) {
      skipped = true;
      return S_OK;
    }
    const HostEditOf edit(step.colorType);
    if (edit.kind == 0) return _scene->SetColour(node, edit.colour) ? S_OK : E_FAIL;
    if (edit.kind == 1) _scene->SetOpacity(node, edit.opacity);
    if (edit.kind == 2) _scene->SetPick(node, edit.pick);
    return S_OK;
  }
  // A null object still goes to a service, whose answer to null is compared with the model's. The
  // extension operations further down skip it instead, as there is nothing to cast.
  VELBaseUnknown* object = Pointer(step.target);
  if (IsServiceOp(step.op)) {
    KEPIMrlGhostingServices* service = _services[step.service].GetPointer();
    if (!service) {
      skipped = true;
      return S_OK;
    }
    switch (step.op) {
      case StepOp::GhostProduct:
        return service->GhostProduct(object, step.pickFlag);
      case StepOp::GhostProductWithColor:
        return service->GhostProductWithColor(object, step.colorType);
      case StepOp::UnghostProduct:
        return service->UnghostProduct(object);
      case StepOp::GhostAllExcept: {
        VELRawCollPV selection;
        // Null and repeated entries are passed on as they are, and RunOnModel keeps them too, as
        // -1 and as duplicates.
        for (const Target& t : step.selection) selection.Append(Pointer(t));
        return service->GhostAllExcept(object, selection, step.pickFlag);
      }
      default:
        return service->UnghostAll();
    }
  }
  if (!object) {
    skipped = true;
    return S_OK;
  }
  // The cast itself makes the node's extension the first time, which captures its state, so even a
  // first Restore has this side effect.
  const KEPIProductShadingAndColors_var extension(object);
  if (!extension) return E_NOINTERFACE;
  switch (step.op) {
    case StepOp::Ghost:
      return extension->Ghost(step.pickFlag);
    case StepOp::Unghost:
      return extension->Unghost();
    case StepOp::SetSemiTransparent:
      return extension->SetSemiTransparent();
    case StepOp::Restore:
      return extension->Restore();
    case StepOp::SaveInitialState:
      return extension->SaveInitialState();
    default:
      return extension->GhostWithColor(step.colorType);
  }
}

// Has to follow RunOnPlugin branch by branch, including the statuses it makes up itself, such as
// E_FAIL for a refused colour and E_NOINTERFACE for a failed cast.
HRESULT SequenceRunner::RunOnModel(const Step& step) {
  const int node = NodeOf(step.target);
  switch (step.op) {
    case StepOp::NewService:
      _model.DestroyService(step.service);
      _model.CreateService(step.service);
      return S_OK;
    case StepOp::DropService:
      _model.DestroyService(step.service);
      return S_OK;
    case StepOp::GhostProduct:
      return _model.GhostProduct(step.service, node, step.pickFlag);
    case StepOp::GhostProductWithColor:
      return _model.GhostProductWithColor(step.service, node, step.colorType);
    case StepOp::UnghostProduct:
      return _model.UnghostProduct(step.service, node);
    case StepOp::GhostAllExcept: {
      std::vector<int> selection;
      for (const Target& t : step.selection) selection.push_back(NodeOf(t));
      return _model.GhostAllExcept(step.service, node, selection, step.pickFlag);
    }
    case StepOp::UnghostAll:
      return _model.UnghostAll(step.service);
    case StepOp::HostEdit: {
      const HostEditOf edit(step.colorType);
      if (edit.kind == 0) return _model.SetColour(node, edit.colour) ? S_OK : E_FAIL;
      if (edit.kind == 1) _model.SetOpacity(node, edit.opacity);
      if (edit.kind == 2) _model.SetPick(node, edit.pick);
      return S_OK;
    }
    default:
      break;
  }
  // Matches the cast in RunOnPlugin and has to come before the operation: it makes the model's
  // extension with the state captured at this moment, and the operations below need an existing
  // one.
  if (!_model.Extension(node)) return E_NOINTERFACE;
  switch (step.op) {
    case StepOp::Ghost:
      return _model.Ghost(node, step.pickFlag);
    // Unghost is expected to have exactly the effect and status of Restore.
    case StepOp::Unghost:
    case StepOp::Restore:
      return _model.Restore(node);
    case StepOp::SetSemiTransparent:
      return _model.SetSemiTransparent(node);
    case StepOp::SaveInitialState:
      return _model.SaveInitialState(node);
    default:
      return _model.GhostWithColor(node, step.colorType);
  }
}

// All three comparisons run even when the first finds something, so one message shows the whole
// disagreement.
std::string SequenceRunner::Compare() {
  std::string differences = _model.CompareEvents(*_scene);
  differences += _model.CompareState(*_scene);
  differences += _model.CompareDisplay(*_scene);
  return differences;
}

// Gives an empty text when the step passed. Exceptions are judged first, then failures reported as
// success, then statuses and state against the model; the first two kinds of finding return at
// once.
std::string SequenceRunner::Run(const Step& step) {
  // The slot indexes _services without a further check, so this has to come first.
  if (step.service < 0 || step.service >= kServiceSlots) return "bad service slot";
  bool skipped = false;
  HRESULT status = S_OK;
  std::string thrown;
  bool faultThrew = false;
  if (step.fault) {
    // Discards calls left over from earlier, so that Struck counts this step's calls alone.
    // Recording starts before the fault is armed and misses none that it counts.
    velhost::record::Take();
    velhost::record::Start();
    velhost::faults::Arm(*step.fault);
    if (step.alsoFault) velhost::faults::ArmAlso(*step.alsoFault);
  }
  try {
    status = RunOnPlugin(step, skipped);
  } catch (const VELError& error) {
    // The code tells an injected error from one the plug-in raised itself; the latter fails the
    // step whether or not a fault was armed.
    if (error.Code() == velhost::kFaultErrorCode)
      faultThrew = true;
    else
      thrown = std::string("VELError ") + error.what();
  } catch (const velhost::InjectedNoMemory&) {
    faultThrew = true;  // a list that could not grow
  } catch (const std::exception& error) {
    thrown = std::string("exception ") + error.what();
  } catch (...) {
    thrown = "an unknown exception";
  }
  const bool reached = step.fault && velhost::faults::Reached();
  // Every exception is caught above, so this line is always reached and no fault can strike during
  // the comparisons.
  velhost::faults::Disarm();
  std::vector<velhost::HostCall> calls;
  if (step.fault) {
    velhost::record::Stop();
    calls = velhost::record::Take();
  }
  // The allocator never throws: a throw fault that strikes it gives null
  // (and, from then on, a later call may throw). With two faults armed,
  // either may be the one that struck. A destruction keeps every fault in:
  // a dropped service's, and the one a new service replaces in its slot,
  // whose withdrawals come before the new one is made.
  const bool mayThrow = reached && step.op != StepOp::DropService &&
                        (step.fault->kind == velhost::FaultKind::Throw ||
                         (step.alsoFault && step.alsoFault->kind == velhost::FaultKind::Throw));
  const velhost::Op struck = mayThrow ? Struck(*step.fault, calls) : velhost::Op::Count;
  const bool keptIn = step.op == StepOp::NewService && (struck == velhost::Op::RenderMapPopType ||
                                                        struck == velhost::Op::RenderMapDisable);
  // With two faults armed no exception is demanded, because the one that struck may be of a kind
  // that does not throw.
  const bool mustThrow =
      mayThrow && !keptIn && !step.alsoFault && velhost::OpKindOf(struck) != velhost::OpKind::Alloc;

  if (!thrown.empty()) return thrown + " came out of " + Describe(step);
  if (faultThrew && !mayThrow) return "a fault's exception came out with no throw fault reached";
  if (mustThrow && !faultThrew) return "the fault's exception was swallowed: " + Describe(step);
  // S_FALSE counts as success here too. The check also covers faults outside the model, such as a
  // failed render-map push in GhostAllExcept, for which no expected status is worked out later.
  if (reached && !faultThrew && !skipped && !step.alsoFault &&
      ReportsFailureOf(step, *step.fault, _model.Legacy()) && status >= 0)
    return "a failure reported as success (" + Hex(status) + "): " + Describe(step);
  // Under a fault the model knows, it goes on comparing, the fault armed in
  // the model too; after any other, the model no longer knows the state.
  const bool modelled = step.fault && !step.alsoFault && ReferenceModel::Models(*step.fault) &&
                        step.op != StepOp::NewService && step.op != StepOp::DropService;
  // A fault that was armed but not reached changes nothing: if it waits for call 8 and the step
  // makes 3, the step is compared as usual.
  if (reached && !modelled) _diverged = true;
  // Dropping a service, or making one in its slot, destroys the one there.
  if (reached && (step.op == StepOp::DropService || step.op == StepOp::NewService))
    _withdrawalsGivenUp = true;
  if (_diverged) {
    // CompareEvents no longer runs once the states diverge, so the log is emptied here instead.
    _scene->ClearEvents();
    return "";
  }

  // Asked before RunOnModel, while the model still shows the state in which the plug-in decided
  // whether to skip.
  const bool serviceMissing = IsServiceOp(step.op) && !_model.HasService(step.service);
  const bool onNothing =
      (IsExtensionOp(step.op) || step.op == StepOp::HostEdit) && NodeOf(step.target) < 0;
  if (skipped != (serviceMissing || onNothing))
    return "the runner and the model disagree on whether to skip " + Describe(step);
  // A skipped step is compared as well, which shows that it changed nothing.
  if (skipped) return Compare();
  // Armed even if the plug-in never reached the fault. The model counts its own calls, so if the
  // two make different numbers of them, the fault strikes on one side and the difference shows.
  if (modelled) _model.Arm(*step.fault);
  const HRESULT expected = RunOnModel(step);
  _model.Disarm();
  std::string differences;
  if (status != expected)
    differences = "status " + Hex(status) + ", expected " + Hex(expected) + "\n";
  differences += Compare();
  return differences;
}

// Returns every problem found, or an empty text. With a fault, the undoing runs once under it and
// once without; the model takes part only when there is no fault and nothing has diverged.
std::string SequenceRunner::Finish(const std::optional<velhost::Fault>& fault) {
  std::ostringstream out;
  // Undoes everything. While a fault is armed, its exception may come out
  // (and is swallowed here) and a cast that it fails reaches nothing.
  auto undoAll = [&](bool withModel, bool armed) {
    // Services go first, then each node with an extension, which also undoes changes made directly
    // on an extension that no service recorded.
    for (int slot = 0; slot < kServiceSlots; ++slot) {
      if (_services[slot].IsNull()) continue;
      try {
        const HRESULT status = _services[slot]->UnghostAll();
        // The model's call sits behind withModel, so the model undoes its own state just when its
        // status is wanted. Compare later relies on it having done so.
        if (withModel && status != _model.UnghostAll(slot))
          out << "UnghostAll of service " << slot << " gave " << Hex(status) << "\n";
      } catch (const VELError& error) {
        if (!armed || error.Code() != velhost::kFaultErrorCode)
          out << "UnghostAll threw " << error.what() << "\n";
      } catch (const velhost::InjectedNoMemory& error) {
        if (!armed) out << "UnghostAll threw " << error.what() << "\n";
      }
    }
    for (int n = 0; n < _scene->Size(); ++n) {
      // Without this test the cast below would make a new extension on nodes that never had one.
      if (!_scene->State(n).hasExtension) continue;
      try {
        const KEPIProductShadingAndColors_var extension(_scene->Object(n));
        if (extension.IsNull()) {
          if (!armed) out << _scene->Name(n) << ": its extension cannot be reached\n";
          continue;
        }
        const HRESULT status = extension->Restore();
        if (withModel && status != _model.Restore(n))
          out << _scene->Name(n) << ": Restore gave " << Hex(status) << "\n";
      } catch (const VELError& error) {
        if (!armed || error.Code() != velhost::kFaultErrorCode)
          out << _scene->Name(n) << ": Restore threw " << error.what() << "\n";
      } catch (const velhost::InjectedNoMemory& error) {
        if (!armed) out << _scene->Name(n) << ": Restore threw " << error.what() << "\n";
      }
    }
  };
  const bool withModel = !_diverged && !fault;
  if (fault) velhost::faults::Arm(*fault);
  undoAll(withModel, fault.has_value());
  velhost::faults::Disarm();
  if (withModel) out << Compare();
  // Whatever the fault left, a second clean-up without one must work.
  if (fault) undoAll(false, false);
  _scene->ClearEvents();

  // The services have to go before Teardown and the count of live objects, or they would still be
  // alive when both look.
  for (auto& service : _services) service = KEPIMrlGhostingServices_var();
  // A destruction whose withdrawal failed gave it up: the host keeps that
  // entry, which only the host can now drop. (Every live service has undone
  // all it pushed by now, so any entry left is one of those.)
  if (_withdrawalsGivenUp && velhost::RenderMap().entries > 0) velhost::ResetProcessState();
  const velhost::TeardownReport report = _scene->Teardown();
  if (!report.Clean()) out << "teardown: " << report.Describe() << "\n";
  // Counted after Teardown, because the scene's own objects are alive until then.
  const velhost::AliveCounts alive = velhost::Alive();
  if (!alive.Nothing()) out << "alive after teardown: " << alive.Describe() << "\n";
  return out.str();
}

// Node 0 is the root and always an assembly. Parents are drawn from assemblies made earlier, so a
// parent's index is below its child's and the basic tree has no loops; loops and sharing come only
// from the extra children added afterwards.
velhost::SceneDescription RandomScene(std::mt19937_64& random) {
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
  auto pick = [&](int from, int to) {
    return std::uniform_int_distribution<int>(from, to)(random);
  };
  static const velhost::Rgb kPalette[] = {{0.8f, 0.1f, 0.1f}, {0.1f, 0.6f, 0.2f},
                                          {0.2f, 0.3f, 0.9f}, {0.9f, 0.8f, 0.1f},
                                          {0.5f, 0.3f, 0.1f}, {0.1f, 0.1f, 0.1f}};
  static const char* const kTypes[] = {"KWBOccurrence", "PCCMemKWBInstance", "PCCMemKWBReference"};
  static const unsigned kOpacities[] = {100, 100, 100, 75, 50, 25};
  static const Iface kMissable[] = {Iface::VisProperties, Iface::ModelEvents, Iface::GeoVisu,
                                    Iface::NavOccurrence, Iface::NavEntity};
  velhost::SceneDescription description;
  const int size = pick(3, 22);
  std::vector<int> assemblies;
  for (int n = 0; n < size; ++n) {
    velhost::NodeDescription node;
    node.name = "N" + std::to_string(n);
    node.type = kTypes[pick(0, 2)];
    node.parent = n == 0 ? -1 : assemblies[pick(0, static_cast<int>(assemblies.size()) - 1)];
    // A part is never added to assemblies, so it gets no children through parent. It always has
    // geometry and a material, while an assembly has them only by chance.
    const bool part = n > 0 && chance(0.55);
    node.geometry = part || chance(0.1);
    if (part || chance(0.3)) node.material = kPalette[pick(0, 5)];
    if (chance(0.06)) node.rep = velhost::RepKind::Surfacic;
    // Drawn after Surfacic, so None wins when both chances hit.
    if (chance(0.05)) node.rep = velhost::RepKind::None;
    node.inheritanceWord = static_cast<unsigned>(pick(0, 15));
    // A value from 1 to 255 shifted by 23 fills bits 23 to 30, clear of the low four bits set
    // above.
    if (chance(0.25)) node.inheritanceWord |= static_cast<unsigned>(pick(1, 255)) << 23;
    if (!part && chance(0.05)) node.inheritanceWord |= 4096u;
    node.repValue = pick(-3, 9);
    node.pick = chance(0.15) ? 0 : 1;
    node.opacity = kOpacities[pick(0, 5)];
    if (chance(0.15)) node.missing |= static_cast<unsigned>(kMissable[pick(0, 4)]);
    node.listed = !chance(0.05);
    node.implNull = chance(0.04);
    // Each of these three draws overwrites the one before, so the last that hits decides the
    // status.
    if (chance(0.05)) node.navEntityStatus = S_FALSE;
    if (chance(0.05)) node.navEntityStatus = E_FAIL;
    if (chance(0.03)) node.navEntityStatus = static_cast<HRESULT>(0x80070005u);
    node.navEntityNull = chance(0.03);
    if (chance(0.05)) node.listChildrenStatus = E_FAIL;
    if (chance(0.08)) node.nullChildren = pick(1, 2);
    description.nodes.push_back(node);
    if (!part) assemblies.push_back(n);
  }
  // Navigation that loops back up or shares an object with another branch.
  for (int n = 1; n < size; ++n) {
    if (!chance(0.08)) continue;
    int target = pick(0, size - 1);
    // Half the time the random target gives way to an ancestor. The climb starts at the parent and
    // goes up with an even chance until it stops or meets node 0: with parent 4 under the root,
    // the result is 4 or 0 equally often. Otherwise the target may be any node, n itself included.
    if (chance(0.5))
      for (target = description.nodes[n].parent; target > 0 && chance(0.5);)
        target = description.nodes[target].parent;
    description.nodes[n].extraChildren.push_back(target);
  }
  // Navigation that crosses: two assemblies each listing a child of the other.
  if (assemblies.size() >= 2 && chance(0.3)) {
    // Built from the parents alone, so crossings exchange real children and not the extra ones
    // added above.
    std::vector<std::vector<int>> children(static_cast<std::size_t>(size));
    for (int n = 1; n < size; ++n) children[description.nodes[n].parent].push_back(n);
    for (int crossing = pick(1, 3); crossing > 0; --crossing) {
      const int x = assemblies[pick(0, static_cast<int>(assemblies.size()) - 1)];
      const int y = assemblies[pick(0, static_cast<int>(assemblies.size()) - 1)];
      // A failed draw uses up its turn, so fewer crossings than drawn, or none, may result.
      if (x == y || children[x].empty() || children[y].empty()) continue;
      description.nodes[x].extraChildren.push_back(
          children[y][pick(0, static_cast<int>(children[y].size()) - 1)]);
      description.nodes[y].extraChildren.push_back(
          children[x][pick(0, static_cast<int>(children[x].size()) - 1)]);
    }
  }
  // Setting the lowest bit keeps a drawn seed from being 0, the value used in the other three
  // cases out of ten.
  description.shuffleSeed = chance(0.7) ? random() | 1u : 0;
  return description;
}

// The node is always a real one, unlike in RandomStep, so size has to be at least 1. The cast may
// give a negative colorType, which HostEditOf accepts.
Step RandomHostEdit(std::mt19937_64& random, int size) {
  Step step = MakeStep(StepOp::HostEdit);
  step.target.node = std::uniform_int_distribution<int>(0, size - 1)(random);
  step.colorType = static_cast<int>(random());
  return step;
}

// With ghostOnly the steps only ghost or save state, in the default slot, with GhostProduct twice
// as likely as each other operation.
Step RandomStep(std::mt19937_64& random, int size, bool ghostOnly) {
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
  auto pick = [&](int from, int to) {
    return std::uniform_int_distribution<int>(from, to)(random);
  };
  auto target = [&] {
    Target t;
    t.node = chance(0.05) ? -1 : pick(0, size - 1);
    t.pointer = chance(0.6) ? 0 : pick(1, 5);
    return t;
  };
  static const int kColours[] = {0, 1, 2, 3, 4, 7, -1, INT_MIN, INT_MAX};
  Step step;
  if (ghostOnly) {
    static const StepOp kOps[] = {StepOp::GhostProduct, StepOp::GhostProduct,
                                  StepOp::GhostProductWithColor, StepOp::GhostAllExcept,
                                  StepOp::SaveInitialState};
    step.op = kOps[pick(0, 4)];
  } else {
    step.op = static_cast<StepOp>(pick(0, static_cast<int>(StepOp::Count) - 1));
    // Turns six in ten of the drops into ghosting, so that services live long enough to gather
    // records.
    if (step.op == StepOp::DropService && chance(0.6)) step.op = StepOp::GhostProduct;
    step.service = chance(0.2) ? 1 : 0;
  }
  step.target = target();
  if (step.op == StepOp::GhostAllExcept) {
    // Ghosting from the root reaches the most nodes. This also replaces a null target drawn above.
    if (chance(0.7)) step.target.node = 0;
    const int count = pick(0, 4);
    for (int i = 0; i < count; ++i) {
      // Repeats the entry just added, so that duplicates occur in the selection, nulls among them.
      if (!step.selection.empty() && chance(0.2))
        step.selection.push_back(step.selection.back());
      else
        step.selection.push_back(target());
    }
  }
  // Now and then a host fault that the model follows: a write or read of
  // visual properties, the navigation's entity or a withdrawal that fails.
  if (chance(0.15)) {
    static const velhost::Op kOps[] = {velhost::Op::SetVisProperties, velhost::Op::GetVisProperties,
                                       velhost::Op::GetNavEntity, velhost::Op::RenderMapPopType};
    velhost::Fault fault;
    fault.op = kOps[pick(0, 3)];
    // The number may exceed the calls that the step makes; the fault is then never reached.
    fault.callNumber = pick(1, 8);
    fault.kind = velhost::FaultKind::Status;
    if (fault.op == velhost::Op::GetNavEntity && chance(0.5))
      fault.kind =
          chance(0.5) ? velhost::FaultKind::PartThenStatus : velhost::FaultKind::AllThenStatus;
    fault.persistent = chance(0.1);
    fault.status = chance(0.5) ? E_FAIL : static_cast<HRESULT>(0x80070005u);
    step.fault = fault;
  }
  // Of ten equal draws, 0 to 3 give flag 0, 4 to 6 give 1, and 7 to 9 give a value from 2 to 255,
  // so that flags other than 0 and 1 are tried as well.
  const int pickKind = pick(0, 9);
  step.pickFlag = pickKind < 4 ? 0 : pickKind < 7 ? 1 : static_cast<unsigned char>(pick(2, 255));
  step.colorType = chance(0.8) ? kColours[pick(0, 8)] : static_cast<int>(random());
  return step;
}

}  // namespace kepmrl::test
