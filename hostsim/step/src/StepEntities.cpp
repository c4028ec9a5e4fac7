// A STEP file's product structure read from its entities in one pass, with
// maps of our own: the reader library's own transfer of an assembly looks,
// for each use of a part, at everything that shares the part's
// representation and at every item of the assembly's representation, so
// that its time grows with the square of the uses. Here each part's shape is
// transferred once, alone, and each use is placed from its own entities.
//
// What is read is what the document's way makes of the same file (names,
// colours, placements, the order of uses and roots); a file built in a way
// this does not read the same (an assembly with a shape of its own, a use
// without a placement, colours on faces or on one use, one shape for two
// parts...) is left to the document's way whole.
#include <Geom_Axis2Placement.hxx>
#include <Interface_Static.hxx>
#include <Quantity_Color.hxx>
#include <STEPConstruct.hxx>
#include <STEPConstruct_Styles.hxx>
#include <STEPControl_ActorRead.hxx>
#include <StepBasic_DocumentFile.hxx>
#include <StepBasic_Product.hxx>
#include <StepBasic_ProductDefinition.hxx>
#include <StepBasic_ProductDefinitionFormation.hxx>
#include <StepData_StepModel.hxx>
#include <StepGeom_Axis2Placement3d.hxx>
#include <StepGeom_CartesianTransformationOperator3d.hxx>
#include <StepRepr_ItemDefinedTransformation.hxx>
#include <StepRepr_NextAssemblyUsageOccurrence.hxx>
#include <StepRepr_ProductDefinitionShape.hxx>
#include <StepRepr_Representation.hxx>
#include <StepRepr_RepresentationItem.hxx>
#include <StepRepr_ShapeAspect.hxx>
#include <StepRepr_ShapeRepresentationRelationship.hxx>
#include <StepRepr_ShapeRepresentationRelationshipWithTransformation.hxx>
#include <StepRepr_SpecifiedHigherUsageOccurrence.hxx>
#include <StepRepr_Transformation.hxx>
#include <StepShape_ContextDependentShapeRepresentation.hxx>
#include <StepShape_ShapeDefinitionRepresentation.hxx>
#include <StepToGeom.hxx>
#include <StepVisual_Colour.hxx>
#include <StepVisual_OverRidingStyledItem.hxx>
#include <StepVisual_PresentationStyleByContext.hxx>
#include <StepVisual_StyledItem.hxx>
#include <TCollection_HAsciiString.hxx>
#include <TopTools_DataMapOfShapeInteger.hxx>
#include <TopTools_MapOfShape.hxx>
#include <TransferBRep.hxx>
#include <Transfer_TransientProcess.hxx>
#include <XSControl_TransferReader.hxx>
#include <XSControl_WorkSession.hxx>
#include <cstddef>
#include <gp_Ax3.hxx>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "StepStructure.h"

namespace velhost::step {
namespace {

using Key = const Standard_Transient*;

template <class T>
Key KeyOf(const Handle(T) & entity) {
  return entity.get();
}

// The text as the file gives it, every byte of it.
std::string Text(const Handle(TCollection_HAsciiString) & text) {
  if (text.IsNull()) return {};
  return std::string(text->ToCString(), std::size_t(text->Length()));
}

bool Useful(const Handle(TCollection_HAsciiString) & text) {
  return !text.IsNull() && text->UsefullLength() > 0;
}

// A definition is named by its product's name, else its id.
std::string ProductName(const Handle(StepBasic_ProductDefinition) & definition) {
  const Handle(StepBasic_ProductDefinitionFormation) formation = definition->Formation();
  if (formation.IsNull() || formation->OfProduct().IsNull()) return {};
  const Handle(StepBasic_Product) product = formation->OfProduct();
  return Useful(product->Name()) ? Text(product->Name()) : Text(product->Id());
}

// A use is named by its description, else its name, else its id.
std::string UseName(const Handle(StepRepr_NextAssemblyUsageOccurrence) & use) {
  if (use->HasDescription() && Useful(use->Description())) return Text(use->Description());
  return Useful(use->Name()) ? Text(use->Name()) : Text(use->Id());
}

class Walk {
 public:
  Walk(STEPControl_Reader& reader, Structure& out, std::string& why)
      : _reader(reader), _out(out), _why(why) {}

