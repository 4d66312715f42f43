// Several processes on one hive: concurrent writers and a reader, and writers killed in
// the middle of their work. Children are forked and end with _exit().

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KesRegUtil.h"
#include "KesTestSupport.h"

namespace kes {
namespace {

using namespace regUtil;

constexpr char16_t kKey[] = u"Software\\Quillon\\Concurrency";

// Runs SQLite's integrity check on the hive, opened read-write, and returns the first result row,
// "ok" for a sound file. The 10-second busy timeout waits out other locks. The result stays
// "cannot open" when opening, preparing or stepping fails.
std::string integrityOf(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return result;
}

// Returns the child's exit code, or 128 plus the signal number when a signal ended it, as a shell
// reports it; -1 when waitpid fails.
int waitExit(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives names such as w1-42 for writer 1, index 42; the writer must be a single digit.
std::u16string valueName(int writer, int index) {
  return u"w" + std::u16string(1, static_cast<char16_t>(u'0' + writer)) + u"-" +
         KesString::FormatString(u"%d", index).Str();
}

// Pads the text to 120 characters with a letter chosen by index; index 42 gives 'q' (42 % 26 =
// 16), so neighbouring values differ.
std::u16string valueText(int writer, int index) {
  std::u16string text = u"value " + valueName(writer, index) + u" ";
  text.resize(120, static_cast<char16_t>(u'a' + (index % 26)));
  return text;
}

TEST(RegistryConcurrencyTest, TwoWritersAndAReaderLoseNothing) {
  constexpr int kValuesPerWriter = 1000;
  test::TempFolder folder;
  const std::string hive = folder / "user.db";
  test::ScopedEnv env("QUILLON_USER_HIVE", hive);
  // The key exists before the reader starts, so a missing value is the only failure the reader
  // tolerates.
  ASSERT_EQ(createRegPath(KesRegHiveCurrentUser, kKey), 1);

  int stopPipe[2];
  ASSERT_EQ(pipe(stopPipe), 0);
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    close(stopPipe[1]);
    // The fixed seed gives the same sequence of names on every run.
    std::mt19937 rng(7);
    int complete = 0;
    while (true) {
      const int writer = static_cast<int>(rng() % 2);
      const int index = static_cast<int>(rng() % kValuesPerWriter);
      KesString text;
      if (readRegValue(KesRegHiveCurrentUser, kKey, valueName(writer, index).c_str(), text) == 1) {
        if (text.Str() != valueText(writer, index)) {
          _exit(2);  // a torn or foreign value
        }
        ++complete;
      } else if (lastRegStatus() != KesRegStatusValueNotFound) {
        _exit(3);
      }
      // The zero timeout checks without waiting; the pipe turns readable at end of file once every
      // write end is closed.
      pollfd stop{stopPipe[0], POLLIN, 0};
      if (poll(&stop, 1, 0) == 1) {
        _exit(complete > 0 ? 0 : 4);
      }
    }
  }
  close(stopPipe[0]);

  pid_t writers[2];
  // The writers inherit the pipe's write end too, so the reader stops only after both writers have
  // exited and the parent closes its own copy.
  for (int w = 0; w < 2; ++w) {
    writers[w] = fork();
    ASSERT_GE(writers[w], 0);
    if (writers[w] == 0) {
      for (int i = 0; i < kValuesPerWriter; ++i) {
        if (writeRegValue(KesRegHiveCurrentUser, kKey, valueName(w, i).c_str(),
                          KesString(valueText(w, i).c_str())) != 1) {
          // 10 plus the status tells the parent why a write failed.
          _exit(10 + lastRegStatus());
        }
      }
      _exit(0);
    }
  }
  EXPECT_EQ(waitExit(writers[0]), 0);
  EXPECT_EQ(waitExit(writers[1]), 0);
  close(stopPipe[1]);
  // 0 means the reader saw no torn value and at least one complete value.
  EXPECT_EQ(waitExit(reader), 0);

  // Afterwards all 2,000 values must be present and whole.
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < kValuesPerWriter; ++i) {
      KesString text;
      ASSERT_EQ(readRegValue(KesRegHiveCurrentUser, kKey, valueName(w, i).c_str(), text), 1)
          << w << " " << i;
      ASSERT_EQ(text.Str(), valueText(w, i));
    }
  }
  EXPECT_EQ(integrityOf(hive), "ok");
}

// Values whose every byte tells their generation, so a mixture of two writes shows.
KesBuffer blobOf(uint32_t generation) {
  // Fills 32,768 bytes: the first 4 hold the generation in little-endian order, and each later
  // byte is the low byte of generation * 31 + i. For generation 2, byte 4 is 66, so bytes from two
  // generations side by side show.
  KesBuffer blob(32768);
  for (unsigned i = 0; i < blob.Size(); ++i) {
    blob.GetByteBuffer()[i] =
        static_cast<unsigned char>(i < 4 ? generation >> (8 * i) : generation * 31 + i);
  }
  return blob;
}

