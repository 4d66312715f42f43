/*
 * Opens a web address in the desktop's default http handler or, failing that, with the desktop's
 * direct-open command. NavigateWithUserChoiceBrowser asks browserUtil for the handler and turns
 * its Exec line into an argument vector. It checks that the program exists and starts it detached;
 * any of the three failures falls back to openDirectly. Every branch writes an info line with
 * fixed function and file names, and a failed start adds a warning.
 */
#include "TavUtility.h"

#include <string>
#include <vector>

#include "KesDesktopBrowser.h"
#include "KesLogger.h"

namespace tav {

namespace {

namespace browserUtil = kes::browserUtil;

constexpr const char* kNavigateFunction = "TavUtility::NavigateWithUserChoiceBrowser";
constexpr const char* kNavigateFile = "TavUtility";

// Every line is logged under these fixed function and file names.
#define TAV_NAVIGATE_LOG(level) KES_LOG_AS(level, kNavigateFunction, kNavigateFile)

void launch(const std::vector<std::string>& argv) {
  std::string error;
  // A failed start only writes a warning with the program and the error; nothing reaches the
  // caller.
  if (!browserUtil::launchDetached(argv, error)) {
    TAV_NAVIGATE_LOG(kes::KesLogLevelWarn)
        .message.Format(u"Start Failed: %S (%S)", argv[0].c_str(), error.c_str());
  }
}

void openDirectly(const kes::KesString& url) {
  launch(browserUtil::directOpenCommand(url));
}

}  // namespace

void TavUtility::NavigateWithUserChoiceBrowser(const kes::KesString& url) {
  TAV_NAVIGATE_LOG(kes::KesLogLevelInfo)
      .message.Format(u"Open URL in Browser: %s", url.GetString());
  browserUtil::DesktopHandler handler;
  // No default handler: the address goes straight to the direct-open command.
  if (!browserUtil::defaultHttpHandler(handler)) {
    TAV_NAVIGATE_LOG(kes::KesLogLevelInfo)
        .message.Format(u"Direct Shell Executing, Url: %s", url.GetString());
    openDirectly(url);
    return;
  }
  const browserUtil::BrowserLaunch command =
      browserUtil::browserLaunchFor(handler.exec, url, handler.name, handler.icon, handler.path);
  // An Exec line that browserLaunchFor cannot turn into a command, such as one without %u/%U or
  // one starting with it, also falls back.
  if (command.kind != browserUtil::BrowserLaunchKind::kCommand) {
    TAV_NAVIGATE_LOG(kes::KesLogLevelInfo)
        .message.Format(u"Registry Unrecognizable: %s\r\nDirect Shell Executing, Url: %s",
                        handler.exec.GetString(), url.GetString());
    openDirectly(url);
    return;
  }
  // A command whose program is not installed falls back as well.
  if (!browserUtil::programExists(command.argv[0])) {
    TAV_NAVIGATE_LOG(kes::KesLogLevelInfo)
        .message.Format(
            u"Registed Program Not Found, Direct Shell Executing.\r\nProgId: %s\r\nRegistry: "
            u"%s\r\nFile: %s\r\nParam: %s\r\nUrl: %s",
            handler.id.GetString(), handler.exec.GetString(), command.file.GetString(),
            command.params.GetString(), url.GetString());
    openDirectly(url);
    return;
  }
  TAV_NAVIGATE_LOG(kes::KesLogLevelInfo)
      .message.Format(u"Shell Executing\r\nProgId: %s\r\nRegistry: %s\r\nFile: %s\r\nParam: %s",
                      handler.id.GetString(), handler.exec.GetString(), command.file.GetString(),
                      command.params.GetString());
  launch(command.argv);
}

}  // namespace tav
