// Resources carried by a binary, and the module handles that stand for the binaries.
//
// Every program, module and test binary embeds its resources at build time: the CMake
// function tav_add_resources(<target> MANIFEST <file>) turns a manifest of lines
//   <type> <numeric id> <file relative to the manifest>
// (for example "PNG 101 images/background.png"; '#' starts a comment) into a compiled table
// inside that binary. A module handle (TavModuleHandle) points at such a table; it is what a
// Windows build would call the module instance. tavCurrentModule() gives the calling binary
// its own handle.
//
// The registry of module handles (tavAddModuleHandle / tavFindModuleHandle) maps module names
// (case-sensitive) to handles under one lock, so any thread may use it. Everything else here
// reads constant tables and is safe on any thread.

#pragma once

#include <cstddef>
#include <cstdint>

#include "TavExport.h"

namespace tav {

struct TavResourceItem {
  const char* type;  // "PNG", "LUA", "XML", ...
  int id;
  const unsigned char* begin;
  const unsigned char* end;
};

struct TavModule {
  const char* name;
  const TavResourceItem* items;
  size_t count;
};

using TavModuleHandle = const TavModule*;

// The bytes of one resource; they live as long as the binary that carries them.
struct TavResourceData {
  const unsigned char* data = nullptr;
  size_t size = 0;
};

// Finds resource |id| of |type| (compared without regard to ASCII case) in |module|.
// Returns 0 for a null module or a missing resource.
TAV_EXPORT int tavFindResource(TavModuleHandle module,
                               int id,
                               const char16_t* type,
                               TavResourceData& out);

// Inserts or replaces the handle of module |name|; a null handle is stored as given.
TAV_EXPORT void tavAddModuleHandle(const char16_t* name, TavModuleHandle module);
// The handle registered under |name|, or null.
TAV_EXPORT TavModuleHandle tavFindModuleHandle(const char16_t* name);
// 1 when |module| is not null and registered under some name.
TAV_EXPORT int tavIsRegisteredModuleHandle(TavModuleHandle module);

}  // namespace tav

// The calling binary's own resource table; defined in each binary by tav_add_resources (and
// hidden, so every binary sees its own).
__attribute__((visibility("hidden"))) tav::TavModuleHandle tavCurrentModule();
