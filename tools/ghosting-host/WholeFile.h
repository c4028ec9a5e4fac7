#pragma once
// Writing an output file whole, with one line saying why it could not be.
// A file is written beside itself under a temporary name and then renamed
// over the old one, so that a write that fails half-way (a full disk) leaves
// the previous file as it was; "-" is standard output.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace ghostinghost {

inline bool WriteWholeFile(const std::string& path, const std::string& content,
                           std::string& error) {
  // Whether standard output took it is found out once, at the end of the
  // run, for the text and the files alike.
  if (path == "-") {
    std::cout.write(content.data(), std::streamsize(content.size()));
    return true;
  }
  namespace fs = std::filesystem;
  std::error_code code;
  // A link is followed: the file it names is the one replaced.
  fs::path target = path;
  if (fs::is_symlink(fs::symlink_status(target, code))) {
    const fs::path resolved = fs::canonical(target, code);
    if (!code) target = resolved;
  }
  const auto status = fs::status(target, code);
  // A device or a pipe (/dev/null, a FIFO) is written to as it stands.
  const bool inPlace = fs::exists(status) && !fs::is_regular_file(status);
  static std::atomic<unsigned> written{0};
  const fs::path temporary =
      inPlace ? target
              : target.parent_path() /
                    ("." + target.filename().string() + ".partial-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                     "-" + std::to_string(written++));
  const auto failed = [&](int number) {
    error = "cannot write '" + path + "': " + std::strerror(number);
    if (!inPlace) fs::remove(temporary, code);
    return false;
  };
  {
    errno = 0;
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (file) file.write(content.data(), std::streamsize(content.size()));
    if (file) file.close();
    if (!file) return failed(errno != 0 ? errno : EIO);
  }
  if (inPlace) return true;
  if (fs::exists(status)) fs::permissions(temporary, status.permissions(), code);
  fs::rename(temporary, target, code);
  if (code) return failed(code.value());
  return true;
}

}  // namespace ghostinghost
