#pragma once
// Product structures in the stand-in host: described as data (SceneDescription),
// then built into live host objects (Scene) that a module can be given.
// A scene owns its objects; inspection and the display model read them
// without going through the host calls that a module makes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VELRuntime.h"
#include "VELVisualization.h"
#include "velhost/Alive.h"

namespace velhost {

struct Rgb {
  float r = 0.7f, g = 0.7f, b = 0.7f;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

enum class RepKind { None, Bag, Surfacic };

// Interfaces a scene object offers; a node can lack any of them.
enum class Iface : unsigned {
  VisProperties = 1u << 0,
  ModelEvents = 1u << 1,
  GeoVisu = 1u << 2,
  NavOccurrence = 1u << 3,
  NavEntity = 1u << 4,
};
constexpr unsigned operator|(Iface a, Iface b) { return unsigned(a) | unsigned(b); }
constexpr unsigned operator|(unsigned a, Iface b) { return a | unsigned(b); }

struct NodeDescription {
  std::string name;                    // unique in the scene
  std::string type = "KWBOccurrence";  // its class: a product type the runtime knows
  int parent = -1;                     // index of the parent node, -1 for a root
  bool geometry = false;               // geometry of its own: listed by the descendants query
  RepKind rep = RepKind::Bag;          // its top representation
  std::optional<Rgb> material;         // the representation's material, if any
  unsigned inheritanceWord = 0;        // the whole 32-bit word (bits above the low 23 too)
  int repValue = 0;
  int pick = 1;            // initial pick attribute
  unsigned opacity = 100;  // initial opacity (own and handed down)
  int show = 1;
  unsigned missing = 0;   // Iface bits the object lacks
  bool implNull = false;  // its interfaces' GetImpl(0) gives nothing
  bool listed = true;     // the descendants query lists it (when visualised)
  // Navigation faults.
  HRESULT navEntityStatus = S_OK;  // GetNavEntity's status
  bool navEntityNull = false;      // GetNavEntity succeeds but gives no entity
  HRESULT listChildrenStatus = S_OK;
  int nullChildren = 0;            // null entries appended to its child list
  std::vector<int> extraChildren;  // further entities its child list gives (cycles, sharing)
};

struct SceneDescription {
  std::vector<NodeDescription> nodes;
  // Addresses in creation order when 0, else shuffled by this seed.
  std::uint64_t shuffleSeed = 0;
  // Whether the scene keeps every notification dispatched on it (Events());
  // a benchmark that dispatches millions turns it off, so that the scene's
  // memory stays bounded and a notification costs no allocation.
  bool keepEvents = true;

  int Add(NodeDescription node);  // gives the new node's index
  int Assembly(std::string name, int parent = -1);
  int Part(std::string name, int parent, Rgb colour);
  int Find(std::string_view name) const;  // -1 when absent
};

// A built-in sample product and generated ones, for tools, tests and benchmarks.
SceneDescription SampleScene();
// A balanced tree: `fanOut` children per assembly, `depth` levels below the
// root; the last level are parts with geometry.
SceneDescription BalancedScene(int fanOut, int depth);
// A single chain of `length` occurrences below one another; the last is a part.
SceneDescription ChainScene(int length);

// What a person sees of one occurrence.
struct Look {
  unsigned opacity = 100;  // 0..100, after inheritance and the render map
  bool pickable = true;
  Rgb colour;              // the material shown
  bool renderMap = false;  // drawn by the render map
  bool shown = true;
  friend bool operator==(const Look&, const Look&) = default;
};

// The object's own state, as stored.
struct NodeState {
  int pick = 1;
  unsigned opacityOwn = 100;    // property type 1
  unsigned opacityBelow = 100;  // property type 5
  bool hasRep = false;
  bool repIsBag = false;
  bool hasMaterial = false;
  Rgb materialColour;  // diffuse colour of the representation's material
  bool materialActive = false;
  int materialReferences = 0;
  unsigned inheritanceWord = 0;
  int repValue = 0;
  bool hasExtension = false;  // an extension was made for it
  ULONG references = 0;       // the object's reference count
};

struct EventRecord {
  int node;          // the object the notification was dispatched on
  std::string name;  // the notification's name
  int propertyType = -1;
  int geomType = -1;
  int pick = -1;  // -1 when the record holds none
  int opacity = -1;
  // A change notification's object, as "Name Interface" when it is one of
  // the dispatching object's interfaces ("Name object" for the object
  // itself), else by its name; and the object of its path, "" for an empty
  // path.
  std::string subject;
  std::string path;
};

struct TeardownReport {
  AliveCounts alive;                   // what is still alive after the scene is gone
  std::vector<std::string> leftovers;  // scene objects still referenced, by name
  bool Clean() const noexcept { return alive.Nothing() && leftovers.empty(); }
  std::string Describe() const;
};

class Scene {
 public:
  explicit Scene(const SceneDescription& description);
  ~Scene();  // tears down if not done
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  int Size() const noexcept;
  int Find(std::string_view name) const;  // -1 when absent
  const std::string& Name(int node) const;
  const NodeDescription& Description(int node) const;
  const std::vector<int>& Children(int node) const;  // as built, extra children excluded
  std::vector<int> Roots() const;

  // The object, as a VELBaseUnknown (its main pointer; no reference for the caller).
  VELBaseUnknown* Object(int node) const;
  // One of its interfaces, a pointer distinct from Object(); null when it lacks it.
  VELBaseUnknown* Interface(int node, Iface which) const;
  // The node of an object or of any of its interfaces, or -1.
  int NodeOf(const VELBaseUnknown* object) const;

  NodeState State(int node) const;
  Look Displayed(int node) const;
  std::vector<Look> DisplayAll() const;  // one per node, in node order; linear, iterative

  // The host's own edits, as its user makes them between commands: through
  // the host itself, not through a module, and so neither recorded nor
  // announced. SetColour gives the node's representation a new active
  // material of that diffuse colour (the inheritance word stays); false when
  // the node has no representation. SetOpacity sets its own opacity and the
  // one it hands down (0..100); SetPick its pick attribute (0 or 1).
  bool SetColour(int node, Rgb colour);
  void SetOpacity(int node, unsigned opacity);
  void SetPick(int node, int pick);

  // A listener sees every notification dispatched on the node, before
  // DispatchEvent returns.
  void AddListener(int node, std::function<void(const VELNotification&)> listener);
  const std::vector<EventRecord>& Events() const noexcept;
  void ClearEvents() noexcept;

  // Releases every extension first, then the scene's own reference on each
  // object; reports what is left alive in the process.
  //
  // Release every handle on the plug-in's components (the ghosting service,
  // extensions obtained by a cast) before tearing down: they hold references
  // on the scene's objects and materials, so a service still held shows in
  // the report as alive and the products it remembers as still held. The
  // other order is safe (a held object stays valid until its last reference
  // goes, and releasing the service afterwards frees everything) but the
  // report is not clean. An owner of both declares the scene before the
  // service handle, so that its destructor releases the service first.
  TeardownReport Teardown();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// The scene whose object this is, or null.
Scene* SceneOf(const VELBaseUnknown* object);

}  // namespace velhost
