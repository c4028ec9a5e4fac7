#include <BRepBndLib.hxx>
#include <BRepMesh_IncrementalMesh.hxx>
#include <BRepTools.hxx>
#include <BRep_Tool.hxx>
#include <Bnd_Box.hxx>
#include <IFSelect_ReturnStatus.hxx>
#include <Interface_InterfaceModel.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Poly_Triangulation.hxx>
#include <Quantity_Color.hxx>
#include <STEPCAFControl_Reader.hxx>
#include <STEPControl_Reader.hxx>
#include <Standard_Failure.hxx>
#include <StepRepr_NextAssemblyUsageOccurrence.hxx>
#include <TCollection_AsciiString.hxx>
#include <TDF_Label.hxx>
#include <TDF_LabelSequence.hxx>
#include <TDF_Tool.hxx>
#include <TDataStd_Name.hxx>
#include <TDocStd_Document.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>
#include <TopoDS_Face.hxx>
#include <TopoDS_Shape.hxx>
#include <XCAFApp_Application.hxx>
#include <XCAFDoc_ColorTool.hxx>
#include <XCAFDoc_DocumentTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>
#include <gp_Trsf.hxx>

#include "StepStructure.h"
#include "velhost/StepScene.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELHOST_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define VELHOST_LEAK_CHECKED 1
#endif
#endif
#ifdef VELHOST_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velhost {
namespace {

// A deep or widely shared structure can expand into more paths than a
// person can look at; past this the file is refused rather than exhausting
// memory.
constexpr std::size_t kMaxOccurrences = kMaxStepOccurrences;
constexpr int kCoarseningSteps = 8;

const char* const kOccurrenceType = "KWBOccurrence";
const char* const kReferenceType = "PCCMemKWBReference";
const char* const kInstanceType = "PCCMemKWBInstance";

// Open CASCADE makes its STEP translation controllers, their editors and
// static parameters, and the XCAF application's driver table once per
// process, keeps them in process-wide tables and never frees all of them:
// the leak checker would report the same few kilobytes after every program
// that reads a file. They are made here, once, with the checker looking away
// for exactly that; every later allocation is checked as usual.
void MakeOpenCascadeSingletons() {
#ifdef VELHOST_LEAK_CHECKED
  __lsan::ScopedDisabler singletons;
#endif
  XCAFApp_Application::GetApplication();
  STEPCAFControl_Reader first;
}

// Open CASCADE prints its own warnings and failures through the default
// messenger; a host application reports one line of its own instead.
void PrepareOpenCascade() {
  static const bool prepared = [] {
    Message::DefaultMessenger()->ChangePrinters().Clear();
    MakeOpenCascadeSingletons();
    return true;
  }();
  (void)prepared;
}

// The XCAF document of one reading, closed on every way out.
class Document {
 public:
  Document() { XCAFApp_Application::GetApplication()->NewDocument("MDTV-XCAF", _doc); }
  ~Document() {
    if (!_doc.IsNull() && _doc->IsOpened()) XCAFApp_Application::GetApplication()->Close(_doc);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  const Handle(TDocStd_Document) & Get() const { return _doc; }

 private:
  Handle(TDocStd_Document) _doc;
};

// A name as the scene keeps it: '/' keeps paths paths, and the blanks
// around it are no part of it.
std::string CleanName(std::string name) {
  std::replace(name.begin(), name.end(), '/', '_');
  const auto first = name.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = name.find_last_not_of(" \t\r\n");
  return name.substr(first, last - first + 1);
}

// An instance that the file leaves unnamed is given its entity's id, a bare
// number, which says nothing to a person; a file written from an assembly
// whose components were never named carries the writer's own label of the
// component instead ("=>[0:1:1:3]"). Either is treated as no name.
bool IsWritersLabel(const std::string& name) {
  if (name.size() < 4 || name.compare(0, 3, "=>[") != 0 || name.back() != ']') return false;
  return std::all_of(name.begin() + 3, name.end() - 1,
                     [](char c) { return (c >= '0' && c <= '9') || c == ':'; });
}

std::string InstanceName(const std::string& raw) {
  std::string name = CleanName(raw);
  if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  if (IsWritersLabel(name)) return {};
  return name;
}

}  // namespace

namespace step {

Rgb ToRgb(const Quantity_Color& colour) {
  // The file's values are display (sRGB) values; so are the host's materials.
  Standard_Real r = 0, g = 0, b = 0;
  colour.Values(r, g, b, Quantity_TOC_sRGB);
  return Rgb{float(r), float(g), float(b)};
}

}  // namespace step

namespace {

using step::Structure;

// The structure that the reader library's XCAF document holds.
class DocumentStructure {
 public:
  explicit DocumentStructure(const Handle(TDocStd_Document) & doc)
      : _colours(XCAFDoc_DocumentTool::ColorTool(doc->Main())),
        _shapes(XCAFDoc_DocumentTool::ShapeTool(doc->Main())) {}