  bool Read() {
    const Handle(StepData_StepModel) model = _reader.StepModel();
    if (model.IsNull()) return Refuse("no model");
    if (!Collect(model) || !Link() || !CheckAssemblies() || !Order()) return false;
    if (!TransferParts() || !PlaceUses() || !Colour()) return false;
    return true;
  }

 private:
  bool Refuse(std::string why) {
    _why = std::move(why);
    return false;
  }

  // Every entity once, by kind.
  bool Collect(const Handle(StepData_StepModel) & model) {
    for (Standard_Integer i = 1; i <= model->NbEntities(); ++i) {
      const Handle(Standard_Transient) entity = model->Value(i);
      if (entity->IsKind(STANDARD_TYPE(StepBasic_ProductDefinition))) {
        _index.emplace(KeyOf(entity), int(_definitions.size()));
        _definitions.push_back(Handle(StepBasic_ProductDefinition)::DownCast(entity));
      } else if (entity->IsKind(STANDARD_TYPE(StepRepr_NextAssemblyUsageOccurrence))) {
        _uses.push_back(Handle(StepRepr_NextAssemblyUsageOccurrence)::DownCast(entity));
      } else if (entity->IsKind(STANDARD_TYPE(StepRepr_ProductDefinitionShape))) {
        _shapes.push_back(Handle(StepRepr_ProductDefinitionShape)::DownCast(entity));
      } else if (entity->IsKind(STANDARD_TYPE(StepShape_ShapeDefinitionRepresentation))) {
        _sdrs.push_back(Handle(StepShape_ShapeDefinitionRepresentation)::DownCast(entity));
      } else if (entity->IsKind(STANDARD_TYPE(StepShape_ContextDependentShapeRepresentation))) {
        _cdsrs.push_back(Handle(StepShape_ContextDependentShapeRepresentation)::DownCast(entity));
      } else if (entity->IsKind(STANDARD_TYPE(StepRepr_ShapeAspect))) {
        _aspects.push_back(Handle(StepRepr_ShapeAspect)::DownCast(entity));
      } else if (entity->DynamicType() == STANDARD_TYPE(StepRepr_ShapeRepresentationRelationship)) {
        _relationships.push_back(
            Handle(StepRepr_ShapeRepresentationRelationship)::DownCast(entity));
      } else if (entity->IsKind(STANDARD_TYPE(StepVisual_OverRidingStyledItem)) ||
                 entity->IsKind(STANDARD_TYPE(StepRepr_SpecifiedHigherUsageOccurrence))) {
        return Refuse("styles or uses given for one use of a part");
      } else if (entity->IsKind(STANDARD_TYPE(StepBasic_DocumentFile))) {
        return Refuse("references to other files");
      }
    }
    if (_definitions.empty()) return Refuse("no product definition");
    return true;
  }

  // Shapes to their definitions and uses; representations to definitions;
  // uses to their assemblies and placements.
  bool Link() {
    std::unordered_map<Key, int> useIndex;
    for (std::size_t u = 0; u < _uses.size(); ++u) useIndex.emplace(KeyOf(_uses[u]), int(u));
    for (const auto& shape : _shapes) {
      const StepRepr_CharacterizedDefinition definition = shape->Definition();
      if (const auto pd = definition.ProductDefinition(); !pd.IsNull()) {
        if (const auto it = _index.find(KeyOf(pd)); it != _index.end())
          _definitionOfShape.emplace(KeyOf(shape), it->second);
      } else if (const auto pdr = definition.ProductDefinitionRelationship(); !pdr.IsNull()) {
        if (const auto it = useIndex.find(KeyOf(pdr)); it != useIndex.end())
          _useOfShape.emplace(KeyOf(shape), it->second);
      }
    }
    _representations.assign(_definitions.size(), {});
    for (const auto& sdr : _sdrs) {
      const Handle(StepRepr_PropertyDefinition) property = sdr->Definition().PropertyDefinition();
      const Handle(StepRepr_Representation) representation = sdr->UsedRepresentation();
      if (property.IsNull() || representation.IsNull()) continue;
      const auto it = _definitionOfShape.find(KeyOf(property));
      if (it != _definitionOfShape.end()) {
        _representations[std::size_t(it->second)].push_back(representation);
        _ownerOf.emplace(KeyOf(representation), it->second);
      }
    }
    _children.assign(_definitions.size(), {});
    _isUsed.assign(_definitions.size(), false);
    for (std::size_t u = 0; u < _uses.size(); ++u) {
      const auto parent = _index.find(KeyOf(_uses[u]->RelatingProductDefinition()));
      const auto child = _index.find(KeyOf(_uses[u]->RelatedProductDefinition()));
      if (parent == _index.end() || child == _index.end())
        return Refuse("a use of a product that is not defined");
      _children[std::size_t(parent->second)].push_back(int(u));
      _isUsed[std::size_t(child->second)] = true;
      _parentOf.push_back(parent->second);
      _childOf.push_back(child->second);
    }
    _placementOf.assign(_uses.size(), {});
    for (const auto& cdsr : _cdsrs) {
      const auto it = _useOfShape.find(KeyOf(cdsr->RepresentedProductRelation()));
      if (it == _useOfShape.end() || cdsr->RepresentationRelation().IsNull())
        return Refuse("a placement of no use");
      auto& slot = _placementOf[std::size_t(it->second)];
      if (!slot.IsNull()) return Refuse("a use placed twice");
      slot = cdsr->RepresentationRelation();
    }
    for (const auto& placement : _placementOf)
      if (placement.IsNull()) return Refuse("a use without a placement");
    return true;
  }

