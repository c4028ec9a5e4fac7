// The stand-in's operating-system calls, for POSIX (dlopen, getenv, glibc's
// malloc) and for Windows (the Windows loader, the process environment block,
// the C library's heap). See Platform.h.
#include "runtime/Platform.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <malloc.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#else
#include <dlfcn.h>
#include <malloc.h>

#include <cstdlib>
#endif

namespace velhost::platform {

#if defined(_WIN32)

namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string Narrow(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, narrow.data(), size, nullptr, nullptr);
  return narrow;
}

// The system's text for an error code, on one line.
std::string ErrorText(DWORD code) {
  wchar_t* message = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text = Narrow(message, static_cast<int>(length));
  if (message) LocalFree(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace

void* OpenModule(const std::string& path, std::string& reason) {
  // No error box: a module that does not load is reported, not shown.
  const UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = LoadLibraryW(Wide(path).c_str());
  const DWORD code = GetLastError();
  SetErrorMode(mode);
  if (!module) {
    reason = ErrorText(code);
    return nullptr;
  }
  // Pinned: no FreeLibrary can unload it, as RTLD_NODELETE keeps it on ELF.
  HMODULE pinned = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(module), &pinned);
  return module;
}

void* FindExport(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

const char* GetEnvironment(const char* name) {
  // The process environment block holds UTF-16; each name's UTF-8 value is
  // kept here and replaced only when the variable changes.
  static std::mutex mutex;
  static std::map<std::string, std::string> values;
  const std::wstring wideName = Wide(name);
  const DWORD needed = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (needed == 0) return nullptr;
  std::wstring value(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), needed);
  if (length >= needed) return nullptr;  // changed between the two calls
  const std::string text = Narrow(value.data(), static_cast<int>(length));
  const std::lock_guard<std::mutex> lock(mutex);
  std::string& kept = values[name];
  if (kept != text) kept = text;
  return kept.c_str();
}

std::size_t UsableSize(void* block) noexcept { return _msize(block); }
// The Windows heap's entry header in front of each block on x86-64.
const std::size_t kBlockHeader = 16;

// The C library that MinGW links (msvcrt.dll) cannot tell an aligned block's
// size: an aligned block is cut out of a malloc block, whose address is kept
// in the word in front of it.
void* AllocateAligned(std::size_t size, std::size_t alignment) noexcept {
  if (size > SIZE_MAX - alignment - sizeof(void*)) return nullptr;
  void* base = std::malloc(size + alignment + sizeof(void*));
  if (!base) return nullptr;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(base) + sizeof(void*);
  void* block = reinterpret_cast<void*>((start + alignment - 1) & ~(alignment - 1));
  static_cast<void**>(block)[-1] = base;
  return block;
}
void FreeAligned(void* block) noexcept {
  if (block) std::free(static_cast<void**>(block)[-1]);
}
std::size_t AlignedUsableSize(void* block, std::size_t) noexcept {
  void* base = static_cast<void**>(block)[-1];
  return _msize(base) -
         static_cast<std::size_t>(static_cast<char*>(block) - static_cast<char*>(base));
}

#else

void* OpenModule(const std::string& path, std::string& reason) {
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!module) {
    const char* text = dlerror();
    reason = text ? text : "unknown error";
  }
  return module;
}

void* FindExport(void* module, const char* name) {
  dlerror();
  return dlsym(module, name);
}

const char* GetEnvironment(const char* name) { return std::getenv(name); }

std::size_t UsableSize(void* block) noexcept { return malloc_usable_size(block); }
// glibc's malloc keeps one size word in front of every block it hands out:
// a block of usable size n takes n plus this from the heap.
const std::size_t kBlockHeader = sizeof(std::size_t);

void* AllocateAligned(std::size_t size, std::size_t alignment) noexcept {
  void* block = nullptr;
  return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}
void FreeAligned(void* block) noexcept { std::free(block); }
std::size_t AlignedUsableSize(void* block, std::size_t) noexcept {
  return malloc_usable_size(block);
}

#endif

}  // namespace velhost::platform
