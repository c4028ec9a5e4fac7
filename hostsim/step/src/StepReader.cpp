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
#include <utility>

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

std::string LabelName(const TDF_Label& label) {
  Handle(TDataStd_Name) attribute;
  if (!label.FindAttribute(TDataStd_Name::GetID(), attribute)) return {};
  std::string name = TCollection_AsciiString(attribute->Get()).ToCString();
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

std::string InstanceName(const TDF_Label& label) {
  std::string name = LabelName(label);
  if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  if (IsWritersLabel(name)) return {};
  return name;
}

Rgb ToRgb(const Quantity_Color& colour) {
  // The file's values are display (sRGB) values; so are the host's materials.
  Standard_Real r = 0, g = 0, b = 0;
  colour.Values(r, g, b, Quantity_TOC_sRGB);
  return Rgb{float(r), float(g), float(b)};
}

std::string Entry(const TDF_Label& label) {
  TCollection_AsciiString entry;
  TDF_Tool::Entry(label, entry);
  return entry.ToCString();
}

class Builder {
 public:
  explicit Builder(const Handle(TDocStd_Document) & doc)
      : _shapes(XCAFDoc_DocumentTool::ShapeTool(doc->Main())),
        _colours(XCAFDoc_DocumentTool::ColorTool(doc->Main())) {}

  bool Build(StepScene& scene, std::string& error) {
    TDF_LabelSequence roots;
    _shapes->GetFreeShapes(roots);
    if (roots.IsEmpty()) {
      error = "holds no product";
      return false;
    }
    for (const TDF_Label& root : roots) DefineReferences(root, scene);
    DefineInstances(scene);
    if (!ExpandOccurrences(roots, scene, error)) return false;
    AddNodes(scene);
    Mesh(scene);
    return true;
  }

 private:
  // Every definition reachable from the roots, in the order the file's
  // structure gives them (depth first, parents before their parts).
  void DefineReferences(const TDF_Label& root, StepScene& scene) {
    std::vector<TDF_Label> stack{root};
    while (!stack.empty()) {
      const TDF_Label label = stack.back();
      stack.pop_back();
      if (_referenceOf.count(Entry(label)) != 0) continue;
      _referenceOf.emplace(Entry(label), int(scene.references.size()));
      _labels.push_back(label);
      StepReference reference;
      reference.name = UniqueReferenceName(LabelName(label));
      reference.assembly = XCAFDoc_ShapeTool::IsAssembly(label);
      if (!reference.assembly) reference.colour = ColourOf(label);
      scene.references.push_back(std::move(reference));
      const std::vector<TDF_Label> parts = ReferredOfComponents(label);
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) stack.push_back(*it);
    }
  }

  std::vector<TDF_Label> Components(const TDF_Label& label) const {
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

  std::vector<TDF_Label> ReferredOfComponents(const TDF_Label& label) const {
    std::vector<TDF_Label> referred;
    for (const TDF_Label& component : Components(label)) {
      TDF_Label target;
      XCAFDoc_ShapeTool::GetReferredShape(component, target);
      referred.push_back(target);
    }
    return referred;
  }

  std::string UniqueReferenceName(std::string name) {
    if (name.empty()) name = "unnamed_" + std::to_string(++_unnamed);
    if (_referenceNames.insert(name).second) return name;
    for (int k = 2;; ++k) {
      std::string candidate = name + "#" + std::to_string(k);
      if (_referenceNames.insert(candidate).second) return candidate;
    }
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
          return ToRgb(colour);
      }
    }
    return std::nullopt;
  }

  std::optional<Rgb> LabelColour(const TDF_Label& label) const {
    Quantity_Color colour;
    if (_colours->GetColor(label, XCAFDoc_ColorSurf, colour) ||
        _colours->GetColor(label, XCAFDoc_ColorGen, colour))
      return ToRgb(colour);
    return std::nullopt;
  }

  void DefineInstances(StepScene& scene) {
    for (std::size_t parent = 0; parent < _labels.size(); ++parent) {
      std::set<std::string> taken;
      const std::vector<TDF_Label> components = Components(_labels[parent]);
      // Names the file gives that are unique here are kept; the others are
      // made from the instantiated reference's name afterwards.
      std::map<std::string, int> uses;
      for (const TDF_Label& component : components) ++uses[InstanceName(component)];
      std::vector<std::string> names;
      for (const TDF_Label& component : components) {
        std::string name = InstanceName(component);
        if (uses[name] > 1) name.clear();
        if (!name.empty()) taken.insert(name);
        names.push_back(name);
      }
      for (std::size_t i = 0; i < components.size(); ++i) {
        TDF_Label referred;
        XCAFDoc_ShapeTool::GetReferredShape(components[i], referred);
        StepInstance instance;
        instance.parent = int(parent);
        instance.reference = _referenceOf.at(Entry(referred));
        instance.name = names[i];
        if (instance.name.empty())
          instance.name = FreeName(scene.references[instance.reference].name, taken);
        scene.references[parent].instances.push_back(int(scene.instances.size()));
        scene.instances.push_back(std::move(instance));
        _placements.push_back(XCAFDoc_ShapeTool::GetLocation(components[i]).Transformation());
        _instanceColours.push_back(LabelColour(components[i]));
      }
    }
  }

  static std::string FreeName(const std::string& base, std::set<std::string>& taken) {
    for (int k = 1;; ++k) {
      std::string candidate = base + "_" + std::to_string(k);
      if (taken.insert(candidate).second) return candidate;
    }
  }

  // One occurrence per path from a root, parents before children, each
  // subtree complete before the next sibling.
  bool ExpandOccurrences(const TDF_LabelSequence& roots, StepScene& scene, std::string& error) {
    struct Pending {
      int parent;
      int reference;
      int instance;
    };
    std::vector<Pending> stack;
    for (int r = roots.Length(); r >= 1; --r)
      stack.push_back({-1, _referenceOf.at(Entry(roots.Value(r))), -1});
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
      BRepBndLib::Add(XCAFDoc_ShapeTool::GetShape(_labels[reference]), box);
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
        local[r] = MeshShape(XCAFDoc_ShapeTool::GetShape(_labels[r]), deflection, angle);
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

  Handle(XCAFDoc_ShapeTool) _shapes;
  Handle(XCAFDoc_ColorTool) _colours;
  std::map<std::string, int> _referenceOf;           // by label entry
  std::vector<TDF_Label> _labels;                    // by reference
  std::vector<gp_Trsf> _placements;                  // by instance: placement in its parent
  std::vector<std::optional<Rgb>> _instanceColours;  // by instance
  std::vector<gp_Trsf> _world;                       // by occurrence
  std::set<std::string> _referenceNames;
  int _unnamed = 0;
};

