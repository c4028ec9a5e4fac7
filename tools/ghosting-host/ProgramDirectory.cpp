// Apart from the rest of the program: the system's own header declares names
// that the host's declarations declare too.
#include "ProgramDirectory.h"

#include <cstdlib>

#include "BuiltModule.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#else
#include <dlfcn.h>
#endif

namespace ghostinghost {

#ifdef _WIN32
namespace {

// Gives an empty path when the name can't be had. A returned length equal to the buffer size means
// the name was cut short, so that counts as failure too.
std::filesystem::path FileOf(HMODULE module) {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(module, path.data(), DWORD(path.size()));
  if (length == 0 || length >= path.size()) return {};
  path.resize(length);
  return std::filesystem::path(path);
}

}  // namespace
#endif

std::filesystem::path ProgramFile() {
#ifdef _WIN32
  // A null module handle stands for the program's own executable.
  return FileOf(nullptr);
#else
  std::error_code code;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", code);
  return code ? std::filesystem::path() : path;
#endif
}

// Empty when the program's file is unknown, which ModuleToLoad checks for.
std::filesystem::path ProgramDirectory() { return ProgramFile().parent_path(); }

std::filesystem::path LibraryHolding(const void* address) {
#ifdef _WIN32
  // The first flag makes the call take an address inside the module instead of a name; the second
  // leaves the reference count alone, so there is no handle to release.
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module))
    return {};
  return FileOf(module);
#else
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
#endif
}

// The first source that applies wins: the argument, the environment variable, a file beside the
// program, then the built path. The second value names the setting that decided, and is empty for
// the last two.
ModuleChoice ModuleToLoad(const std::string& given) {
  if (!given.empty()) return {given, "--module"};
  const char* fromEnvironment = std::getenv("KEPMRL_MODULE");
  // A variable that is set but empty counts as not set.
  if (fromEnvironment && *fromEnvironment) return {fromEnvironment, "KEPMRL_MODULE"};
  const std::filesystem::path built = kepmrl::BuiltModulePath();
  const std::filesystem::path directory = ProgramDirectory();
  std::error_code code;
  // With the error code passed in, a failed file check reads as false instead of throwing, and the
  // built path is used.
  if (!directory.empty() && std::filesystem::is_regular_file(directory / built.filename(), code))
    return {(directory / built.filename()).string(), ""};
  return {built.string(), ""};
}

}  // namespace ghostinghost
