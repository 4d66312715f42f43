// Helpers of the tray's tests: the scratch folder of the test program, its log, the
// stand-in modules' records, a sign-in module that records what the tray asks of it, and
// the toolkit's queue. Test code only; UI thread (the test thread).
#pragma once

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>
#include <filesystem>
#include <string>

#include "FakePeerApi.h"
#include "KesFrameworkV3.h"
#include "KesLogger.h"
#include "KesTestSupport.h"
#include "SignInApi.h"
#include "TrayIconActions.h"

namespace kesm::test {

inline const std::string& scratchFolder() {
  static kes::test::TempFolder folder;
  return folder.path();
}

// What was logged at Info level and above since the last call.
inline std::string takeLog() {
  kes::stopLogging();
  std::string text;
  const std::string folder = scratchFolder() + "/logs";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    text += kes::test::readBytes(entry.path().string());
    std::filesystem::remove(entry.path());
  }
  kes::startLogging(kes::KesString::FromUtf8(folder), u"QN");
  return text;
}

inline int countOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Runs what is queued for the UI thread (queued commands and their results included).
inline void drainUi() {
  for (int i = 0; i < 10; ++i) {
    QCoreApplication::processEvents();
  }
}

// The identifiers of the commands the stand-in |module| has received ("101 200"), through
// the framework host.
inline std::string receivedBy(const char16_t* module) {
  kes::KesPublisherV3* publisher = kes::globalFrameworkV3()->FindPublisher(module);
  if (publisher == nullptr) {
    return "<no module>";
  }
  return kes::Execute<ReceivedCommands>(publisher, nullptr,
                                        kes::KesCommandV3<QueryReceivedCommands>())
      .data.ids.ToUtf8();
}

inline void clearReceived() {
  for (const char16_t* module : {u"KesmCommunication", u"KesmConfiguration"}) {
    if (kes::KesPublisherV3* publisher = kes::globalFrameworkV3()->FindPublisher(module)) {
      kes::Execute<kes::KesEmptyCommandResultV3>(publisher, nullptr,
                                                 kes::KesCommandV3<ClearReceivedCommands>());
    }
  }
}

// The sign-in module as the tray sees it: a status, and a sign-in dialog (a plain window)
// that ShowSignInDialogActivated shows when there is one.
class FakeActions : public TrayIconActions {
 public:
  int SignInStatus() const override { return status; }
  void ShowSignInDialogActivated() override {
    ++showDialogCalls;
    if (dialog) {
      dialog->show();
      dialog->activateWindow();
    }
  }
  void SignOutToDialog() override { ++signOutCalls; }

  int status = SignInStatusSignedOut;
  int showDialogCalls = 0;
  int signOutCalls = 0;
  QPointer<QWidget> dialog;
};

}  // namespace kesm::test
