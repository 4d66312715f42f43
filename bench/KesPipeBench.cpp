// Pipe benchmark, beside its baseline in the same run:
//   a small-message request/reply round trip between two tasks on two worker threads over
//   a KesAsyncNamedPipe (each receive hops to the pipe's receive thread and back) against a
//   raw socketpair(SOCK_SEQPACKET) ping-pong between two threads (goal: at most 4 times).
// Both report round trips per second. The pipe lives in a private runtime folder.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KesAsyncNamedPipe.h"
#include "KesBenchRatio.h"
#include "KesTaskManager.h"

namespace {

using namespace kes;

// The server and client tasks run on two different task threads, which main starts as "KesIO" and
// "KesHeavy", so every round trip crosses between threads.
constexpr int kServerThread = 2;
constexpr int kClientThread = 3;
// Round trips per timed iteration; setRoundTrips multiplies the iteration count by it.
constexpr int kBatch = 1000;
constexpr char16_t kPipeName[] = u"PipeBench";

// Queues |body| as a task on thread |key| and blocks until it returns its value; the promise is
// held by a shared_ptr so the runnable's copy keeps it alive wherever the runnable ends.
template <class R, class F>
R runTask(int key, F body) {
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  KesTaskManager::QueueTaskRunnable(
      key, new KesTaskFunctionalRunnable(
               [promise, body](KesTask& task) mutable { promise->set_value(body(task)); }));
  return future.get();
}

void setRoundTrips(benchmark::State& state) {
  // kIsRate divides the total by the measured seconds, e.g. 3 iterations × 1000 = 3000 round trips
  // over 0.1 s reads as 30000 per second.
  state.counters["round_trips_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
}

// One iteration: kBatch request/reply round trips of a 10-byte message.
void BM_PipeRoundTrip(benchmark::State& state) {
  auto server = std::make_shared<KesAsyncNamedPipe>();
  std::promise<int> served;
  auto servedFuture = served.get_future();
  // The server accepts one connection and echoes each message with its method raised by one, until
  // a receive fails when the client closes; it then reports how many it answered.
  KesTaskManager::QueueTaskRunnable(
      kServerThread, new KesTaskFunctionalRunnable([server, &served](KesTask& task) {
        int count = 0;
        if (server->ConnectAsServer(task, kPipeName, 0)) {
          KesSharedMessage request;
          while (server->ReceiveSharedMessage(task, request)) {
            request.SetMethod(static_cast<uint8_t>(request.GetMethod() + 1));
            server->SendSharedMessage(request);
            ++count;
          }
        }
        server->CloseConnection();
        served.set_value(count);
      }));
  // The client may only come once the server's socket exists.
  KesString path = KesAsyncNamedPipe::ServerPath(kPipeName);
  // Polls every millisecond; connecting before the socket file exists would fail.
  while (!std::filesystem::exists(path.UTF8String())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto client = std::make_shared<KesAsyncNamedPipe>();
  // The 10000 is the connect call's own time limit; the result is compared with
  // ClientResultConnected below.
  const int connected = runTask<int>(kClientThread, [client](KesTask& task) {
    return static_cast<int>(client->ConnectAsClient(task, kPipeName, 10000));
  });
  if (connected != KesAsyncNamedPipe::ClientResultConnected) {
    state.SkipWithError("the client could not connect");
    server->CloseConnection();
    return;
  }
  // Manual time: only the batch is timed, including the one hop onto the client thread that
  // runTask makes per batch.
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int ok = runTask<int>(kClientThread, [client](KesTask& task) {
      KesSharedMessage request(1, SharedMessageTypePlain);
      KesSharedMessage reply;
      for (int i = 0; i < kBatch; ++i) {
        // The server leaves WParam unchanged, so checking it against |i| matches each reply to its
        // own request.
        request.SetWParam(static_cast<uint32_t>(i));
        if (!client->SendSharedMessage(request) || !client->ReceiveSharedMessage(task, reply) ||
            reply.GetWParam() != static_cast<uint32_t>(i)) {
          return 0;
        }
      }
      return 1;
    });
    if (!ok) {
      state.SkipWithError("a round trip failed");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // Closing ends the server's receive loop; waiting for its count makes sure the server task is
  // done before the next run reuses the pipe name.
  client->CloseConnection();
  servedFuture.wait();
  setRoundTrips(state);
}
BENCHMARK(BM_PipeRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RawSeqpacketPingPong(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  // Echoes each packet back until recv returns 0 or an error, which the shutdown below causes.
  std::thread echo([fd = fds[1]] {
    unsigned char buffer[64];
    for (;;) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0 || send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) {
        return;
      }
    }
  });
  // Bytes 0 and 1 are fixed and the rest start at zero; byte 2 changes with each round trip.
  unsigned char message[10] = {0, 1};
  unsigned char reply[64];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      message[2] = static_cast<unsigned char>(i);
      if (send(fds[0], message, sizeof message, MSG_NOSIGNAL) != sizeof message ||
          recv(fds[0], reply, sizeof reply, 0) != sizeof message) {
        state.SkipWithError("a round trip failed");
        break;
      }
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  shutdown(fds[0], SHUT_RDWR);
  echo.join();
  close(fds[0]);
  close(fds[1]);
  setRoundTrips(state);
}
BENCHMARK(BM_RawSeqpacketPingPong)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp replaces the XXXXXX in place in the string's buffer.
  std::string folder = (std::filesystem::temp_directory_path() / "KesPipeBench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    return 1;
  }
  // Set before any pipe is made, so the pipe lives in the fresh private folder rather than the
  // user's shared one.
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  KesTaskManager::GlobalInitManager();
  KesTaskManager::StartTaskThread(kServerThread, "KesIO");
  KesTaskManager::StartTaskThread(kClientThread, "KesHeavy");
  benchmark::Initialize(&argc, argv);
  kes::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // UseManualTime adds the "/manual_time" suffix to the names the reporter keeps.
  reporter.PrintRatio("pipe round trip / raw seqpacket ping-pong", "BM_PipeRoundTrip/manual_time",
                      "BM_RawSeqpacketPingPong/manual_time", 4.0);
  benchmark::Shutdown();
  // The task threads stop only after every benchmark has run, so no pipe task is still queued on
  // them.
  KesTaskManager::StopTaskThread(kClientThread, kKesInfinite);
  KesTaskManager::StopTaskThread(kServerThread, kKesInfinite);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
