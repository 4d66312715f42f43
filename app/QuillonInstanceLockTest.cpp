// The single-instance lock and the show-up channel, in one process: a second holder of the
// lock file is refused while the first holds it, and requests reach the listener.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "KesTestSupport.h"
#include "QuillonInstanceLock.h"
#include "QuillonShowUpChannel.h"

namespace quillon {
namespace {

using kes::test::modeOf;
using kes::test::TempFolder;

// flock locks belong to the open file, not the process, so two lock objects in one process
// conflict as two copies would, and Release frees the lock for the next Acquire.
TEST(QuillonInstanceLockTest, OneHolderAtATimeAndTheLockEndsWithItsHolder) {
  TempFolder folder;
  QuillonInstanceLock first;
  ASSERT_EQ(first.Acquire(folder.path()), QuillonInstanceLock::kFirstCopy);
  EXPECT_EQ(modeOf(folder / "QuillonRunningMutex"), 0600u);
  {
    QuillonInstanceLock second;
    EXPECT_EQ(second.Acquire(folder.path()), QuillonInstanceLock::kAnotherCopyRuns);
    // A refused Acquire closes the descriptor it opened, so the second object holds nothing.
    EXPECT_FALSE(second.Held());
  }
  // Release unlocks and closes but keeps the file for the third Acquire.
  first.Release();
  QuillonInstanceLock third;
  EXPECT_EQ(third.Acquire(folder.path()), QuillonInstanceLock::kFirstCopy);
}

TEST(QuillonInstanceLockTest, ALinkOrAMissingFolderGivesNoLock) {
  TempFolder folder;
  // A dangling link stands where the lock file goes; O_NOFOLLOW makes open fail, so Acquire
  // reports kNoLock and fills Error().
  ASSERT_EQ(symlink((folder / "elsewhere").c_str(), (folder / "QuillonRunningMutex").c_str()), 0);
  QuillonInstanceLock lock;
  EXPECT_EQ(lock.Acquire(folder.path()), QuillonInstanceLock::kNoLock);
  EXPECT_FALSE(lock.Error().empty());
  // An empty folder fails before any open; a missing folder fails in open, since O_CREAT creates
  // the file but not its folder.
  EXPECT_EQ(lock.Acquire(""), QuillonInstanceLock::kNoLock);
  EXPECT_EQ(lock.Acquire(folder / "missing"), QuillonInstanceLock::kNoLock);
}

// Runs the UI thread's events until |done| or two seconds have passed.
template <typename Done>
void spinUntil(Done done) {
  // Events run in slices of at most 10 ms; after 2000 ms it gives up and leaves the caller's check
  // to fail.
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 2000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
}

TEST(QuillonShowUpChannelTest, RequestsReachTheListenerAndOtherDatagramsDoNot) {
  TempFolder folder;
  int calls = 0;
  QuillonShowUpChannel channel;
  ASSERT_TRUE(channel.Listen(folder.path(), [&calls] { ++calls; })) << channel.Error();
  // Only the permission bits are compared; Listen's umask 0177 gives 0600.
  EXPECT_EQ(modeOf(folder / "QuillonShowUp") & 0777, 0600u);

  // Not requests: other texts, a longer datagram that starts like one.
  const int sender = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = folder / "QuillonShowUp";
  // The zeroed address keeps sun_path NUL-terminated after copying just the characters.
  std::copy(path.begin(), path.end(), address.sun_path);
  for (const std::string& text :
       {std::string("Hello"), std::string("ShowUpShowUp"), std::string(1000, 'x')}) {
    ASSERT_EQ(sendto(sender, text.data(), text.size(), 0,
                     reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
              static_cast<ssize_t>(text.size()));
  }
  close(sender);
  // One pass of events lets the notifier read all three datagrams; none may reach the listener.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(calls, 0);

  std::string error;
  ASSERT_TRUE(QuillonShowUpChannel::RequestShowUp(folder.path(), error)) << error;
  spinUntil([&calls] { return calls > 0; });
  EXPECT_EQ(calls, 1);

  channel.Close();
  // Close unlinks the socket file, so the next request fails and its error text names the socket
  // path.
  EXPECT_FALSE(std::filesystem::exists(folder / "QuillonShowUp"));
  EXPECT_FALSE(QuillonShowUpChannel::RequestShowUp(folder.path(), error));
  EXPECT_NE(error.find("QuillonShowUp"), std::string::npos) << error;
}

TEST(QuillonShowUpChannelTest, AStaleSocketFileIsReplaced) {
  TempFolder folder;
  {
    QuillonShowUpChannel crashed;
    ASSERT_TRUE(crashed.Listen(folder.path(), [] {}));
    // A copy that dies leaves its socket file; simulate by keeping the file.
    ASSERT_EQ(link((folder / "QuillonShowUp").c_str(), (folder / "kept").c_str()), 0);
  }
  // The hard link outlived Close's unlink; renaming it back leaves a socket file nobody is bound
  // to, which Listen must unlink before it can bind.
  ASSERT_EQ(rename((folder / "kept").c_str(), (folder / "QuillonShowUp").c_str()), 0);
  int calls = 0;
  QuillonShowUpChannel channel;
  ASSERT_TRUE(channel.Listen(folder.path(), [&calls] { ++calls; })) << channel.Error();
  std::string error;
  ASSERT_TRUE(QuillonShowUpChannel::RequestShowUp(folder.path(), error)) << error;
  spinUntil([&calls] { return calls > 0; });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quillon
