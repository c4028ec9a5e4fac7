#pragma once
// A STEP assembly read into the stand-in host as the host builds a product
// structure, with each part's triangles for drawing.
//
// How the three kinds of product objects sit in the one scene tree:
//
// - Occurrences ("KWBOccurrence") are the displayed product structure: one
//   node per path from a root, the root occurrence first, each occurrence a
//   child of the occurrence above it. They carry what a person sees: a part's
//   occurrence has geometry and its colour as its representation's material;
//   an assembly's occurrence has a representation without a material, so
//   that ghosting it shows on everything below it. An occurrence is named by
//   its path: "as1/l-bracket-assembly_1/nut-bolt-assembly_2/bolt_1".
//   Ghosting one occurrence therefore changes that occurrence (and what lies
//   below it) and nothing else: the five other bolts stay as they were.
// - References ("PCCMemKWBReference", one per part or assembly definition)
//   are roots of their own, named "ref:<name>"; the instances that a
//   reference aggregates ("PCCMemKWBInstance", one per use of a reference in
//   its parent) are its children, named "inst:<parent>/<instance>". They are
//   not visualised: no 3D visualisation or occurrence navigation, no
//   geometry, not listed by the descendants query, never drawn. The view
//   draws occurrences; a definition is not on the screen, so ghosting the
//   bolt reference object itself leaves every occurrence as it was.
// - What a person means by "ghost the bolt" (the definition) is every bolt
//   in the view: OccurrencesOf gives the occurrences that use a reference
//   (or that an instance makes), and a command that names a reference
//   or an instance ghosts those occurrences.
//
// Names: a reference keeps its name from the file; an instance keeps its
// name when it is unique among its parent's instances, else it becomes
// "<reference>_<k>" with the smallest k that is free there (a bare number
// is the file's entity id, not a name, and counts as none). An unnamed
// reference becomes "unnamed_<k>", k counting unnamed references in the
// order the file defines them; a second definition of one name becomes
// "<name>#2"; a '/' in a name becomes '_', so that paths stay paths. Names
// are the same at every reading of the same file.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velhost/Scene.h"

namespace velhost {

// One triangle in world coordinates, counter-clockwise seen from outside.
struct StepTriangle {
  std::array<std::array<float, 3>, 3> corners;
};

struct StepReference {
  std::string name;            // the definition's name
  int node = -1;               // its node in StepScene::description
  bool assembly = false;       // has instances of its own; else a part
  std::optional<Rgb> colour;   // a part's colour, when the file gives one
  std::vector<int> instances;  // the uses it aggregates (StepScene::instances)
  // A part's surface in its own coordinates, meshed once for all its
  // occurrences; empty for an assembly.
  std::vector<StepTriangle> triangles;
};

struct StepInstance {
  std::string name;  // unique among its parent's instances
  int node = -1;
  int parent = -1;     // the reference that aggregates it
  int reference = -1;  // the reference it instantiates
};

struct StepOccurrence {
  int node = -1;    // its node; the node's name is its path
  int parent = -1;  // the occurrence above it, -1 for a root
  int reference = -1;
  int instance = -1;                    // -1 for a root
  std::vector<StepTriangle> triangles;  // a part's surface, world coordinates
  // Its reference's coordinates to world ones: the rows of a 3 x 4 matrix.
  std::array<float, 12> placement{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
};

struct StepScene {
  SceneDescription
      description;  // occurrences first (node = occurrence index), then references and instances
  std::vector<StepReference> references;
  std::vector<StepInstance> instances;
  std::vector<StepOccurrence> occurrences;
  // How the parts' meshes were made coarser to stay within the triangle
  // budget ("meshed 4 times coarser, then every 2nd triangle kept"); empty
  // when they were not.
  std::string simplified;

  // The occurrences that a node stands for in the view, as node indices: an
  // occurrence itself; every occurrence of a reference; every occurrence that
  // an instance makes (one per occurrence of its parent). Empty for an
  // unknown node.
  std::vector<int> OccurrencesOf(int node) const;
  int FindReference(std::string_view name) const;  // -1 when absent
  std::size_t TriangleCount() const noexcept;      // over all occurrences
};

// The most occurrences (paths from a root) a file may expand into, and the
// most component instances (uses of a definition in an assembly, the file's
// assembly links) it may hold; a file that is read through the reader
// library's document (see StepWay) may hold at most
// kMaxStepDocumentInstances, since that transfer takes time in the square of
// them. These bounds keep a reading well within kStepReadSeconds.
inline constexpr std::size_t kMaxStepOccurrences = 200000;
inline constexpr std::size_t kMaxStepInstances = 100000;
inline constexpr std::size_t kMaxStepDocumentInstances = 10000;

// The most triangles a loaded scene holds over all its occurrences: larger
// models are meshed more coarsely, then thinned, so that a picture stays a
// few megabytes.
inline constexpr std::size_t kStepTriangleBudget = 60000;

// Reads the STEP file at `path` (names, colours, placements, shapes). On
// failure gives false and one line in `error`, "cannot load STEP file
// '<path>': <reason>", and `out` is left empty. Open CASCADE's own messages
// are kept off the terminal. Readings from several threads take turns: the
// reader's own settings are process-wide.
bool LoadStepScene(const std::string& path, StepScene& out, std::string& error);

// How a file's product structure is read. LoadStepScene reads it from the
// file's own entities (products, their uses, the placements of the uses,
// the parts' shape representations and colours), each part's shape
// transferred once, in time in proportion to the file; a file built in a way
// that reading does not take (an assembly with a shape of its own, a use
// without a placement, colours on a part's faces or on one use, external
// references...) is read through the reader library's XCAF document
// instead, whose transfer takes time in the square of the instances.
enum class StepWay { Automatic, Entities, Document };

// Reads as LoadStepScene does, by `way`: Automatic is LoadStepScene;
// Entities fails on a file it does not take, "cannot load STEP file
// '<path>': cannot be read from its entities: <what it holds>"; Document
// reads every file through the document. For comparing the two ways.
bool LoadStepSceneBy(StepWay way, const std::string& path, StepScene& out, std::string& error);

// The most bytes a reading in a child process may hand back, and the most
// time it may take (wall clock, from the start of the child), after which
// the child is ended and the reading fails.
inline constexpr std::size_t kMaxStepHandover = std::size_t{1} << 30;
inline constexpr int kStepReadSeconds = 60;

// Reads the file as LoadStepScene does, but in a child process, so that the
// reader failing on a damaged file (a crash, an abort) cannot take the
// caller down: it becomes one line, "cannot load STEP file '<path>': the
// reader failed on it (signal N)" (or "(exit status N)"); a reading that
// takes longer than `seconds` is ended, "the reader took longer than N s".
// The result is the same as LoadStepScene's, the reason of a refusal too.
// The child is forked from the calling thread: call it while the process
// runs no other thread (a thread holding a lock at the fork can leave the
// child waiting for it forever); `started` is called in the caller once the
// child runs, and may start threads.
bool LoadStepSceneIsolated(const std::string& path, StepScene& out, std::string& error,
                           const std::function<void()>& started = {},
                           int seconds = kStepReadSeconds);

}  // namespace velhost
