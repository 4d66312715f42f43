// Clean-ups that the application's exit sequence runs once its worker threads have stopped,
// registered by the libraries that started work of their own (the HTTP pool's threads). A
// library that is never loaded registers nothing, so the exit sequence reaches its clean-up
// without linking it.
//
//   kes::addAppExitHook(destroyGlobalAsyncHttpPool);   // when the pool is created
//   kes::runAppExitHooks();                            // the framework's exit, on thread 1
//
// Thread: any; the hooks run on the thread that calls runAppExitHooks.

#pragma once

#include "KesExport.h"

namespace kes {

using KesAppExitHook = void (*)();

// Adds |hook|; adding a hook that is already registered does nothing.
KES_EXPORT void addAppExitHook(KesAppExitHook hook);

// Runs the registered hooks in the order they were added. They stay registered, so a hook
// must do nothing when there is nothing left to clean up.
KES_EXPORT void runAppExitHooks();

}  // namespace kes
