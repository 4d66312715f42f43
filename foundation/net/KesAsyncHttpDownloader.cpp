/*
 * Sends one HTTP request and streams its body into a file on a pool thread. The setters fill
 * Request. RequestAsync runs DoRequest on the downloader's thread key: it checks connectivity,
 * starts the exchange, sets the byte limit and opens the target, then keeps a Download.
 * ContinueDownloadAsync then runs DoContinue, which writes at most one piece per call until the
 * limit is reached, the stream ends or an error occurs. The thread key is taken from the pool at
 * construction and given back on destruction.
 */
#include "KesAsyncHttpDownloader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KesAsyncHttpPool.h"
#include "KesHttpTransport.h"
#include "KesLogger.h"
#include "KesTaskManager.h"
#include "KesTaskUtil.h"
#include "KesUnicode.h"

namespace kes {

namespace {

// Checks the folder part of the path: "a/b/c" checks "a/b", "/x" checks "/", and a bare name
// checks ".".
bool folderExists(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  struct stat info {};
  return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The Windows error numbers that callers and log readers expect for a file that cannot be
// created.
uint32_t fileCreateError(int error, const std::string& path) {
  switch (error) {
    case ENOENT:
      // ENOENT gives 2 when the containing folder exists, and 3, the same value as ENOTDIR, when
      // it does not.
      return folderExists(path) ? 2 : 3;
    case ENOTDIR:
      return 3;
    case EACCES:
    case EPERM:
    case EISDIR:
      return 5;
    case EROFS:
      return 19;
    case EMFILE:
    case ENFILE:
      return 4;
    case ENOSPC:
      return 112;
    case ENAMETOOLONG:
      return 206;
    case ETXTBSY:
    case EBUSY:
      return 32;
    // Any errno not listed above maps to 31.
    default:
      return 31;
  }
}

}  // namespace

// Everything the setters collected. RequestAsync copies the thread key into downloadThreadKey
// before the request runs.
struct KesAsyncHttpDownloader::Request {
  KesString agentName;
  KesString contentType;
  KesBuffer postContent;
  KesString fullUrl;
  http::KesHttpUrlParts url;
  KesString targetFilePath;
  int downloadThreadKey = 0;
};

// The state of one transfer kept between calls: limit caps the bytes written, written counts them,
// and piece is the reused read buffer. Destroying it closes the target file.
struct KesAsyncHttpDownloader::Download {
  ~Download() {
    if (file >= 0) {
      close(file);
    }
  }