  // An assembly is its uses: one representation of placements alone, no
  // shape of its own beside it.
  bool CheckAssemblies() {
    std::unordered_set<Key> assemblyShapes;
    for (std::size_t d = 0; d < _definitions.size(); ++d) {
      if (_children[d].empty()) {
        if (_representations[d].empty()) return Refuse("a part without a shape");
        continue;
      }
      if (_representations[d].size() != 1) return Refuse("an assembly without one representation");
      const Handle(StepRepr_Representation)& representation = _representations[d].front();
      for (Standard_Integer i = 1; i <= representation->NbItems(); ++i)
        if (!representation->ItemsValue(i)->IsKind(STANDARD_TYPE(StepGeom_Axis2Placement3d)))
          return Refuse("an assembly with a shape of its own");
      _assemblyRepresentations.insert(KeyOf(representation));
    }
    for (const auto& shape : _shapes) {
      const auto it = _definitionOfShape.find(KeyOf(shape));
      if (it != _definitionOfShape.end() && !_children[std::size_t(it->second)].empty())
        assemblyShapes.insert(KeyOf(shape));
    }
    for (const auto& aspect : _aspects)
      if (assemblyShapes.count(KeyOf(aspect->OfShape())) != 0)
        return Refuse("an assembly with a shape aspect");
    for (const auto& relationship : _relationships)
      if (_assemblyRepresentations.count(KeyOf(relationship->Rep1())) != 0 ||
          _assemblyRepresentations.count(KeyOf(relationship->Rep2())) != 0)
        return Refuse("an assembly with a related representation");
    return true;
  }

  // The roots are the definitions that nothing uses, in the file's order;
  // a structure in which a definition uses itself is not read here.
  bool Order() {
    std::vector<int> pending(_definitions.size(), 0);
    for (int child : _childOf) ++pending[std::size_t(child)];
    std::vector<int> ready;
    for (std::size_t d = 0; d < _definitions.size(); ++d)
      if (pending[d] == 0) ready.push_back(int(d));
    std::size_t done = 0;
    while (!ready.empty()) {
      const int d = ready.back();
      ready.pop_back();
      ++done;
      for (int use : _children[std::size_t(d)])
        if (--pending[std::size_t(_childOf[std::size_t(use)])] == 0)
          ready.push_back(_childOf[std::size_t(use)]);
    }
    if (done != _definitions.size()) return Refuse("an assembly that uses itself");
    _out = Structure{};
    _out.definitions.resize(_definitions.size());
    for (std::size_t d = 0; d < _definitions.size(); ++d) {
      Definition& definition = _out.definitions[d];
      definition.name = ProductName(_definitions[d]);
      definition.assembly = !_children[d].empty();
      if (!_isUsed[d]) _out.roots.push_back(int(d));
    }
    return true;
  }