  bool Read(Structure& out, std::string& error) {
    TDF_LabelSequence roots;
    _shapes->GetFreeShapes(roots);
    if (roots.IsEmpty()) {
      error = "holds no product";
      return false;
    }
    out = Structure{};
    for (const TDF_Label& root : roots) out.roots.push_back(Define(root));
    // Every definition reachable from the roots.
    for (std::size_t d = 0; d < _labels.size(); ++d)
      for (const TDF_Label& component : Components(_labels[d])) Define(Referred(component));
    out.definitions.resize(_labels.size());
    for (std::size_t d = 0; d < _labels.size(); ++d) {
      const TDF_Label& label = _labels[d];
      step::Definition& definition = out.definitions[d];
      definition.name = LabelName(label);
      definition.assembly = XCAFDoc_ShapeTool::IsAssembly(label);
      if (!definition.assembly) {
        definition.colour = ColourOf(label);
        definition.shape = XCAFDoc_ShapeTool::GetShape(label);
      }
      for (const TDF_Label& component : Components(label)) {
        step::Use use;
        use.definition = _index.at(Entry(Referred(component)));
        use.name = LabelName(component);
        use.placement = XCAFDoc_ShapeTool::GetLocation(component).Transformation();
        use.colour = LabelColour(component);
        definition.uses.push_back(std::move(use));
      }
    }
    return true;
  }

 private:
  int Define(const TDF_Label& label) {
    const auto [it, added] = _index.emplace(Entry(label), int(_labels.size()));
    if (added) _labels.push_back(label);
    return it->second;
  }

  static std::string Entry(const TDF_Label& label) {
    TCollection_AsciiString entry;
    TDF_Tool::Entry(label, entry);
    return entry.ToCString();
  }

  static std::string LabelName(const TDF_Label& label) {
    Handle(TDataStd_Name) attribute;
    if (!label.FindAttribute(TDataStd_Name::GetID(), attribute)) return {};
    return TCollection_AsciiString(attribute->Get()).ToCString();
  }

  static TDF_Label Referred(const TDF_Label& component) {
    TDF_Label referred;
    XCAFDoc_ShapeTool::GetReferredShape(component, referred);
    return referred;
  }

  static std::vector<TDF_Label> Components(const TDF_Label& label) {
    std::vector<TDF_Label> components;
    if (!XCAFDoc_ShapeTool::IsAssembly(label)) return components;
    TDF_LabelSequence sequence;
    XCAFDoc_ShapeTool::GetComponents(label, sequence, Standard_False);
    for (const TDF_Label& component : sequence) {
      TDF_Label referred;
      if (XCAFDoc_ShapeTool::GetReferredShape(component, referred)) components.push_back(component);
    }
    return components;
  }

  // A part's colour: on its definition, else on one of its sub-shapes.
  std::optional<Rgb> ColourOf(const TDF_Label& label) const {
    if (auto colour = LabelColour(label)) return colour;
    TDF_LabelSequence subShapes;
    XCAFDoc_ShapeTool::GetSubShapes(label, subShapes);
    for (const TDF_Label& sub : subShapes)
      if (auto colour = LabelColour(sub)) return colour;
    const TopoDS_Shape shape = XCAFDoc_ShapeTool::GetShape(label);
    for (TopAbs_ShapeEnum kind : {TopAbs_SOLID, TopAbs_SHELL, TopAbs_FACE}) {
      for (TopExp_Explorer it(shape, kind); it.More(); it.Next()) {
        Quantity_Color colour;
        if (_colours->GetColor(it.Current(), XCAFDoc_ColorSurf, colour) ||
            _colours->GetColor(it.Current(), XCAFDoc_ColorGen, colour))
          return step::ToRgb(colour);
      }
    }
    return std::nullopt;
  }

