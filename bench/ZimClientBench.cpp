// Push client round trips over loopback, beside their baseline in the same run:
//   ZimClient: a task on the owner thread sends a keep-alive with RequestAsync and gets its
//   response (send thread, receiving thread and owner thread all take part);
//   baseline: a plain blocking socket ping-pong of the same request and response bytes
//   between the benchmark thread and the same responder.
// The responder thread cuts the requests out of the stream and answers each with 0x80 and
// the request's key, for both. Each iteration is a batch of kBatch round trips. After
// Google Benchmark's table the program prints both rates and the ratio (goal >= 0.5).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KesBenchRatio.h"
#include "KesLoopbackListener.h"
#include "KesTaskManager.h"
#include "ZimClient.h"
#include "ZimMessage.h"
#include "ZimStreamReader.h"

namespace {

constexpr int kBatch = 200;
constexpr int kOwnerKey = 2;

bool sendAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// Accepts connections one after the other and answers every request on them.
class Responder {
 public:
  Responder() {
    if (!listener_.IsListening()) {
      std::abort();
    }
    thread_ = std::thread([this] { Run(); });
    thread_.detach();
  }
  int Port() const { return listener_.Port(); }

 private:
  void Run() {
    for (;;) {
      const int fd = listener_.Accept();
      if (fd < 0) {
        return;
      }
      std::thread([fd] { Serve(fd); }).detach();
    }
  }

  static void Serve(int fd) {
    kes::ZimStreamReader reader;
    std::vector<std::shared_ptr<kes::ZimMessage>> messages;
    unsigned char buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0 || !reader.Append(buffer, static_cast<size_t>(got), messages)) {
        break;
      }
      for (const auto& message : messages) {
        const kes::KesBuffer bytes =
            kes::ZimResponse::Create(kes::kZimTypeAccepted, *message)->Serialize();
        if (!sendAll(fd, bytes.GetByteBuffer(), bytes.Size())) {
          break;
        }
      }
    }
    ::close(fd);
  }

  kes::test::LoopbackListener listener_;
  std::thread thread_;
};

Responder& responder() {
  static Responder instance;
  return instance;
}

template <class F>
int runTask(F body) {
  auto promise = std::make_shared<std::promise<int>>();
  auto future = promise->get_future();
  kes::KesTaskManager::QueueTaskRunnable(
      kOwnerKey, new kes::KesTaskFunctionalRunnable(
                     [promise, body](kes::KesTask& task) { promise->set_value(body(task)); }));
  return future.get();
}

void BM_ZimClientRoundTrip(benchmark::State& state) {
  kes::KesTaskManager::GlobalInitManager();
  kes::KesTaskManager::StartTaskThread(kOwnerKey, "KesIO");
  const int port = responder().Port();
  auto client = std::make_shared<std::shared_ptr<kes::ZimClient>>();
  if (!runTask([client, port](kes::KesTask& task) {
        *client = kes::ZimClient::Create();
        return (*client)->ConnectAsync(task, u"127.0.0.1", port);
      })) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    const int good = runTask([client](kes::KesTask& task) {
      int count = 0;
      for (int i = 0; i < kBatch; ++i) {
        std::shared_ptr<kes::ZimResponse> response;
        if ((*client)->RequestAsync(task, (*client)->NewRequest(kes::kZimTypeKeepAlive),
                                    response) == 0) {
          ++count;
        }
      }
      return count;
    });
    if (good != kBatch) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  runTask([client](kes::KesTask&) {
    (*client)->CloseSocket();
    return 0;
  });
  kes::KesTaskManager::StopTaskThread(kOwnerKey, kes::kKesInfinite);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ZimClientRoundTrip)->UseRealTime()->MinTime(2.0);

void BM_RawSocketPingPong(benchmark::State& state) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(static_cast<uint16_t>(responder().Port()));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  // The same bytes as the client's: keep-alive requests with growing sequence numbers,
  // answered by 0x80 with the same key.
  int64_t sequence = 0;
  unsigned char buffer[256];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      const kes::KesBuffer request =
          kes::ZimRequest::Create(kes::kZimTypeKeepAlive, ++sequence)->Serialize();
      if (!sendAll(fd, request.GetByteBuffer(), request.Size())) {
        state.SkipWithError("send failed");
        break;
      }
      // The response has the request's size with the type changed.
      size_t received = 0;
      while (received < request.Size()) {
        const ssize_t got = ::recv(fd, buffer + received, request.Size() - received, 0);
        if (got <= 0) {
          state.SkipWithError("receive failed");
          break;
        }
        received += static_cast<size_t>(got);
      }
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RawSocketPingPong)->UseRealTime()->MinTime(2.0);

void printRate(const kes::bench::RatioReporter& reporter, const char* name) {
  const double nanoseconds = reporter.Time(name);
  std::printf("%-50s %10.0f round trips/s\n", name,
              nanoseconds > 0 ? kBatch / nanoseconds * 1e9 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kes::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* ours = "BM_ZimClientRoundTrip/min_time:2.000/real_time";
  const char* base = "BM_RawSocketPingPong/min_time:2.000/real_time";
  printRate(reporter, ours);
  printRate(reporter, base);
  reporter.PrintThroughputRatio("ZimClient / raw socket ping-pong", ours, base, 0.5);
  benchmark::Shutdown();
  return 0;
}
