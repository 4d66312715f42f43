#include "KesDumpFolder.h"

#include "KesCrashReport.h"
#include "KesKnownFolders.h"

namespace kes::debug {

void monitorCrashesInStateFolder(const char16_t* prefix) {
  const KesString dump =
      folderUtil::createPrivateFolder(folderUtil::stateRootFolder(), u"Quillon/Dump");
  if (!dump.IsEmpty()) {
    monitorUnhandledExceptionCreateDump(dump.GetString(), prefix, nullptr);
  }
}

}  // namespace kes::debug