  // Each part alone, once: its shape as the transfer of an assembly would
  // make it, in the part's own coordinates.
  bool TransferParts() {
    const Handle(XSControl_TransferReader) transfer = _reader.WS()->TransferReader();
    if (transfer.IsNull() || !transfer->BeginTransfer()) return Refuse("no transfer");
    _process = transfer->TransientProcess();
    _actor = Handle(STEPControl_ActorRead)::DownCast(transfer->Actor());
    if (_process.IsNull() || _actor.IsNull()) return Refuse("no transfer");
    TopTools_MapOfShape seen;
    for (std::size_t d = 0; d < _definitions.size(); ++d) {
      Definition& definition = _out.definitions[d];
      if (definition.assembly) continue;
      // A part that is a root is transferred as a root is; a part used in
      // an assembly straight by the actor, as the assembly's transfer
      // reaches it (not through the transfer reader's records of a root,
      // which cost more with every part).
      if (!_isUsed[d]) {
        if (!_reader.TransferEntity(_definitions[d]))
          return Refuse("a part whose shape cannot be transferred");
      } else {
        _actor->TransferShape(_definitions[d], _process, Standard_True, Standard_False);
      }
      definition.shape = TransferBRep::ShapeResult(_process, _definitions[d]);
      if (definition.shape.IsNull()) return Refuse("a part without a shape");
      if (!definition.shape.Location().IsIdentity()) return Refuse("a part placed in itself");
      if (!seen.Add(definition.shape)) return Refuse("one shape for two parts");
    }
    return true;
  }

  // Whether `item` is one of `representation`'s items, each
  // representation's items put in a set once.
  bool Holds(const Handle(StepRepr_Representation) & representation,
             const Handle(Standard_Transient) & item) {
    auto [it, added] = _items.try_emplace(KeyOf(representation));
    if (added)
      for (Standard_Integer i = 1; i <= representation->NbItems(); ++i)
        it->second.insert(KeyOf(representation->ItemsValue(i)));
    return it->second.count(KeyOf(item)) != 0;
  }

  bool IsOwn(int definition, const Handle(StepRepr_Representation) & representation) const {
    const auto it = _ownerOf.find(KeyOf(representation));
    return it != _ownerOf.end() && it->second == definition;
  }

  // One use's placement, from its relationship: which representation is
  // the part's (a file may give them either way round) and how the two
  // placements of an item-defined transformation map one onto the other,
  // each in the units of its own representation.
  bool Placement(std::size_t use, gp_Trsf& placement) {
    const Handle(StepRepr_ShapeRepresentationRelationship)& relationship = _placementOf[use];
    const Handle(StepRepr_Representation) first = relationship->Rep1();
    const Handle(StepRepr_Representation) second = relationship->Rep2();
    if (first.IsNull() || second.IsNull()) return Refuse("a placement between no representations");
    const int child = _childOf[use];
    const int parent = _parentOf[use];
    bool reversed = false;
    if (IsOwn(child, first) && IsOwn(parent, second))
      reversed = false;
    else if (IsOwn(child, second) && IsOwn(parent, first))
      reversed = true;
    else
      return Refuse("a placement between representations of other products");
    placement = gp_Trsf();
    const auto withTransformation =
        Handle(StepRepr_ShapeRepresentationRelationshipWithTransformation)::DownCast(relationship);
    if (withTransformation.IsNull()) return true;
    const StepRepr_Transformation operation = withTransformation->TransformationOperator();
    const auto cartesian =
        Handle(StepGeom_CartesianTransformationOperator3d)::DownCast(operation.Value());
    if (!cartesian.IsNull()) {
      _actor->PrepareUnits(second, _process);
      StepToGeom::MakeTransformation3d(cartesian, placement);
    } else {
      const Handle(StepRepr_ItemDefinedTransformation) items =
          operation.ItemDefinedTransformation();
      if (items.IsNull()) return true;
      auto origin = Handle(StepGeom_Axis2Placement3d)::DownCast(items->TransformItem1());
      auto target = Handle(StepGeom_Axis2Placement3d)::DownCast(items->TransformItem2());
      if (origin.IsNull() || target.IsNull()) return true;
      // Placements given the wrong way round are put right, as the
      // document's way puts them right.
      const int inFirst = Holds(first, origin) ? 1 : Holds(first, target) ? -1 : 0;
      const int inSecond = Holds(second, target) ? 1 : Holds(second, origin) ? -1 : 0;
      if (inFirst == -1 && inSecond == -1) std::swap(origin, target);
      _actor->PrepareUnits(first, _process);
      const Handle(Geom_Axis2Placement) from = StepToGeom::MakeAxis2Placement(origin);
      _actor->PrepareUnits(second, _process);
      const Handle(Geom_Axis2Placement) to = StepToGeom::MakeAxis2Placement(target);
      if (from.IsNull() || to.IsNull()) return Refuse("a placement that cannot be read");
      placement.SetTransformation(gp_Ax3(to->Ax2()), gp_Ax3(from->Ax2()));
    }
    if (reversed) placement.Invert();
    return true;
  }

