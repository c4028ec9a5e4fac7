#pragma once
// The ghosting commands a person gives: parsed and resolved against the
// scene's names before anything runs, then applied through the plug-in's two
// interfaces, one host status per call.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KEPIMrlGhostingServices.h"
#include "Options.h"
#include "velhost/Ops.h"
#include "velhost/Scene.h"

namespace ghostinghost {

enum class CommandKind {
  Ghost,            // service GhostProduct
  GhostWithColor,   // service GhostProductWithColor
  Unghost,          // service UnghostProduct
  GhostAllExcept,   // service GhostAllExcept
  UnghostAll,       // service UnghostAll
  SemiTransparent,  // extension SetSemiTransparent
  Restore,          // extension Restore
  SaveState,        // extension SaveInitialState
  // The host's own edits, as its user makes them: not through the plug-in.
  SetColour,   // a new material of that colour on the product's representation
  SetOpacity,  // its own opacity and the one it hands down
  SetPick,     // its pick attribute
};

// A selection entry that stands for a null object pointer.
inline constexpr int kNullObject = -1;

struct Command {
  CommandKind kind = CommandKind::UnghostAll;
  std::string text;
  std::string origin;
  int root = kNullObject;      // GhostAllExcept
  std::vector<int> targets;    // nodes in the order given, kNullObject for @null
  unsigned char pickFlag = 0;  // also SetPick's attribute
  std::int32_t colorType = 0;
  velhost::Rgb colour;     // SetColour
  unsigned opacity = 100;  // SetOpacity
  // GhostAllExcept's list, made before the first command so that a fault on
  // list appends meets the plug-in's appends only.
  std::shared_ptr<VELRawCollPV> selection;
};

// The occurrences a node stands for in the view: itself for an occurrence,
// every occurrence that a definition makes for a definition.
using OccurrencesOf = std::function<std::vector<int>(int node)>;

// Throws InputError "origin: message". With `occurrencesOf`, a selected
// definition selects its occurrences, each once.
Command ParseCommand(const CommandText& text, const velhost::SceneDescription& description,
                     const OccurrencesOf& occurrencesOf = {});
std::vector<Command> ParseCommands(const std::vector<CommandText>& texts,
                                   const velhost::SceneDescription& description,
                                   const OccurrencesOf& occurrencesOf = {});

// The sample scenario for a scene: ghost all of the first root except its
// first sub-assembly (or its first child), then undo all.
std::vector<CommandText> DefaultScenario(const velhost::SceneDescription& description);

// Makes the host lists that commands pass to the plug-in.
void PrepareCommands(std::vector<Command>& commands, const velhost::Scene& scene);

struct Call {
  std::string what;  // "GhostProduct(bolt_1, pickFlag=0)"
  bool ran = false;  // false: not called (no extension), see `note`
  HRESULT status = S_OK;
  std::string note;
};

struct Outcome {
  std::vector<Call> calls;
  std::vector<std::string> trace;  // host calls, when traced, at most kTraceLines
  std::size_t traceOmitted = 0;    // host calls beyond those
  bool threw = false;
  std::string exception;  // what() of what escaped
};

inline constexpr std::size_t kTraceLines = 2000;

// Applies the command. An exception escaping the plug-in ends it there and
// is reported in the outcome, not thrown; one of ghosting-host's own (its
// memory running out around the calls) is thrown on. The calls into the
// plug-in are marked (velhost::faults::ModuleCall), so that a GlobalNew
// fault, once module calls are marked, strikes the plug-in's allocations
// only.
// A call's list of products (GhostAllExcept's selection) names the first
// `rows` of them and counts the rest, as the list of calls is shortened (0:
// every one named).
Outcome RunCommand(const Command& command, velhost::Scene& scene, KEPIMrlGhostingServices& service,
                   bool trace, int rows = 0);

const char* CommandWord(CommandKind kind);

// How a command went, in a few words: the status of each of its calls once
// ("0x00000000 S_OK", "0x00000000 S_OK, 0x80004005 E_FAIL"), "not called:
// ...", "threw: ...".
std::string DescribeOutcome(const Outcome& outcome);

}  // namespace ghostinghost
