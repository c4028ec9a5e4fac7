#pragma once
// Where the running program lies, for what is installed or copied beside it.

#include <filesystem>

namespace ghostinghost {

// The directory of the running program, or an empty path when it cannot be
// told.
std::filesystem::path ProgramDirectory();

}  // namespace ghostinghost
