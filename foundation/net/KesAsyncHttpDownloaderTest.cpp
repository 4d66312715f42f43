/*
 * Drives KesAsyncHttpDownloader against local servers from tasks on a managed home thread, using a
 * one-thread pool, and checks the file written, the progress counters and the result. The
 * fixture's Download helper calls RequestAsync, then calls ContinueDownloadAsync until it stops
 * returning 1, and records each piece's size and the position after it. The tests cover a
 * redirected body of several pieces, a 404, targets that cannot be created, bodies longer or
 * shorter than announced or without a length, and a redirect to another scheme.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KesAsyncHttpDownloader.h"
#include "KesAsyncHttpPool.h"
#include "KesHttpTestSupport.h"
#include "KesTaskManager.h"
#include "KesTaskTestSupport.h"
#include "KesTestSupport.h"

namespace kes {
namespace {

using namespace kes::test;

// Holds what one download run reports; pieces and positions get one entry for each
// ContinueDownloadAsync call that returned 1.
struct Outcome {
  int requested = 0;
  KesHttpResult result;
  KesHttpDownloadProgress progress;
  std::vector<uint32_t> pieces;
  std::vector<uint32_t> positions;
};

class HttpDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The task manager is initialised before the pool, because the pool's constructor starts its
    // threads through it.
    KesTaskManager::GlobalInitManager();
    // The pool has a single thread, so every downloader in a test shares it.
    pool_ = std::make_unique<KesAsyncHttpPool>("Down", 1);
  }
  void TearDown() override { pool_.reset(); }

  // Requests |url| into |path| and reads every piece, from a task of the home thread.
  Outcome Download(const KesString& url, const std::string& path) {
    return runTask(home_.key(), [&](KesTask& task) {
      Outcome outcome;
      KesAsyncHttpDownloader downloader(pool_.get());
      downloader.SetFullUrl(url);
      downloader.SetTargetFilePath(wide(path));
      outcome.requested = downloader.RequestAsync(task, outcome.result, outcome.progress);
      if (outcome.requested == 1) {
        // Progress may already be nonzero after RequestAsync, so each piece is measured as the
        // growth since the previous call.
        uint32_t before = outcome.progress.GetBytesOfProgress();
        while (downloader.ContinueDownloadAsync(task, outcome.progress) == 1) {
          outcome.pieces.push_back(outcome.progress.GetBytesOfProgress() - before);
          outcome.positions.push_back(outcome.progress.GetCurrentPosition());
          before = outcome.progress.GetBytesOfProgress();
        }
      }
      // After all the hops to the pool thread, the task must be back on the home thread.
      EXPECT_EQ(KesTaskManager::CurrentThreadKey(), home_.key());
      return outcome;
    });
  }

  Worker home_;
  std::unique_ptr<KesAsyncHttpPool> pool_;
  TempFolder folder_;
};

TEST_F(HttpDownloaderTest, LargeBodyArrivesInPiecesWithProgress) {
  // 204,817 bytes: three full 65,536-byte pieces make 196,608 bytes and leave 8,209 for a fourth,
  // hence at least 4 pieces below.
  std::string body(200 * 1024 + 17, '\0');
  for (size_t i = 0; i < body.size(); ++i) {
    // A varying byte pattern, so a piece that is written twice, skipped or out of order changes
    // the file.
    body[i] = static_cast<char>(i * 7 + i / 251);
  }
  LoopbackServer server;
  std::string agent;
  // The request starts at /old, so the body is reached only by following the redirect.
  server.server().Get("/old", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/package");
  });
  server.server().Get("/package",
                      [&](const httplib::Request& request, httplib::Response& response) {
                        agent = request.get_header_value("User-Agent");
                        response.set_content(body, "application/octet-stream");
                      });
  server.Start();
  const std::string path = folder_ / "package.bin";
  // Existing contents, so that matching the body shows the file was replaced rather than appended
  // to.
  writeBytes(path, "old contents that must go");

  const Outcome outcome = Download(server.Url("/old"), path);
  ASSERT_EQ(outcome.requested, 1);
  EXPECT_EQ(outcome.result.GetStatusCode(), 200u);
  EXPECT_EQ(outcome.result.GetBodyLength(), body.size());
  EXPECT_EQ(outcome.progress.GetBytesOfTotal(), body.size());
  EXPECT_EQ(outcome.progress.GetEndPosition(), body.size());
  EXPECT_EQ(outcome.progress.GetStartPosition(), 0u);
  EXPECT_EQ(outcome.progress.GetBytesOfProgress(), body.size());
  EXPECT_EQ(outcome.progress.IsCompleted(), 1);
  EXPECT_GE(outcome.pieces.size(), 4u);
  for (size_t i = 0; i < outcome.pieces.size(); ++i) {
    EXPECT_GT(outcome.pieces[i], 0u);
    EXPECT_LE(outcome.pieces[i], KesAsyncHttpDownloader::kPieceSize);
  }
  EXPECT_EQ(outcome.positions.back(), body.size());
  EXPECT_EQ(readBytes(path), body);
  // The agent header is fixed and does not depend on any agent name setting.
  EXPECT_EQ(agent, "KesAsyncHttpDownloader");
}

TEST_F(HttpDownloaderTest, NotFoundStillCreatesAnEmptyFile) {
  LoopbackServer server;
  server.Start();
  const std::string path = folder_ / "missing.bin";
  // Only RequestAsync is called here: the target is created once the status is read, even when
  // that status is an error.
  const Outcome outcome = runTask(home_.key(), [&](KesTask& task) {
    Outcome result;
    KesAsyncHttpDownloader downloader(pool_.get());
    downloader.SetFullUrl(server.Url("/nothing-here"));
    downloader.SetTargetFilePath(wide(path));
    result.requested = downloader.RequestAsync(task, result.result, result.progress);
    return result;
  });
  EXPECT_EQ(outcome.requested, 1);
  EXPECT_EQ(outcome.result.GetStatusCode(), 404u);
  // The target exists and is empty, since RequestAsync created it without writing any piece.
  EXPECT_EQ(modeOf(path) != 0xffffffffu, true);
  EXPECT_EQ(readBytes(path), "");
}

TEST_F(HttpDownloaderTest, TargetThatCannotBeCreatedReportsTheSystemError) {
  LoopbackServer server;
  server.server().Get("/p", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("data", "text/plain");
  });
  server.Start();
  writeBytes(folder_ / "file", "x");
  struct Case {
    std::string path;
    uint32_t error;
  };
  // A missing folder and a plain file used as a folder both give 3; the folder itself as the
  // target gives 5.
  const Case cases[] = {
      {folder_ / "no-such-folder/package.bin", 3},
      {folder_ / "file/package.bin", 3},
      {folder_.path(), 5},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Download(server.Url("/p"), c.path);
    EXPECT_EQ(outcome.requested, 0) << c.path;
    EXPECT_EQ(outcome.result.GetStatusCode(), KesAsyncHttpDownloader::kStatusFileNotCreated);
    EXPECT_EQ(outcome.result.GetWin32Error(), c.error) << c.path;
  }
}

TEST_F(HttpDownloaderTest, WritesNoMoreThanAnnouncedAndCountsUnannouncedBodies) {
  struct Case {
    const char* name;
    std::string answer;
    uint32_t total;
    std::string file;
    int completed;
  };
  // A 4-byte announcement followed by 9 bytes writes only 1234 and completes. Announcing 9 but
  // sending 4 leaves progress at 4 of 9, not completed. Without a length the total stays 0 while 6
  // bytes are written, so IsCompleted compares 6 with 0 and gives 0.
  const Case cases[] = {
      {"longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n123456789", 4, "1234",
       1},
      {"shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n1234", 9, "1234", 0},
      {"no length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n123456", 0, "123456", 0},
  };
  for (const Case& c : cases) {
    RawServer server(c.answer);
    // Every case uses the same path; RequestAsync replaces the file, so an earlier case's bytes
    // cannot remain.
    const std::string path = folder_ / "raw.bin";
    const Outcome outcome = Download(server.Url("/"), path);
    ASSERT_EQ(outcome.requested, 1) << c.name;
    EXPECT_EQ(outcome.progress.GetBytesOfTotal(), c.total) << c.name;
    EXPECT_EQ(readBytes(path), c.file) << c.name;
    EXPECT_EQ(outcome.progress.GetBytesOfProgress(), c.file.size()) << c.name;
    EXPECT_EQ(outcome.progress.IsCompleted(), c.completed) << c.name;
  }
}

TEST_F(HttpDownloaderTest, RedirectToAnotherSchemeIsNotFollowed) {
  // The file: Location is refused, so RequestAsync fails with status 0 before the target is
  // created.
  RawServer server(
      "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
  const std::string path = folder_ / "redirected.bin";
  const Outcome outcome = Download(server.Url("/"), path);
  EXPECT_EQ(outcome.requested, 0);
  EXPECT_EQ(outcome.result.GetStatusCode(), 0u);
  EXPECT_EQ(modeOf(path), 0xffffffffu);
}

}  // namespace
}  // namespace kes