  std::optional<Rgb> LabelColour(const TDF_Label& label) const {
    Quantity_Color colour;
    if (_colours->GetColor(label, XCAFDoc_ColorSurf, colour) ||
        _colours->GetColor(label, XCAFDoc_ColorGen, colour))
      return step::ToRgb(colour);
    return std::nullopt;
  }

  Handle(XCAFDoc_ColorTool) _colours;
  Handle(XCAFDoc_ShapeTool) _shapes;
  std::map<std::string, int> _index;  // by label entry
  std::vector<TDF_Label> _labels;     // by definition
};

// The scene of a structure, however it was read.
class Builder {
 public:
  explicit Builder(const Structure& structure) : _structure(structure) {}

  bool Build(StepScene& scene, std::string& error) {
    if (_structure.roots.empty()) {
      error = "holds no product";
      return false;
    }
    for (int root : _structure.roots) DefineReferences(root, scene);
    DefineInstances(scene);
    if (!ExpandOccurrences(scene, error)) return false;
    AddNodes(scene);
    Mesh(scene);
    return true;
  }

 private:
  const step::Definition& DefinitionOf(std::size_t reference) const {
    return _structure.definitions[std::size_t(_definitionOf[reference])];
  }

  // Every definition reachable from the roots, in the order the file's
  // structure gives them (depth first, parents before their parts).
  void DefineReferences(int root, StepScene& scene) {
    _referenceOf.resize(_structure.definitions.size(), -1);
    std::vector<int> stack{root};
    while (!stack.empty()) {
      const int at = stack.back();
      stack.pop_back();
      if (_referenceOf[std::size_t(at)] >= 0) continue;
      _referenceOf[std::size_t(at)] = int(scene.references.size());
      _definitionOf.push_back(at);
      const step::Definition& definition = _structure.definitions[std::size_t(at)];
      StepReference reference;
      reference.name = UniqueReferenceName(CleanName(definition.name));
      reference.assembly = definition.assembly;
      if (!reference.assembly) reference.colour = definition.colour;
      scene.references.push_back(std::move(reference));
      for (auto it = definition.uses.rbegin(); it != definition.uses.rend(); ++it)
        stack.push_back(it->definition);
    }
  }

  std::string UniqueReferenceName(std::string name) {
    if (name.empty()) name = "unnamed_" + std::to_string(++_unnamed);
    if (_referenceNames.insert(name).second) return name;
    for (int k = 2;; ++k) {
      std::string candidate = name + "#" + std::to_string(k);
      if (_referenceNames.insert(candidate).second) return candidate;
    }
  }

  void DefineInstances(StepScene& scene) {
    for (std::size_t parent = 0; parent < _definitionOf.size(); ++parent) {
      std::set<std::string> taken;
      std::map<std::string, int> tried;  // by base name: the last k given
      const std::vector<step::Use>& uses = DefinitionOf(parent).uses;
      // Names the file gives that are unique here are kept; the others are
      // made from the instantiated reference's name afterwards.
      std::map<std::string, int> named;
      std::vector<std::string> names;
      for (const step::Use& use : uses) names.push_back(InstanceName(use.name));
      for (const std::string& name : names) ++named[name];
      for (std::string& name : names) {
        if (named[name] > 1) name.clear();
        if (!name.empty()) taken.insert(name);
      }
      for (std::size_t i = 0; i < uses.size(); ++i) {
        StepInstance instance;
        instance.parent = int(parent);
        instance.reference = _referenceOf[std::size_t(uses[i].definition)];
        instance.name = names[i];
        if (instance.name.empty())
          instance.name =
              FreeName(scene.references[std::size_t(instance.reference)].name, taken, tried);
        scene.references[parent].instances.push_back(int(scene.instances.size()));
        scene.instances.push_back(std::move(instance));
        _placements.push_back(uses[i].placement);
        _instanceColours.push_back(uses[i].colour);
      }
    }
  }

