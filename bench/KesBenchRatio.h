// Google Benchmark reporter that keeps every benchmark's time, so that a program can print
// its ratios against their baselines measured in the same run.

#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace kes::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions, the fastest one counts: it is the one least disturbed by other
      // work of the machine.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        keepFastest(times_, run.benchmark_name(), run.GetAdjustedRealTime());
        keepFastest(cpuTimes_, run.benchmark_name(), run.GetAdjustedCPUTime());
      }
    }
  }

  // Prints ours / base (time ratio); a goal of 0 only reports.
  // |cpu|: compare the benchmark thread's CPU time instead of the elapsed time.
  void PrintRatio(const char* what,
                  const std::string& ours,
                  const std::string& base,
                  double goal,
                  bool cpu = false) const {
    Print(what, Time(ours, cpu), Time(base, cpu), goal, /*throughput=*/false);
  }

  // Prints base / ours: the share of the baseline's throughput that ours reaches, for
  // benchmarks that do the same work per iteration; a goal of 0 only reports.
  void PrintThroughputRatio(const char* what,
                            const std::string& ours,
                            const std::string& base,
                            double goal,
                            bool cpu = false) const {
    Print(what, Time(ours, cpu), Time(base, cpu), goal, /*throughput=*/true);
  }

  // The fastest time of one iteration of |name|, in its benchmark's time unit
  // (nanoseconds unless it sets another), or 0 when it did not run.
  double Time(const std::string& name, bool cpu = false) const {
    const auto& times = cpu ? cpuTimes_ : times_;
    const auto found = times.find(name);
    return found != times.end() ? found->second : 0;
  }

 private:
  // |ours| / |base| for times, |base| / |ours| for throughput; a goal of 0 only reports.
  static void Print(const char* what, double ours, double base, double goal, bool throughput) {
    if (ours <= 0 || base <= 0) {
      std::printf("ratio %-50s (not measured)\n", what);
      return;
    }
    const double ratio = throughput ? base / ours : ours / base;
    if (goal <= 0) {
      std::printf("ratio %-50s %7.2f\n", what, ratio);
      return;
    }
    const bool met = throughput ? ratio >= goal : ratio <= goal;
    std::printf("ratio %-50s %7.2f (goal %s %.2f) %s\n", what, ratio,
                throughput ? ">=" : "<=", goal, met ? "met" : "MISSED");
  }

  static void keepFastest(std::map<std::string, double>& times,
                          const std::string& name,
                          double time) {
    auto found = times.find(name);
    if (found == times.end() || time < found->second) {
      times[name] = time;
    }
  }

  std::map<std::string, double> times_;
  std::map<std::string, double> cpuTimes_;
};

}  // namespace kes::bench
