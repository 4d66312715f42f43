// credUtil: generic credentials (a target name, a user name and secret bytes) in the
// user's credential store.
//
// The store is the desktop's Secret Service (libsecret; GNOME Keyring, KWallet and the
// like). When none answers, as on a machine without a desktop session, the credentials
// go to a private file in the user's config folder (mode 0600) and a warning is logged
// once per process; reads look there too, so nothing written while the keyring was
// away is lost. Secrets never appear in a log line.
//
// Targets compare case-insensitively; writing a target replaces its earlier credential.
// Limits: target 32767 characters, user name 513 characters, secret 2560 bytes.
//
// Thread: any; calls are serialised within the process.

#pragma once

#include "KesBuffer.h"
#include "KesExport.h"
#include "KesString.h"

namespace kes::credUtil {

// Stores the credential of |target|; false on a store failure or beyond the limits.
KES_EXPORT bool writeCred(const char16_t* target,
                          const KesString& userName,
                          const KesBuffer& secret);
// The first credential whose target matches |target|, where "*" stands for any run of
// characters; of several matches, the one of the smallest target (case-insensitive
// order). False when none is found; the outputs are then unchanged.
KES_EXPORT bool readCred(const char16_t* target, KesString& userName, KesBuffer& secret);
// Deletes the credential of |target|; false when there is none.
KES_EXPORT bool deleteCred(const char16_t* target);

}  // namespace kes::credUtil