  // "<base>_<k>" with the smallest k free among `taken`. Every k below the
  // last one given for a base is taken already, so the search for the next
  // goes on from there (`tried`): n unnamed uses of one part cost n, not n^2.
  static std::string FreeName(const std::string& base, std::set<std::string>& taken,
                              std::map<std::string, int>& tried) {
    for (int& k = tried[base];;) {
      std::string candidate = base + "_" + std::to_string(++k);
      if (taken.insert(candidate).second) return candidate;
    }
  }

  // One occurrence per path from a root, parents before children, each
  // subtree complete before the next sibling.
  bool ExpandOccurrences(StepScene& scene, std::string& error) {
    struct Pending {
      int parent;
      int reference;
      int instance;
    };
    std::vector<Pending> stack;
    for (auto root = _structure.roots.rbegin(); root != _structure.roots.rend(); ++root)
      stack.push_back({-1, _referenceOf[std::size_t(*root)], -1});
    while (!stack.empty()) {
      const Pending pending = stack.back();
      stack.pop_back();
      if (scene.occurrences.size() >= kMaxOccurrences) {
        error = "expands into more than " + std::to_string(kMaxOccurrences) + " occurrences";
        return false;
      }
      const int index = int(scene.occurrences.size());
      StepOccurrence occurrence;
      occurrence.node = index;
      occurrence.parent = pending.parent;
      occurrence.reference = pending.reference;
      occurrence.instance = pending.instance;
      scene.occurrences.push_back(std::move(occurrence));
      gp_Trsf placement;
      if (pending.parent >= 0) placement = _world[std::size_t(pending.parent)];
      if (pending.instance >= 0) placement.Multiply(_placements[std::size_t(pending.instance)]);
      _world.push_back(placement);
      const auto& uses = scene.references[std::size_t(pending.reference)].instances;
      for (auto it = uses.rbegin(); it != uses.rend(); ++it)
        stack.push_back({index, scene.instances[std::size_t(*it)].reference, *it});
    }
    return true;
  }

  static std::string OccurrenceName(const StepScene& scene, const StepOccurrence& occurrence) {
    if (occurrence.parent < 0) return scene.references[std::size_t(occurrence.reference)].name;
    return scene.description.nodes[std::size_t(occurrence.parent)].name + "/" +
           scene.instances[std::size_t(occurrence.instance)].name;
  }

  void AddNodes(StepScene& scene) {
    for (const StepOccurrence& occurrence : scene.occurrences) {
      const StepReference& reference = scene.references[std::size_t(occurrence.reference)];
      NodeDescription node;
      node.name = OccurrenceName(scene, occurrence);
      node.type = kOccurrenceType;
      node.parent = occurrence.parent;
      node.geometry = !reference.assembly;
      node.rep = RepKind::Bag;
      if (!reference.assembly) {
        node.material = reference.colour;
        if (occurrence.instance >= 0 && _instanceColours[std::size_t(occurrence.instance)])
          node.material = _instanceColours[std::size_t(occurrence.instance)];
      }
      scene.description.nodes.push_back(std::move(node));
    }
    for (StepReference& reference : scene.references) {
      reference.node = int(scene.description.nodes.size());
      scene.description.nodes.push_back(Definition("ref:" + reference.name, kReferenceType, -1));
      for (int use : reference.instances) {
        StepInstance& instance = scene.instances[std::size_t(use)];
        instance.node = int(scene.description.nodes.size());
        scene.description.nodes.push_back(Definition("inst:" + reference.name + "/" + instance.name,
                                                     kInstanceType, reference.node));
      }
    }
  }

  static NodeDescription Definition(std::string name, const char* type, int parent) {
    NodeDescription node;
    node.name = std::move(name);
    node.type = type;
    node.parent = parent;
    node.geometry = false;
    node.rep = RepKind::None;
    node.listed = false;
    node.missing = Iface::GeoVisu | Iface::NavOccurrence;
    return node;
  }

