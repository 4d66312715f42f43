/*
 * Runs crashing code in gtest death-test children and then checks, in the parent, the report,
 * callback marker, log and permissions those children left behind. SetUp makes a temporary folder
 * and passes its path through the KES_CRASH_TEST_FOLDER environment variable, so the child can
 * reuse it when the threadsafe style re-runs SetUp there. Each child calls prepareChild to turn
 * off core files and install the monitor with prefix "QN", then faults. The parent finds the
 * report with Report() and parses its "\r\n" lines. TearDown removes the folder, but only in the
 * parent.
 */
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KesCrashReport.h"
#include "KesLogger.h"
#include "KesString.h"
#include "KesTaskManager.h"
#include "KesTaskTestSupport.h"
#include "KesTestSupport.h"

namespace kes {
namespace {

// A trailing separator gives a final empty element, so "a\r\nb\r\n" yields {"a", "b", ""}; the
// caller strips the report's trailing NUL before splitting.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find("\r\n", start);
    result.push_back(
        text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      return result;
    }
    start = end + 2;
  }
}

std::string selfPath() {
  char path[4096];
  // readlink does not add a terminator, so the string is built from the returned length; on
  // failure the result is empty and the path comparisons fail.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return std::string(path, n > 0 ? static_cast<size_t>(n) : 0);
}

// The crashing child: no core file for tests, then the monitor.
void prepareChild(const std::string& folder, void (*callback)(const char16_t*) = nullptr) {
  // A zero core-size limit stops the re-raised signal from leaving a core file, while the child
  // still dies of the signal that EXPECT_EXIT checks.
  rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  const KesString wide(folder.c_str(), KesStringEncodingUTF8);
  debug::monitorUnhandledExceptionCreateDump(wide, u"QN", callback);
}

// An unmapped address (not null, which the undefined-behaviour checker would catch first).
int* volatile nullTarget = reinterpret_cast<int*>(0x10);

// Three frames of our own above the fault.
__attribute__((noinline)) int writeThroughNull(int depth) {
  // writeThroughNull(3) nests four calls and faults in the innermost one at address 0x10, which
  // the first test expects as "Write Address".
  if (depth > 0) {
    const int result = writeThroughNull(depth - 1);
    asm volatile("" ::: "memory");  // no tail call: every level keeps its frame
    return result + 1;
  }
  *nullTarget = 42;
  return 0;
}

// Volatile, so every level must read the flag again and the recursion cannot be proven endless and
// folded away.
volatile bool keepRecursing = true;

__attribute__((noinline)) int recurse(int depth) {
  // Each level holds 512 bytes, and the addition after the call rules out a tail call, so the
  // stack grows until the fiber's guard page is hit.
  volatile char buffer[512];
  buffer[0] = static_cast<char>(depth);
  return (keepRecursing ? recurse(depth + 1) : 0) + buffer[0];
}

void writeMarker(const char16_t* basePath) {
  std::string path;
  // Each UTF-16 unit is narrowed to one byte, which keeps the ASCII temporary path intact; an
  // empty "<basePath>.callback" file shows the callback ran with the base path.
  for (const char16_t* p = basePath; *p != 0; ++p) {
    path += static_cast<char>(*p);
  }
  path += ".callback";
  FILE* file = std::fopen(path.c_str(), "w");
  if (file != nullptr) {
    std::fclose(file);
  }
}

class CrashReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style re-executes the test binary for each death test, so SetUp runs again
    // inside the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child of a death test runs this again in a new process: it takes the parent's folder.
    const char* inherited = std::getenv("KES_CRASH_TEST_FOLDER");
    // The internal flag is set only in the child, which then writes into the parent's folder so
    // the parent can read the results.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty() && inherited != nullptr) {
      folder_ = inherited;
      return;
    }
    char pattern[] = "/tmp/KesCrashReportTest-XXXXXX";
    // Dump itself is not created here; the second test creates it first to check how the monitor
    // treats an existing folder.
    folder_ = std::string(mkdtemp(pattern)) + "/Dump";
    setenv("KES_CRASH_TEST_FOLDER", folder_.c_str(), 1);
  }
  void TearDown() override {
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) {
      return;
    }
    for (const std::string& name : test::filesIn(folder_)) {
      unlink((folder_ + "/" + name).c_str());
    }
    rmdir(folder_.c_str());
    // Dropping the last 5 characters ("/Dump") gives the mkdtemp directory.
    rmdir(folder_.substr(0, folder_.size() - 5).c_str());
  }

  std::string Report() {
    for (const std::string& name : test::filesIn(folder_)) {
      if (name.size() > 4 && name.substr(name.size() - 4) == ".txt") {
        // The name must be 22 characters: "QN-", 8 date digits, "-", 6 time digits and ".txt". The
        // first .txt file listed is returned.
        EXPECT_EQ(name.size(), std::string("QN-20261211-175000.txt").size()) << name;
        EXPECT_EQ(name.rfind("QN-", 0), 0u) << name;
        return test::readBytes(folder_ + "/" + name);
      }
    }
    ADD_FAILURE() << "no report in " << folder_;
    return std::string();
  }

  std::string folder_;
};

