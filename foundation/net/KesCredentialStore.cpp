/*
 * Implements the two credential backends and the file store's text form. The Secret Service
 * backend keys libsecret items by the case-folded target and checks before every call that a
 * service answers. The file backend keeps every credential in one text file. Each call takes an
 * flock on a sibling lock file, loads the whole file through parseFile and edits the vector in
 * memory. Changes are written back through serializeFile to a temporary file that is renamed over
 * the original. Both backends' Find use targetMatches and pick the match with the smallest target,
 * so the answer does not depend on storage order.
 */
#include "KesCredentialStore.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KesBuffer.h"
#include "KesKnownFolders.h"
#include "KesString.h"
#include "KesUnicode.h"

namespace kes::credentialStore {

namespace {

// Lowers each UTF-16 code unit on its own, so the result always has the input's length; both
// backends compare targets through this key.
std::u16string fold(std::u16string_view text) {
  std::u16string folded(text);
  for (char16_t& ch : folded) {
    ch = unicode::toLower(ch);
  }
  return folded;
}

// Target and user name are counted in UTF-16 code units, the secret in bytes; an empty target is
// refused.
bool withinLimits(const KesCredential& credential) {
  return !credential.target.empty() && credential.target.size() <= kMaxTargetChars &&
         credential.userName.size() <= kMaxUserChars && credential.secret.size() <= kMaxSecretBytes;
}

// ---- Secret Service ----

const SecretSchema kSchema = {
    "org.quillon.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// Frees whatever GError a libsecret call set when the holder leaves scope, so every early return
// stays leak-free; each call gets a fresh holder because GLib wants the GError* to be null before
// the call.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() { g_clear_error(&error); }
};

// The "target" attribute carries the folded target, so the service's exact attribute match becomes
// a case-insensitive lookup; only the label keeps the caller's spelling.
class SecretServiceBackend : public Backend {
 public:
  Status Write(const KesCredential& credential) override {
    if (!Available()) {
      return StatusUnavailable;
    }
    const std::string target = unicode::utf16ToUtf8(fold(credential.target));
    const std::string user = unicode::utf16ToUtf8(credential.userName);
    const std::string label = unicode::utf16ToUtf8(credential.target);
    // One credential per target: items of the same target under another user name
    // would otherwise stay beside the new one.
    ErrorHolder clearError;
    // Removes every item of this target, whatever its user; finding nothing to remove is no error
    // and the store goes ahead.
    secret_password_clear_sync(&kSchema, nullptr, &clearError.error, "target", target.c_str(),
                               nullptr);
    if (clearError.error != nullptr) {
      return StatusFailed;
    }
    // Gives secret_value_new a non-null pointer for an empty secret; the length passed is then 0.
    static const char kNoBytes[] = "";
    SecretValue* value =
        secret_value_new(credential.secret.empty() ? kNoBytes : credential.secret.data(),
                         static_cast<gssize>(credential.secret.size()), "application/octet-stream");
    ErrorHolder storeError;
    const gboolean stored = secret_password_store_binary_sync(
        &kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &storeError.error,
        "target", target.c_str(), "user", user.c_str(), nullptr);
    // Released on both outcomes of the store call.
    secret_value_unref(value);
    return stored ? StatusOk : StatusFailed;
  }

