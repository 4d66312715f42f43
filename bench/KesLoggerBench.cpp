// Logger benchmark: the sending thread's cost (its CPU time) of one Logger entry (KES_LOG
// with a formatted message, while the writer thread writes to a file) against formatting the
// same text into a KesString (goal: at most 3 times). The elapsed-time ratio is printed too.

#include <cstdint>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include "KesBenchRatio.h"
#include "KesLogger.h"

namespace {

using namespace kes;

void BM_LoggerEntry(benchmark::State& state) {
  const KesString function(u"KesTaskManager::QueueRunnable");
  int64_t id = 20002;
  for (auto _ : state) {
    KES_LOG(KesLogLevelInfo)
        .message.Format(u"%s ( %d ) %I64d %S", function.GetString(), 312, ++id, "KesTaskManager");
  }
}
BENCHMARK(BM_LoggerEntry);

void BM_FormatKesString(benchmark::State& state) {
  const KesString function(u"KesTaskManager::QueueRunnable");
  int64_t id = 20002;
  for (auto _ : state) {
    KesString text;
    text.Format(u"%s ( %d ) %I64d %S", function.GetString(), 312, ++id, "KesTaskManager");
    benchmark::DoNotOptimize(text.GetString());
  }
}
BENCHMARK(BM_FormatKesString);

void removeFolder(const std::string& folder) {
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') {
        unlink((folder + "/" + entry->d_name).c_str());
      }
    }
    closedir(dir);
  }
  rmdir(folder.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // The log goes to memory when it can: the benchmark sends entries far faster than a
  // disk takes them, and once the system holds back the writer for the disk, the
  // entries pile up and the sender's time goes into faulting in fresh memory for them,
  // which measures the disk, not the sender.
  char shmPattern[] = "/dev/shm/KesLoggerBench-XXXXXX";
  char tmpPattern[] = "/tmp/KesLoggerBench-XXXXXX";
  const char* made = mkdtemp(shmPattern);
  if (made == nullptr) {
    made = mkdtemp(tmpPattern);
  }
  if (made == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string folder = made;
  startLogging(KesString(folder.c_str(), KesStringEncodingUTF8), u"QN");
  benchmark::Initialize(&argc, argv);
  kes::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  stopLogging();
  removeFolder(folder);
  // The sender's own cost is its CPU time: on a machine with few cores the elapsed time
  // also holds the writer thread's turns on the same core.
  reporter.PrintRatio("Logger entry (sender CPU) / KesString::Format", "BM_LoggerEntry",
                      "BM_FormatKesString", 3.0, true);
  reporter.PrintRatio("Logger entry (elapsed) / KesString::Format", "BM_LoggerEntry",
                      "BM_FormatKesString", 0);
  benchmark::Shutdown();
  return 0;
}