  http::KesHttpExchange exchange;
  std::string contentType;
  int file = -1;
  uint64_t limit = 0;
  uint64_t written = 0;
  std::vector<unsigned char> piece;
};

KesAsyncHttpDownloader::KesAsyncHttpDownloader() : KesAsyncHttpDownloader(globalAsyncHttpPool()) {}

// Without a pool the thread key is 0, and both async calls then refuse to run.
KesAsyncHttpDownloader::KesAsyncHttpDownloader(KesAsyncHttpPool* pool)
    : threadKey_(pool != nullptr ? pool->SelectThreadKey() : 0),
      pool_(pool),
      request_(std::make_unique<Request>()) {}

KesAsyncHttpDownloader::~KesAsyncHttpDownloader() {
  // The Download, and so the open file, goes away before the thread key is handed back.
  download_.reset();
  if (pool_ != nullptr && threadKey_ != 0) {
    pool_->UnSelectThreadKey(threadKey_);
  }
}

void KesAsyncHttpDownloader::SetAgentName(const KesString& name) {
  request_->agentName = name;
}

void KesAsyncHttpDownloader::SetFullUrl(const KesString& url) {
  request_->fullUrl = url;
  // The URL is split at once; the split's result is not checked here.
  http::splitUrl(url, request_->url);
}

void KesAsyncHttpDownloader::SetPostContent(const KesString& contentType,
                                            const KesBuffer& content) {
  request_->contentType = contentType;
  // Guards against assigning the stored buffer to itself.
  if (&content != &request_->postContent) {
    request_->postContent = content;
  }
}

void KesAsyncHttpDownloader::SetTargetFilePath(const KesString& path) {
  request_->targetFilePath = path;
}

int KesAsyncHttpDownloader::RequestAsync(KesTask& task,
                                         KesHttpResult& result,
                                         KesHttpDownloadProgress& progress) {
  // Both a pool thread key and a caller on a managed thread are needed; otherwise it logs and
  // returns 0 without running anything.
  if (threadKey_ == 0 || KesTaskManager::CurrentThreadKey() == kKesThreadKeyNone) {
    KES_LOG(KesLogLevelError).message = u"download needs a pool thread and a managed caller";
    return 0;
  }
  request_->downloadThreadKey = threadKey_;
  const int succeeded =
      taskUtil::runOnThread(task, threadKey_, [this, &result] { return DoRequest(result); });
  // Progress is reset and both the total and the end position take the announced length, which is
  // 0 when none was announced.
  if (succeeded) {
    progress = KesHttpDownloadProgress();
    progress.bytesOfTotal_ = result.GetBodyLength();
    progress.endPosition_ = result.GetBodyLength();
  }
  return succeeded;
}

int KesAsyncHttpDownloader::ContinueDownloadAsync(KesTask& task,
                                                  KesHttpDownloadProgress& progress) {
  // Nothing runs until a RequestAsync has succeeded, since only that leaves a Download behind.
  if (threadKey_ == 0 || !download_ || KesTaskManager::CurrentThreadKey() == kKesThreadKeyNone) {
    return 0;
  }
  return taskUtil::runOnThread(task, threadKey_,
                               [this, &progress] { return DoContinue(progress); });
}

int KesAsyncHttpDownloader::DoRequest(KesHttpResult& result) {
  Request& request = *request_;
  // The previous Download is dropped first, closing its file, so a failed request leaves nothing
  // to continue.
  download_.reset();
  const std::string host = request.url.host.ToUtf8();
  const uint32_t flags = http::connectedStateFlags(host);
  // None of the modem, LAN or proxy flags set means no connection: noInternet_ is set and the
  // request is not sent.
  if ((flags & (http::kConnectionModem | http::kConnectionLan | http::kConnectionProxy)) == 0) {
    KES_LOG(KesLogLevelInfo).message.Format(u"No Internet State, Flag Value: %d", flags);
    result.noInternet_ = 1;
    return 0;
  }

  auto download = std::make_shared<Download>();
  download->contentType = request.contentType.ToUtf8();
  http::KesHttpRequestSpec spec;
  spec.agent = "KesAsyncHttpDownloader";
  spec.secure = request.url.scheme.CompareNoCase(u"https") == 0;
  spec.host = host;
  spec.port = request.url.port;
  spec.path = request.url.path.ToUtf8();
  spec.proxyMode = http::KesHttpProxyMode::kSystem;
  spec.followRedirects = true;
  // The request is a POST only when a body was set.
  spec.post = !request.postContent.IsEmpty();
  spec.contentType = download->contentType;
  spec.body = request.postContent.GetByteBuffer();
  spec.bodySize = request.postContent.Size();

  uint32_t error = 0;
  const http::KesHttpStep step = download->exchange.Start(spec, error);
  // Any step other than kDone counts as a failure: it is logged with the error and the exchange's
  // text.
  if (step != http::KesHttpStep::kDone) {
    KES_LOG(KesLogLevelInfo)
        .message.Format(u"download request failed (%u): %S", error,
                        download->exchange.FailureText().c_str());
    return 0;
  }
  result.statusCode_ = download->exchange.StatusCode();
  const std::optional<uint64_t> announced = download->exchange.ContentLength();
  // bodyLength_ is 32 bits wide, so a larger announced length is refused before any file is
  // created.
  if (announced && *announced > UINT32_MAX) {
    KES_LOG(KesLogLevelWarn).message.Format(u"download of %I64u bytes refused", *announced);
    return 0;
  }
  result.bodyLength_ = static_cast<uint32_t>(announced.value_or(0));
  // An announced 5000 bytes gives a limit of 5000. With no announcement, bodyLength_ stays 0 and
  // kMaxUnannouncedLength caps the write.
  download->limit = announced ? *announced : kMaxUnannouncedLength;

  const std::string path = request.targetFilePath.ToUtf8();
  // The target is opened only after a successful response, so a failed request leaves an existing
  // file alone. O_TRUNC then empties it.
  download->file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (download->file < 0) {
    // The HTTP status is replaced so the caller can tell a file error from a server answer.
    result.statusCode_ = kStatusFileNotCreated;
    result.win32Error_ = fileCreateError(errno, path);
    KES_LOG(KesLogLevelWarn)
        .message.Format(u"can't create %s: %S", request.targetFilePath.GetString(),
                        std::strerror(errno));
    return 0;
  }
  // Kept only on full success, which is what ContinueDownloadAsync checks for.
  download_ = std::move(download);
  return 1;
}

int KesAsyncHttpDownloader::DoContinue(KesHttpDownloadProgress& progress) {
  Download& download = *download_;
  // With limit 5000 and 4096 written, room is 904, so this read asks for 904 bytes rather than a
  // whole piece.
  const uint64_t room = download.limit - download.written;
  if (room == 0) {
    return 0;
  }
  download.piece.resize(kPieceSize);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(room, kPieceSize));
  uint32_t error = 0;
  const int64_t count = download.exchange.ReadFull(download.piece.data(), want, error);
  // A count of 0 ends the download quietly; only a negative count is logged as a failure.
  if (count <= 0) {
    if (count < 0) {
      KES_LOG(KesLogLevelInfo)
          .message.Format(u"download ended after %I64u bytes (%u): %S", download.written, error,
                          download.exchange.FailureText().c_str());
    }
    return 0;
  }
  size_t done = 0;
  // Partial writes resume at |done| and EINTR retries, so the whole piece reaches the file or the
  // call fails.
  while (done < static_cast<size_t>(count)) {
    const ssize_t wrote =
        write(download.file, download.piece.data() + done, static_cast<size_t>(count) - done);
    if (wrote < 0) {
      if (errno == EINTR) {
        continue;
      }
      KES_LOG(KesLogLevelWarn).message.Format(u"download write failed: %S", std::strerror(errno));
      return 0;
    }
    done += static_cast<size_t>(wrote);
  }
  download.written += static_cast<uint64_t>(count);
  // Progress counts with 32 bits, and the current position is the start position plus the bytes
  // received so far.
  progress.bytesOfProgress_ += static_cast<uint32_t>(count);
  progress.currentPosition_ = progress.startPosition_ + progress.bytesOfProgress_;
  return 1;
}

}  // namespace kes
