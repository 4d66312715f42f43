// HTTP benchmarks on loopback, each beside its baseline in the same run:
//   one KesAsyncHttpWorker::RequestAsync from a task (jump to the pool thread, exchange with a
//   fresh transfer handle on the connection the pool thread kept, jump back) against a plain
//   libcurl loop in one thread whose easy handle keeps its connection, on the same URL
//   (goal: at most 1.3 times);
//   a KesAsyncHttpDownloader download of a 200 MiB body into a file against "curl -o" of the
//   same URL (goal: at least 0.8 times curl's throughput, i.e. at most 1.25 times its time).

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KesAsyncHttpDownloader.h"
#include "KesAsyncHttpPool.h"
#include "KesAsyncHttpWorker.h"
#include "KesBenchRatio.h"
#include "KesTaskManager.h"

extern char** environ;

namespace {

using namespace kes;

constexpr int kHome = 2;
constexpr size_t kSmallBody = 512;
constexpr size_t kBigBody = 200u * 1024 * 1024;

httplib::Server server;
int port = 0;
std::string smallUrl;
std::string bigUrl;
KesAsyncHttpPool* pool = nullptr;
std::string targetPath;

// Runs |body| as one task on the home thread and waits for it.
template <class Body>
void runTask(Body body) {
  std::promise<void> done;
  KesTaskManager::QueueTaskRunnable(kHome, new KesTaskFunctionalRunnable([&](KesTask& task) {
                                      body(task);
                                      done.set_value();
                                    }));
  done.get_future().wait();
}

void BM_WorkerRequestAsync(benchmark::State& state) {
  const KesString url(smallUrl.c_str(), KesStringEncodingUTF8);
  runTask([&](KesTask& task) {
    for (auto _ : state) {
      KesAsyncHttpWorker worker(pool);
      worker.SetFullUrl(url);
      KesHttpResult result;
      if (worker.RequestAsync(task, result) != 1 || result.GetBodyLength() != kSmallBody) {
        state.SkipWithError("request failed");
        break;
      }
    }
  });
}
// Repeated, with the fastest repetition compared: the worker's request crosses three
// threads, so it suffers most from other work of the machine.
BENCHMARK(BM_WorkerRequestAsync)->UseRealTime()->Repetitions(5);

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_PlainCurlLoop(benchmark::State& state) {
  CURL* easy = curl_easy_init();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, smallUrl.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    const CURLcode code = curl_easy_perform(easy);
    if (code != CURLE_OK || body.size() != kSmallBody) {
      state.SkipWithError("request failed");
      break;
    }
  }
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_PlainCurlLoop)->UseRealTime()->Repetitions(5);

void BM_DownloaderThroughput(benchmark::State& state) {
  const KesString url(bigUrl.c_str(), KesStringEncodingUTF8);
  const KesString path(targetPath.c_str(), KesStringEncodingUTF8);
  runTask([&](KesTask& task) {
    for (auto _ : state) {
      KesAsyncHttpDownloader downloader(pool);
      downloader.SetFullUrl(url);
      downloader.SetTargetFilePath(path);
      KesHttpResult result;
      KesHttpDownloadProgress progress;
      if (downloader.RequestAsync(task, result, progress) != 1) {
        state.SkipWithError("request failed");
        break;
      }
      while (downloader.ContinueDownloadAsync(task, progress) == 1) {
      }
      if (progress.GetBytesOfProgress() != kBigBody) {
        state.SkipWithError("download incomplete");
        break;
      }
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigBody));
}
BENCHMARK(BM_DownloaderThroughput)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CurlCommandThroughput(benchmark::State& state) {
  for (auto _ : state) {
    const char* argv[] = {"curl",         "-s",   "--noproxy", "*", "-o", targetPath.c_str(),
                          bigUrl.c_str(), nullptr};
    pid_t child = 0;
    int status = 0;
    if (posix_spawnp(&child, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
        waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigBody));
}
BENCHMARK(BM_CurlCommandThroughput)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  static const std::string chunk(64 * 1024, 'q');
  server.Get("/small", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(kSmallBody, 's'), "application/octet-stream");
  });
  server.Get("/big", [](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(kBigBody, "application/octet-stream",
                                  [](size_t offset, size_t length, httplib::DataSink& sink) {
                                    (void)offset;
                                    sink.write(chunk.data(), std::min(length, chunk.size()));
                                    return true;
                                  });
  });
  // The library writes an answer's head and body separately; with Nagle on, every answer
  // after the first on a kept connection would wait for a delayed acknowledgement.
  server.set_tcp_nodelay(true);
  port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([] { server.listen_after_bind(); });
  smallUrl = "http://127.0.0.1:" + std::to_string(port) + "/small";
  bigUrl = "http://127.0.0.1:" + std::to_string(port) + "/big";
  char folder[] = "/tmp/kes-http-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    return 1;
  }
  targetPath = std::string(folder) + "/body.bin";

  curl_global_init(CURL_GLOBAL_DEFAULT);
  KesTaskManager::GlobalInitManager();
  KesTaskManager::StartTaskThread(kHome, "KesIO");
  pool = new KesAsyncHttpPool("Bench", 1);

  benchmark::Initialize(&argc, argv);
  kes::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("RequestAsync / plain libcurl request (fastest of 5)",
                      "BM_WorkerRequestAsync/repeats:5/real_time",
                      "BM_PlainCurlLoop/repeats:5/real_time", 1.3);
  reporter.PrintRatio("downloader time / curl -o time (goal: throughput >= 0.8)",
                      "BM_DownloaderThroughput/iterations:3/real_time",
                      "BM_CurlCommandThroughput/iterations:3/real_time", 1.25);
  benchmark::Shutdown();

  delete pool;
  KesTaskManager::StopTaskThread(kHome, kKesInfinite);
  curl_global_cleanup();
  server.stop();
  serving.join();
  std::remove(targetPath.c_str());
  rmdir(folder);
  return 0;
}
