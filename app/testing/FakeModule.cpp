// A stand-in for the configuration or the sign-in module in the program's tests (test code
// only). It logs and prints every command it receives, as
//   "command <module> <id> <name> thread=<key>"
// and its exit callbacks as "exit <module> OnAppExit". Its answers come from the
// environment:
//   QUILLON_FAKE_CHECK_CODE   the result code of UICommandCheckUpdate (default 0)
//   QUILLON_FAKE_EXIT_ON      a command id after which the module requests the
//                             application exit (as the sign-in dialog's close would)
//   QUILLON_FAKE_ABORT_ON     a command id on which the module aborts the process
//   QUILLON_FAKE_CHECK_UNTIL  a file: UICommandCheckUpdate waits (the task sleeps, thread 1
//                             goes on) until it exists, at most 20 s
// On UICommandLaunchSignIn it also prints which of the program's shared resources it
// reaches through the main program's handle, as the modules' dialogs do:
//   "program resources: PNG 300=1 PNG 301=1 ..."

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "ConfigurationApi.h"
#include "KesComponentEntry.h"
#include "KesFrameworkV3.h"
#include "KesLogger.h"
#include "KesTaskManager.h"
#include "SignInApi.h"
#include "TavModule.h"
#include "TavResources.h"

#ifndef FAKE_MODULE_NAME
#error "FAKE_MODULE_NAME names the module"
#endif

namespace {

using namespace kes;

int numberFromEnvironment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? std::atoi(value) : fallback;
}

void report(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
  KES_LOG(KesLogLevelInfo).message.Format(u"Fake module: %S", line);
}

class FakePublisher : public KesPublisherV3 {
 public:
  void OnDispatchEvent(KesEventListenerObjectV3*, KesObject*) override {}
  void OnExecute(KesTask* task, const KesCommandObjectV3* command, KesRunnable* result) override {
    char line[256];
    std::snprintf(line, sizeof(line), "command %s %u %s thread=%d", FAKE_MODULE_NAME,
                  command->CommandId(), command->CommandName().ToUtf8().c_str(),
                  KesTaskManager::CurrentThreadKey());
    report(line);
    const char* until = std::getenv("QUILLON_FAKE_CHECK_UNTIL");
    if (command->CommandId() == kesm::UICommandCheckUpdate::kId && until != nullptr) {
      for (int i = 0; i < 400 && access(until, F_OK) != 0; ++i) {
        task->AwaitTimeOut(50);
      }
    }
    if (command->CommandId() == kesm::UICommandCheckUpdate::kId && result != nullptr) {
      static_cast<KesCommandResultV3<kesm::UICommandCheckUpdateResult>*>(result)->data.code =
          numberFromEnvironment("QUILLON_FAKE_CHECK_CODE", kesm::kCheckUpdateNothingToDo);
    }
    if (static_cast<int>(command->CommandId()) ==
        numberFromEnvironment("QUILLON_FAKE_ABORT_ON", -1)) {
      std::abort();
    }
    if (command->CommandId() == kesm::UICommandLaunchSignIn::kId) {
      ReportProgramResources();
    }
    if (static_cast<int>(command->CommandId()) ==
        numberFromEnvironment("QUILLON_FAKE_EXIT_ON", -1)) {
      globalFrameworkV3()->QueueAppExit();
    }
  }

 private:
  static void ReportProgramResources() {
    std::string line = "program resources:";
    const struct {
      const char16_t* type;
      const char* typeName;
      int id;
    } resources[] = {{u"PNG", "PNG", 300}, {u"PNG", "PNG", 301}, {u"PNG", "PNG", 310},
                     {u"PNG", "PNG", 321}, {u"PNG", "PNG", 800}, {u"LUA", "LUA", 101},
                     {u"LUA", "LUA", 139}};
    for (const auto& resource : resources) {
      tav::TavResourceData data;
      const int found =
          tav::tavFindResource(tav::tavMainModuleInstance(), resource.id, resource.type, data);
      line += std::string(" ") + resource.typeName + " " + std::to_string(resource.id) + "=" +
              std::to_string(found);
    }
    report(line.c_str());
  }
};

class FakeEntry : public KesComponentEntry {
 public:
  KesPublisherV3* GetPublisher() override { return &publisher_; }
  void OnLoaded() override { report("loaded " FAKE_MODULE_NAME); }
  void OnAppExit(int* allWorkDone) override {
    *allWorkDone = 1;
    report("exit " FAKE_MODULE_NAME " OnAppExit");
  }
  void OnAppExitCountDown(int, int* allWorkDone) override { *allWorkDone = 1; }

 private:
  FakePublisher publisher_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) kes::KesComponentEntry* KesEntry() {
  static FakeEntry entry;
  return &entry;
}
