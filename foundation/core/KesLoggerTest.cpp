/*
 * Checks the logger from its output inward: the byte layout of appendEntry, the standard-error
 * form of level-0 entries, the fields KES_LOG fills, and then whole writer runs, each in a fresh
 * temporary folder. Each file test sends entries and then calls stopLogging, directly or through
 * OnlyFile, before reading the bytes back, so all that was sent has been written and flushed.
 * Standard error is captured by pointing its descriptor at a pipe. TearDown stops logging once
 * more and removes the folder, so a test may stop twice.
 */
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "KesLogger.h"
#include "KesTestSupport.h"

namespace kes {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/KesLoggerTest-XXXXXX";
    // mkdtemp replaces the six X's in place and returns the array itself, so the path is copied
    // into folder_ before the array goes out of scope.
    folder_ = mkdtemp(pattern);
  }
  void TearDown() override {
    // Logging is stopped before anything is deleted, so the writer holds no file in the folder and
    // creates no new one; tests that already stopped need a second stopLogging to do nothing.
    stopLogging();
    for (const std::string& name : test::filesIn(folder_)) {
      unlink((folder_ + "/" + name).c_str());
    }
    rmdir(folder_.c_str());
  }

  KesString Folder() const { return KesString(folder_.c_str(), KesStringEncodingUTF8); }

  // The single file of the run, after the writer has ended.
  std::string OnlyFile() {
    // Stopping makes the writer write and flush all entries sent so far; otherwise the header
    // promises a flush only on KesFlushLogNow or at rollover.
    stopLogging();
    const auto names = test::filesIn(folder_);
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? std::string() : test::readBytes(folder_ + "/" + names[0]);
  }

  std::string folder_;
};

// The UTF-8 byte-order mark each file starts with; a file that got no entries holds exactly these
// three bytes.
const char kBom[] = "\xEF\xBB\xBF";

TEST(LogEntryTest, ExampleEntryByteForByte) {
  std::string out;
  logging::appendEntry(out, logging::KesLogTime{12, 9, 14, 30, 0, 123}, "Warn", 4242, u"f", 12,
                       u"m");
  EXPECT_EQ(out, "<- 12-09 14:30:00.123 Warn ( 4242 ) -> [ f @ 12 ]\r\nm\r\n\r\n");
}

TEST(LogEntryTest, EmptyFunctionEndsTheFirstLineAfterTheArrow) {
  std::string out;
  // With an empty function the bracket part is dropped even though the line is 12; 6 ms prints as
  // .006.
  logging::appendEntry(out, logging::KesLogTime{1, 2, 3, 4, 5, 6}, "Info", 7, u"", 12, u"text");
  EXPECT_EQ(out, "<- 01-02 03:04:05.006 Info ( 7 ) ->\r\ntext\r\n\r\n");
}

TEST(LogEntryTest, LineZeroIsLeftOutAndTextIsUtf8) {
  std::string out;
  logging::appendEntry(out, logging::KesLogTime{1, 2, 3, 4, 5, 6}, "Error", 7, u"ns::C::F", 0,
                       u"\u65e5\u672c");
  EXPECT_EQ(
      out, "<- 01-02 03:04:05.006 Error ( 7 ) -> [ ns::C::F ]\r\n\xE6\x97\xA5\xE6\x9C\xAC\r\n\r\n");
}

TEST(LogEntryTest, MacroNamesTheFunctionAndTheFileWithoutExtension) {
  // The macro sits on the next line, and KES_LOG records the line where it is written.
  const uint32_t line = __LINE__ + 1;
  Logger logger = KES_LOG(KesLogLevelInfo);
  // The compiler's pretty-function text is cut to the qualified name, with the anonymous namespace
  // spelled as GCC prints it; the file keeps neither its folder nor .cpp.
  EXPECT_EQ(logger.function,
            u"kes::{anonymous}::LogEntryTest_MacroNamesTheFunctionAndTheFileWithoutExtension_Test::"
            u"TestBody");
  EXPECT_EQ(logger.file, u"KesLoggerTest");
  EXPECT_EQ(logger.line, line);
  EXPECT_EQ(logger.level, KesLogLevelInfo);
}

