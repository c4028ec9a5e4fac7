#pragma once
// The product structure of a STEP file as both ways of reading it give it,
// before it becomes a scene: definitions (parts and assemblies) with their
// shapes, the uses of each in its assemblies, and the roots. Names are as
// the file gives them; StepReader.cpp's builder makes them the scene's.

#include <Quantity_Color.hxx>
#include <STEPControl_Reader.hxx>
#include <TopoDS_Shape.hxx>
#include <gp_Trsf.hxx>
#include <optional>
#include <string>
#include <vector>

#include "velhost/Scene.h"

namespace velhost::step {

struct Use {
  int definition = -1;  // what it instantiates
  std::string name;     // the file's, untreated
  gp_Trsf placement;    // its definition's coordinates to its parent's
  std::optional<Rgb> colour;
};

struct Definition {
  std::string name;  // the file's, untreated
  bool assembly = false;
  std::optional<Rgb> colour;  // a part's
  TopoDS_Shape shape;         // a part's, in its own coordinates
  std::vector<Use> uses;      // an assembly's, in the file's order
};

struct Structure {
  std::vector<Definition> definitions;
  std::vector<int> roots;
};

Rgb ToRgb(const Quantity_Color& colour);

// Reads the structure of the file that `reader` has read from the file's
// entities, each part's shape transferred once. False, with what it cannot
// read in `why` and `out` left as it may be, for a file whose structure it
// does not read; then the document's way reads it.
bool ReadEntities(STEPControl_Reader& reader, Structure& out, std::string& why);

}  // namespace velhost::step