  bool PlaceUses() {
    // The actor keeps the representation whose units it was last given (and
    // with it the file's entities) for as long as the process: it is given
    // none again on every way out, as its own transfer leaves it.
    struct Units {
      ~Units() { actor->PrepareUnits(Handle(StepRepr_Representation)(), process); }
      const Handle(STEPControl_ActorRead) & actor;
      const Handle(Transfer_TransientProcess) & process;
    } units{_actor, _process};
    for (std::size_t d = 0; d < _definitions.size(); ++d) {
      for (int use : _children[d]) {
        Use placed;
        placed.definition = _childOf[std::size_t(use)];
        placed.name = UseName(_uses[std::size_t(use)]);
        if (!Placement(std::size_t(use), placed.placement)) return false;
        _out.definitions[d].uses.push_back(std::move(placed));
      }
    }
    return true;
  }

  // A part's colour is the last surface colour the file gives its whole
  // shape; a colour on anything else is left to the document's way.
  bool Colour() {
    STEPConstruct_Styles styles(_reader.WS());
    if (!styles.LoadStyles()) return true;
    TopTools_DataMapOfShapeInteger partOf;
    for (std::size_t d = 0; d < _out.definitions.size(); ++d)
      if (!_out.definitions[d].assembly) partOf.Bind(_out.definitions[d].shape, int(d));
    for (Standard_Integer i = 1; i <= styles.NbStyles(); ++i) {
      const Handle(StepVisual_StyledItem) style = styles.Style(i);
      Handle(StepVisual_Colour) surface, boundary, curve, render;
      Standard_Real transparency = 0;
      Standard_Boolean styled = Standard_False;
      if (!styles.GetColors(style, surface, boundary, curve, render, transparency, styled))
        continue;
      for (Standard_Integer k = 1; k <= style->NbStyles(); ++k)
        if (style->StylesValue(k)->IsKind(STANDARD_TYPE(StepVisual_PresentationStyleByContext)))
          return Refuse("a colour given to one use of a part");
      if (surface.IsNull()) continue;
      if (style->Item().IsNull()) return Refuse("a colour of no item");
      const TopoDS_Shape shape = STEPConstruct::FindShape(_process, style->Item());
      if (shape.IsNull()) continue;
      if (!partOf.IsBound(shape)) return Refuse("a colour on a part's faces or solids");
      Quantity_Color colour;
      if (STEPConstruct_Styles::DecodeColor(surface, colour))
        _out.definitions[std::size_t(partOf.Find(shape))].colour = ToRgb(colour);
    }
    return true;
  }

  STEPControl_Reader& _reader;
  Structure& _out;
  std::string& _why;
  std::vector<Handle(StepBasic_ProductDefinition)> _definitions;
  std::unordered_map<Key, int> _index;  // by product definition
  std::vector<Handle(StepRepr_NextAssemblyUsageOccurrence)> _uses;
  std::vector<Handle(StepRepr_ProductDefinitionShape)> _shapes;
  std::vector<Handle(StepShape_ShapeDefinitionRepresentation)> _sdrs;
  std::vector<Handle(StepShape_ContextDependentShapeRepresentation)> _cdsrs;
  std::vector<Handle(StepRepr_ShapeAspect)> _aspects;
  std::vector<Handle(StepRepr_ShapeRepresentationRelationship)> _relationships;
  std::unordered_map<Key, int> _definitionOfShape;  // product definition shape: definition
  std::unordered_map<Key, int> _useOfShape;         // product definition shape: use
  std::unordered_map<Key, int> _ownerOf;            // representation: definition
  std::vector<std::vector<Handle(StepRepr_Representation)>> _representations;  // by definition
  std::vector<std::vector<int>> _children;  // by definition: its uses, the file's order
  std::vector<bool> _isUsed;                // by definition
  std::vector<int> _parentOf, _childOf;     // by use
  std::vector<Handle(StepRepr_ShapeRepresentationRelationship)> _placementOf;  // by use
  std::unordered_set<Key> _assemblyRepresentations;
  std::unordered_map<Key, std::unordered_set<Key>> _items;  // representation: its items
  Handle(Transfer_TransientProcess) _process;
  Handle(STEPControl_ActorRead) _actor;
};

}  // namespace

bool ReadEntities(STEPControl_Reader& reader, Structure& out, std::string& why) {
  return Walk(reader, out, why).Read();
}

}  // namespace velhost::step
