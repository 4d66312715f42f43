/*
 * Finds and prepares the program's private working folder together with its Log and Dump folders.
 * Prepare picks a base from the given places, creates its missing parents, then runs
 * ensurePrivateFolder on the working folder and on each inner folder; a failure leaves that field
 * empty. ensurePrivateFolder classifies what is at the path with lstat, mends it, creates the
 * folder, and then checks the result through a descriptor that does not follow links. Each step
 * appends a note instead of logging, because runQuillon starts logging only after Prepare returns.
 */
#include "QuillonWorkFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon {

namespace {

constexpr mode_t kPrivateMode = 0700;

void note(std::vector<QuillonFolderNote>& notes, kes::KesLogLevel level, std::string text) {
  notes.push_back({level, std::move(text)});
}

std::string errorText(int error) {
  return std::string(std::strerror(error));
}

// Creates the missing folders of |path| (mode 0700, as the base folders of the user's state
// should be); existing ones are left as they are.
bool makeParents(const std::string& path, std::vector<QuillonFolderNote>& notes) {
  // Stops at each '/' after the first character and at the end, so "/a/b" makes "/a" and then
  // "/a/b"; EEXIST counts as success, and any other error ends the loop with a note.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') {
      continue;
    }
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), kPrivateMode) == 0) {
      note(notes, kes::KesLogLevelInfo, "Folder created: " + part);
    } else if (errno != EEXIST) {
      note(notes, kes::KesLogLevelError,
           "Folder not created: " + part + " (" + errorText(errno) + ")");
      return false;
    }
  }
  return true;
}

std::string linkTarget(const std::string& path) {
  char buffer[4096];
  // readlink writes no terminating null, so the string is built from the returned length; an
  // unreadable or empty target yields "?".
  const ssize_t size = readlink(path.c_str(), buffer, sizeof(buffer) - 1);
  return size > 0 ? std::string(buffer, static_cast<size_t>(size)) : std::string("?");
}

// Moves |path| out of the way so that a private folder can take its name.
bool moveAside(const std::string& path, const char* what, std::vector<QuillonFolderNote>& notes) {
  // The process id keeps the new name apart from other runs; for example, process 4321 moves
  // "Quillon" to "Quillon.moved-4321". Nothing is deleted.
  const std::string aside = path + ".moved-" + std::to_string(getpid());
  if (rename(path.c_str(), aside.c_str()) != 0) {
    note(notes, kes::KesLogLevelError,
         std::string("Folder refused: ") + path + " is " + what + " and cannot be moved (" +
             errorText(errno) + ")");
    return false;
  }
  note(notes, kes::KesLogLevelWarn,
       std::string("Folder mended: ") + path + " was " + what + "; moved to " + aside);
  return true;
}

