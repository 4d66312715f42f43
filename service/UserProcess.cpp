/*
 * Looks up an account's identity and groups, starts a program under that identity, and builds the
 * environment for a program in a user's graphical session. lookUp fills an Account from the user
 * database and the group list. spawnAs turns that Account and owned copies of the arguments and
 * environment into plain arrays before forking, so the child only changes its identity, changes
 * its folder and executes the program. sessionEnvironment works on its inputs alone, without
 * touching the system.
 */
#include "UserProcess.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quil::userProcess {

namespace {

// Builds an execve-style array that ends in nullptr and points into |texts|. The pointers stay
// valid only as long as |texts| lives and its strings are not changed.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

bool lookUp(uid_t uid, Account& account) {
  // sysconf returns -1 when the system sets no limit, so 16384 bytes are used instead. A buffer
  // that is still too small makes getpwuid_r fail, and the lookup then returns false.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
    return false;
  }
  account.uid = uid;
  account.gid = entry.pw_gid;
  account.name = entry.pw_name;
  account.home = entry.pw_dir != nullptr ? entry.pw_dir : "/";
  // Tries at most four times, starting with room for 32 groups. For example, a user in 40 groups
  // fails with 32; count then reads 40, and the second try fits. If count does not grow, the room
  // is doubled instead (32 to 64). The primary gid is passed in, so it is part of the list.
  int count = 32;
  std::vector<gid_t> groups;
  for (int attempt = 0; attempt < 4; ++attempt) {
    groups.resize(static_cast<size_t>(count));
    const int wanted = count;
    if (getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      account.groups = groups;
      return true;
    }
    // Too small: |count| now says how many there are.
    if (count <= wanted) {
      count = wanted * 2;
    }
  }
  return false;
}

pid_t spawnAs(const Account& account,
              const std::string& path,
              const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment) {
  // pointersTo needs modifiable strings, and these copies must stay alive until execve, which
  // happens in the child's copy of this frame.
  std::vector<std::string> argumentCopy = arguments;
  std::vector<std::string> environmentCopy = environment;
  const std::vector<char*> argv = pointersTo(argumentCopy);
  const std::vector<char*> envp = pointersTo(environmentCopy);
  // With no groups, the supplementary list is set to just the primary gid.
  const gid_t* groups = account.groups.empty() ? &account.gid : account.groups.data();
  const size_t groupCount = account.groups.empty() ? 1 : account.groups.size();
  const pid_t child = fork();
  if (child == 0) {
    // Raw system calls: the C library's wrappers coordinate the identity change with the
    // other threads of the process, which this child does not have.
    if (syscall(SYS_setgroups, groupCount, groups) != 0 || syscall(SYS_setgid, account.gid) != 0 ||
        syscall(SYS_setuid, account.uid) != 0 || chdir(account.home.c_str()) != 0) {
      // Any step that fails ends the child with 127 before the program starts. setgroups and
      // setgid come before setuid, because once root is given up the process can no longer change
      // its groups.
      _exit(127);
    }
    execve(path.c_str(), argv.data(), envp.data());
    // execve returns only when it fails.
    _exit(127);
  }
  // The parent gets the child's id, or -1 from a failed fork.
  return child;
}

std::vector<std::string> sessionEnvironment(const Account& account,
                                            const std::string& display,
                                            const std::string& sessionType) {
  // Derived from the uid: uid 1000 gives /run/user/1000, and the session bus socket at
  // /run/user/1000/bus.
  const std::string runtime = "/run/user/" + std::to_string(account.uid);
  std::vector<std::string> environment = {
      "HOME=" + account.home,       "USER=" + account.name,
      "LOGNAME=" + account.name,    "PATH=/usr/local/bin:/usr/bin:/bin",
      "XDG_RUNTIME_DIR=" + runtime, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus"};
  if (!display.empty()) {
    environment.push_back("DISPLAY=" + display);
  }
  if (sessionType == "wayland") {
    environment.push_back("WAYLAND_DISPLAY=wayland-0");
  }
  // Types other than "wayland" and "x11", such as "tty" or an empty string, add no session type.
  if (sessionType == "wayland" || sessionType == "x11") {
    environment.push_back("XDG_SESSION_TYPE=" + sessionType);
  }
  return environment;
}

}  // namespace quil::userProcess