// Captures what is written to standard error meanwhile.
class StandardErrorCapture {
 public:
  StandardErrorCapture() {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    EXPECT_EQ(pipe(pipe_), 0);
    // From here on every write to descriptor 2, from any thread, lands in the pipe; nothing reads
    // it until Finish.
    dup2(pipe_[1], STDERR_FILENO);
  }
  std::string Finish() {
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    // Once descriptor 2 points back at the saved copy, closing pipe_[1] leaves no write end open,
    // so the loop below stops at end of file instead of blocking.
    close(pipe_[1]);
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipe_[0], buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<size_t>(got));
    }
    close(pipe_[0]);
    return text;
  }

 private:
  int saved_ = -1;
  int pipe_[2] = {-1, -1};
};

TEST(DebugOutputTest, LevelZeroGoesToStandardError) {
  StandardErrorCapture capture;
  { Logger(KesLogLevelDebug, "g").message = u"hello"; }
  { Logger(KesLogLevelDebug, "h", "file", 5).message = u"world"; }
  { Logger(KesLogLevelDebug).message = u"bare"; }
  { Logger(KesLogLevelDebug, "empty"); }
  EXPECT_EQ(capture.Finish(), " [ g ]:hello\r\n [ h @ 5 ]:world\r\n:bare\r\n");
}

TEST_F(LoggerTest, EntryReachesTheFileInItsLayout) {
  startLogging(Folder(), u"QN");
  // The kernel thread id of this sender, which both entries must show between the parentheses.
  const uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
  { Logger(KesLogLevelWarn, "ns::F", "KesThing", 77).message = u"first"; }
  { Logger(KesLogLevelError).message.Format(u"second %d", 2); }
  stopLogging();
  const auto names = test::filesIn(folder_);
  ASSERT_EQ(names.size(), 1u);
  const std::regex name("QN-\\d{8}-\\d{6}-" + std::to_string(getpid()) + "-0\\.txt");
  EXPECT_TRUE(std::regex_match(names[0], name)) << names[0];
  const std::string text = test::readBytes(folder_ + "/" + names[0]);
  const std::string t = std::to_string(tid);
  // The whole file must match: the mark, then the Warn entry with its function and line, then the
  // Error entry whose first line ends at the arrow.
  const std::regex layout(std::string(kBom) +
                          "<- \\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} Warn \\( " + t +
                          " \\) -> \\[ ns::F @ 77 \\]\r\nfirst\r\n\r\n"
                          "<- \\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} Error \\( " +
                          t + " \\) ->\r\nsecond 2\r\n\r\n");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST_F(LoggerTest, DefaultPrefixIsLog) {
  // A null prefix names the file "Log-…"; with nothing logged the file still exists and holds only
  // the mark.
  startLogging(Folder(), nullptr);
  stopLogging();
  const auto names = test::filesIn(folder_);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].substr(0, 4), "Log-");
  EXPECT_EQ(test::readBytes(folder_ + "/" + names[0]), kBom);
}

TEST_F(LoggerTest, EmptyMessageWritesNothingAtAnyLevel) {
  startLogging(Folder(), u"QN");
  for (KesLogLevel level : {KesLogLevelInfo, KesLogLevelWarn, KesLogLevelError}) {
    Logger logger(level, "f", "file", 1);
    logger >> KesFlushLogNow;
  }
  EXPECT_EQ(OnlyFile(), kBom);
}

