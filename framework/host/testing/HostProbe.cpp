// The framework host's test probe: initialises the framework as the desktop program does
// (this thread becomes thread 1 and runs the message pump), plays one scenario on thread 1
// and prints what it saw as "key=value" lines. The modules beside it print their exit
// callbacks. Usage: KesFrameworkHostProbe <scenario>; the log folder is
// $QUILLON_PROBE_LOGS, the manual clock starts at $QUILLON_PROBE_CLOCK_START and moves in
// 50 ms steps unless $QUILLON_PROBE_CLOCK_STILL is set.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <link.h>

#include "KesFrameworkV3.h"
#include "KesLogger.h"
#include "KesMessagePump.h"
#include "KesRegUtil.h"
#include "KesTask.h"
#include "KesTaskManager.h"
#include "KesTickSource.h"
#include "TestModuleApi.h"

#ifdef PROBE_WITH_TOOLKIT
#include "TavResources.h"
#endif

namespace {

using namespace kes;

// Each line is flushed at once, so it is out before whatever comes next, including anything the
// modules print.
void print(const char* key, const std::string& value) {
  std::printf("%s=%s\n", key, value.c_str());
  std::fflush(stdout);
}

void print(const char* key, long long value) {
  print(key, std::to_string(value));
}

// Counts the objects the dynamic loader has mapped. The callback returns 0 so that dl_iterate_phdr
// visits every one of them.
int loadedObjects() {
  int count = 0;
  dl_iterate_phdr(
      [](dl_phdr_info*, size_t, void* data) {
        ++*static_cast<int*>(data);
        return 0;
      },
      &count);
  return count;
}

// Prints whether the module was found. Only for a found module does it run the stats query on the
// given task and print the three counters.
void printStats(const char* prefix, KesPublisherV3* publisher, KesTask* task) {
  const std::string name(prefix);
  print((name + ".found").c_str(), publisher != nullptr ? 1 : 0);
  if (publisher == nullptr) {
    return;
  }
  const KesCommandV3<test::QueryModuleStats> query;
  const auto stats = Execute<test::ModuleStats>(publisher, task, query).data;
  print((name + ".entryCalls").c_str(), stats.entryCalls);
  print((name + ".loadedCalls").c_str(), stats.loadedCalls);
  print((name + ".loadedOnKey").c_str(), stats.loadedOnKey);
}

void scenarioLoad(KesTask& task) {
  KesFrameworkV3* framework = globalFrameworkV3();
  // Asking twice for the same name has to return the same publisher, because the second call finds
  // the entry already set.
  KesPublisherV3* first = framework->FindPublisher(u"Counter");
  KesPublisherV3* second = framework->FindPublisher(u"Counter");
  print("counter.same", first != nullptr && first == second ? 1 : 0);
  printStats("counter", first, &task);
  // From thread 2 the call blocks until thread 1 has run OnLoaded.
  task.JumpThread(kKesThreadKeyIO);
  // This call is made from thread 2, so it takes the path where FindPublisher queues OnLoaded to
  // thread 1 and waits for it.
  KesPublisherV3* slash = framework->FindPublisher(u"Slash");
  task.JumpThread(kKesThreadKeyUI);
  printStats("slash", slash, &task);
  printStats("backslash", framework->FindPublisher(u"Backslash"), &task);
#ifdef PROBE_WITH_TOOLKIT
  tav::TavResourceData data;
  // Looks up the text resource that the Counter module registered when its library loaded, and
  // prints it, or an empty value when the lookup fails.
  const int found = tav::tavFindResource(tav::tavFindModuleHandle(u"Counter"), 1, u"TXT", data);
  print("counter.resource",
        found ? std::string(reinterpret_cast<const char*>(data.data), data.size) : "");
  print("slash.handle", tav::tavFindModuleHandle(u"Slash") != nullptr ? 1 : 0);
#endif
  framework->QueueAppExit();
}

void scenarioMissing(KesTask&) {
  KesFrameworkV3* framework = globalFrameworkV3();
  // The difference in loaded objects shows whether the two lookups of unlisted names mapped any
  // library.
  const int before = loadedObjects();
  print("unlisted.found", framework->FindPublisher(u"Unlisted") != nullptr ? 1 : 0);
  print("unlisted.note", framework->FindPublisher(u"NotAModule") != nullptr ? 1 : 0);
  print("unlisted.newObjects", loadedObjects() - before);
  print("noentry.found", framework->FindPublisher(u"NoEntry") != nullptr ? 1 : 0);
  print("missing.found", framework->FindPublisher(u"Missing") != nullptr ? 1 : 0);
  // A second call for a module whose library failed to load goes through dlopen again, because its
  // handle was left null.
  print("missing.again", framework->FindPublisher(u"Missing") != nullptr ? 1 : 0);
  framework->QueueAppExit();
}

void scenarioBasics(KesTask&) {
  KesFrameworkV3* framework = globalFrameworkV3();
  print("version.full", framework->GetExeFullVersion().ToUtf8());
  print("version.number", framework->GetExeVersionNumber());
  print("settings", framework->GetSettingsPath().ToUtf8());
  print("path.relative", framework->AbsolutePathFromRelative(u"Asset\\shortmessage.wav").ToUtf8());
  print("path.slash", framework->AbsolutePathFromRelative(u"Asset/notification.wav").ToUtf8());
  print("path.absolute", framework->AbsolutePathFromRelative(u"/opt/x\\y.so").ToUtf8());

  // Settings: "written/read/equal" per value.
  auto report = [](const char* key, int written, int read, bool equal) {
    print(key, std::to_string(written) + "/" + std::to_string(read) + "/" + (equal ? "1" : "0"));
  };
  const KesString text = u"WebServer text";
  KesString textBack;
  int written = framework->WriteRegValue(nullptr, u"WebServer", text);
  int read = framework->ReadRegValue(nullptr, u"WebServer", textBack);
  report("reg.string", written, read, textBack.Compare(text) == 0);

  // The expected bytes are compared with memcmp over all 6 of them, not as a string.
  const KesBuffer bytes("\x89PNG\0\1", 6);
  KesBuffer bytesBack;
  written = framework->WriteRegValue(u"alice@demo", u"Portrait50Buffer", bytes);
  read = framework->ReadRegValue(u"alice@demo", u"Portrait50Buffer", bytesBack);
  report("reg.binary", written, read,
         bytesBack.Size() == 6 && std::memcmp(bytesBack.GetByteBuffer(), "\x89PNG\0\1", 6) == 0);

  uint32_t numberBack = 0;
  written = framework->WriteRegValue(u"alice@demo", u"Flags", 0x12345678u);
  read = framework->ReadRegValue(u"alice@demo", u"Flags", numberBack);
  report("reg.dword", written, read, numberBack == 0x12345678u);

  KesString longText;
  // The value is 5000 characters cycling through a to z. Example: i = 27 gives 'b'.
  for (int i = 0; i < 5000; ++i) {
    longText.AppendChar(static_cast<char16_t>(u'a' + i % 26));
  }
  KesString longBack;
  written = framework->WriteRegValue(nullptr, u"Long", longText);
  read = framework->ReadRegValue(nullptr, u"Long", longBack);
  report("reg.long", written, read, longBack.Compare(longText) == 0);

  KesString wrongType;
  // Reading the 32-bit value Flags into a string checks that a wrong-typed read fails; reading
  // Nothing checks that a missing value fails.
  print("reg.dwordAsString", framework->ReadRegValue(u"alice@demo", u"Flags", wrongType));
  print("reg.missing", framework->ReadRegValue(nullptr, u"Nothing", wrongType));
  uint32_t direct = 0;
  // Reads the value straight from the hive, using the settings path that InitKesFramework formed
  // from this program's product and key. This shows that a sub-key lands below the settings key.
  print("reg.where",
        regUtil::readRegValue(KesRegHiveCurrentUser, u"Software\\QuillonTest\\ProbeV1\\alice@demo",
                              u"Flags", direct));
  framework->QueueAppExit();
}

// Loads the modules named in $QUILLON_PROBE_MODULES (comma-separated), then exits twice.
void scenarioExit(KesTask&) {
  KesFrameworkV3* framework = globalFrameworkV3();
  const char* list = std::getenv("QUILLON_PROBE_MODULES");
  std::string names = list != nullptr ? list : "";
  size_t at = 0;
  // Each name runs up to the next comma or the end of the list. The final at = next + 1 moves past
  // the end, which stops the loop.
  while (at < names.size()) {
    size_t next = names.find(',', at);
    if (next == std::string::npos) {
      next = names.size();
    }
    const std::string name = names.substr(at, next - at);
    KesString wideName(name.c_str(), KesStringEncodingUTF8);
    print(("loaded." + name).c_str(), framework->FindPublisher(wideName) != nullptr ? 1 : 0);
    at = next + 1;
  }
  framework->QueueAppExit();
  // The second call must find the exit already requested and do nothing.
  framework->QueueAppExit();
}

// Moves the manual clock in 50 ms steps, each after thread 1 has finished with the last.
void driveClock(const std::atomic<bool>& finished) {
  // The clock moves at most 400 steps of 50 ms, or 20000 ms of manual time, and stops as soon as
  // the message pump has returned.
  for (int step = 0; step < 400 && !finished; ++step) {
    tickSource::advanceTicks(50);
    for (int round = 0; round < 2 && !finished; ++round) {
      // The flag is shared, so it stays valid even if the marker runs, or is destroyed, after this
      // loop has stopped waiting.
      auto seen = std::make_shared<std::atomic<bool>>(false);
      KesTaskManager::QueueRunnable(kKesThreadKeyUI,
                                    new KesFunctionalRunnable([seen] { *seen = true; }));
      // Spins until thread 1 has run the marker. Since the marker was queued after the clock
      // moved, work queued earlier on thread 1 has been served by then.
      while (!*seen && !finished) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The process exits with 2 both when no scenario is given and when the scenario is unknown.
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s load|missing|basics|exit\n", argv[0]);
    return 2;
  }
  const std::string scenario = argv[1];
  if (const char* logs = std::getenv("QUILLON_PROBE_LOGS")) {
    startLogging(KesString(logs, KesStringEncodingUTF8), u"QN");
  }
  const char* clockStart = std::getenv("QUILLON_PROBE_CLOCK_START");
  if (clockStart != nullptr) {
    // With a manual clock, ticks move only when driveClock or advanceTicks moves them, starting
    // from the given value.
    tickSource::useManualTicks(std::strtoull(clockStart, nullptr, 10));
  }

  // The framework is initialised on this thread, which makes it thread 1. The scenario is queued
  // and runs only once the message pump is running.
  globalFrameworkV3()->InitKesFramework(u"QuillonTest", u"ProbeV1");
  void (*body)(KesTask&) = scenario == "load"      ? scenarioLoad
                           : scenario == "missing" ? scenarioMissing
                           : scenario == "basics"  ? scenarioBasics
                           : scenario == "exit"    ? scenarioExit
                                                   : nullptr;
  if (body == nullptr) {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  // The scenario runs as a task on thread 1, so it can move between threads with JumpThread.
  KesTaskManager::QueueTaskRunnable(kKesThreadKeyUI, new KesTaskFunctionalRunnable(body));

  std::atomic<bool> finished{false};
  std::thread clock;
  // No clock thread is started when the clock is real, or when a manual clock is meant to stay
  // still.
  if (clockStart != nullptr && std::getenv("QUILLON_PROBE_CLOCK_STILL") == nullptr) {
    clock = std::thread([&finished] { driveClock(finished); });
  }
  // Run returns the code passed to PostQuit, which is 0 from finishAppExit. finished then releases
  // the clock thread.
  const int code = KesMessagePump::Run();
  finished = true;
  if (clock.joinable()) {
    clock.join();
  }
  print("run.exit", code);
  if (clockStart != nullptr) {
    // The number of manual milliseconds that passed between the clock's start and the end of the
    // main loop.
    print("quit.tick", static_cast<long long>(tickSource::tickCount64() -
                                              std::strtoull(clockStart, nullptr, 10)));
  }
  // Threads 2 and 3 are gone: what is posted to them never runs.
  auto ran = std::make_shared<std::atomic<int>>(0);
  // Both runnables target threads already stopped by finishAppExit. After a 20 ms wait, the
  // counter shows whether either of them ran.
  KesTaskManager::QueueRunnable(kKesThreadKeyIO, new KesFunctionalRunnable([ran] { ++*ran; }));
  KesTaskManager::QueueRunnable(kKesThreadKeyHeavy, new KesFunctionalRunnable([ran] { ++*ran; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  print("workers.ran", ran->load());
  stopLogging();
  return 0;
}
