#pragma once
// The stand-in's calls into the operating system: loading a module, reading
// the environment, and what the heap says about a block. Platform.cpp is the
// one source that includes a system's own headers (<dlfcn.h>, <windows.h>);
// it includes no host header, so the host's names (IUnknown, HRESULT) never
// meet the system's.

#include <cstddef>
#include <string>

namespace velhost::platform {

// Loads the module at `path` (a UTF-8 path) for the life of the process: its
// static initialisers run now and it is never unloaded. Null on failure, with
// the system's reason in `reason`.
void* OpenModule(const std::string& path, std::string& reason);
// The address of a module's export, null when it has none of that name.
void* FindExport(void* module, const char* name);

// The environment variable's value (UTF-8), or null when it is not defined.
// The text stays valid until the variable changes.
const char* GetEnvironment(const char* name);

// What the heap takes for a block of the C library's allocator: its usable
// size, and the bookkeeping in front of it.
std::size_t UsableSize(void* block) noexcept;
extern const std::size_t kBlockHeader;

// Blocks with an alignment above the allocator's own, with their own free and
// size: on Windows they are cut from a larger malloc block, since the C
// library that MinGW links cannot tell an aligned block's size.
void* AllocateAligned(std::size_t size, std::size_t alignment) noexcept;
void FreeAligned(void* block) noexcept;
std::size_t AlignedUsableSize(void* block, std::size_t alignment) noexcept;

}  // namespace velhost::platform
