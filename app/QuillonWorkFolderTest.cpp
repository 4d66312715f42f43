// The working folder: where it goes, and what it mends before the program writes into it.

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KesTestSupport.h"
#include "QuillonWorkFolder.h"

namespace quillon {
namespace {

using kes::test::modeOf;
using kes::test::readBytes;
using kes::test::TempFolder;
using kes::test::writeBytes;

// Uses lstat, so a symbolic link to a folder does not count as a real folder.
bool isRealFolder(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Matches a substring in every note's text, whatever the note's level.
bool notesMention(const QuillonWorkFolder& folders, const std::string& text) {
  for (const auto& note : folders.notes) {
    if (note.text.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// All cases share one scratch folder, so later cases find the earlier folders already present; the
// trailing-slash case must land on the same path as the first case.
TEST(QuillonWorkFolderTest, PlacesTheFolderInTheStateHomeOrBelowTheHomeFolder) {
  TempFolder scratch;
  struct Case {
    std::string stateHome;
    std::string expected;
  } cases[] = {
      {scratch / "state", scratch / "state/Quillon"},
      {scratch / "state/", scratch / "state/Quillon"},
      {"", scratch / "home/.local/state/Quillon"},
      {"relative/state", scratch / "home/.local/state/Quillon"},
  };
  for (const Case& c : cases) {
    const QuillonWorkFolder folders = QuillonWorkFolder::Prepare({c.stateHome, scratch / "home"});
    EXPECT_EQ(folders.workFolder, c.expected) << c.stateHome;
    EXPECT_EQ(folders.logFolder, c.expected + "/Log");
    EXPECT_EQ(folders.dumpFolder, c.expected + "/Dump");
    for (const std::string& path : {c.expected, c.expected + "/Log", c.expected + "/Dump"}) {
      EXPECT_TRUE(isRealFolder(path)) << path;
      EXPECT_EQ(modeOf(path), 0700u) << path;
    }
  }
  // The parent made by makeParents also gets mode 0700.
  EXPECT_EQ(modeOf(scratch / "home/.local"), 0700u);
}

TEST(QuillonWorkFolderTest, WithoutAHomeFolderThereIsNoWorkingFolder) {
  // Both places are empty, so Prepare gives up before touching the file system.
  const QuillonWorkFolder folders = QuillonWorkFolder::Prepare({"", ""});
  EXPECT_TRUE(folders.workFolder.empty());
  EXPECT_TRUE(folders.logFolder.empty());
  EXPECT_TRUE(notesMention(folders, "No home folder"));
}

// Each case spoils one of the three folders before start-up; the program must end up with
// a private folder of its own there and leave whatever it found unharmed.
TEST(QuillonWorkFolderTest, MendsFoldersThatAreLinksFilesOrTooOpen) {
  struct Case {
    const char* name;
    const char* spoilt;  // relative to the working folder's parent
    std::function<void(const std::string& spoilt, const std::string& outside)> spoil;
    const char* noted;
  } cases[] = {
      {"link", "Quillon",
       [](const std::string& at, const std::string& outside) {
         ASSERT_EQ(symlink(outside.c_str(), at.c_str()), 0);
       },
       "was a symbolic link to"},
      {"dangling link", "Quillon",
       [](const std::string& at, const std::string& outside) {
         // A link whose target does not exist must be removed as well.
         ASSERT_EQ(symlink((outside + "/nothing").c_str(), at.c_str()), 0);
       },
       "was a symbolic link to"},
      {"log link", "Quillon/Log",
       [](const std::string& at, const std::string& outside) {
         // The working folder is made first, because the spoilt path lies inside it.
         ASSERT_EQ(mkdir((at.substr(0, at.rfind('/'))).c_str(), 0700), 0);
         ASSERT_EQ(symlink(outside.c_str(), at.c_str()), 0);
       },
       "was a symbolic link to"},
      {"file", "Quillon",
       [](const std::string& at, const std::string&) { writeBytes(at, "not a folder"); },
       "was no folder"},
      {"open mode", "Quillon",
       [](const std::string& at, const std::string&) {
         ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
         ASSERT_EQ(chmod(at.c_str(), 0777), 0);
       },
       "had mode 0777; now 0700"},
      {"open dump", "Quillon/Dump",
       [](const std::string& at, const std::string&) {
         ASSERT_EQ(mkdir((at.substr(0, at.rfind('/'))).c_str(), 0700), 0);
         ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
         ASSERT_EQ(chmod(at.c_str(), 0755), 0);
       },
       "had mode 0755; now 0700"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder scratch;
    // The link cases point here; its file, mode and listing are compared after Prepare.
    const std::string outside = scratch / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    writeBytes(outside + "/keep.txt", "someone else's");
    ASSERT_EQ(mkdir((scratch / "state").c_str(), 0700), 0);
    c.spoil(scratch / (std::string("state/") + c.spoilt), outside);

    // Home is empty because the absolute state folder is used and home is never read.
    const QuillonWorkFolder folders = QuillonWorkFolder::Prepare({scratch / "state", ""});
    ASSERT_EQ(folders.workFolder, scratch / "state/Quillon");
    ASSERT_EQ(folders.logFolder, folders.workFolder + "/Log");
    ASSERT_EQ(folders.dumpFolder, folders.workFolder + "/Dump");
    for (const std::string& path : {folders.workFolder, folders.logFolder, folders.dumpFolder}) {
      EXPECT_TRUE(isRealFolder(path)) << path;
      EXPECT_EQ(modeOf(path), 0700u) << path;
    }
    EXPECT_TRUE(notesMention(folders, c.noted));
    EXPECT_EQ(readBytes(outside + "/keep.txt"), "someone else's");
    EXPECT_EQ(modeOf(outside), 0755u);
    // Only keep.txt is listed, so no Log or Dump was created through a link into this folder.
    EXPECT_EQ(kes::test::filesIn(outside), std::vector<std::string>{"keep.txt"});
  }
}

TEST(QuillonWorkFolderTest, AFileInTheWayIsMovedAsideNotDeleted) {
  TempFolder scratch;
  ASSERT_EQ(mkdir((scratch / "state").c_str(), 0700), 0);
  writeBytes(scratch / "state/Quillon", "notes of the user");
  const QuillonWorkFolder folders = QuillonWorkFolder::Prepare({scratch / "state", ""});
  EXPECT_TRUE(isRealFolder(folders.workFolder));
  // Prepare ran in this same process, so getpid gives the suffix it used.
  const std::string aside = scratch / ("state/Quillon.moved-" + std::to_string(getpid()));
  EXPECT_EQ(readBytes(aside), "notes of the user");
}

// Only root can give a folder to another user, so this runs where the tests run as root.
TEST(QuillonWorkFolderTest, AFolderOfAnotherUserIsMovedAsideWithItsContents) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to make a folder of another user";
  }
  TempFolder scratch;
  ASSERT_EQ(mkdir((scratch / "state").c_str(), 0700), 0);
  const std::string foreign = scratch / "state/Quillon";
  ASSERT_EQ(mkdir(foreign.c_str(), 0777), 0);
  writeBytes(foreign + "/planted.txt", "planted");
  // Hands the wide-open folder, with its planted file, to a user id other than the one running the
  // test.
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);

  const QuillonWorkFolder folders = QuillonWorkFolder::Prepare({scratch / "state", ""});
  ASSERT_EQ(folders.workFolder, foreign);
  struct stat info {};
  ASSERT_EQ(lstat(foreign.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, geteuid());
  EXPECT_EQ(modeOf(foreign), 0700u);
  // The new folder holds only what Prepare made; the planted file went away with the old folder.
  EXPECT_EQ(kes::test::filesIn(foreign), (std::vector<std::string>{"Dump", "Log"}));
  // The note names the owner by user number.
  EXPECT_TRUE(notesMention(folders, "owned by user 65534"));
  const std::string aside = foreign + ".moved-" + std::to_string(getpid());
  EXPECT_EQ(readBytes(aside + "/planted.txt"), "planted");
}

}  // namespace
}  // namespace quillon
