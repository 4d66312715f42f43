// The few calls the framework host makes into the UI toolkit, without linking it.
//
// The framework stays free of the toolkit's window-system dependencies, so it reaches the
// toolkit's module-handle registry and its modal set through weak references: in a program
// that links the toolkit (the desktop program) they resolve to the toolkit's functions; in
// one that does not (tools, tests of the framework alone) the calls do nothing.
//
// A module handle is the module library's embedded resource table; a module built with
// resources exports it through the C function "KesModuleResources" (see the CMake helper
// quillon_add_module), which ResourceHandleOf looks up.
//
// Thread: registerModuleHandle may be called from any thread (the toolkit's registry has its
// own lock); destroyAllModalDialogs only on the toolkit's UI thread (thread 1).

#pragma once

#include "KesString.h"

namespace kes::toolkitBridge {

// True when the toolkit is part of the process.
bool toolkitPresent();
// The resource table of the library |dlHandle|, or null when it carries none.
const void* resourceHandleOf(void* dlHandle);
// tavAddModuleHandle(name, handle), when the toolkit is present.
void registerModuleHandle(const KesString& name, const void* handle);
// tavDestroyAllModalDialogs(), when the toolkit is present.
void destroyAllModalDialogs();

}  // namespace kes::toolkitBridge
