// Start-up of a refused second copy of the desktop program: the time from exec to the first
// frame of its message dialog, and its proportional set size (PSS) while the dialog is up,
// against QuillonStartBaseline (a minimal Qt 6 program showing one translucent frameless
// window, built from the same Qt), measured the same way in the same run. Goals: time at
// most 1.5 times the baseline's, PSS at most 2 times.
//
// The bench holds the single-instance lock itself in a scratch working folder, so the
// program started there is a second copy. Its first frame is the log line it writes right
// after the dialog's show animation drew its first frame; the log's time stamps are local
// wall-clock time, as is the baseline's report. Both run on Qt's offscreen platform unless
// QT_QPA_PLATFORM names another. The fastest of the repetitions counts.
//
// Usage: QuillonStartBench [repetitions]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "QuillonInstanceLock.h"
#include "QuillonWorkFolder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

long long wallClockMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

long pssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    long value = 0;
    if (std::sscanf(line.c_str(), "Pss: %ld kB", &value) == 1) {
      return value;
    }
  }
  return -1;
}

pid_t start(const std::string& program, const std::string& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::freopen(out.c_str(), "w", stdout) == nullptr ||
        std::freopen("/dev/null", "w", stderr) == nullptr) {
      _exit(126);
    }
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execve(program.c_str(), argv, environ);
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      return;
    }
    std::this_thread::sleep_for(milliseconds(25));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Milliseconds since the epoch of the log entry that holds |message|, from its local
// "MM-DD hh:mm:ss.mmm" stamp (the year and the time zone are today's).
std::optional<long long> loggedAt(const fs::path& folder, const std::string& message) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    const std::string text = readAll(entry.path());
    const size_t at = text.find(message);
    if (at == std::string::npos) {
      continue;
    }
    const size_t head = text.rfind("<- ", at);
    int month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    if (head == std::string::npos || std::sscanf(text.c_str() + head, "<- %d-%d %d:%d:%d.%d",
                                                 &month, &day, &hour, &minute, &second, &ms) != 6) {
      return std::nullopt;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&local)) * 1000 + ms;
  }
  return std::nullopt;
}

struct Sample {
  long long startMs = -1;  // exec to first frame
  long pss = -1;
};

// Waits up to 20 s for |ready| to give the first frame's time.
template <typename Ready>
std::optional<long long> waitFor(Ready ready) {
  for (int i = 0; i < 800; ++i) {
    if (auto at = ready()) {
      return at;
    }
    std::this_thread::sleep_for(milliseconds(25));
  }
  return std::nullopt;
}

Sample measureProgram(const fs::path& logFolder, const fs::path& scratch) {
  fs::remove_all(logFolder);
  fs::create_directories(logFolder);
  fs::permissions(logFolder, fs::perms::owner_all);
  const long long begin = wallClockMs();
  const pid_t pid = start(QUILLON_PROGRAM, (scratch / "program.out").string());
  Sample sample;
  if (auto at = waitFor([&] { return loggedAt(logFolder, "Message dialog showing"); })) {
    sample.startMs = *at - begin;
    // The show animation has ended and the dialog rests.
    std::this_thread::sleep_for(milliseconds(500));
    sample.pss = pssKiB(pid);
  }
  stop(pid);
  return sample;
}

Sample measureBaseline(const fs::path& scratch) {
  const fs::path out = scratch / "baseline.out";
  fs::remove(out);
  const long long begin = wallClockMs();
  const pid_t pid = start(QUILLON_BASELINE, out.string());
  Sample sample;
  auto painted = waitFor([&]() -> std::optional<long long> {
    long long at = 0;
    if (std::sscanf(readAll(out).c_str(), "painted %lld", &at) == 1) {
      return at;
    }
    return std::nullopt;
  });
  if (painted) {
    sample.startMs = *painted - begin;
    std::this_thread::sleep_for(milliseconds(500));
    sample.pss = pssKiB(pid);
  }
  stop(pid);
  return sample;
}

void printRatio(const char* what, double ours, double base, double goal) {
  if (ours <= 0 || base <= 0) {
    std::printf("ratio %-50s (not measured)\n", what);
    return;
  }
  const double ratio = ours / base;
  std::printf("ratio %-50s %7.2f (goal <= %.2f) %s\n", what, ratio, goal,
              ratio <= goal ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path scratch =
      fs::temp_directory_path() / ("quillon-start-" + std::to_string(getpid()));
  fs::create_directories(scratch / "state");
  setenv("XDG_STATE_HOME", (scratch / "state").c_str(), 1);
  setenv("HOME", scratch.c_str(), 1);
  setenv("QUILLON_USER_HIVE", (scratch / "user.db").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);

  // This process plays the running copy.
  const quillon::QuillonWorkFolder folders =
      quillon::QuillonWorkFolder::Prepare(quillon::QuillonWorkFolder::FromEnvironment());
  quillon::QuillonInstanceLock lock;
  if (lock.Acquire(folders.workFolder) != quillon::QuillonInstanceLock::kFirstCopy) {
    std::fprintf(stderr, "cannot hold the lock in %s\n", folders.workFolder.c_str());
    return 1;
  }

  Sample best;
  Sample baseline;
  for (int i = 0; i < repetitions; ++i) {
    const Sample ours = measureProgram(folders.logFolder, scratch);
    const Sample base = measureBaseline(scratch);
    std::printf("run %d: second copy %lld ms, %ld KiB PSS; baseline %lld ms, %ld KiB PSS\n", i + 1,
                ours.startMs, ours.pss, base.startMs, base.pss);
    std::fflush(stdout);
    auto keep = [](Sample& kept, const Sample& sample) {
      if (sample.startMs >= 0 && (kept.startMs < 0 || sample.startMs < kept.startMs)) {
        kept.startMs = sample.startMs;
      }
      if (sample.pss > 0 && (kept.pss < 0 || sample.pss < kept.pss)) {
        kept.pss = sample.pss;
      }
    };
    keep(best, ours);
    keep(baseline, base);
  }
  lock.Release();
  std::error_code ignored;
  fs::remove_all(scratch, ignored);

  printRatio("second copy: exec to first dialog frame", static_cast<double>(best.startMs),
             static_cast<double>(baseline.startMs), 1.5);
  printRatio("second copy: PSS with the dialog up", static_cast<double>(best.pss),
             static_cast<double>(baseline.pss), 2.0);
  return 0;
}