  // Meshes each part's definition once, placed copies for its occurrences,
  // coarser until the whole scene is within the triangle budget.
  void Mesh(StepScene& scene) {
    std::vector<std::size_t> uses(scene.references.size(), 0);
    Bnd_Box world;
    for (std::size_t i = 0; i < scene.occurrences.size(); ++i) {
      const std::size_t reference = std::size_t(scene.occurrences[i].reference);
      if (scene.references[reference].assembly) continue;
      ++uses[reference];
      Bnd_Box box;
      BRepBndLib::Add(DefinitionOf(reference).shape, box);
      if (!box.IsVoid()) world.Add(box.Transformed(_world[i]));
    }
    if (world.IsVoid()) return;
    const double size = std::sqrt(world.SquareExtent());
    double deflection = std::max(size * 0.001, 1e-6);
    double angle = 0.35;
    std::vector<std::vector<StepTriangle>> local(scene.references.size());
    for (int step = 0; step < kCoarseningSteps; ++step) {
      std::size_t total = 0;
      for (std::size_t r = 0; r < scene.references.size(); ++r) {
        if (uses[r] == 0) continue;
        local[r] = MeshShape(DefinitionOf(r).shape, deflection, angle);
        total += local[r].size() * uses[r];
      }
      if (total <= kStepTriangleBudget) break;
      if (step + 1 == kCoarseningSteps) {
        const std::size_t stride = Thin(local, uses, total);
        scene.simplified = "meshed " + std::to_string(1 << step) +
                           " times coarser, then one triangle in " + std::to_string(stride) +
                           " kept";
        break;
      }
      deflection *= 2;
      angle = std::min(angle * 1.5, 1.0);
      scene.simplified = "meshed " + std::to_string(2 << step) + " times coarser";
    }
    if (!scene.simplified.empty())
      scene.simplified += " to stay within " + std::to_string(kStepTriangleBudget) + " triangles";
    for (std::size_t i = 0; i < scene.occurrences.size(); ++i) {
      StepOccurrence& occurrence = scene.occurrences[i];
      occurrence.triangles = Placed(local[std::size_t(occurrence.reference)], _world[i]);
      for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column)
          occurrence.placement[std::size_t(row * 4 + column)] =
              float(_world[i].Value(row + 1, column + 1));
    }
    for (std::size_t r = 0; r < scene.references.size(); ++r)
      scene.references[r].triangles = std::move(local[r]);
  }

  static std::vector<StepTriangle> MeshShape(const TopoDS_Shape& shape, double deflection,
                                             double angle) {
    BRepTools::Clean(shape);
    BRepMesh_IncrementalMesh mesher(shape, deflection, Standard_False, angle, Standard_False);
    std::vector<StepTriangle> triangles;
    for (TopExp_Explorer it(shape, TopAbs_FACE); it.More(); it.Next()) {
      const TopoDS_Face& face = TopoDS::Face(it.Current());
      TopLoc_Location location;
      const Handle(Poly_Triangulation) mesh = BRep_Tool::Triangulation(face, location);
      if (mesh.IsNull()) continue;
      const gp_Trsf placement = location.Transformation();
      const bool reversed = face.Orientation() == TopAbs_REVERSED;
      for (Standard_Integer t = 1; t <= mesh->NbTriangles(); ++t) {
        Standard_Integer n[3];
        mesh->Triangle(t).Get(n[0], n[1], n[2]);
        if (reversed) std::swap(n[1], n[2]);
        StepTriangle triangle;
        for (int c = 0; c < 3; ++c) {
          const gp_Pnt p = mesh->Node(n[c]).Transformed(placement);
          triangle.corners[std::size_t(c)] = {float(p.X()), float(p.Y()), float(p.Z())};
        }
        triangles.push_back(triangle);
      }
    }
    return triangles;
  }

  // Past the coarsest meshing: keep every k-th triangle of each part. Gives k.
  static std::size_t Thin(std::vector<std::vector<StepTriangle>>& local,
                          const std::vector<std::size_t>& uses, std::size_t total) {
    const std::size_t stride = (total + kStepTriangleBudget - 1) / kStepTriangleBudget;
    for (std::size_t r = 0; r < local.size(); ++r) {
      if (uses[r] == 0) continue;
      std::vector<StepTriangle> kept;
      for (std::size_t t = 0; t < local[r].size(); t += stride) kept.push_back(local[r][t]);
      local[r] = std::move(kept);
    }
    return stride;
  }