  Status Find(std::u16string_view pattern, KesCredential& out) override {
    if (!Available()) {
      return StatusUnavailable;
    }
    // Any "*" lists every item of the schema and filters here with targetMatches; without one the
    // service filters on the exact folded target.
    const bool wildcard = pattern.find(u'*') != std::u16string_view::npos;
    const std::string target = unicode::utf16ToUtf8(fold(pattern));
    ErrorHolder error;
    // SECRET_SEARCH_ALL returns every match rather than one; SECRET_SEARCH_UNLOCK asks for locked
    // items to be unlocked so their secrets can be read.
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    GList* items =
        wildcard ? secret_password_search_sync(&kSchema, flags, nullptr, &error.error, nullptr)
                 : secret_password_search_sync(&kSchema, flags, nullptr, &error.error, "target",
                                               target.c_str(), nullptr);
    if (error.error != nullptr) {
      return StatusFailed;
    }
    // The matching item of the smallest target, so that the choice does not depend on
    // the service's order.
    SecretRetrievable* best = nullptr;
    std::u16string bestTarget;
    std::u16string bestUser;
    // secret_retrievable_get_attributes hands back a new reference, released at the end of each
    // pass; items lacking a "target" attribute are skipped.
    for (GList* node = items; node != nullptr; node = node->next) {
      auto* item = static_cast<SecretRetrievable*>(node->data);
      GHashTable* attributes = secret_retrievable_get_attributes(item);
      const auto* itemTarget = static_cast<const char*>(g_hash_table_lookup(attributes, "target"));
      const auto* itemUser = static_cast<const char*>(g_hash_table_lookup(attributes, "user"));
      if (itemTarget != nullptr) {
        // The candidate is the folded attribute written by Write, so a target returned by this
        // backend is in lowercase form, not the label's spelling.
        const std::u16string candidate = KesString::FromUtf8(itemTarget).Str();
        // Targets compare by UTF-16 code unit: for the pattern "a*" with the items "abc" and "ab",
        // "ab" wins.
        if (candidate.size() <= kMaxTargetChars && targetMatches(pattern, candidate) &&
            (best == nullptr || candidate < bestTarget)) {
          best = item;
          bestTarget = candidate;
          bestUser = itemUser != nullptr ? KesString::FromUtf8(itemUser).Str() : std::u16string();
        }
      }
      g_hash_table_unref(attributes);
    }
    Status status = StatusNotFound;
    if (best != nullptr) {
      ErrorHolder secretError;
      // Only the winning item's secret is fetched; an oversized secret or user name gives
      // StatusFailed and leaves |out| unchanged.
      SecretValue* value =
          secret_retrievable_retrieve_secret_sync(best, nullptr, &secretError.error);
      gsize size = 0;
      const gchar* bytes = value != nullptr ? secret_value_get(value, &size) : nullptr;
      if (value == nullptr || size > kMaxSecretBytes || bestUser.size() > kMaxUserChars) {
        status = StatusFailed;
      } else {
        out.target = bestTarget;
        out.userName = bestUser;
        out.secret.assign(bytes != nullptr ? bytes : "", size);
        status = StatusOk;
      }
      if (value != nullptr) {
        secret_value_unref(value);
      }
    }
    // Drops the list and one reference per item, so |best| stays a borrowed pointer that is valid
    // until this point.
    g_list_free_full(items, g_object_unref);
    return status;
  }

  Status Delete(std::u16string_view target) override {
    if (!Available()) {
      return StatusUnavailable;
    }
    const std::string folded = unicode::utf16ToUtf8(fold(target));
    ErrorHolder error;
    // Clears every item of the folded target; returns StatusNotFound when none existed.
    const gboolean removed = secret_password_clear_sync(&kSchema, nullptr, &error.error, "target",
                                                        folded.c_str(), nullptr);
    if (error.error != nullptr) {
      return StatusFailed;
    }
    return removed ? StatusOk : StatusNotFound;
  }

 private:
  // Whether a Secret Service answers now: a session bus, and a service on it that
  // opens a session. Asked at every call, as a keyring may start or stop meanwhile.
  static bool Available() {
    // Connects with an open session and releases the service at once; success is all that is kept.
    ErrorHolder error;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
    if (service == nullptr) {
      return false;
    }
    g_object_unref(service);
    return true;
  }
};

// ---- File store ----

constexpr std::string_view kFileHeader = "QuillonCredentials 1";

// Encodes raw bytes; the secret is passed as is, target and user name as UTF-8.
std::string base64(std::string_view bytes) {
  KesBuffer buffer(bytes.data(), static_cast<unsigned>(bytes.size()));
  KesString text = buffer.GetBase64();
  return text.UTF8String();
}

// With maxBytes 2560 the limit is (2562 / 3) * 4 = 3416 characters, and the decoded size is
// checked again after decoding; the fallback for a null buffer lets an empty field yield an empty
// string.
bool fromBase64(std::string_view text, size_t maxBytes, std::string& out) {
  // Base64 gives 3 bytes per 4 characters; refuse before decoding anything longer.
  if (text.size() > (maxBytes + 2) / 3 * 4) {
    return false;
  }
  for (char ch : text) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '/' && ch != '=') {
      return false;
    }
  }
  KesBuffer buffer;
  buffer.FromBase64(KesString(std::string(text).c_str(), KesStringEncodingUTF8));
  if (buffer.Size() > maxBytes) {
    return false;
  }
  out.assign(buffer.GetCharBuffer() != nullptr ? buffer.GetCharBuffer() : "", buffer.Size());
  return true;
}