TEST_F(LoggerTest, FlushOperatorSendsNowAndEmptiesTheMessage) {
  startLogging(Folder(), u"QN");
  {
    Logger logger(KesLogLevelInfo, "f");
    logger.message = u"once";
    // operator>> sends "once" at once and clears only the message, so the same Logger sends
    // "twice" when it leaves the scope, after the first entry.
    logger >> KesFlushLogNow;
    EXPECT_TRUE(logger.message.IsEmpty());
    EXPECT_EQ(logger.function, u"f");
    logger.message = u"twice";
  }
  const std::string text = OnlyFile();
  EXPECT_NE(text.find("-> [ f ]\r\nonce\r\n\r\n"), std::string::npos);
  EXPECT_NE(text.find("-> [ f ]\r\ntwice\r\n\r\n"), std::string::npos);
  EXPECT_LT(text.find("once"), text.find("twice"));
}

// Written entries are reused by later ones: nothing of an earlier entry may show through.
TEST_F(LoggerTest, ReusedEntriesCarryNothingOfTheirPast) {
  startLogging(Folder(), u"QN");
  // Each round sends a named entry and then a bare one, and rounds 0, 50, 100 and 150 add a
  // flushed entry, so reuse is mixed with flushes.
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    {
      Logger logger(KesLogLevelWarn, "named", "file.cpp", 7);
      logger.message.Format(u"with %d", i);
    }
    { Logger(KesLogLevelInfo).message.Format(u"bare %d", i); }
    if (i % 50 == 0) {
      Logger logger(KesLogLevelInfo, "flushed");
      logger.message = u"now";
      logger >> KesFlushLogNow;
    }
  }
  stopLogging();
  const std::string text = OnlyFile();
  for (int i = 0; i < kRounds; ++i) {
    const std::string with = "-> [ named @ 7 ]\r\nwith " + std::to_string(i) + "\r\n\r\n";
    // A bare entry must end its first line at the arrow: no "[ named @ 7 ]" left from an earlier
    // entry may come before its text.
    const std::string bare = " ) ->\r\nbare " + std::to_string(i) + "\r\n\r\n";
    EXPECT_NE(text.find(with), std::string::npos) << i;
    EXPECT_NE(text.find(bare), std::string::npos) << i;
  }
}

TEST_F(LoggerTest, EntriesOutsideTheWritersLifeAreLost) {
  { Logger(KesLogLevelInfo).message = u"before"; }
  startLogging(Folder(), u"QN");
  { Logger(KesLogLevelInfo).message = u"during"; }
  stopLogging();
  { Logger(KesLogLevelInfo).message = u"after"; }
  const std::string text = OnlyFile();
  // Only the entry sent between startLogging and stopLogging is written; the one before and the
  // one after are dropped without any error.
  EXPECT_EQ(text.find("before"), std::string::npos);
  EXPECT_NE(text.find("during"), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
}

TEST_F(LoggerTest, EachThreadsEntriesKeepTheirOrder) {
  startLogging(Folder(), u"QN");
  constexpr int kThreads = 4;
  // Four threads send 2000 entries each at the same time; the order between threads is free, but
  // within one thread the numbers must rise by one.
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        Logger(KesLogLevelInfo).message.Format(u"T%d #%d", t, i);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const std::string text = OnlyFile();
  int next[kThreads] = {};
  std::regex entry("T(\\d) #(\\d+)");
  int total = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), entry);
       it != std::sregex_iterator(); ++it) {
    const int t = std::stoi((*it)[1]);
    // next[t] is the number expected next from thread t, so any gap, repeat or swap fails here;
    // the total below then shows that nothing was lost.
    ASSERT_EQ(std::stoi((*it)[2]), next[t]++);
    ++total;
  }
  EXPECT_EQ(total, kThreads * kEach);
}

