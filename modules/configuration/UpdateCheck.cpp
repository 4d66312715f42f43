/*
 * Runs the start-up update check. Run calls DoCheckUpdate and, only when the service is
 * unreachable, starts it through PlatformStarter and asks once more, showing error 01 if it is
 * still unreachable. DoCheckUpdate connects to the pipe, queries the update description, parses it
 * and prompts as its method says, starting the package through the environment's hook. Prompt goes
 * through the environment's view, or counts as closed without one. After nothing-to-do or
 * postponed, Run opens the listener link on the listener thread.
 */
#include "UpdateCheck.h"

#include <string>

#include "ConfigurationApi.h"
#include "KesAsyncNamedPipe.h"
#include "KesFileUtil.h"
#include "KesLogger.h"
#include "KesPipeConnectionCloser.h"
#include "KesSharedMessage.h"
#include "KesTask.h"
#include "KesTaskUtil.h"
#include "PackageLauncher.h"
#include "PlatformListenerLink.h"
#include "UpdateConfig.h"

namespace kesm {
namespace {

// Log entries carry the publisher's DoCheckUpdate name, which is what the tests look for in the
// headers.
constexpr const char* kFunction = "PublisherConfiguration::DoCheckUpdate";
constexpr const char* kFile = "PublisherConfiguration";

}  // namespace

// Fills in any hook left empty. The default listener captures the thread key by value and passes
// an empty callback.
UpdateCheck::UpdateCheck(UpdateCheckEnvironment environment)
    : environment_(std::move(environment)) {
  if (!environment_.startPackage) {
    environment_.startPackage = startPackage;
  }
  if (!environment_.startListener) {
    const int key = environment_.listenerThreadKey;
    environment_.startListener = [key](kes::KesTask& task) {
      return startPlatformListenerLink(task, {}, key);
    };
  }
}

int UpdateCheck::Run(kes::KesTask& task) {
  int code = DoCheckUpdate(task);
  // Only the unreachable code leads to a start, and there is at most one retry.
  if (code == kCheckUpdatePlatformUnreachable) {
    PlatformStarter starter(environment_.platform);
    if (starter.DoStartService(task)) {
      code = DoCheckUpdate(task);
    }
  }
  // Failed codes have already shown their dialog (02 or 03) inside DoCheckUpdate; only unreachable
  // shows 01 here.
  if (code == kCheckUpdatePlatformUnreachable) {
    Prompt(platformErrorPrompt(1));
  }
  // Started, refused and failed codes open no link. The lambda uses task and environment_ by
  // reference while the task runs on the listener thread.
  if (code == kCheckUpdateNothingToDo || code == kCheckUpdatePostponed) {
    kes::taskUtil::runOnThread(task, environment_.listenerThreadKey,
                               [&] { return environment_.startListener(task); });
  }
  return code;
}

int UpdateCheck::DoCheckUpdate(kes::KesTask& task) {
  kes::KesAsyncNamedPipe pipe;
  kes::KesPipeConnectionCloser closer(pipe);
  // Any result other than Connected counts as unreachable, which Run answers by starting the
  // service.
  if (pipe.ConnectAsClient(task, kPlatformPipeName, kPlatformConnectWaitMs) !=
      kes::KesAsyncNamedPipe::ClientResultConnected) {
    return kCheckUpdatePlatformUnreachable;
  }
  // A failed send closes the connection, shows dialog 02 and ends as failed, so no listener is
  // opened.
  if (!pipe.SendSharedMessage(
          kes::KesSharedMessage(kKsdpQueryUpdate, kes::SharedMessageTypePlain))) {
    pipe.CloseConnection();
    Prompt(platformErrorPrompt(2));
    return kCheckUpdatePlatformFailed;
  }
  kes::KesSharedMessage reply;
  // The order matters: GetText(0) is reached only once the method matches and there is at least
  // one text. An unusable answer is nothing to do, not a failure.
  if (!pipe.ReceiveSharedMessage(task, reply) || reply.GetMethod() != kKsdpQueryUpdateResult ||
      reply.CountOfTexts() < 1 || reply.GetText(0).IsEmpty()) {
    return kCheckUpdateNothingToDo;
  }
  quil::UpdateConfig config;
  if (!quil::UpdateConfig::FromXml(reply.GetText(0), config)) {
    return kCheckUpdateNothingToDo;
  }
  // "Ignore" marks a version the user declined earlier, and no prompt is shown for it.
  if (config.localPromptHint == u"Ignore") {
    KES_LOG_AS(kes::KesLogLevelInfo, kFunction, kFile)
        .message.Format(u"Update Version Number: %d, Already Ignored", config.updateVersionNumber);
    return kCheckUpdateNothingToDo;
  }
  if (!quil::packageFileMayExist(config.localPackagePath)) {
    return kCheckUpdateNothingToDo;
  }

  // Only button 2 starts the package; any other answer, including a closed dialog, is refused.
  if (config.method == u"AutoLaunch") {
    if (Prompt(mandatoryUpdatePrompt(config.updateVersion)) == kUpdatePromptButton2) {
      return StartPackage(task, config.localPackagePath);
    }
    return kCheckUpdateMandatoryRefused;
  }
  if (config.method == u"PromptOnce") {
    const int button = Prompt(optionalUpdateOncePrompt(config.updateVersion));
    if (button == kUpdatePromptButton2) {
      return StartPackage(task, config.localPackagePath);
    }
    // Button 1 declines this version for good; any other answer postpones.
    if (button != kUpdatePromptButton1) {
      return kCheckUpdatePostponed;
    }
    // wParam carries the installed version number and lParam the offered one; for example,
    // installed 1 and offered 9 send 1 and 9.
    kes::KesSharedMessage ignore(kKsdpQueryIgnoreUpdate, kes::SharedMessageTypePlain);
    ignore.SetWParam(static_cast<uint32_t>(config.localCurrentVersionNumber));
    ignore.SetLParam(config.updateVersionNumber);
    // A failed send here shows up below as a missing or wrong answer.
    pipe.SendSharedMessage(ignore);
    kes::KesSharedMessage answer;
    const int received = pipe.ReceiveSharedMessage(task, answer);
    // Method is logged as 0 when nothing arrived; then the connection closes and dialog 03 is
    // shown.
    if (!received || answer.GetMethod() != kKsdpQueryIgnoreUpdateResult) {
      KES_LOG_AS(kes::KesLogLevelError, kFunction, kFile)
          .message.Format(u"KSDP_QUERY_IGNORE_UPDATE Error, Received: %d, Method: %d", received,
                          received ? static_cast<int>(answer.GetMethod()) : 0);
      pipe.CloseConnection();
      Prompt(platformErrorPrompt(3));
      return kCheckUpdatePlatformFailed;
    }
    return kCheckUpdatePostponed;
  }
  if (config.method == u"PromptAlways") {
    if (Prompt(optionalUpdateAlwaysPrompt(config.updateVersion)) == kUpdatePromptButton2) {
      return StartPackage(task, config.localPackagePath);
    }
    return kCheckUpdatePostponed;
  }
  // An unknown method is postponed without asking.
  return kCheckUpdatePostponed;
}

int UpdateCheck::Prompt(const UpdatePrompt& prompt) {
  // With no view every prompt answers kUpdatePromptClosed, which AutoLaunch treats as refused and
  // the other methods as postponed.
  if (!environment_.view) {
    KES_LOG_AS(kes::KesLogLevelWarn, kFunction, kFile)
        .message.Format(u"No Dialog To Ask: %s", prompt.exclaimText.GetString());
    return kUpdatePromptClosed;
  }
  return environment_.view->RunModal(prompt);
}

// The code is PackageStarted whether or not the start hook succeeded; a failure is only logged.
int UpdateCheck::StartPackage(kes::KesTask& task, const kes::KesString& path) {
  if (!environment_.startPackage(task, path)) {
    KES_LOG_AS(kes::KesLogLevelError, kFunction, kFile)
        .message.Format(u"Start Package Failed: %s", path.GetString());
  }
  return kCheckUpdatePackageStarted;
}

}  // namespace kesm