// Each method holds the lock for the whole of its load, edit and save, so concurrent writers
// cannot drop each other's entries.
class FileBackend : public Backend {
 public:
  Status Write(const KesCredential& credential) override {
    Locked locked;
    if (!locked.Open(LOCK_EX)) {
      return StatusUnavailable;
    }
    std::vector<KesCredential> all;
    // A missing file counts as an empty store; only a file that cannot be read or parsed stops the
    // write, and it is left as it is.
    if (Load(locked, all) == StatusFailed) {
      return StatusFailed;
    }
    const std::u16string folded = fold(credential.target);
    // Signing in again with the same credential is the common case: the file already says
    // what it would be rewritten (and flushed to disk) with.
    const auto sameTarget = [&](const KesCredential& c) { return fold(c.target) == folded; };
    // The shortcut needs exactly one entry of the target; duplicates, which parseFile does not
    // merge, are always rewritten into one.
    if (std::count_if(all.begin(), all.end(), sameTarget) == 1) {
      const KesCredential& stored = *std::find_if(all.begin(), all.end(), sameTarget);
      if (stored.target == credential.target && stored.userName == credential.userName &&
          stored.secret == credential.secret) {
        return StatusOk;
      }
    }
    std::erase_if(all, sameTarget);
    // The other entries already fill the limit, so adding one would make a file from which
    // parseFile keeps only kMaxFileEntries entries.
    if (all.size() >= kMaxFileEntries) {
      return StatusFailed;
    }
    all.push_back(credential);
    return Save(locked, all);
  }

  Status Find(std::u16string_view pattern, KesCredential& out) override {
    Locked locked;
    // A shared lock lets readers run together but never alongside a writer's rename.
    if (!locked.Open(LOCK_SH)) {
      return StatusUnavailable;
    }
    std::vector<KesCredential> all;
    const Status status = Load(locked, all);
    if (status != StatusOk) {
      return status;
    }
    const KesCredential* best = nullptr;
    for (const KesCredential& credential : all) {
      if (targetMatches(pattern, credential.target) &&
          (best == nullptr || fold(credential.target) < fold(best->target))) {
        best = &credential;
      }
    }
    if (best == nullptr) {
      return StatusNotFound;
    }
    out = *best;
    return StatusOk;
  }

  // Removes every entry of the folded target; when none matches, the file is not rewritten.
  Status Delete(std::u16string_view target) override {
    Locked locked;
    if (!locked.Open(LOCK_EX)) {
      return StatusUnavailable;
    }
    std::vector<KesCredential> all;
    const Status status = Load(locked, all);
    if (status != StatusOk) {
      return status;
    }
    const std::u16string folded = fold(target);
    const size_t removed =
        std::erase_if(all, [&](const KesCredential& c) { return fold(c.target) == folded; });
    if (removed == 0) {
      return StatusNotFound;
    }
    return Save(locked, all);
  }

 private:
  // The store's folder and its lock, held from Open() to destruction.
  struct Locked {
    // The store's folder, set by Open and used by File.
    std::string folder;
    // -1 until Open succeeds; closing the descriptor in the destructor also releases the flock.
    int fd = -1;
    ~Locked() {
      if (fd >= 0) {
        close(fd);
      }
    }
    // The lock lives in a separate file because Save renames a new inode over "credentials", so a
    // lock on the data file itself would not reach the next reader. O_NOFOLLOW makes a symlink at
    // the lock's name fail the open. flock is retried only when a signal interrupts it.
    bool Open(int operation) {
      KesString path = folderUtil::userConfigFolder();
      if (!folderUtil::createFolderPath(path, 0700)) {
        return false;
      }
      folder = path.UTF8String();
      fd = open((folder + "/credentials.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                0600);
      if (fd < 0) {
        return false;
      }
      while (flock(fd, operation) != 0) {
        if (errno != EINTR) {
          return false;
        }
      }
      return true;
    }
    std::string File() const { return folder + "/credentials"; }
  };

  // A missing file gives StatusNotFound with |out| empty; a read error or more than kMaxFileBytes
  // gives StatusFailed.
  static Status Load(const Locked& locked, std::vector<KesCredential>& out) {
    const int fd = open(locked.File().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      return errno == ENOENT ? StatusNotFound : StatusFailed;
    }
    std::string text;
    char chunk[8192];
    Status status = StatusOk;
    while (true) {
      const ssize_t got = read(fd, chunk, sizeof(chunk));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      // The size is checked before appending, so a file of exactly kMaxFileBytes still loads and
      // one byte more fails.
      if (got < 0 || text.size() + static_cast<size_t>(got > 0 ? got : 0) > kMaxFileBytes) {
        status = StatusFailed;
        break;
      }
      if (got == 0) {
        break;
      }
      text.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    if (status == StatusOk && !parseFile(text, out)) {
      status = StatusFailed;
    }
    return status;
  }

  // Writes "credentials.new", flushes it and renames it over the store; on any failure the
  // temporary file is removed and the old file stays intact.
  static Status Save(const Locked& locked, const std::vector<KesCredential>& all) {
    const std::string text = serializeFile(all);
    const std::string temporary = locked.File() + ".new";
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      return StatusFailed;
    }
    // O_CREAT's mode applies only when the file is created and is cut by the umask, so the mode is
    // set explicitly.
    bool written = fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (written && done < text.size()) {
      const ssize_t put = write(fd, text.data() + done, text.size() - done);
      if (put < 0 && errno == EINTR) {
        continue;
      }
      written = put > 0;
      done += put > 0 ? static_cast<size_t>(put) : 0;
    }
    // The data reaches the disk before the rename makes it visible, so a crash leaves either the
    // old or the new file whole.
    written = written && fsync(fd) == 0;
    // The descriptor is always closed, and a failing close also counts as a failed write.
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), locked.File().c_str()) != 0) {
      unlink(temporary.c_str());
      return StatusFailed;
    }
    return StatusOk;
  }
};

}  // namespace

