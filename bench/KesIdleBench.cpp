// Idle cost: a program with the three standard threads (1 "KesUI" running the poll loop,
// 2 "KesIO", 3 "KesHeavy"), a pool of three dynamic worker threads and the log writer, all
// idle, must wake its threads at most once per second in total. Counts the voluntary
// context switches of every thread but the measuring one in /proc/self/task/*/status.
//
// Usage: KesIdleBench [seconds]   (default 30)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "KesLogger.h"
#include "KesMessagePump.h"
#include "KesTaskManager.h"

namespace {

std::map<std::string, uint64_t> switches(pid_t except) {
  std::map<std::string, uint64_t> result;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return result;
  }
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == except) {
      continue;
    }
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        result[entry->d_name] = std::stoull(line.substr(24));
      }
    }
  }
  closedir(dir);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kes;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  char pattern[] = "/tmp/KesIdleBench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  startLogging(KesString(folder.c_str(), KesStringEncodingUTF8), u"QN");
  KesTaskManager::GlobalInitManager();
  KesTaskManager::StartOnMessagePumpThread(1, "KesUI");
  KesTaskManager::StartTaskThread(2, "KesIO");
  KesTaskManager::StartTaskThread(3, "KesHeavy");
  int pool[3];
  for (int& key : pool) {
    key = KesTaskManager::StartDynamicTaskThread("KesHttp");
  }
  KES_LOG(KesLogLevelInfo).message = u"idle benchmark starts";

  std::thread measure([&] {
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let start-up settle
    const auto before = switches(self);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = switches(self);
    uint64_t total = 0;
    for (const auto& [tid, count] : after) {
      const auto it = before.find(tid);
      total += count - (it != before.end() ? it->second : 0);
    }
    const double perSecond = static_cast<double>(total) / seconds;
    std::printf("idle %d s, %zu threads: %llu wake-ups in total, %.3f per second (goal <= 1) %s\n",
                seconds, after.size(), static_cast<unsigned long long>(total), perSecond,
                perSecond <= 1.0 ? "met" : "MISSED");
    KesTaskManager::QueueRunnable(1,
                                  new KesFunctionalRunnable([] { KesMessagePump::PostQuit(0); }));
  });
  KesMessagePump::Run();
  measure.join();
  for (int key : pool) {
    KesTaskManager::StopTaskThread(key, kKesInfinite);
  }
  KesTaskManager::StopTaskThread(3, kKesInfinite);
  KesTaskManager::StopTaskThread(2, kKesInfinite);
  KesTaskManager::StopOnMessagePumpThread();
  stopLogging();
  std::system(("rm -rf " + folder).c_str());
  return 0;
}
