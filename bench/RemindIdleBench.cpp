// Idle cost of the reminder polling: the polling client against the service simulator (a
// child process), with the standard threads, the HTTP pool and the log writer. Between two
// polls no thread may wake; only the 25 s poll itself wakes threads (thread 1 at its
// deadline, a pool thread for the exchange, the log writer). Samples the voluntary context
// switches of every thread but the measuring one each second, and splits them into the
// seconds around a poll and the quiet seconds between polls. The baseline is the same
// process in the same run before the polling starts.
//
// Usage: RemindIdleBench [seconds]   (default 60)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ConfigurationApi.h"
#include "KesAsyncHttpWorker.h"
#include "KesLogger.h"
#include "KesMessagePump.h"
#include "KesTaskManager.h"
#include "KesTaskRunnable.h"
#include "UserManager.h"

namespace {

using kes::KesString;

// One thread's name from comm and its voluntary context switch count from status.
struct ThreadSwitches {
  std::string name;
  uint64_t count = 0;
};

// Collects one entry per thread id of this process, leaving out the thread id in except.
std::map<std::string, ThreadSwitches> sample(pid_t except) {
  std::map<std::string, ThreadSwitches> result;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return result;
  }
  while (dirent* entry = readdir(dir)) {
    // Skips "." and ".." and the measuring thread, so that thread's own sleeps never count as
    // wake-ups.
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == except) {
      continue;
    }
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    ThreadSwitches& thread = result[entry->d_name];
    std::ifstream comm(base + "/comm");
    std::getline(comm, thread.name);
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // rfind at position 0 is a prefix test; the label is 24 characters long, and stoull skips
      // the tab that follows it.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        thread.count = std::stoull(line.substr(24));
      }
    }
  }
  closedir(dir);
  return result;
}

// Wake-ups per thread name between two samples.
std::map<std::string, uint64_t> delta(const std::map<std::string, ThreadSwitches>& before,
                                      const std::map<std::string, ThreadSwitches>& after) {
  // A thread absent from before counts from zero, one gone from after is dropped, and threads
  // sharing a name are summed: KesIO going from 50 to 57 adds 7 under "KesIO".
  std::map<std::string, uint64_t> out;
  for (const auto& [tid, thread] : after) {
    const auto it = before.find(tid);
    out[thread.name] += thread.count - (it != before.end() ? it->second.count : 0);
  }
  return out;
}

uint64_t sum(const std::map<std::string, uint64_t>& counts) {
  uint64_t total = 0;
  for (const auto& [name, count] : counts) {
    total += count;
  }
  return total;
}

// Incremented by Panel::ShowCounts; the measuring thread compares its value between samples to
// tell which seconds held a poll answer.
std::atomic<int> answers{0};

class Panel : public kesm::RemindPanel {
 public:
  void ShowCounts(const kesm::RemindCounts&) override { answers.fetch_add(1); }
  void RaiseAfterSound() override {}
};

class SilentPlayer : public kesm::RemindSoundPlayer {
 public:
  void Play(const KesString&) override {}
};

class Quiet : public kesm::DoNotDisturb {
 public:
  bool IsOn() override { return false; }
};

// Answers SyncQueryServerSetting with the simulator's address; every other command leaves its
// result untouched.
class Configuration : public kes::KesPublisherV3 {
 public:
  void OnDispatchEvent(kes::KesEventListenerObjectV3*, kes::KesObject*) override {}
  void OnExecute(kes::KesTask*,
                 const kes::KesCommandObjectV3* command,
                 kes::KesRunnable* result) override {
    if (command->CommandId() == kesm::SyncQueryServerSetting::kId) {
      // The cast holds only because this command id comes with this result type.
      static_cast<kes::KesCommandResultV3<kesm::SyncQueryServerSettingResult>*>(result)
          ->data.webServer = webServer;
    }
  }
  KesString webServer;
};