  static std::vector<StepTriangle> Placed(const std::vector<StepTriangle>& triangles,
                                          const gp_Trsf& placement) {
    std::vector<StepTriangle> placed;
    placed.reserve(triangles.size());
    const bool mirrored = placement.IsNegative();
    for (StepTriangle triangle : triangles) {
      for (auto& corner : triangle.corners) {
        gp_Pnt p(corner[0], corner[1], corner[2]);
        p.Transform(placement);
        corner = {float(p.X()), float(p.Y()), float(p.Z())};
      }
      if (mirrored) std::swap(triangle.corners[1], triangle.corners[2]);
      placed.push_back(triangle);
    }
    return placed;
  }

  const Structure& _structure;
  std::vector<int> _referenceOf;                     // by definition, -1 when not reached
  std::vector<int> _definitionOf;                    // by reference
  std::vector<gp_Trsf> _placements;                  // by instance: placement in its parent
  std::vector<std::optional<Rgb>> _instanceColours;  // by instance
  std::vector<gp_Trsf> _world;                       // by occurrence
  std::set<std::string> _referenceNames;
  int _unnamed = 0;
};

std::size_t CountInstances(const Handle(Interface_InterfaceModel) & model) {
  std::size_t instances = 0;
  for (Standard_Integer i = 1; !model.IsNull() && i <= model->NbEntities(); ++i)
    if (model->Value(i)->IsKind(STANDARD_TYPE(StepRepr_NextAssemblyUsageOccurrence))) ++instances;
  return instances;
}

// The file's own entities, read by us. False with an empty `reason` when
// the file is built in a way they are not read in (`why` says which).
bool ReadByEntities(const std::string& path, StepScene& scene, std::string& reason,
                    std::string& why) {
  STEPControl_Reader reader;
  if (reader.ReadFile(path.c_str()) != IFSelect_RetDone) {
    reason = "is not a readable STEP file";
    return false;
  }
  // Counted in the model, which reading the file made in time in proportion
  // to it: a file of too many is refused at once.
  if (const std::size_t instances = CountInstances(reader.Model()); instances > kMaxStepInstances) {
    reason = "holds " + std::to_string(instances) + " component instances, more than the " +
             std::to_string(kMaxStepInstances) + " that can be read";
    return false;
  }
  Structure structure;
  if (!step::ReadEntities(reader, structure, why)) return false;
  return Builder(structure).Build(scene, reason);
}

// Through the reader library's XCAF document; `why` says why the file is not
// read from its entities, when that was tried.
bool ReadByDocument(const std::string& path, StepScene& scene, std::string& reason,
                    const std::string& why) {
  Document document;
  if (document.Get().IsNull()) {
    reason = "no document could be made for it";
    return false;
  }
  STEPCAFControl_Reader reader;
  reader.SetNameMode(Standard_True);
  reader.SetColorMode(Standard_True);
  reader.SetLayerMode(Standard_False);
  if (reader.ReadFile(path.c_str()) != IFSelect_RetDone) {
    reason = "is not a readable STEP file";
    return false;
  }
  // The document's transfer of an assembly takes time in the square of its
  // component instances (each use of a part looks at every other use of
  // it): counted in the model first, which reading the file made in time in
  // proportion to it, so that a file too large is refused at once rather
  // than at the time limit.
  if (const std::size_t instances = CountInstances(reader.Reader().Model());
      instances > kMaxStepDocumentInstances) {
    reason = "holds " + std::to_string(instances) + " component instances, more than the " +
             std::to_string(kMaxStepDocumentInstances) + " that can be read " +
             (why.empty() ? "through the document" : "in a file that holds " + why);
    return false;
  }
  Handle(TDocStd_Document) doc = document.Get();
  if (!reader.Transfer(doc)) {
    reason = "holds no product that can be read";
    return false;
  }
  Structure structure;
  return DocumentStructure(document.Get()).Read(structure, reason) &&
         Builder(structure).Build(scene, reason);
}

bool CheckReadable(const std::string& path, std::string& error) {
  // The reason as the system gives it: a file that cannot be reached for
  // its permissions is not "no such file".
  std::error_code code;
  const auto status = std::filesystem::status(path, code);
  if (code) {
    error = code == std::errc::no_such_file_or_directory ? "no such file" : code.message();
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    error = "not a regular file";
    return false;
  }
  errno = 0;
  if (!std::ifstream(path, std::ios::binary)) {
    error = errno != 0 ? std::strerror(errno) : "cannot be opened";
    return false;
  }
  return true;
}

// Whether a string of the file's text encodes a NUL character: \X\00, or a
// group of zeros in \X2\ (four hex digits a character) or \X4\ (eight). The
// reader drops such a character from the name it reads, and a NUL is no part
// of a name, as in a scene file: the file is refused instead.
bool EncodesNul(const std::string& literal) {
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] != '\\') continue;
    if (literal.compare(i, 2, "\\\\") == 0) {
      ++i;
    } else if (literal.compare(i, 3, "\\X\\") == 0) {
      if (literal.compare(i + 3, 2, "00") == 0) return true;
      i += 2;
    } else if (literal.compare(i, 4, "\\X2\\") == 0 || literal.compare(i, 4, "\\X4\\") == 0) {
      const std::size_t width = literal[i + 2] == '2' ? 4 : 8;
      std::size_t at = i + 4;
      for (; at + width <= literal.size() && literal[at] != '\\'; at += width)
        if (literal.compare(at, width, std::string(width, '0')) == 0) return true;
      i = at - 1;
    }
  }
  return false;
}

