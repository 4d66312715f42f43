// Starting a package with pkexec and the desktop's opener replaced by scripts that note
// their arguments, one a line. The package's name is one a shell would misread.

#include <string>

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ConfigurationTestSupport.h"
#include "KesTaskManager.h"
#include "KesTestSupport.h"
#include "PackageLauncher.h"

namespace kesm::test {
namespace {

// The managed thread the suite starts once; startPackage runs inside a task there.
constexpr int kLaunchThread = 1;

// Takes from the calling thread root's power to read any file, so that a file of mode 0
// is as unreadable to it as to a user; gives it back on leaving. Does nothing for a user.
class ScopedNoReadOverride {
 public:
  // Capabilities are per thread, so only the calling thread loses them. If capget fails, changed_
  // stays false and the destructor restores nothing.
  ScopedNoReadOverride() {
    if (syscall(SYS_capget, &header_, saved_) != 0) {
      return;
    }
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Both capability numbers are below 32, so both live in the first 32-bit word of the version-3
    // pair.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    changed_ = syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~ScopedNoReadOverride() {
    if (changed_) {
      syscall(SYS_capset, &header_, saved_);
    }
  }
  ScopedNoReadOverride(const ScopedNoReadOverride&) = delete;
  ScopedNoReadOverride& operator=(const ScopedNoReadOverride&) = delete;

 private:
  // Version 3 describes 64-bit capability sets as two data structs; pid 0 means the calling
  // thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool changed_ = false;
};

class PackageLauncherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kes::KesTaskManager::GlobalInitManager();
    kes::KesTaskManager::StartTaskThread(kLaunchThread, "KesUI");
  }

  // A script named |name| in |folder| that notes its arguments in |record| and exits
  // with |code|.
  static void WriteRecorder(const fs::path& folder,
                            const std::string& name,
                            const fs::path& record,
                            int code) {
    // printf '%s\n' "$@" writes each argument on its own line. An elevated Debian case therefore
    // records "/usr/bin/dpkg", "-i" and the path as three lines, whatever characters the path
    // holds.
    const fs::path path = folder / name;
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << "'\nexit "
                        << code << "\n";
    // Makes the script executable, so posix_spawnp can find and run it through PATH.
    fs::permissions(path, fs::perms::owner_all);
  }

  kes::test::TempFolder folder_;
};

TEST_F(PackageLauncherTest, ElevatesInstallersAndOpensTheRest) {
  struct Case {
    const char* name;
    std::string head;
    PackageKind kind;
    // With no pkexec script on PATH, posix_spawnp fails and startPackage must fall back to the
    // opener.
    int pkexecExit;  // -1: no pkexec installed
    std::string pkexecArguments;
    bool opened;
    const char* extension = ".exe";
    bool readable = true;
  };
  // The name holds a space, a semicolon, a command substitution and a single quote. The recorded
  // arguments must still show it as one unchanged line.
  const std::string stem = folder_ / "Qn Update;$(touch pwned)'x";
  const std::string path = stem + ".exe";
  const std::string debPath = stem + ".deb";
  // An empty pkexecArguments marks cases where pkexec should not run. opened says whether xdg-open
  // must receive the path, including the 127 case where both run.
  const Case cases[] = {
      {"Debian package",
       std::string("!<arch>\ndebian-binary   1700000000  0     0     100644  4   "),
       PackageKind::DebianPackage, 0, "/usr/bin/dpkg\n-i\n" + path + "\n", false},
      {"ELF program",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7),
       PackageKind::Program, 0, path + "\n", false},
      {"script, no agent to ask", "#!/bin/sh\nexit 0\n", PackageKind::Program, 127, path + "\n",
       true},
      {"script, user dismissed the prompt", "#!/bin/sh\n", PackageKind::Program, 126, path + "\n",
       false},
      {"zip archive", std::string("PK\x03\x04", 4), PackageKind::Other, 0, "", true},
      {"program, no pkexec", "#!/bin/sh\n", PackageKind::Program, -1, "", true},
      // The system service's packages are root's alone: the name decides.
      {"Debian package this user cannot read", "not a package", PackageKind::DebianPackage, 0,
       "/usr/bin/dpkg\n-i\n" + debPath + "\n", false, ".deb", false},
      {"program this user cannot read", "#!/bin/sh\n", PackageKind::Other, 0, "", true, ".exe",
       false},
  };
  for (const Case& c : cases) {
    const fs::path bin = folder_ / "bin";
    // Rebuilt for each case, so a pkexec script from an earlier case cannot stay on PATH.
    fs::remove_all(bin);
    fs::create_directories(bin);
    const fs::path pkexecRecord = folder_ / "pkexec.txt";
    const fs::path openerRecord = folder_ / "opener.txt";
    // Stale records from an earlier case would otherwise satisfy this case's checks.
    fs::remove(pkexecRecord);
    fs::remove(openerRecord);
    if (c.pkexecExit >= 0) {
      WriteRecorder(bin, "pkexec", pkexecRecord, c.pkexecExit);
    }
    WriteRecorder(bin, "xdg-open", openerRecord, 0);
    // PATH points only at bin, so nothing but the recorders can be found.
    kes::test::ScopedEnv onlyThese("PATH", bin.string());
    const std::string file = stem + c.extension;
    // An earlier case may have left the file with mode 0.
    fs::remove(file);
    kes::test::writeBytes(file, c.head);
    if (!c.readable) {
      fs::permissions(file, fs::perms::none);
    }
    {
      // Without this, a test run as root could still read the mode-0 file and would classify it by
      // its bytes instead of its name.
      ScopedNoReadOverride asUser;
      EXPECT_EQ(packageKindOf(file), c.kind) << c.name;
    }

    EXPECT_TRUE(kes::test::startTask<bool>(kLaunchThread,
                                           [&](kes::KesTask& task) {
                                             // Needed again because the task runs on another
                                             // thread, and the capability change made above
                                             // applies only to the test's own thread.
                                             ScopedNoReadOverride asUser;
                                             return startPackage(task,
                                                                 kes::KesString::FromUtf8(file));
                                           })
                    .get())
        << c.name;
    // startPackage has already waited for pkexec's exit, so its record is complete when read here.
    EXPECT_EQ(kes::test::readBytes(pkexecRecord.string()), c.pkexecArguments) << c.name;
    if (c.opened) {
      // The opener is reaped in the background, so the test polls first for the file and then for
      // its full contents.
      EXPECT_TRUE(kes::test::waitUntil([&] { return fs::exists(openerRecord); })) << c.name;
      EXPECT_TRUE(kes::test::waitUntil([&] {
        return kes::test::readBytes(openerRecord.string()) == file + "\n";
      })) << c.name;
    } else {
      // Gives a wrongly started opener time to write its record before its absence is checked.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(fs::exists(openerRecord)) << c.name;
    }
    EXPECT_FALSE(fs::exists(folder_ / "pwned")) << c.name;
  }
}

}  // namespace
}  // namespace kesm::test
