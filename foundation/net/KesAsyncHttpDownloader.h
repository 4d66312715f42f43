// KesAsyncHttpDownloader: fetches one URL into a file, piece by piece, from a cooperative
// task, so that large packages never sit in memory and progress shows between pieces.
//
// RequestAsync sends the request on the downloader's pool thread, reads the status and the
// announced length and creates (replaces) the target file; each ContinueDownloadAsync then
// moves one piece of at most 65,536 bytes from the network to the file. The calling task
// jumps to the pool thread for every call and back before it returns (also on exceptions).
//
//   KesAsyncHttpDownloader downloader;
//   downloader.SetFullUrl(url);
//   downloader.SetTargetFilePath(path);
//   KesHttpResult result;
//   KesHttpDownloadProgress progress;
//   if (downloader.RequestAsync(task, result, progress) == 1 && result.GetStatusCode() == 200) {
//     while (downloader.ContinueDownloadAsync(task, progress) == 1) { show(progress); }
//     ok = progress.IsCompleted();
//   }
//
// Redirects to http and https addresses are followed; https runs over TLS with the
// system's certificate checks; the system proxy (http_proxy, HTTP_PROXY) is used when set.
// Results: RequestAsync fails (0) with the no-internet flag when the machine reports no
// network, with status (uint32_t)-100 and the system error (2 file not found, 3 path not
// found, 5 access denied, ...) when the file cannot be created, and with the status left at
// 0 for every other failure (no answer, or an answer of 4 GiB or more). The file receives at
// most the announced length, or 1 GiB when no length is announced.
//
// Thread: the calls only from inside a KesTask on a managed thread, one task at a time. The
// pool must outlive the downloader, which keeps its pool thread from construction on.

#pragma once

#include <cstdint>
#include <memory>

#include "KesBuffer.h"
#include "KesExport.h"
#include "KesHttpResult.h"
#include "KesString.h"
#include "KesTask.h"

namespace kes {

class KesAsyncHttpPool;

class KES_EXPORT KesHttpDownloadProgress {
 public:
  uint32_t GetBytesOfTotal() const { return bytesOfTotal_; }
  uint32_t GetBytesOfProgress() const { return bytesOfProgress_; }
  uint32_t GetStartPosition() const { return startPosition_; }
  uint32_t GetEndPosition() const { return endPosition_; }
  uint32_t GetCurrentPosition() const { return currentPosition_; }
  int IsCompleted() const { return bytesOfProgress_ == bytesOfTotal_ ? 1 : 0; }

 private:
  friend class KesAsyncHttpDownloader;

  uint32_t bytesOfTotal_ = 0;
  uint32_t bytesOfProgress_ = 0;
  uint32_t startPosition_ = 0;
  uint32_t endPosition_ = 0;
  uint32_t currentPosition_ = 0;
};

class KES_EXPORT KesAsyncHttpDownloader {
 public:
  static constexpr uint32_t kPieceSize = 65536;
  static constexpr uint32_t kStatusFileNotCreated = static_cast<uint32_t>(-100);
  // The most a download without announced length writes.
  static constexpr uint32_t kMaxUnannouncedLength = 1u << 30;

  KesAsyncHttpDownloader();
  explicit KesAsyncHttpDownloader(KesAsyncHttpPool* pool);
  ~KesAsyncHttpDownloader();
  KesAsyncHttpDownloader(const KesAsyncHttpDownloader&) = delete;
  KesAsyncHttpDownloader& operator=(const KesAsyncHttpDownloader&) = delete;

  // Kept only; every request identifies itself as "KesAsyncHttpDownloader".
  void SetAgentName(const KesString& name);
  void SetFullUrl(const KesString& url);
  void SetPostContent(const KesString& contentType, const KesBuffer& content);
  void SetTargetFilePath(const KesString& path);

  int RequestAsync(KesTask& task, KesHttpResult& result, KesHttpDownloadProgress& progress);
  int ContinueDownloadAsync(KesTask& task, KesHttpDownloadProgress& progress);

  struct Request;
  struct Download;

 private:
  int DoRequest(KesHttpResult& result);
  int DoContinue(KesHttpDownloadProgress& progress);

  int threadKey_ = 0;
  KesAsyncHttpPool* pool_ = nullptr;
  std::unique_ptr<Request> request_;
  std::shared_ptr<Download> download_;
};

}  // namespace kes