// Trace "a*c" against "abc": 'a' matches, and '*' records star=1, resume=0+1. 'c' against 'b'
// fails, so the pattern goes back to after the star and t becomes 2. 'c' then matches and the
// trailing check succeeds. An empty target matches only a pattern made of stars or an empty one.
bool targetMatches(std::u16string_view pattern, std::u16string_view target) {
  // Greedy matching with one backtrack point: the last "*" seen.
  size_t p = 0;
  size_t t = 0;
  size_t starAt = std::u16string_view::npos;
  size_t resumeAt = 0;
  while (t < target.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      starAt = p++;
      resumeAt = t;
    } else if (p < pattern.size() && unicode::toLower(pattern[p]) == unicode::toLower(target[t])) {
      ++p;
      ++t;
    } else if (starAt != std::u16string_view::npos) {
      p = starAt + 1;
      t = ++resumeAt;
    } else {
      return false;
    }
  }
  // Trailing stars match the empty rest, so "ab*" matches "ab".
  while (p < pattern.size() && pattern[p] == u'*') {
    ++p;
  }
  return p == pattern.size();
}

// Appends to |out| without clearing it; the header must equal the line exactly, so a header ending
// in "\r" fails. Blank lines and lines without exactly two spaces are skipped. Reading stops once
// |out| holds kMaxFileEntries entries.
bool parseFile(std::string_view text, std::vector<KesCredential>& out) {
  const size_t end = text.find('\n');
  if (text.substr(0, end) != kFileHeader) {
    return false;
  }
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  while (!text.empty() && out.size() < kMaxFileEntries) {
    const size_t lineEnd = text.find('\n');
    const std::string_view line = text.substr(0, lineEnd);
    text.remove_prefix(lineEnd == std::string_view::npos ? text.size() : lineEnd + 1);
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
      continue;
    }
    std::string target;
    std::string user;
    KesCredential credential;
    // A UTF-16 code unit takes at most three UTF-8 bytes.
    if (!fromBase64(line.substr(0, first), kMaxTargetChars * 3, target) ||
        !fromBase64(line.substr(first + 1, second - first - 1), kMaxUserChars * 3, user) ||
        !fromBase64(line.substr(second + 1), kMaxSecretBytes, credential.secret)) {
      continue;
    }
    // Decoded entries whose target turns out empty or too long after the conversion are dropped by
    // withinLimits.
    credential.target = KesString::FromUtf8(target).Str();
    credential.userName = KesString::FromUtf8(user).Str();
    if (withinLimits(credential)) {
      out.push_back(std::move(credential));
    }
  }
  return true;
}

// Checks no limits; Base64 holds no spaces or newlines, so each credential stays a single line of
// three fields.
std::string serializeFile(const std::vector<KesCredential>& credentials) {
  std::string text(kFileHeader);
  text += '\n';
  for (const KesCredential& credential : credentials) {
    text += base64(unicode::utf16ToUtf8(credential.target));
    text += ' ';
    text += base64(unicode::utf16ToUtf8(credential.userName));
    text += ' ';
    text += base64(credential.secret);
    text += '\n';
  }
  return text;
}

// Never deleted, so the reference stays valid for the rest of the process, even while it exits.
Backend& secretServiceBackend() {
  static SecretServiceBackend* const backend = new SecretServiceBackend();
  return *backend;
}

Backend& fileBackend() {
  static FileBackend* const backend = new FileBackend();
  return *backend;
}

}  // namespace kes::credentialStore
