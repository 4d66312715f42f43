// folderUtil: the well-known folders of the user and the system, as the programs
// expect them on a Linux desktop. Every path uses "/" and has no trailing separator.
//
//   temporary       $TMPDIR, else /tmp
//   cache root      $XDG_CACHE_HOME, else ~/.cache           (callers add the product)
//   user config     $XDG_CONFIG_HOME/Quillon, else ~/.config/Quillon
//   state root      $XDG_STATE_HOME, else ~/.local/state (callers add the product; logs
//                   and crash reports go there, see createPrivateFolder)
//   common data     service mode: /var/lib/quillon; desktop mode: $XDG_DATA_HOME/Quillon,
//                   else ~/.local/share/Quillon
//   runtime         $XDG_RUNTIME_DIR, else <temporary>/quillon-<uid> (created 0700 and
//                   owned by the user; it holds lock files and sockets)
//
// Variables holding a relative path are ignored, as the XDG rules require. The home
// folder is $HOME, else the password database's entry of the user.
//
// Thread: any (the environment is only read).

#pragma once

#include <sys/types.h>

#include "KesExport.h"
#include "KesString.h"

namespace kes {

// The platform service's run modes; the desktop program runs in desktop mode.
enum KesRunMode {
  KesRunModeService = 1,
  KesRunModeDesktop = 2,
};

namespace folderUtil {

KES_EXPORT KesString temporaryFolder();
KES_EXPORT KesString stateRootFolder();
KES_EXPORT KesString cacheRootFolder();
KES_EXPORT KesString userConfigFolder();
KES_EXPORT KesString commonDataFolder(KesRunMode mode);
// Empty when no private folder can be had (the fallback exists but belongs to another
// user or is not a folder).
KES_EXPORT KesString runtimeFolder();
KES_EXPORT KesString homeFolder();

// Creates |path| and its missing parents with |mode| (subject to the umask); true when
// the folder exists afterwards.
KES_EXPORT bool createFolderPath(const KesString& path, mode_t mode);

// Makes |relative| (levels separated by "/") below the absolute folder |base| a folder for
// the user alone and returns its full path, or the empty text when that cannot be had.
// |base| and its parents are created 0700 when missing. Each level below it is created
// 0700, must be a real folder owned by the user (a link is refused, never followed), and
// is tightened to 0700 when it exists with a wider mode.
KES_EXPORT KesString createPrivateFolder(const KesString& base, const KesString& relative);

}  // namespace folderUtil
}  // namespace kes
