/*
 * Tests of KesSingleInstanceLock: within one process, against a forked holder killed with SIGKILL,
 * across a spawned child, and with bad names and planted links. Further tests cover folderUtil's
 * folders chosen from environment variables, the private runtime fallback, and the creation of
 * nested and private folders. The fixture points XDG_RUNTIME_DIR at a fresh temporary folder, so
 * each lock file of a test lands there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KesKnownFolders.h"
#include "KesSingleInstanceLock.h"
#include "KesTestSupport.h"

// Handed to posix_spawnp so the spawned child gets this process's environment.
extern char** environ;

namespace kes {
namespace {

class SingleInstanceLockTest : public ::testing::Test {
 protected:
  // folder_ is declared before runtime_, so it is constructed first and its path exists when
  // runtime_ is initialised.
  SingleInstanceLockTest() : runtime_("XDG_RUNTIME_DIR", folder_.path()) {}

  test::TempFolder folder_;
  test::ScopedEnv runtime_;
};

// A second object in the same process is refused too, because each Acquire opens the file anew and
// flock conflicts between separate opens. A different name is independent, and after Release a new
// object gets the first name.
TEST_F(SingleInstanceLockTest, OneHolderAtATime) {
  KesSingleInstanceLock first;
  ASSERT_EQ(first.Acquire(u"QuillonRunningMutex"), KesSingleInstanceLock::Acquired);
  EXPECT_TRUE(first.IsHeld());
  EXPECT_TRUE(std::filesystem::exists(folder_ / "QuillonRunningMutex"));

  KesSingleInstanceLock second;
  EXPECT_EQ(second.Acquire(u"QuillonRunningMutex"), KesSingleInstanceLock::AlreadyExists);
  EXPECT_FALSE(second.IsHeld());
  EXPECT_EQ(second.Acquire(u"QuilPlatformDesktopMutex"), KesSingleInstanceLock::Acquired);

  first.Release();
  KesSingleInstanceLock third;
  EXPECT_EQ(third.Acquire(u"QuillonRunningMutex"), KesSingleInstanceLock::Acquired);
}

// The pipe makes the parent wait until the forked child reports whether it took the lock. SIGKILL
// ends the child without running its destructor, and waitpid makes sure it is gone. So the final
// Acquired shows that the kernel itself releases the lock.
TEST_F(SingleInstanceLockTest, AnotherProcessSeesTheLockUntilItsHolderDies) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    KesSingleInstanceLock lock;
    // The byte is 1 only when the child got the lock.
    const char result = lock.Acquire(u"QuillonRunningMutex") == KesSingleInstanceLock::Acquired;
    (void)!write(ready[1], &result, 1);
    // Keeps the child, and so its lock, alive until the parent kills it.
    pause();
    _exit(0);
  }
  char acquired = 0;
  ASSERT_EQ(read(ready[0], &acquired, 1), 1);
  ASSERT_EQ(acquired, 1);
  KesSingleInstanceLock lock;
  EXPECT_EQ(lock.Acquire(u"QuillonRunningMutex"), KesSingleInstanceLock::AlreadyExists);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(lock.Acquire(u"QuillonRunningMutex"), KesSingleInstanceLock::Acquired);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(SingleInstanceLockTest, ChildProcessesDoNotInheritTheLock) {
  KesSingleInstanceLock lock;
  ASSERT_EQ(lock.Acquire(u"QuillonRunningMutex"), KesSingleInstanceLock::Acquired);
  // A spawning parent resumes as soon as the child's exec has replaced its memory, a
  // moment before the exec closes the close-on-exec descriptors. The child's copy of
  // a pipe end numbered above the lock's closes after the lock's: its end of file
  // says the exec is past that point.
  int done[2];
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  const int late = fcntl(done[1], F_DUPFD_CLOEXEC, 100);
  ASSERT_GE(late, 100);
  // After this the write side stays open in this process only through |late|, the descriptor above
  // 100.
  close(done[1]);
  pid_t child = 0;
  char sleepName[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleepName, seconds, nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  // Closing the parent's copy leaves the child's copy of |late| as the only writer, so end of file
  // on the read side marks the child's exec.
  close(late);
  char byte;
  // A result of 0 is end of file, so the child's close-on-exec descriptors, including the lock's
  // copy, are already closed.
  EXPECT_EQ(read(done[0], &byte, 1), 0);
  close(done[0]);
  // With the parent's descriptor closed, a new holder succeeds only if the sleeping child kept no
  // copy of it.
  lock.Release();
  KesSingleInstanceLock next;
  EXPECT_EQ(next.Acquire(u"QuillonRunningMutex"), KesSingleInstanceLock::Acquired);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// Each bad name is refused before any file is opened, and a null name is treated as the empty
// name.
TEST_F(SingleInstanceLockTest, BadNamesAndPlacesFail) {
  KesSingleInstanceLock lock;
  for (const char16_t* name : {u"", u"a/b", u".", u".."}) {
    EXPECT_EQ(lock.Acquire(name), KesSingleInstanceLock::Failed);
  }
  EXPECT_EQ(lock.Acquire(nullptr), KesSingleInstanceLock::Failed);
  // One character over kMaxNameChars.
  const std::u16string longName(KesSingleInstanceLock::kMaxNameChars + 1, u'x');
  EXPECT_EQ(lock.Acquire(longName.c_str()), KesSingleInstanceLock::Failed);
  // A link planted under the name is not followed.
  std::filesystem::create_symlink(folder_ / "elsewhere", folder_ / "Planted");
  // O_NOFOLLOW makes the open fail on the link, and O_CREAT never creates the file the link points
  // to.
  EXPECT_EQ(lock.Acquire(u"Planted"), KesSingleInstanceLock::Failed);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "elsewhere"));
}

// Each case sets or unsets one variable (nullopt unsets it) and compares the getter's folder. HOME
// is pinned to a subfolder so the fallbacks are predictable. A trailing slash is dropped, a
// relative value falls back as if unset, and service mode ignores XDG_DATA_HOME.
TEST(KnownFoldersTest, FoldersFollowTheEnvironment) {
  test::TempFolder folder;
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    KesString (*get)();
    std::string expected;
  };
  const std::string home = folder / "home";
  test::ScopedEnv homeEnv("HOME", home);
  // Capture-less lambdas, turned into plain function pointers by the unary + below so that they
  // fit Case::get.
  auto desktopData = [] { return folderUtil::commonDataFolder(KesRunModeDesktop); };
  auto serviceData = [] { return folderUtil::commonDataFolder(KesRunModeService); };
  const Case cases[] = {
      {"TMPDIR", folder / "tmp/", &folderUtil::temporaryFolder, folder / "tmp"},
      {"TMPDIR", std::string("relative"), &folderUtil::temporaryFolder, "/tmp"},
      {"TMPDIR", std::nullopt, &folderUtil::temporaryFolder, "/tmp"},
      {"XDG_CACHE_HOME", folder / "cache", &folderUtil::cacheRootFolder, folder / "cache"},
      {"XDG_CACHE_HOME", std::nullopt, &folderUtil::cacheRootFolder, home + "/.cache"},
      {"XDG_CONFIG_HOME", folder / "cfg", &folderUtil::userConfigFolder, folder / "cfg/Quillon"},
      {"XDG_CONFIG_HOME", std::string("cfg"), &folderUtil::userConfigFolder,
       home + "/.config/Quillon"},
      {"XDG_DATA_HOME", folder / "data", +desktopData, folder / "data/Quillon"},
      {"XDG_DATA_HOME", std::nullopt, +desktopData, home + "/.local/share/Quillon"},
      {"XDG_DATA_HOME", folder / "data", +serviceData, "/var/lib/quillon"},
      {"XDG_RUNTIME_DIR", folder / "run", &folderUtil::runtimeFolder, folder / "run"},
      {"XDG_STATE_HOME", folder / "state", &folderUtil::stateRootFolder, folder / "state"},
      {"XDG_STATE_HOME", std::nullopt, &folderUtil::stateRootFolder, home + "/.local/state"},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env(c.variable, c.value);
    EXPECT_EQ((c.get()).ToUtf8(), c.expected) << c.variable;
  }
}

// With XDG_RUNTIME_DIR unset, the fallback is a per-user folder under TMPDIR, named with the user
// id and created with mode 0700. Once it is open to everyone or replaced by a link, runtimeFolder
// returns empty and Acquire reports Failed.
TEST(KnownFoldersTest, TheRuntimeFallbackIsPrivate) {
  test::TempFolder folder;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  test::ScopedEnv tmp("TMPDIR", folder.path());
  const std::string expected = folder / ("quillon-" + std::to_string(getuid()));
  EXPECT_EQ((folderUtil::runtimeFolder()).ToUtf8(), expected);
  EXPECT_EQ(test::modeOf(expected), 0700u);
  // Someone else's folder (here: one open to everyone) is refused.
  chmod(expected.c_str(), 0777);
  EXPECT_TRUE(folderUtil::runtimeFolder().IsEmpty());
  std::filesystem::remove(expected);
  std::filesystem::create_directory_symlink(folder.path(), expected);
  EXPECT_TRUE(folderUtil::runtimeFolder().IsEmpty());
  KesSingleInstanceLock lock;
  EXPECT_EQ(lock.Acquire(u"QuillonRunningMutex"), KesSingleInstanceLock::Failed);
}

// Missing levels are made with the given mode, and a path that already exists succeeds again. A
// regular file, either as the target or as a level on the way, makes it fail.
TEST(KnownFoldersTest, FolderPathsAreCreatedLevelByLevel) {
  test::TempFolder folder;
  const std::string deep = folder / "a/b/c";
  EXPECT_TRUE(folderUtil::createFolderPath(test::wide(deep), 0700));
  EXPECT_EQ(test::modeOf(folder / "a"), 0700u);
  EXPECT_TRUE(folderUtil::createFolderPath(test::wide(deep), 0700));
  test::writeBytes(folder / "file", "x");
  EXPECT_FALSE(folderUtil::createFolderPath(test::wide(folder / "file"), 0700));
  EXPECT_FALSE(folderUtil::createFolderPath(test::wide(folder / "file/sub"), 0700));
}

TEST(KnownFoldersTest, PrivateFoldersAreTightenedAndNeverFollowLinks) {
  test::TempFolder folder;
  const std::string base = folder / "state";
  // A level left open to others is tightened; a missing one is made private.
  std::filesystem::create_directories(base + "/Quillon");
  chmod((base + "/Quillon").c_str(), 0777);
  // Both levels under base are created or tightened to 0700, and the full path is returned.
  EXPECT_EQ(folderUtil::createPrivateFolder(test::wide(base), u"Quillon/PlatformLog").ToUtf8(),
            base + "/Quillon/PlatformLog");
  EXPECT_EQ(test::modeOf(base + "/Quillon"), 0700u);
  EXPECT_EQ(test::modeOf(base + "/Quillon/PlatformLog"), 0700u);
  // A planted link is refused and what it points to stays untouched.
  const std::string elsewhere = folder / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  chmod(elsewhere.c_str(), 0755);
  std::filesystem::create_directory_symlink(elsewhere, base + "/Quillon/Dump");
  EXPECT_TRUE(folderUtil::createPrivateFolder(test::wide(base), u"Quillon/Dump").IsEmpty());
  EXPECT_EQ(test::modeOf(elsewhere), 0755u);
  // A relative part that climbs out with ".." yields the empty path.
  EXPECT_TRUE(folderUtil::createPrivateFolder(test::wide(base), u"Quillon/../x").IsEmpty());
}

}  // namespace
}  // namespace kes
