// The credential stores behind credUtil: the desktop's Secret Service (libsecret) and,
// where none answers, a private file in the user's config folder.
//
// A credential is a target name, a user name and secret bytes; targets compare
// case-insensitively and one target holds one credential. Sizes are bounded as the
// system's credential manager bounds them (kMaxTargetChars, kMaxUserChars,
// kMaxSecretBytes).
//
// Secret Service items use the schema "org.quillon.Credential" with the attributes
// "target" (the case-folded target) and "user"; the item's label is the target as
// given, and its secret the bytes ("application/octet-stream").
//
// The file store ("credentials" in folderUtil::userConfigFolder(), mode 0600) is a text
// file: the line "QuillonCredentials 1", then one line per credential holding the
// target, the user name and the secret, each Base64 of its UTF-8 or raw bytes,
// separated by single spaces. It is replaced as a whole (a temporary file renamed over
// it) under an flock() of "credentials.lock", so concurrent processes neither lose
// entries nor read half a file. The Base64 form only keeps the secret from being read
// at a glance; the protection is the file's mode.
//
// Thread: any; calls are serialised within the process.

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "KesExport.h"

namespace kes::credentialStore {

inline constexpr size_t kMaxTargetChars = 32767;
inline constexpr size_t kMaxUserChars = 513;
inline constexpr size_t kMaxSecretBytes = 2560;
// Limits of the file store as read back: its size and its number of entries.
inline constexpr size_t kMaxFileBytes = 4 << 20;
inline constexpr size_t kMaxFileEntries = 1024;

struct KesCredential {
  std::u16string target;
  std::u16string userName;
  std::string secret;
};

enum Status {
  StatusOk = 0,
  StatusNotFound,
  // The store does not answer (no session bus, no Secret Service, no config folder).
  StatusUnavailable,
  StatusFailed,
};

// Case-insensitive match of a target against a pattern in which "*" stands for any
// run of characters (none included).
KES_EXPORT bool targetMatches(std::u16string_view pattern, std::u16string_view target);

// The file store's text form. parseFile keeps the well-formed entries within the
// limits and skips the rest; it fails only when the header line is missing.
KES_EXPORT bool parseFile(std::string_view text, std::vector<KesCredential>& out);
KES_EXPORT std::string serializeFile(const std::vector<KesCredential>& credentials);

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status Write(const KesCredential& credential) = 0;
  // The first credential whose target matches |pattern| (by target order).
  virtual Status Find(std::u16string_view pattern, KesCredential& out) = 0;
  virtual Status Delete(std::u16string_view target) = 0;
};

// Both live for the whole process.
Backend& secretServiceBackend();
Backend& fileBackend();

}  // namespace kes::credentialStore
