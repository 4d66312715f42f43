/*
 * Turns a notification id into the user's decision on a pending update. runNotification asks the
 * platform pipe for the notification's detail, parses it into an UpdateConfig, builds the dialog
 * texts with notificationTexts, and acts on the choice. Acting means starting the package, or for
 * a declined "PromptOnce" update, reopening the pipe through sendIgnore. Each exchange opens its
 * own pipe connection, so no connection is held while the dialog is shown.
 */
#include "NotificationRun.h"

#include "KesAsyncNamedPipe.h"
#include "KesLogger.h"
#include "KesPipeConnectionCloser.h"
#include "KesSharedMessage.h"
#include "KesTask.h"
#include "PackageLauncher.h"

namespace quil {
namespace {

constexpr const char* kFunction = "NotificationRun::Run";
constexpr const char* kFile = "QuillonNotification";
constexpr const char16_t* kPipeName = u"QuilPlatform";

// The platform pipe's methods this program uses.
constexpr uint8_t kQueryIgnoreUpdate = 3;
constexpr uint8_t kQueryIgnoreUpdateResult = 4;
constexpr uint8_t kQueryNotificationDetail = 97;
constexpr uint8_t kQueryNotificationDetailResult = 98;

// Returns true only on ClientResultConnected; every other result is logged with its numeric value
// and leaves the pipe unconnected.
bool connectPipe(kes::KesTask& task, kes::KesAsyncNamedPipe& pipe, uint32_t timeoutMs) {
  const auto result = pipe.ConnectAsClient(task, kPipeName, timeoutMs);
  if (result != kes::KesAsyncNamedPipe::ClientResultConnected) {
    KES_LOG_AS(kes::KesLogLevelError, kFunction, kFile)
        .message.Format(u"QuilPlatform Pipe Connect Error: %d", static_cast<int>(result));
    return false;
  }
  return true;
}

// Declines the update for good: the service stores "Ignore" for this version.
bool sendIgnore(kes::KesTask& task, const UpdateConfig& config, uint32_t timeoutMs) {
  kes::KesAsyncNamedPipe pipe;
  if (!connectPipe(task, pipe, timeoutMs)) {
    return false;
  }
  kes::KesPipeConnectionCloser closer(pipe);
  kes::KesSharedMessage ignore(kQueryIgnoreUpdate, kes::SharedMessageTypePlain);
  ignore.SetWParam(static_cast<uint32_t>(config.localCurrentVersionNumber));
  ignore.SetLParam(config.updateVersionNumber);
  kes::KesSharedMessage answer;
  // received stays 0 when the send fails, so the receive is skipped and the log below reports
  // method 0.
  const int received = pipe.SendSharedMessage(ignore) ? pipe.ReceiveSharedMessage(task, answer) : 0;
  // Both a failed exchange and a reply with any method other than kQueryIgnoreUpdateResult count
  // as failure.
  if (!received || answer.GetMethod() != kQueryIgnoreUpdateResult) {
    KES_LOG_AS(kes::KesLogLevelError, kFunction, kFile)
        .message.Format(u"KSDP_QUERY_IGNORE_UPDATE Error, Received: %d, Method: %d", received,
                        received ? static_cast<int>(answer.GetMethod()) : 0);
    return false;
  }
  KES_LOG_AS(kes::KesLogLevelInfo, kFunction, kFile)
      .message.Format(u"Update Version Number: %d, Ignored", config.updateVersionNumber);
  return true;
}

}  // namespace

NotificationTexts notificationTexts(const UpdateConfig& config) {
  NotificationTexts texts;
  texts.title = u"Quillon自动升级";
  if (config.method == u"AutoLaunch") {
    texts.headline.Format(u"Quillon已准备好升级到新版本（%s）", config.updateVersion.GetString());
  } else {
    texts.headline.Format(u"发现新版本（%s）", config.updateVersion.GetString());
  }
  if (!config.localCurrentVersion.IsEmpty()) {
    texts.current.Format(u"当前版本：%s", config.localCurrentVersion.GetString());
  }
  texts.details = config.description;
  if (texts.details.GetLength() > kMaxDetailsChars) {
    // Cut between characters, never inside a surrogate pair.
    int cut = kMaxDetailsChars - 1;
    // Looks at the last character that Left(cut) would keep. With 600 and a high surrogate at
    // index 598, cut drops to 598, so the kept text ends at 597 and the result is 599 characters
    // with the ellipsis.
    const char16_t last = texts.details.GetString()[cut - 1];
    if (last >= 0xD800 && last <= 0xDBFF) {
      --cut;
    }
    texts.details = texts.details.Left(cut);
    texts.details.Append(u"…");
  }
  // Only "PromptOnce" labels button 1 as a refusal; runNotification sends the ignore request only
  // for that method.
  texts.button1 = config.method == u"PromptOnce" ? u"暂不升级" : u"稍后提醒";
  texts.button2 = u"立即升级";
  return texts;
}

NotificationRunResult runNotification(kes::KesTask& task,
                                      const kes::KesString& id,
                                      NotificationRunEnvironment environment) {
  NotificationRunResult run;
  if (!environment.startPackage) {
    // An empty function from the caller falls back to the desktop client's package start.
    environment.startPackage = kesm::startPackage;
  }
  KES_LOG_AS(kes::KesLogLevelInfo, kFunction, kFile)
      .message.Format(u"Notification Started, Id: %s", id.GetString());

  UpdateConfig config;
  {
    kes::KesAsyncNamedPipe pipe;
    if (!connectPipe(task, pipe, environment.connectTimeoutMs)) {
      run.record = "connect failed\n";
      return run;
    }
    kes::KesPipeConnectionCloser closer(pipe);
    kes::KesSharedMessage request(kQueryNotificationDetail, kes::SharedMessageTypeTexts);
    request.AppendText(id.GetString());
    kes::KesSharedMessage reply;
    if (!pipe.SendSharedMessage(request) || !pipe.ReceiveSharedMessage(task, reply)) {
      KES_LOG_AS(kes::KesLogLevelError, kFunction, kFile).message =
          u"KSDP_QUERY_NOTIFICATION_DETAIL Receive Error";
      run.record = "receive failed\n";
      return run;
    }
    // The record is filled before the reply is checked, so a wrong method or unparsable text is
    // still written out for inspection.
    run.record = id.ToUtf8() + "\n" + std::to_string(reply.GetMethod()) + "\n";
    if (reply.CountOfTexts() > 0) {
      run.record += reply.GetText(0).ToUtf8();
    }
    if (reply.GetMethod() != kQueryNotificationDetailResult || reply.CountOfTexts() < 1) {
      KES_LOG_AS(kes::KesLogLevelWarn, kFunction, kFile)
          .message.Format(u"Notification Detail Not Found, Id: %s, Method: %d", id.GetString(),
                          static_cast<int>(reply.GetMethod()));
      // exitCode still holds its default, kNotificationExitFailed, on this and every earlier
      // return.
      return run;
    }
    if (!UpdateConfig::FromXml(reply.GetText(0), config)) {
      KES_LOG_AS(kes::KesLogLevelWarn, kFunction, kFile)
          .message.Format(u"Parse Notification Detail Error\r\n%s", reply.GetText(0).GetString());
      return run;
    }
  }

  // From here on, showing nothing counts as done: an ignored version or a missing package exits 0.
  run.exitCode = kNotificationExitDone;
  if (config.localPromptHint == u"Ignore") {
    KES_LOG_AS(kes::KesLogLevelInfo, kFunction, kFile)
        .message.Format(u"Update Version Number: %d, Already Ignored", config.updateVersionNumber);
    return run;
  }
  if (!packageFileMayExist(config.localPackagePath)) {
    KES_LOG_AS(kes::KesLogLevelWarn, kFunction, kFile)
        .message.Format(u"Package Not Found: %s", config.localPackagePath.GetString());
    return run;
  }

  // With no prompt, the run behaves as if the dialog was closed, so the service's policy is
  // untouched.
  const int choice = environment.prompt == nullptr
                         ? static_cast<int>(kNotificationClosed)
                         : environment.prompt->Ask(notificationTexts(config));
  KES_LOG_AS(kes::KesLogLevelInfo, kFunction, kFile)
      .message.Format(u"Update Version Number: %d, Method: %s, Choice: %d",
                      config.updateVersionNumber, config.method.GetString(), choice);
  if (choice == kNotificationUpgrade) {
    if (!environment.startPackage(task, config.localPackagePath)) {
      KES_LOG_AS(kes::KesLogLevelError, kFunction, kFile)
          .message.Format(u"Start Package Failed: %s", config.localPackagePath.GetString());
      run.exitCode = kNotificationExitFailed;
      return run;
    }
    KES_LOG_AS(kes::KesLogLevelInfo, kFunction, kFile)
        .message.Format(u"Package Started: %s", config.localPackagePath.GetString());
    return run;
  }
  // The && order means sendIgnore runs only when the update was declined and offered once;
  // otherwise declining simply postpones.
  if (choice == kNotificationDeclined && config.method == u"PromptOnce" &&
      !sendIgnore(task, config, environment.connectTimeoutMs)) {
    run.exitCode = kNotificationExitFailed;
  }
  return run;
}

}  // namespace quil
