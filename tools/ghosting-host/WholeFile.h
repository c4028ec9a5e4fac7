#pragma once
// Writing an output file whole, with one line saying why it could not be.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace ghostinghost {

inline bool WriteWholeFile(const std::string& path, const std::string& content,
                           std::string& error) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file << content;
  if (!file) {
    error = "cannot write '" + path + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace ghostinghost
