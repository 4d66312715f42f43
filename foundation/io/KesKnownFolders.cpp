/*
 * Finds the user's standard folders and creates folders on disk. A folder comes from an absolute
 * environment variable when one is set, and otherwise from the home folder plus a fixed subpath.
 * Home itself falls back to the password database and then to "/". runtimeFolder and
 * createPrivateFolder also create their folder. They accept it only when it is a real directory
 * owned by the effective user with no group or other permission bits, so that another user cannot
 * put a link or a folder of their own in its place.
 */
#include "KesKnownFolders.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kes::folderUtil {

namespace {

// An absolute path from the environment, without trailing slashes; empty otherwise.
std::string absoluteFromEnv(const char* name) {
  // A relative value is ignored like an unset one. Trailing slashes are trimmed but a lone "/"
  // stays, so "/home/u//" gives "/home/u".
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') {
    return {};
  }
  std::string path(value);
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

std::string home() {
  std::string path = absoluteFromEnv("HOME");
  if (!path.empty()) {
    return path;
  }
  // sysconf may report no limit (-1); the buffer size then falls back to 16384 bytes.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // The password entry is used only when it names an absolute folder; otherwise the result is the
  // root.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] == '/') {
    return result->pw_dir;
  }
  return "/";
}

std::string xdgFolder(const char* variable, const char* fallbackBelowHome) {
  std::string path = absoluteFromEnv(variable);
  if (!path.empty()) {
    return path;
  }
  path = home();
  // No slash is added after the root, so a home of "/" gives "/.cache" rather than "//.cache".
  if (path != "/") {
    path += '/';
  }
  return path + fallbackBelowHome;
}

}  // namespace

KesString homeFolder() {
  return KesString::FromUtf8(home());
}

KesString temporaryFolder() {
  const std::string path = absoluteFromEnv("TMPDIR");
  return KesString::FromUtf8(path.empty() ? "/tmp" : path);
}

KesString stateRootFolder() {
  return KesString::FromUtf8(xdgFolder("XDG_STATE_HOME", ".local/state"));
}

KesString cacheRootFolder() {
  return KesString::FromUtf8(xdgFolder("XDG_CACHE_HOME", ".cache"));
}

KesString userConfigFolder() {
  return KesString::FromUtf8(xdgFolder("XDG_CONFIG_HOME", ".config") + "/Quillon");
}

KesString commonDataFolder(KesRunMode mode) {
  // The service mode uses a fixed system folder, independent of any user's environment.
  if (mode == KesRunModeService) {
    return KesString(u"/var/lib/quillon");
  }
  return KesString::FromUtf8(xdgFolder("XDG_DATA_HOME", ".local/share") + "/Quillon");
}

KesString runtimeFolder() {
  const std::string runtime = absoluteFromEnv("XDG_RUNTIME_DIR");
  if (!runtime.empty()) {
    return KesString::FromUtf8(runtime);
  }
  // A folder of our own below the shared temporary folder: another user must not be
  // able to plant files or links where our locks and sockets go.
  KesString tmp = temporaryFolder();
  // The folder name ends with the numeric user id, so each user gets a distinct folder.
  const std::string path =
      std::string(tmp.UTF8String()) + "/quillon-" + std::to_string(static_cast<unsigned>(getuid()));
  // EEXIST is accepted only provisionally; the lstat below decides whether an existing entry may
  // be used.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return KesString();
  }
  struct stat info {};
  // lstat does not follow links, so a link left in the folder's place fails the directory test.
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & 0077) != 0) {
    return KesString();
  }
  return KesString::FromUtf8(path);
}

bool createFolderPath(const KesString& path, mode_t mode) {
  KesString copy(path);
  std::string native(copy.UTF8String());
  if (native.empty()) {
    return false;
  }
  struct stat info {};
  if (stat(native.c_str(), &info) == 0) {
    // An existing path succeeds only when it is a directory.
    return S_ISDIR(info.st_mode);
  }
  // Create each missing level from the top down.
  for (size_t slash = native.find('/', 1);; slash = native.find('/', slash + 1)) {
    const std::string level = native.substr(0, slash);
    if (!level.empty() && mkdir(level.c_str(), mode) != 0 && errno != EEXIST) {
      return false;
    }
    if (slash == std::string::npos) {
      break;
    }
  }
  // EEXIST may come from a file of that name, so the final stat confirms a directory.
  return stat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

KesString createPrivateFolder(const KesString& base, const KesString& relative) {
  KesString baseCopy(base);
  KesString relativeCopy(relative);
  const std::string basePath(baseCopy.UTF8String());
  const std::string below(relativeCopy.UTF8String());
  // The base gets 0700 only on the levels that are missing. The relative part is then walked one
  // name at a time through directory descriptors, so each step acts on the folder just checked.
  if (basePath.empty() || basePath[0] != '/' || !createFolderPath(base, 0700)) {
    return KesString();
  }
  int fd = open(basePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string path = basePath;
  size_t start = 0;
  while (fd >= 0 && start < below.size()) {
    size_t end = below.find('/', start);
    if (end == std::string::npos) {
      end = below.size();
    }
    const std::string name = below.substr(start, end - start);
    start = end + 1;
    // Empty names from doubled or trailing slashes, and ".", are skipped; ".." is refused because
    // it would climb above the base.
    if (name.empty() || name == ".") {
      continue;
    }
    if (name == ".." || (mkdirat(fd, name.c_str(), 0700) != 0 && errno != EEXIST)) {
      close(fd);
      return KesString();
    }
    // O_NOFOLLOW: a link planted in the place of the folder is refused, never followed.
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || info.st_uid != geteuid() ||
        ((info.st_mode & 0077) != 0 && fchmod(fd, 0700) != 0)) {
      if (fd >= 0) {
        close(fd);
      }
      return KesString();
    }
    path += "/" + name;
  }
  // fd can be negative here only when the base itself could not be opened. An empty relative part
  // returns the base path.
  if (fd < 0) {
    return KesString();
  }
  close(fd);
  return KesString::FromUtf8(path);
}

}  // namespace kes::folderUtil
