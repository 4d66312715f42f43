// Registry read benchmark: regUtil::readRegValue of a cached string value against a
// direct prepared-statement SELECT of the same row on the same database, both giving a
// KesString (goal: at most 1.5 times the SELECT's time). After Google Benchmark's table
// the program prints the ratio and the reads per second of each.

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include "KesRegUtil.h"
#include "KesString.h"

namespace {

// BM_DirectSelect binds lowercase narrow copies of these two strings, so a change to either here
// needs the same change there.
constexpr char16_t kKey[] = u"Software\\Quillon\\QuillonV1";
constexpr char16_t kName[] = u"WebServer";

struct Hive {
  Hive() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kes-bench-XXXXXX").string();
    // mkdtemp fills in the six X's in the caller's own buffer, which is why pattern is a writable
    // std::string rather than a literal.
    folder = mkdtemp(pattern.data());
    path = folder + "/user.db";
    // Must come before the first writeRegValue so the writes land in the scratch file; the last
    // argument 1 overrides any hive path already set in the environment.
    setenv("QUILLON_USER_HIVE", path.c_str(), 1);
    // A realistic hive: the value among a few hundred others.
    for (int i = 0; i < 300; ++i) {
      kes::regUtil::writeRegValue(kes::KesRegHiveCurrentUser, kKey,
                                  kes::KesString::FormatString(u"Value%d", i),
                                  kes::KesString(u"some setting"));
    }
    kes::regUtil::writeRegValue(kes::KesRegHiveCurrentUser, kKey, kName,
                                kes::KesString(u"https://collaboration.example.com:8443/"));
  }
  // Runs at static destruction after main returns and deletes the folder together with the
  // database.
  ~Hive() { std::filesystem::remove_all(folder); }
  std::string folder;
  std::string path;
};

// Function-local static: whichever benchmark calls this first creates and fills the hive, and
// every later call reuses it.
Hive& hive() {
  static Hive instance;
  return instance;
}

void BM_RegUtilRead(benchmark::State& state) {
  // Called only to build the hive before the timed loop, so the writes are never timed.
  hive();
  kes::KesString value;
  for (auto _ : state) {
    // Any result other than 1 ends the benchmark with an error instead of timing failed reads.
    if (kes::regUtil::readRegValue(kes::KesRegHiveCurrentUser, kKey, kName, value) != 1) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(value.GetString());
  }
}
BENCHMARK(BM_RegUtilRead);

void BM_DirectSelect(benchmark::State& state) {
  sqlite3* db = nullptr;
  // Goes through hive() so the file exists even when this benchmark runs alone under a filter.
  sqlite3_open_v2(hive().path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* statement = nullptr;
  // Prepared once outside the loop; each iteration only binds, steps and resets.
  sqlite3_prepare_v3(db, "SELECT data FROM RegValue WHERE key = ?1 AND name = ?2", -1,
                     SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  const std::string key = "software\\quillon\\quillonv1";
  const std::string name = "webserver";
  kes::KesString value;
  for (auto _ : state) {
    // SQLITE_STATIC lets SQLite use key's buffer without copying; key and name live until the
    // statement is finalized.
    sqlite3_bind_text(statement, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(statement, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    if (sqlite3_step(statement) != SQLITE_ROW) {
      state.SkipWithError("select failed");
      break;
    }
    // Reads the stored blob as UTF-16 and builds the same KesString result readRegValue yields.
    const auto* data = static_cast<const char16_t*>(sqlite3_column_blob(statement, 0));
    value = data;
    // Returns the statement to its start so the next step runs the query again.
    sqlite3_reset(statement);
    benchmark::DoNotOptimize(value.GetString());
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
}
BENCHMARK(BM_DirectSelect);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Skips aggregate rows such as mean and median, which appear when repetitions are requested.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        // Seconds per iteration.
        times_[run.benchmark_name()] = run.GetAdjustedRealTime() / 1e9;
      }
    }
  }

  // Prints nothing when either benchmark was filtered out or the baseline time is zero.
  void PrintRatio() const {
    const auto ours = times_.find("BM_RegUtilRead");
    const auto base = times_.find("BM_DirectSelect");
    if (ours == times_.end() || base == times_.end() || base->second <= 0) {
      return;
    }
    // For example 300 ns against 240 ns gives 1.25, which meets the 1.5 goal.
    const double ratio = ours->second / base->second;
    std::printf("reads/s regUtil::readRegValue %12.0f\n", 1 / ours->second);
    std::printf("reads/s direct SELECT         %12.0f\n", 1 / base->second);
    std::printf("ratio %-44s %6.2f (goal <= 1.50) %s\n", "readRegValue time / direct SELECT", ratio,
                ratio <= 1.5 ? "met" : "MISSED");
  }

 private:
  // Keyed by benchmark name; a later run with the same name overwrites the earlier one.
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