KesString textOf(uint32_t generation) {
  // "gen=5;" for generation 5, padded to 700 characters with the letter 'a' + generation % 26.
  std::u16string text = KesString::FormatString(u"gen=%d;", generation).Str();
  text.resize(700, static_cast<char16_t>(u'a' + generation % 26));
  return KesString(text.c_str());
}

TEST(RegistryConcurrencyTest, AKilledWriterLeavesTheOldOrTheNewValue) {
  constexpr int kKills = 200;
  test::TempFolder folder;
  const std::string hive = folder / "user.db";
  test::ScopedEnv env("QUILLON_USER_HIVE", hive);
  // Generation 0 of both values exists before the first writer runs.
  ASSERT_EQ(writeRegValue(KesRegHiveCurrentUser, kKey, u"Blob", blobOf(0)), 1);
  ASSERT_EQ(writeRegValue(KesRegHiveCurrentUser, kKey, u"Text", textOf(0)), 1);

  std::mt19937 rng(2024);
  uint32_t lastBlob = 0;
  uint32_t lastText = 0;
  int changes = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    // The writer reports each committed write, so that the kills land at varied points
    // of its work however fast or slow the disk is.
    int progress[2];
    // Non-blocking, so a read can come back empty; poll does the waiting.
    ASSERT_EQ(pipe2(progress, O_NONBLOCK), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      close(progress[0]);
      signal(SIGPIPE, SIG_IGN);  // the parent stops listening before the kill
      KesBuffer current;
      // Each writer continues from the generation the last killed writer left, so generations only
      // rise from kill to kill.
      if (readRegValue(KesRegHiveCurrentUser, kKey, u"Blob", current) != 1 || current.Size() < 4) {
        _exit(1);
      }
      uint32_t generation = current[0] | (current[1] << 8) | (current[2] << 16) |
                            (static_cast<uint32_t>(current[3]) << 24);
      (void)!write(progress[1], "s", 1);
      while (true) {
        ++generation;
        // 'b' follows each blob write that committed; the text write's result is not checked.
        if (writeRegValue(KesRegHiveCurrentUser, kKey, u"Blob", blobOf(generation)) == 1) {
          (void)!write(progress[1], "b", 1);
        }
        writeRegValue(KesRegHiveCurrentUser, kKey, u"Text", textOf(generation));
      }
    }
    close(progress[1]);
    // After the start mark, the parent waits for 0 to 2 committed blob writes; seen counts from -1
    // so that the 's' mark is included.
    const int commits = static_cast<int>(rng() % 3);
    for (int seen = -1; seen < commits;) {
      char mark = 0;
      pollfd ready{progress[0], POLLIN, 0};
      ASSERT_EQ(poll(&ready, 1, 30000), 1) << "the writer made no progress";
      if (read(progress[0], &mark, 1) == 1) {
        ++seen;
      }
    }
    close(progress[0]);
    // Up to 3 ms more pass before the kill, landing it at varied points of the next write.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(writer, SIGKILL);
    ASSERT_EQ(waitExit(writer), 128 + SIGKILL);

    KesBuffer blob;
    ASSERT_EQ(readRegValue(KesRegHiveCurrentUser, kKey, u"Blob", blob), 1) << kill;
    ASSERT_EQ(blob.Size(), 32768u);
    const uint32_t generation =
        blob[0] | (blob[1] << 8) | (blob[2] << 16) | (static_cast<uint32_t>(blob[3]) << 24);
    // The blob never goes back a generation, and every byte must match blobOf of the generation
    // its first 4 bytes name.
    ASSERT_GE(generation, lastBlob) << kill;
    const KesBuffer expected = blobOf(generation);
    ASSERT_EQ(std::memcmp(blob.GetByteBuffer(), expected.GetByteBuffer(), blob.Size()), 0) << kill;
    changes += generation != lastBlob ? 1 : 0;
    lastBlob = generation;

    KesString text;
    ASSERT_EQ(readRegValue(KesRegHiveCurrentUser, kKey, u"Text", text), 1) << kill;
    uint32_t textGeneration = 0;
    // The digits between "gen=" and the first ';' give the text's generation.
    ASSERT_TRUE(text.Mid(4, text.Find(u";") - 4).ScanUInt32(textGeneration)) << kill;
    ASSERT_GE(textGeneration, lastText);
    // The text is written after the blob of the same generation.
    ASSERT_LE(textGeneration, generation) << kill;
    ASSERT_EQ(text, textOf(textGeneration)) << kill;
    lastText = textGeneration;

    // The file must stay sound after each kill.
    ASSERT_EQ(integrityOf(hive), "ok") << kill;
  }
  // The kills must have landed while writes were going on, not only before them.
  EXPECT_GT(changes, kKills / 2);
}

}  // namespace
}  // namespace kes