// Reads the file's text once, string by string (outside comments).
bool CheckStrings(const std::string& path, std::string& reason) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(std::size_t{1} << 16);
  enum { Outside, InString, InComment } where = Outside;
  std::string literal;
  char previous = 0;
  while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0) {
    for (std::streamsize k = 0; k < in.gcount(); ++k) {
      const char c = buffer[std::size_t(k)];
      if (where == InString) {
        if (c == '\'') {
          if (EncodesNul(literal)) {
            reason = "a string in it encodes a NUL character, which no name may hold";
            return false;
          }
          literal.clear();
          where = Outside;
        } else {
          literal += c;
        }
      } else if (where == InComment) {
        if (previous == '*' && c == '/') {
          where = Outside;
          previous = 0;
          continue;
        }
      } else if (c == '\'') {
        where = InString;
      } else if (previous == '/' && c == '*') {
        where = InComment;
        previous = 0;
        continue;
      }
      previous = c;
    }
  }
  return true;
}

bool Load(StepWay way, const std::string& path, StepScene& scene, std::string& reason) {
  if (!CheckReadable(path, reason) || !CheckStrings(path, reason)) return false;
  PrepareOpenCascade();
  std::string why;
  if (way != StepWay::Document) {
    if (ReadByEntities(path, scene, reason, why)) return true;
    if (!reason.empty()) return false;
    if (way == StepWay::Entities) {
      reason = "cannot be read from its entities: " + why;
      return false;
    }
    scene = StepScene{};
  }
  return ReadByDocument(path, scene, reason, why);
}

}  // namespace

bool LoadStepScene(const std::string& path, StepScene& out, std::string& error) {
  return LoadStepSceneBy(StepWay::Automatic, path, out, error);
}

bool LoadStepSceneBy(StepWay way, const std::string& path, StepScene& out, std::string& error) {
  out = StepScene{};
  StepScene scene;
  std::string reason;
  bool loaded = false;
  static std::mutex reading;
  const std::lock_guard<std::mutex> turn(reading);
  try {
    loaded = Load(way, path, scene, reason);
  } catch (const Standard_Failure& failure) {
    reason = std::string("is malformed: ") + failure.GetMessageString();
  } catch (const std::exception& failure) {
    reason = std::string("cannot be read: ") + failure.what();
  }
  if (!loaded) {
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    error = "cannot load STEP file '" + path + "': " + reason;
    return false;
  }
  out = std::move(scene);
  return true;
}

}  // namespace velhost
