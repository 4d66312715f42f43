// Helpers of the push client's tests: an owner thread with tasks whose results the test
// thread awaits, a log captured to a folder, and a raw TCP peer (push server or proxy)
// that speaks the wire protocol byte by byte. Test code only.

#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KesLogger.h"
#include "KesLoopbackListener.h"
#include "KesTaskManager.h"
#include "KesTaskTestSupport.h"
#include "KesTickSource.h"
#include "ZimClient.h"
#include "ZimStreamReader.h"

namespace kes::test {

// The result of |future| when it comes within a generous bound, else -1.
inline int resultOf(std::future<int>& future, int timeoutMs = 10000) {
  if (future.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
    return -1;
  }
  return future.get();
}

inline int resultOf(std::future<int>&& future, int timeoutMs = 10000) {
  return resultOf(future, timeoutMs);
}

inline bool isReady(std::future<int>& future) {
  return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
}

// The log of a test, written to a folder of its own.
class LogCapture {
 public:
  LogCapture() {
    char pattern[] = "/tmp/ZimClientTest-XXXXXX";
    folder_ = mkdtemp(pattern);
    startLogging(KesString(folder_.c_str(), KesStringEncodingUTF8), u"QN");
  }
  ~LogCapture() {
    stopLogging();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far (ends the writer; later entries are lost).
  std::string Text() {
    stopLogging();
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      text += content.str();
    }
    return text;
  }

 private:
  std::string folder_;
};

// A listening socket on 127.0.0.1 and the one connection it accepts.
class TestPeer {
 public:
  TestPeer() {
    if (!listener_.IsListening()) {
      ADD_FAILURE() << "cannot listen";
    }
  }
  ~TestPeer() { Close(); }
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  int Port() const { return listener_.Port(); }

  bool Accept(int timeoutMs = 5000) {
    if (!listener_.HasPendingConnection(timeoutMs)) {
      return false;
    }
    fd_ = listener_.Accept();
    return fd_ >= 0;
  }

  // Whether a connection is waiting to be accepted.
  bool HasPendingConnection() { return listener_.HasPendingConnection(); }

  bool SendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) {
        return false;
      }
      done += static_cast<size_t>(sent);
    }
    return true;
  }

  bool Send(const ZimMessage& message) {
    const KesBuffer bytes = message.Serialize();
    return SendRaw(std::string(bytes.GetCharBuffer(), bytes.Size()));
  }

  // Reads until |marker| has arrived; returns everything read (empty on time-out or close).
  std::string ReadUntil(const std::string& marker, int timeoutMs = 5000) {
    std::string text;
    while (text.find(marker) == std::string::npos) {
      char buffer[4096];
      const ssize_t got = Receive(buffer, sizeof buffer, timeoutMs);
      if (got <= 0) {
        return std::string();
      }
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }

  // The next message the client sent, or null on time-out or close.
  std::shared_ptr<ZimMessage> Next(int timeoutMs = 5000) {
    while (queue_.empty()) {
      char buffer[4096];
      const ssize_t got = Receive(buffer, sizeof buffer, timeoutMs);
      if (got <= 0) {
        return nullptr;
      }
      std::vector<std::shared_ptr<ZimMessage>> messages;
      if (!reader_.Append(buffer, static_cast<size_t>(got), messages)) {
        ADD_FAILURE() << "the client sent an invalid stream";
        return nullptr;
      }
      queue_.insert(queue_.end(), messages.begin(), messages.end());
    }
    auto message = queue_.front();
    queue_.erase(queue_.begin());
    return message;
  }

  // Whether the client closes the connection within |timeoutMs|.
  bool ClosedByClient(int timeoutMs = 5000) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = Receive(buffer, sizeof buffer, timeoutMs);
      if (got == 0) {
        return true;
      }
      if (got < 0) {
        return false;
      }
    }
  }

  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  // > 0 bytes, 0 closed, -1 time-out or error.
  ssize_t Receive(char* buffer, size_t size, int timeoutMs) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, timeoutMs) <= 0) {
      return -1;
    }
    return ::recv(fd_, buffer, size, 0);
  }

  LoopbackListener listener_;
  int fd_ = -1;
  ZimStreamReader reader_;
  std::vector<std::shared_ptr<ZimMessage>> queue_;
};

// A fixture with an owner thread and a captured log.
class ZimClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    KesTaskManager::GlobalInitManager();
    log_ = std::make_unique<LogCapture>();
    owner_ = std::make_unique<Worker>();
  }
  void TearDown() override {
    for (auto& client : clients_) {
      runOn(owner_->key(), [&] { client->CloseSocket(); });
    }
    clients_.clear();
    owner_.reset();
    tickSource::useSystemTicks();
    log_.reset();
  }

  int Owner() const { return owner_->key(); }

  std::shared_ptr<ZimClient> NewClient(const KesString& proxy = KesString(),
                                       const KesString& user = KesString(),
                                       const KesString& password = KesString()) {
    auto client = runOn(Owner(), [&] { return ZimClient::Create(proxy, user, password); });
    clients_.push_back(client);
    return client;
  }

  std::future<int> Connect(const std::shared_ptr<ZimClient>& client,
                           const KesString& host,
                           int port) {
    return startTask(Owner(), [client, host, port](KesTask& task) {
      return client->ConnectAsync(task, host, port);
    });
  }

  // Starts a request of |type| with the client's next sequence; the response lands in
  // |response| (which must outlive the task).
  std::future<int> Request(const std::shared_ptr<ZimClient>& client,
                           uint8_t type,
                           std::shared_ptr<ZimResponse>* response = nullptr) {
    return startTask(Owner(), [client, type, response](KesTask& task) {
      std::shared_ptr<ZimResponse> got;
      const int result = client->RequestAsync(task, client->NewRequest(type), got);
      if (response != nullptr) {
        *response = got;
      }
      return result;
    });
  }

  size_t Waiting(const std::shared_ptr<ZimClient>& client) {
    return runOn(Owner(), [&] { return client->WaitingRequestCountForTesting(); });
  }

  std::string LogText() { return log_->Text(); }

  std::unique_ptr<LogCapture> log_;
  std::unique_ptr<Worker> owner_;
  std::vector<std::shared_ptr<ZimClient>> clients_;
};

}  // namespace kes::test