// Gives the manager only the KesmConfiguration publisher, returns relative paths unchanged, and
// hands out one Panel until DestroyPanel drops it.
class Environment : public kesm::RemindEnvironment {
 public:
  kes::KesPublisherV3* FindPublisher(const char16_t* name) override {
    return KesString(name).Compare(u"KesmConfiguration") == 0 ? &configuration : nullptr;
  }
  KesString AbsolutePathFromRelative(const char16_t* relative) override { return relative; }
  std::shared_ptr<kesm::RemindPanel> CurrentPanel() override { return panel; }
  void DestroyPanel(const std::shared_ptr<kesm::RemindPanel>&) override { panel.reset(); }
  Configuration configuration;
  std::shared_ptr<kesm::RemindPanel> panel = std::make_shared<Panel>();
};

// Starts the simulator on free loopback ports; returns its pid and web port.
pid_t startSimulator(int& port) {
  // The child's first stdout line reports the ports it bound.
  int out[2];
  if (pipe(out) != 0) {
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(out[0]);
    // Port 0 asks the operating system for free ports, so parallel runs do not collide.
    execl(DEVSERVER_PATH, DEVSERVER_PATH, "--http", "127.0.0.1:0", "--push", "127.0.0.1:0",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Closing the parent's write end lets read see end of file if the child exits before printing a
  // newline.
  close(out[1]);
  std::string line;
  char c;
  // Reads one byte at a time up to the first newline, so nothing after that line is consumed.
  while (read(out[0], &c, 1) == 1 && c != '\n') {
    line.push_back(c);
  }
  close(out[0]);
  const size_t at = line.find("http=127.0.0.1:");
  port = at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 15);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kes;
  // A non-numeric argument gives 0 measured seconds.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  int port = 0;
  const pid_t simulator = startSimulator(port);
  if (simulator <= 0 || port == 0) {
    std::fprintf(stderr, "the simulator did not start\n");
    return 1;
  }
  char pattern[] = "/tmp/RemindIdleBench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  // The log writer thread started here is among the threads sampled.
  startLogging(KesString(folder.c_str(), KesStringEncodingUTF8), u"QN");
  KesTaskManager::GlobalInitManager();
  KesTaskManager::StartOnMessagePumpThread(1, "KesUI");
  KesTaskManager::StartTaskThread(2, "KesIO");
  KesTaskManager::StartTaskThread(3, "KesHeavy");

  Environment environment;
  environment.configuration.webServer =
      KesString::FromUtf8("http://127.0.0.1:" + std::to_string(port));
  SilentPlayer player;
  Quiet quiet;
  // The manager gets raw pointers to environment, player and quiet, all locals of main that live
  // until main returns.
  auto manager = std::make_shared<kesm::UserManager>(&environment, &player, &quiet);
  std::atomic<bool> signedIn{false};
  std::atomic<bool> start{false};

  // Sign in through the pool (the polling sends its session cookie), then wait for the
  // measuring thread's baseline before polling starts.
  KesTaskManager::QueueTaskRunnable(
      1, new KesTaskFunctionalRunnable([&](KesTask& task) {
        KesAsyncHttpWorker worker;
        worker.SetFullUrl(KesString::FormatString(u"%s/P/Authorize/Login?_vn=1",
                                                  environment.configuration.webServer.GetString()));
        // Stores the session cookie in the pool so the polling requests send it.
        worker.SetUsePoolCookie(1);
        worker.SetContentType(u"application/x-www-form-urlencoded");
        worker.AppendXFormParam(u"enterprise", u"demo");
        worker.AppendXFormParam(u"account", u"alice");
        worker.AppendXFormParam(u"password", u"demo123");
        worker.AppendXFormParam(u"versionNumber", u"1");
        worker.AppendXFormParam(u"deviceID", u"{BENCH-DEVICE}");
        KesHttpResult result;
        // signedIn becomes true only when RequestAsync returns 1 and the server answers 200.
        signedIn = worker.RequestAsync(task, result) == 1 && result.GetStatusCode() == 200;
      }));

  int exitCode = 0;
  std::thread measure([&] {
    // The kernel thread id, which is the name of this thread's entry under /proc/self/task.
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    while (!signedIn) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One settling second keeps the sign-in exchange out of the baseline.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int baselineSeconds = 10;
    const auto idleBefore = sample(self);
    std::this_thread::sleep_for(std::chrono::seconds(baselineSeconds));
    const auto idle = delta(idleBefore, sample(self));

    // StartPolling runs as a runnable on thread 1, not on this measuring thread.
    KesTaskManager::QueueRunnable(1, new KesFunctionalRunnable([&] { manager->StartPolling(); }));
    while (answers.load() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Starts the window after the first answer plus one second, so the first poll's tail is not
    // counted.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // Each second: its wake-ups, and whether a poll answered in it or the second before.
    std::map<std::string, uint64_t> total, quietSeconds;
    int polls = 0;
    int quietCount = 0;
    auto previous = sample(self);
    int answersBefore = answers.load();
    bool lastHadPoll = false;
    for (int second = 0; second < seconds; ++second) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const auto now = sample(self);
      const int answersNow = answers.load();
      const bool poll = answersNow != answersBefore;
      // Counts every answer, even when two fall in one second.
      polls += answersNow - answersBefore;
      for (const auto& [name, count] : delta(previous, now)) {
        total[name] += count;
        // A second is quiet only when neither it nor the second before held an answer, because a
        // poll's wake-ups can spill into the next second; with answers in seconds 3 and 28,
        // seconds 3, 4, 28 and 29 are left out.
        if (!poll && !lastHadPoll) {
          quietSeconds[name] += count;
        }
      }
      quietCount += !poll && !lastHadPoll;
      lastHadPoll = poll;
      previous = now;
      answersBefore = answersNow;
    }

    std::printf("baseline: %d s before polling, %llu wake-ups\n", baselineSeconds,
                static_cast<unsigned long long>(sum(idle)));
    std::printf(
        "polling: %d s, %d polls, %llu wake-ups in total; %d quiet seconds between "
        "polls with %llu wake-ups\n",
        seconds, polls, static_cast<unsigned long long>(sum(total)), quietCount,
        static_cast<unsigned long long>(sum(quietSeconds)));
    for (const auto& [name, count] : total) {
      if (count > 0) {
        std::printf("  %-16s %6llu wake-ups (%llu between polls)\n", name.c_str(),
                    static_cast<unsigned long long>(count),
                    static_cast<unsigned long long>(quietSeconds[name]));
      }
    }
    // Divides all wake-ups in the window, quiet seconds included, by the number of answers.
    const double perPoll = polls > 0 ? static_cast<double>(sum(total)) / polls : 0.0;
    // With the default 60 s, 60 / 25 gives 2, so at least two polls and zero quiet wake-ups are
    // needed.
    const bool met = sum(quietSeconds) == 0 && polls >= seconds / 25;
    std::printf("ratio %-50s %7.2f\n", "wake-ups per poll", perPoll);
    std::printf("between polls: %llu wake-ups (goal 0), polls %d (goal >= %d) %s\n",
                static_cast<unsigned long long>(sum(quietSeconds)), polls, seconds / 25,
                met ? "met" : "MISSED");
    exitCode = met ? 0 : 2;
    // Closing the manager and posting quit from thread 1 lets KesMessagePump::Run return only
    // after Close has run.
    KesTaskManager::QueueRunnable(1, new KesFunctionalRunnable([&] {
                                    manager->Close();
                                    KesMessagePump::PostQuit(0);
                                  }));
  });
  // The main thread stays in this loop until the PostQuit queued by the measuring thread.
  KesMessagePump::Run();
  measure.join();
  KesTaskManager::StopTaskThread(3, kKesInfinite);
  KesTaskManager::StopTaskThread(2, kKesInfinite);
  KesTaskManager::StopOnMessagePumpThread();
  // Logging stops after every worker thread has stopped, so lines they write late still have a
  // writer.
  stopLogging();
  kill(simulator, SIGTERM);
  waitpid(simulator, nullptr, 0);
  std::system(("rm -rf " + folder).c_str());
  return exitCode;
}
