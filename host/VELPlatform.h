#pragma once
// What differs between the compilers and binary formats that build the host
// and its modules: how a declaration crosses the boundary between a module
// and the host. Nothing else in host/ or in a module names a compiler.
//
// VEL_API marks what the host implements and a module calls. An ELF shared
// object exports it by default visibility; a Windows DLL exports it where the
// host is built (VEL_BUILDING_HOST) and imports it everywhere else.
//
// VEL_MODULE_ENTRY marks a module's own entry points (extern "C"). On ELF the
// module is built with hidden visibility and a version script, so its entry
// points need default visibility; a Windows module names them in its
// module-definition file (.def), which exports them under their plain names.
//
// VEL_HOST_REPLACES marks the host's replacements of the global operator new
// and delete, exported so that modules and host applications bind to them.

#if defined(_WIN32)
#if defined(VEL_BUILDING_HOST)
#define VEL_API __declspec(dllexport)
#else
#define VEL_API __declspec(dllimport)
#endif
#define VEL_MODULE_ENTRY
#define VEL_HOST_REPLACES __declspec(dllexport)
#else
#define VEL_API __attribute__((visibility("default")))
#define VEL_MODULE_ENTRY __attribute__((visibility("default")))
#define VEL_HOST_REPLACES __attribute__((visibility("default")))
#endif