bool ReadDocument(const std::string& path, Handle(TDocStd_Document) doc, std::string& error) {
  STEPCAFControl_Reader reader;
  reader.SetNameMode(Standard_True);
  reader.SetColorMode(Standard_True);
  reader.SetLayerMode(Standard_False);
  if (reader.ReadFile(path.c_str()) != IFSelect_RetDone) {
    error = "is not a readable STEP file";
    return false;
  }
  // The reader's transfer of an assembly takes time in the square of its
  // component instances (each use of a part looks at every other use of
  // it): counted in the model first, which reading the file made in time in
  // proportion to it, so that a file too large is refused at once rather
  // than at the time limit.
  const Handle(Interface_InterfaceModel) model = reader.Reader().Model();
  std::size_t instances = 0;
  for (Standard_Integer i = 1; !model.IsNull() && i <= model->NbEntities(); ++i)
    if (model->Value(i)->IsKind(STANDARD_TYPE(StepRepr_NextAssemblyUsageOccurrence))) ++instances;
  if (instances > kMaxStepInstances) {
    error = "holds " + std::to_string(instances) + " component instances, more than the " +
            std::to_string(kMaxStepInstances) + " that can be read";
    return false;
  }
  if (!reader.Transfer(doc)) {
    error = "holds no product that can be read";
    return false;
  }
  return true;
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

bool Load(const std::string& path, StepScene& scene, std::string& reason) {
  if (!CheckReadable(path, reason)) return false;
  PrepareOpenCascade();
  Document document;
  if (document.Get().IsNull()) {
    reason = "no document could be made for it";
    return false;
  }
  if (!ReadDocument(path, document.Get(), reason)) return false;
  return Builder(document.Get()).Build(scene, reason);
}

}  // namespace

bool LoadStepScene(const std::string& path, StepScene& out, std::string& error) {
  out = StepScene{};
  StepScene scene;
  std::string reason;
  bool loaded = false;
  static std::mutex reading;
  const std::lock_guard<std::mutex> turn(reading);
  try {
    loaded = Load(path, scene, reason);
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
