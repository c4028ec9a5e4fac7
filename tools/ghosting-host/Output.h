#pragma once
// What a run shows: the header (module, mode, scene), each command's calls
// and statuses, the structure table with each occurrence's displayed look,
// and what was left alive. As text for a person, or as one JSON document.

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Structure.h"
#include "velhost/Scene.h"

namespace ghostinghost {

using Looks = std::vector<velhost::Look>;

struct RunInfo {
  std::string modulePath;
  bool legacy = false;
  std::string sceneTitle;
  std::string scenePath;         // "" for none
  std::string sceneDescription;  // "" for none
  int occurrences = 0;
  std::uint64_t shuffleSeed = 0;
  std::string fault;                       // as given, or ""
  std::vector<std::string> creationTrace;  // host calls while the service was made
  bool defaultScenario = false;
  bool trace = false;
};

struct EndInfo {
  bool exception = false;
  std::string exceptionCommand;
  std::string exceptionWhat;
  int commandsRun = 0;
  int commandsGiven = 0;
  bool faultArmed = false;
  bool faultReached = false;
  std::int64_t faultCounted = 0;
  bool clean = true;
  std::string alive;                   // "nothing" or what is left
  std::vector<std::string> leftovers;  // scene objects still referenced
  int exitStatus = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  virtual void Start(const RunInfo& info) = 0;
  virtual void Before(const Looks& looks) = 0;
  // `now` is null unless tables are shown after each command.
  virtual void AfterCommand(const Command& command, const Outcome& outcome, const Looks* now,
                            const Looks& previous) = 0;
  // `start` is the look before the first command when no table was shown
  // after each: the changes since then, which the first rows may not hold.
  virtual void Final(const Looks& looks, bool sameAsLast, const Looks* start) = 0;
  virtual void End(const EndInfo& info) = 0;
};

// Both keep references to the scene and structure until Final.
std::unique_ptr<Output> MakeTextOutput(std::ostream& out, const velhost::Scene& scene,
                                       const Structure& structure, int rows);
std::unique_ptr<Output> MakeJsonOutput(std::ostream& out, const velhost::Scene& scene,
                                       const Structure& structure, int rows);

}  // namespace ghostinghost
