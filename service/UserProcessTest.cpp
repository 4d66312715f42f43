/*
 * Tests spawnAs and sessionEnvironment. The identity test runs only as root: it starts a shell as
 * uid 65534 while other threads keep the allocator and the user database busy. The failure test
 * checks the exit code 127, and the environment test checks exact entries and their order.
 */
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "UserProcess.h"

namespace quil::userProcess {
namespace {

// Retries waitpid when a signal interrupts it, and returns the child's exit code, or -1 when the
// child did not exit normally.
int waitFor(pid_t child) {
  int status = -1;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UserProcessTest, ChildRunsAsTheUserWithItsGroupsHomeAndEnvironment) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "taking another user's identity needs root";
  }
  Account account;
  // Account 65534 is given a fresh home folder it owns and an extra group 4242, so that the output
  // shows setgroups, the folder change and the environment all took effect.
  ASSERT_TRUE(lookUp(65534, account));
  // A home folder of its own, where the child writes what it is.
  char pattern[] = "/tmp/UserProcessTest-XXXXXX";
  account.home = mkdtemp(pattern);
  ASSERT_EQ(chown(account.home.c_str(), account.uid, account.gid), 0);
  account.groups = {account.gid, 4242};
  // Other threads busy with the allocator and the user database while the child starts.
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 2; ++i) {
    busy.emplace_back([&stop] {
      Account other;
      while (!stop.load()) {
        lookUp(0, other);
        std::vector<char> block(4096 + other.name.size());
      }
    });
  }
  int code = -1;
  // Eight spawns raise the chance of a fork landing during a busy moment. The loop stops at the
  // first non-zero exit.
  for (int i = 0; i < 8; ++i) {
    const pid_t child = spawnAs(
        account, "/bin/sh", {"sh", "-c", "echo $(id -u) $(id -g) $(id -G) $QUILLON_X $(pwd) > out"},
        {"QUILLON_X=x", "PATH=/usr/bin:/bin"});
    ASSERT_GT(child, 0);
    code = waitFor(child);
    if (code != 0) {
      break;
    }
  }
  // The stop flag is set before the joins, otherwise the threads would never leave their loops.
  stop = true;
  for (std::thread& thread : busy) {
    thread.join();
  }
  EXPECT_EQ(code, 0);
  std::ifstream in(account.home + "/out");
  std::stringstream text;
  text << in.rdbuf();
  const std::string gid = std::to_string(account.gid);
  // Expected output for gid 65534: "65534 65534 65534 4242 x <home>".
  EXPECT_EQ(text.str(), "65534 " + gid + " " + gid + " 4242 x " + account.home + "\n");
  unlink((account.home + "/out").c_str());
  rmdir(account.home.c_str());
}

TEST(UserProcessTest, ProgramThatCannotStartEndsWith127) {
  Account account;
  ASSERT_TRUE(lookUp(geteuid(), account));
  // Without root the identity change is to the same identity, which is allowed.
  account.groups.clear();
  const pid_t child = spawnAs(account, "/nonexistent/program", {"program"}, {});
  ASSERT_GT(child, 0);
  // A program path that does not exist must end the child with 127.
  EXPECT_EQ(waitFor(child), 127);
}

// Each case must give the six common entries in this order, followed by DISPLAY when the display
// is given, then WAYLAND_DISPLAY and XDG_SESSION_TYPE as the session type calls for.
TEST(UserProcessTest, SessionEnvironmentNamesTheSessionsDisplay) {
  Account account;
  account.uid = 1000;
  account.name = "alice";
  account.home = "/home/alice";
  const std::vector<std::string> common = {"HOME=/home/alice",
                                           "USER=alice",
                                           "LOGNAME=alice",
                                           "PATH=/usr/local/bin:/usr/bin:/bin",
                                           "XDG_RUNTIME_DIR=/run/user/1000",
                                           "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"};
  const struct {
    const char* display;
    const char* type;
    std::vector<std::string> more;
  } cases[] = {
      {":0", "x11", {"DISPLAY=:0", "XDG_SESSION_TYPE=x11"}},
      {":1", "wayland", {"DISPLAY=:1", "WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland"}},
      {"", "wayland", {"WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland"}},
      {"", "tty", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected = common;
    expected.insert(expected.end(), c.more.begin(), c.more.end());
    EXPECT_EQ(sessionEnvironment(account, c.display, c.type), expected) << c.type;
  }
}

}  // namespace
}  // namespace quil::userProcess