TEST_F(LoggerTest, RolloverAfterTenMillionBytesStartsTheNextFileWithItsOwnMark) {
  startLogging(Folder(), u"QN");
  const KesString block(std::u16string(99900, u'x').c_str());
  // An entry is about 99,950 bytes: after 100 entries the file is just below 10,000,000
  // bytes, so the 101st still goes in; after it the file is above, so the 102nd rolls over.
  for (int i = 0; i < 102; ++i) {
    Logger logger(KesLogLevelInfo);
    logger.message.Format(u"#%d ", i);
    logger.message.Append(block);
  }
  stopLogging();
  const auto names = test::filesIn(folder_);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].substr(names[0].size() - 6), "-0.txt");
  EXPECT_EQ(names[1].substr(names[1].size() - 6), "-1.txt");
  EXPECT_EQ(names[0].substr(0, names[0].size() - 6), names[1].substr(0, names[1].size() - 6));
  const std::string first = test::readBytes(folder_ + "/" + names[0]);
  const std::string second = test::readBytes(folder_ + "/" + names[1]);
  EXPECT_GT(first.size(), 10000000u);
  EXPECT_EQ(first.compare(0, 3, kBom), 0);
  EXPECT_NE(first.find("#100 "), std::string::npos);
  EXPECT_EQ(second.compare(0, 3, kBom), 0);
  // The second file begins with its own mark, and its first entry starts right after it, at byte
  // 3.
  EXPECT_EQ(second.find("<- "), 3u);
  EXPECT_NE(second.find("#101 "), std::string::npos);
  EXPECT_EQ(second.find("#100 "), std::string::npos);
}

TEST_F(LoggerTest, FolderKeepsTheNewestLogFilesWithinOneHundredMillionBytes) {
  // Sparse files of 10,000,000 bytes, the one numbered 10 the newest; and files that are
  // not log files, which stay whatever their size.
  const auto make = [this](const std::string& name, off_t size, time_t modified) {
    const std::string path = folder_ + "/" + name;
    // The empty file is extended by truncate without any writing, so it is sparse yet has the full
    // size as its length.
    std::ofstream(path).close();
    ASSERT_EQ(truncate(path.c_str(), size), 0);
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    // Access and modification times are both set to |modified| seconds; all names share one
    // timestamp, so these times alone make file 10 the newest.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  for (int i = 0; i <= 10; ++i) {
    make("PM-20200101-000000-7-" + std::to_string(i) + ".txt", 10000000, 1000000 + i);
  }
  make("notes.txt", 300000000, 1);
  make("PM-2020-1.txt", 300000000, 1);
  ASSERT_EQ(symlink("/etc/hostname", (folder_ + "/QN-20200101-000000-1-0.txt").c_str()), 0);
  startLogging(Folder(), u"QN");
  stopLogging();
  // The new file (3 bytes) and nine old ones make 90,000,003 bytes; a tenth would not fit.
  const auto names = test::filesIn(folder_);
  for (int i = 0; i <= 10; ++i) {
    const std::string name = "PM-20200101-000000-7-" + std::to_string(i) + ".txt";
    // Files 2 to 10 stay; 0 and 1, the oldest, are deleted. A symbolic link with a log file's name
    // also survives.
    EXPECT_EQ(std::count(names.begin(), names.end(), name), i >= 2 ? 1 : 0) << name;
  }
  for (const char* kept : {"notes.txt", "PM-2020-1.txt", "QN-20200101-000000-1-0.txt"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), kept), 1) << kept;
  }
  EXPECT_EQ(names.size(), 9u + 3u + 1u);
}

TEST_F(LoggerTest, FileThatCannotBeCreatedEndsFileLoggingAndSaysSo) {
  const std::string missing = folder_ + "/missing";
  StandardErrorCapture capture;
  // The folder below folder_ does not exist, so the first file cannot be created.
  startLogging(KesString(missing.c_str(), KesStringEncodingUTF8), u"QN");
  { Logger(KesLogLevelError).message = u"lost"; }
  stopLogging();
  const std::string said = capture.Finish();
  EXPECT_EQ(said.rfind("[LOG] can't create log file: " + missing + "/QN-", 0), 0u) << said;
  // Code 2 is ENOENT, for the missing folder; the entry sent afterwards is written nowhere, and
  // nothing appears in folder_.
  EXPECT_NE(said.find(".txt, err code ( 2 )\r\n"), std::string::npos) << said;
  EXPECT_TRUE(test::filesIn(folder_).empty());
}

}  // namespace
}  // namespace kes
