// QuillonNotification <id>: the update notification the platform service starts when a
// verified package is ready (see NotificationRun.h). Logs go to the user's private
// "Quillon/NotificationLog" folder.
//
// Environment:
//   QUILLON_NOTIFICATION_OUTPUT  a file that receives, when the program ends, the id, the
//                                detail reply's method and its text, one a line (written
//                                beside it and renamed, so a reader sees all or nothing)
//   QUILLON_NOTIFICATION_PRESS   the name of a button ("button1", "button2", "XButton") that
//                                is clicked as soon as the window has been shown, for
//                                unattended runs
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KesDumpFolder.h"
#include "KesKnownFolders.h"
#include "KesLogger.h"
#include "KesMessagePump.h"
#include "KesTask.h"
#include "KesTaskManager.h"
#include "KesTaskRunnable.h"
#include "NotificationDialog.h"
#include "NotificationRun.h"
#include "TavModule.h"

namespace {

constexpr const char* kMain = "main";
constexpr const char* kMainFile = "QuillonNotification";

bool writeRecord(const char* output, const std::string& record) {
  const std::string part = std::string(output) + ".part";
  FILE* file = fopen(part.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  const bool written = fwrite(record.data(), 1, record.size(), file) == record.size();
  return fclose(file) == 0 && written && rename(part.c_str(), output) == 0;
}

bool hasDisplay() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = getenv(name);
    if (value != nullptr && value[0] != '\0') {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  kes::debug::monitorCrashesInStateFolder(u"NT");
  const kes::KesString logFolder = kes::folderUtil::createPrivateFolder(
      kes::folderUtil::stateRootFolder(), u"Quillon/NotificationLog");
  if (!logFolder.IsEmpty()) {
    kes::startLogging(logFolder.GetString(), u"NT");
  }
  if (argc < 2 || argv[1][0] == '\0') {
    fprintf(stderr, "usage: QuillonNotification <notification id>\n");
    KES_LOG_AS(kes::KesLogLevelError, kMain, kMainFile).message = u"Missing Notification Id";
    kes::stopLogging();
    return quil::kNotificationExitUsage;
  }
  const kes::KesString id(argv[1], kes::KesStringEncodingUTF8);
  const char* output = getenv("QUILLON_NOTIFICATION_OUTPUT");
  if (!hasDisplay()) {
    KES_LOG_AS(kes::KesLogLevelError, kMain, kMainFile)
        .message.Format(u"No Display For Notification, Id: %s", id.GetString());
    if (output != nullptr) {
      writeRecord(output, "no display\n");
    }
    kes::stopLogging();
    return quil::kNotificationExitFailed;
  }

  kes::KesTaskManager::GlobalInitManager();
  kes::KesTaskManager::StartOnMessagePumpThread(kes::kKesThreadKeyUI, "KesUI");
  tav::tavModuleInitialize(tavCurrentModule());

  quil::NotificationDialogPrompt prompt(tavCurrentModule());
  if (const char* press = getenv("QUILLON_NOTIFICATION_PRESS"); press != nullptr) {
    prompt.PressWhenShown(kes::KesString(press, kes::KesStringEncodingUTF8));
  }
  quil::NotificationRunResult result;
  kes::KesTaskManager::QueueTaskRunnable(
      kes::kKesThreadKeyUI, new kes::KesTaskFunctionalRunnable([&](kes::KesTask& task) {
        quil::NotificationRunEnvironment environment;
        environment.prompt = &prompt;
        result = quil::runNotification(task, id, std::move(environment));
        kes::KesMessagePump::PostQuit(result.exitCode);
      }));
  tav::tavModuleRun();
  tav::tavModuleTerminate();
  kes::KesTaskManager::StopOnMessagePumpThread();

  int code = result.exitCode;
  if (output != nullptr && !writeRecord(output, result.record)) {
    code = quil::kNotificationExitFailed;
  }
  KES_LOG_AS(kes::KesLogLevelInfo, kMain, kMainFile)
      .message.Format(u"Notification Ended, Id: %s, Code: %d", id.GetString(), code);
  kes::stopLogging();
  return code;
}
