#pragma once
// Which occurrences a table shows: all of them for a small scene; for a
// large one the first rows, or after a command only those whose look changed,
// always bounded.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "Commands.h"
#include "Structure.h"
#include "velhost/Scene.h"

namespace ghostinghost {

struct RowSelection {
  std::vector<int> nodes;    // in structure order
  bool changesOnly = false;  // only changed rows are listed
  std::size_t changed = 0;   // occurrences whose look changed (with a previous look)
  std::size_t omitted = 0;   // rows left out by the bound
};

RowSelection SelectRows(const Structure& structure, const std::vector<velhost::Look>& now,
                        const std::vector<velhost::Look>* previous, int rows);

// The parts (occurrences with geometry of their own) by how they look.
struct PartSummary {
  std::size_t parts = 0;
  std::size_t solid = 0;       // opacity 100
  std::size_t seeThrough = 0;  // opacity below 100
  std::size_t renderMap = 0;   // drawn by the render map
  std::size_t hidden = 0;
};
PartSummary Summarise(const velhost::Scene& scene, const std::vector<velhost::Look>& looks);

// How many of a command's calls are listed one by one: all when few, else
// as many as a table's rows.
std::size_t ShownCalls(std::size_t calls, int rows);
// The calls from `from` on, counted by what they gave ("0x00000000 S_OK",
// "not called", "exception"), in the order each first came.
std::vector<std::pair<std::string, std::size_t>> CallTally(const Outcome& outcome,
                                                           std::size_t from);

}  // namespace ghostinghost
