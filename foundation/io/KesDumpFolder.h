// debug::monitorCrashesInStateFolder: crash reports of the tools and helper programs in the
// user's private "Quillon/Dump" folder under the state root (see folderUtil), beside their
// logs. The desktop program and the platform service choose their own folders.
//
// Thread: call once, early in main, before other threads start.

#pragma once

#include "KesExport.h"

namespace kes::debug {

// Creates the folder (0700, no links followed) and installs the crash monitor with report
// names starting with |prefix|; does nothing when the folder cannot be made private.
KES_EXPORT void monitorCrashesInStateFolder(const char16_t* prefix);

}  // namespace kes::debug
