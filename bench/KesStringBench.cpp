// KesString benchmarks, each beside its baseline in the same run:
//   FromUTF8 of 1 MiB of mixed Chinese and ASCII text against QString::fromUtf8
//   (goal: at least half of Qt's throughput), and Format of a typical log line
//   against std::snprintf of the narrow equivalent (goal: at most twice its time).
// After Google Benchmark's table the program prints each ratio and whether it meets
// its goal.

#include <QString>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "KesString.h"

namespace {

std::string mixedText() {
  std::mt19937 rng(42);
  std::string text;
  text.reserve((1 << 20) + 16);
  static const char* kWords[] = {"reminder", "count", "ticket", "panel", "Quillon", "42", "id=7"};
  while (text.size() < (1 << 20)) {
    if (rng() % 2) {
      text += kWords[rng() % 7];
      text += ' ';
    } else {
      const int run = 1 + static_cast<int>(rng() % 6);
      for (int i = 0; i < run; ++i) {
        const uint32_t cp = 0x4E00 + rng() % (0x9FFF - 0x4E00);
        text += static_cast<char>(0xE0 | (cp >> 12));
        text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
  }
  return text;
}

const std::string& sample() {
  static const std::string text = mixedText();
  return text;
}

void BM_KesFromUTF8(benchmark::State& state) {
  const std::string& text = sample();
  kes::KesString s;
  for (auto _ : state) {
    s.FromUTF8(text.data(), static_cast<int>(text.size()));
    benchmark::DoNotOptimize(s.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KesFromUTF8);

void BM_QtFromUtf8(benchmark::State& state) {
  const std::string& text = sample();
  for (auto _ : state) {
    QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    benchmark::DoNotOptimize(s.constData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_QtFromUtf8);

void BM_KesFormat(benchmark::State& state) {
  const kes::KesString function(u"KesTaskManager::QueueRunnable");
  int64_t id = 20002;
  kes::KesString line;
  for (auto _ : state) {
    line.Format(u"%s ( %d ) %I64d %S", function.GetString(), 312, ++id, "KesTaskManager");
    benchmark::DoNotOptimize(line.GetString());
  }
}
BENCHMARK(BM_KesFormat);

void BM_Snprintf(benchmark::State& state) {
  const std::string function("KesTaskManager::QueueRunnable");
  long long id = 20002;
  char line[256];
  for (auto _ : state) {
    std::snprintf(line, sizeof line, "%s ( %d ) %lld %s", function.c_str(), 312, ++id,
                  "KesTaskManager");
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_Snprintf);

// Keeps the mean time per iteration of every benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }

  void PrintRatio(const char* what,
                  const char* ours,
                  const char* base,
                  double goal,
                  bool lowerIsBetter) const {
    const auto a = times_.find(ours);
    const auto b = times_.find(base);
    if (a == times_.end() || b == times_.end() || a->second <= 0) {
      return;
    }
    // Throughput ratio for conversions (base time / our time), time ratio for formats.
    const double ratio = lowerIsBetter ? a->second / b->second : b->second / a->second;
    const bool met = lowerIsBetter ? ratio <= goal : ratio >= goal;
    std::printf("ratio %-44s %6.2f (goal %s %.2f) %s\n", what, ratio,
                lowerIsBetter ? "<=" : ">=", goal, met ? "met" : "MISSED");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("FromUTF8 throughput / QString::fromUtf8", "BM_KesFromUTF8", "BM_QtFromUtf8",
                      0.5, false);
  reporter.PrintRatio("Format time / snprintf", "BM_KesFormat", "BM_Snprintf", 2.0, true);
  benchmark::Shutdown();
  return 0;
}
