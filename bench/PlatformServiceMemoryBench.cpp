// Memory of the idle platform service: starts QuilPlatformService in desktop mode in a
// scratch environment, lets it settle, and reads its proportional set size (PSS) and
// private memory from /proc/<pid>/smaps_rollup. Goal: under 10 MiB of private memory.
// The baseline is /bin/sleep measured the same way, for the shared-library floor.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::map<std::string, long> rollup(pid_t pid) {
  std::map<std::string, long> values;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long value = 0;
  std::string line;
  while (std::getline(in, line)) {
    char name[64] = {};
    if (sscanf(line.c_str(), "%63[^:]: %ld kB", name, &value) == 2) {
      values[name] = value;
    }
  }
  return values;
}

pid_t start(const char* path, const char* argument) {
  const pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    char* argv[] = {const_cast<char*>(path), const_cast<char*>(argument), nullptr};
    execve(path, argv, environ);
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path root = fs::path("/tmp") / ("qpmem-" + std::to_string(getpid()));
  fs::create_directories(root / "run");
  chmod((root / "run").c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  setenv("TMPDIR", root.c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("QUILLON_USER_HIVE", (root / "user.db").c_str(), 1);
  setenv("QUILLON_MACHINE_HIVE", (root / "machine.db").c_str(), 1);

  const pid_t service = start(SERVICE_PATH, "desktop");
  const pid_t baseline = start("/bin/sleep", "30");
  // Settled: pipes waiting, first update check over; the idle limit is 10 s away.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  auto ours = rollup(service);
  auto base = rollup(baseline);
  stop(service);
  stop(baseline);
  fs::remove_all(root);

  const long privateKiB = ours["Private_Clean"] + ours["Private_Dirty"];
  printf(
      "QuilPlatformService idle: Pss %ld KiB, Private %ld KiB (Clean %ld, Dirty %ld), Rss %ld "
      "KiB\n",
      ours["Pss"], privateKiB, ours["Private_Clean"], ours["Private_Dirty"], ours["Rss"]);
  printf("baseline /bin/sleep:      Pss %ld KiB, Private %ld KiB\n", base["Pss"],
         base["Private_Clean"] + base["Private_Dirty"]);
  if (base["Pss"] > 0) {
    printf("ratio %-50s %.2f\n", "service PSS / sleep PSS", double(ours["Pss"]) / base["Pss"]);
  }
  const bool met = ours["Pss"] > 0 && privateKiB < 10 * 1024;
  printf("goal: private memory under 10240 KiB: %s\n", met ? "met" : "MISSED");
  return ours["Pss"] > 0 ? 0 : 1;
}