// Makes |path| a folder of this user with mode 0700 (see the header for what is mended).
bool ensurePrivateFolder(const std::string& path, std::vector<QuillonFolderNote>& notes) {
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0) {
    // The link is removed, not followed, so its target is never touched; a folder is made in its
    // place below.
    if (S_ISLNK(info.st_mode)) {
      const std::string target = linkTarget(path);
      if (unlink(path.c_str()) != 0) {
        note(notes, kes::KesLogLevelError,
             "Folder refused: " + path + " is a symbolic link to " + target +
                 " and cannot be removed (" + errorText(errno) + ")");
        return false;
      }
      note(notes, kes::KesLogLevelWarn,
           "Folder mended: " + path + " was a symbolic link to " + target +
               "; the link is removed, its target left alone");
    } else if (!S_ISDIR(info.st_mode)) {
      if (!moveAside(path, "no folder", notes)) {
        return false;
      }
    } else if (info.st_uid != geteuid()) {
      const std::string owner = "owned by user " + std::to_string(info.st_uid);
      if (!moveAside(path, owner.c_str(), notes)) {
        return false;
      }
    }
  } else if (errno != ENOENT) {
    note(notes, kes::KesLogLevelError, "Folder refused: " + path + " (" + errorText(errno) + ")");
    return false;
  }

  // EEXIST is the normal outcome for a folder of this user that already exists.
  if (mkdir(path.c_str(), kPrivateMode) == 0) {
    note(notes, kes::KesLogLevelInfo, "Folder created: " + path);
  } else if (errno != EEXIST) {
    note(notes, kes::KesLogLevelError,
         "Folder not created: " + path + " (" + errorText(errno) + ")");
    return false;
  }

  // What is there now is checked through a descriptor that cannot follow a link, so a
  // link slipped in after the checks above is refused rather than used.
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    note(notes, kes::KesLogLevelError,
         "Folder refused: " + path + " cannot be opened as a folder (" + errorText(errno) + ")");
    return false;
  }
  // The checks are repeated on what the descriptor actually opened; with O_NOFOLLOW, a link would
  // already have made open fail.
  bool usable = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
  if (!usable) {
    note(notes, kes::KesLogLevelError, "Folder refused: " + path + " is not the user's folder");
  } else if ((info.st_mode & 07777) != kPrivateMode) {
    char was[8];
    std::snprintf(was, sizeof(was), "%04o", static_cast<unsigned>(info.st_mode & 07777));
    if (fchmod(fd, kPrivateMode) == 0) {
      note(notes, kes::KesLogLevelWarn,
           "Folder mended: " + path + " had mode " + was + "; now 0700");
    } else {
      note(notes, kes::KesLogLevelError,
           "Folder refused: " + path + " has mode " + was + " and cannot be changed (" +
               errorText(errno) + ")");
      usable = false;
    }
  }
  close(fd);
  return usable;
}

}  // namespace

QuillonFolderPlaces QuillonWorkFolder::FromEnvironment() {
  QuillonFolderPlaces places;
  // Taken as set, even when empty or relative; Prepare decides whether to use it.
  if (const char* state = std::getenv("XDG_STATE_HOME")) {
    places.stateHome = state;
  }
  // An empty HOME counts as unset, and the password entry of the effective user is used instead;
  // home stays empty if that entry has no folder.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    places.home = home;
  } else if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_dir) {
    places.home = entry->pw_dir;
  }
  return places;
}

QuillonWorkFolder QuillonWorkFolder::Prepare(const QuillonFolderPlaces& places) {
  QuillonWorkFolder result;
  std::string base;
  // Only an absolute XDG_STATE_HOME is used; a relative one is noted, and the home folder, which
  // must be absolute as well, is used instead.
  if (!places.stateHome.empty() && places.stateHome[0] == '/') {
    base = places.stateHome;
  } else {
    if (!places.stateHome.empty()) {
      note(result.notes, kes::KesLogLevelWarn,
           "XDG_STATE_HOME is not an absolute path and is ignored: " + places.stateHome);
    }
    if (places.home.empty() || places.home[0] != '/') {
      note(result.notes, kes::KesLogLevelError, "No home folder: running without a working folder");
      return result;
    }
    base = places.home + "/.local/state";
  }
  // Trailing slashes are trimmed but a lone "/" is kept; for example, "/x/state/" becomes
  // "/x/state", giving the working folder "/x/state/Quillon".
  while (base.size() > 1 && base.back() == '/') {
    base.pop_back();
  }
  if (!makeParents(base, result.notes)) {
    return result;
  }
  const std::string work = base + "/Quillon";
  if (!ensurePrivateFolder(work, result.notes)) {
    return result;
  }
  result.workFolder = work;
  // Log and Dump are tried only inside an accepted working folder; if either fails, only its own
  // field stays empty.
  if (ensurePrivateFolder(work + "/Log", result.notes)) {
    result.logFolder = work + "/Log";
  }
  if (ensurePrivateFolder(work + "/Dump", result.notes)) {
    result.dumpFolder = work + "/Dump";
  }
  return result;
}

}  // namespace quillon
