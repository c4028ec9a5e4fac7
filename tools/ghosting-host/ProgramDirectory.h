#pragma once
// Where the running program lies, for what is installed or copied beside it,
// and so which plug-in it loads.

#include <filesystem>
#include <string>

namespace ghostinghost {

// The running program's file and its directory, or an empty path when they
// cannot be told.
std::filesystem::path ProgramFile();
std::filesystem::path ProgramDirectory();
// The file of the library (or program) that holds the code at `address`, or
// an empty path.
std::filesystem::path LibraryHolding(const void* address);

// The plug-in a run loads, and what named it: `--module` when given, else
// $KEPMRL_MODULE when set, else the one beside the program (a copied or
// installed pair), else this build tree's. `namedBy` is "--module",
// "KEPMRL_MODULE", or empty for the lookup.
struct ModuleChoice {
  std::string path;
  std::string namedBy;
};
ModuleChoice ModuleToLoad(const std::string& given);

}  // namespace ghostinghost