TEST_F(CrashReportTest, SegmentationFaultWritesTheReportAndDiesOfTheSignal) {
  EXPECT_EXIT(
      {
        prepareChild(folder_);
        writeThroughNull(3);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const std::string report = Report();
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.back(), '\0');
  const auto l = lines(report.substr(0, report.size() - 1));
  // At least 14 lines: 13 header lines up to "Call Stack:" plus one frame line.
  ASSERT_GE(l.size(), 14u) << report;
  EXPECT_EQ(l[0].rfind("Linux:  ", 0), 0u);
  EXPECT_GT(l[0].size(), 8u);
  EXPECT_EQ(l[1], "Process:  " + selfPath());
  EXPECT_EQ(l[2], "Module:  " + selfPath());
  EXPECT_EQ(l[3].rfind("Date Modified:  ", 0), 0u);
  EXPECT_EQ(l[3].size(), std::string("Date Modified:  12/11/2026").size());
  // 0x0B is signal 11, SIGSEGV; si_code 1 is SEGV_MAPERR, a fault on an unmapped address.
  EXPECT_EQ(l[4], "Exception Code:  0000000B (SIGSEGV, code 1)");
  EXPECT_EQ(l[5], "Write Address:  0000000000000010");
  EXPECT_EQ(l[6].rfind("Instruction: ", 0), 0u);
  EXPECT_EQ(l[6].size(), std::string("Instruction: ").size() + 16 * 3);
  EXPECT_EQ(l[6].find("??"), std::string::npos);
  EXPECT_EQ(l[7].rfind("Registers:RAX: ", 0), 0u);
  EXPECT_NE(l[7].find("  RDX: "), std::string::npos);
  EXPECT_EQ(l[8].rfind("RSI: ", 0), 0u);
  EXPECT_EQ(l[9].rfind("R8: ", 0), 0u);
  EXPECT_EQ(l[10].rfind("R12: ", 0), 0u);
  EXPECT_EQ(l[11].rfind("RIP: ", 0), 0u);
  EXPECT_NE(l[11].find("  EFlags: "), std::string::npos);
  EXPECT_EQ(l[12], "Call Stack:");
  // The first frame: the module's base and path, then the offset of the fault.
  EXPECT_EQ(l[13].substr(16), "  " + selfPath());
  ASSERT_GE(l.size(), 16u);
  EXPECT_EQ(l[14].rfind("  +", 0), 0u);
  EXPECT_NE(l[14].find("  Exception Offset"), std::string::npos);
  // Its caller is a later frame of the same module, with its stack words.
  EXPECT_EQ(l[15].rfind("  +", 0), 0u);
  EXPECT_NE(l[15].find("  ("), std::string::npos);
  size_t frames = 0;
  // Counts offset lines of module frames and 16-character lines of frames outside modules; module
  // header lines are not counted.
  for (size_t i = 13; i < l.size(); ++i) {
    frames += l[i].rfind("  +", 0) == 0 || l[i].size() == 16 ? 1 : 0;
  }
  EXPECT_GE(frames, 3u) << report;
  EXPECT_LE(frames, 20u);
}

TEST_F(CrashReportTest, AbortIsReportedAndTheCallbackGetsTheBasePath) {
  // A folder left open to others is tightened; the report is the user's alone.
  mkdir(folder_.c_str(), 0755);
  chmod(folder_.c_str(), 0755);
  EXPECT_EXIT(
      {
        prepareChild(folder_, writeMarker);
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const std::string report = Report();
  // Code -6 is SI_TKILL, the si_code of a signal a thread sends to itself, as abort does here.
  EXPECT_NE(report.find("\r\nException Code:  00000006 (SIGABRT, code -6)\r\n"), std::string::npos)
      << report;
  // Address lines appear only for SIGSEGV and SIGBUS.
  EXPECT_EQ(report.find("Address:  "), std::string::npos);
  bool marker = false;
  struct stat info {};
  for (const std::string& name : test::filesIn(folder_)) {
    marker = marker || name.find(".callback") != std::string::npos;
    if (name.size() > 4 && name.substr(name.size() - 4) == ".txt") {
      ASSERT_EQ(stat((folder_ + "/" + name).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
  }
  EXPECT_TRUE(marker);
  ASSERT_EQ(stat(folder_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(CrashReportTest, EntriesSentJustBeforeACrashReachTheLog) {
  // "first entry" is written at once, while "last words" is still waiting in the writer when the
  // fault comes, so finding both shows the crash path flushes pending entries.
  EXPECT_EXIT(
      {
        mkdir(folder_.c_str(), 0755);
        startLogging(KesString(folder_.c_str(), KesStringEncodingUTF8), u"QL");
        prepareChild(folder_);
        // Written at once; the writer then waits a moment for more before it writes again.
        KES_LOG(KesLogLevelInfo).message.Format(u"first entry");
        usleep(1000);
        KES_LOG(KesLogLevelInfo).message.Format(u"last words");
        writeThroughNull(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  std::string log;
  for (const std::string& name : test::filesIn(folder_)) {
    // If several files start with "QL-", the last one listed is read.
    if (name.rfind("QL-", 0) == 0) {
      log = test::readBytes(folder_ + "/" + name);
    }
  }
  EXPECT_NE(log.find("first entry"), std::string::npos) << log;
  EXPECT_NE(log.find("last words"), std::string::npos) << log;
}

TEST_F(CrashReportTest, StackOverflowInATaskFaultsOnTheGuardPageAndIsReported) {
  // The fault happens on a task fiber of thread 2; sleep waits for it, and _Exit(0) makes the test
  // fail if the overflow never kills the process.
  EXPECT_EXIT(
      {
        prepareChild(folder_);
        KesTaskManager::GlobalInitManager();
        KesTaskManager::StartTaskThread(2, "KesIO");
        KesTaskManager::QueueTaskRunnable(
            2, new KesTaskFunctionalRunnable([](KesTask&) { recurse(0); }));
        sleep(30);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const std::string report = Report();
  EXPECT_NE(report.find("\r\nException Code:  0000000B (SIGSEGV"), std::string::npos) << report;
  EXPECT_NE(report.find("\r\nCall Stack:"), std::string::npos);
}

}  // namespace
}  // namespace kes
