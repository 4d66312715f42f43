// userProcess: starts a program as another user from the platform service, a process with
// many threads. Everything the child needs (the user's groups, arguments, environment) is
// worked out before the fork; the child itself only makes async-signal-safe system calls
// (setgroups, setgid, setuid, chdir, execve), so a lock that another thread held at the
// fork (the allocator's, the user database's) can never stop it.
//
//   userProcess::Account account;
//   if (userProcess::lookUp(uid, account)) {
//     const pid_t child = userProcess::spawnAs(account, path, {"QuillonNotification", id}, env);
//   }
//
// Thread: any. The caller waits for (reaps) the child.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace quil::userProcess {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
};

// Reads |uid|'s entry and its groups from the user database; false when there is none.
bool lookUp(uid_t uid, Account& account);

// Starts |path| with |arguments| (the first is the program's name) and exactly |environment|
// as |account|, in its home folder. The child's process id, or -1 when the fork failed; a
// child that cannot take the account's identity or start the program ends with code 127.
pid_t spawnAs(const Account& account,
              const std::string& path,
              const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment);

// The environment of a program started in |account|'s graphical session: the account's
// names and home, a plain PATH, the user's runtime folder and session bus, and the display:
// DISPLAY as the session names it (|display|, may be empty), and for a Wayland session
// (|sessionType| "wayland") its default socket "wayland-0" beside it. The session type is
// passed on when known.
std::vector<std::string> sessionEnvironment(const Account& account,
                                            const std::string& display,
                                            const std::string& sessionType);

}  // namespace quil::userProcess
