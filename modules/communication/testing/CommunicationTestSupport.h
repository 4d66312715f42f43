// What the communication plug-in's tests and its benchmark share: the framework host and the
// toolkit started as the program starts them (the calling thread becomes thread 1 and runs
// Qt's loop), the stand-in peers steered through TestPeerApi.h, the sign-in through the
// program's HTTP pool, and the toolkit's dialogs found through their windows. Test code only.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "KesAsyncHttpWorker.h"
#include "KesCommandV3.h"
#include "KesFrameworkV3.h"
#include "KesTaskManager.h"
#include "KesTaskRunnable.h"
#include "KesTickSource.h"
#include "TavContainer.h"
#include "TavDialog.h"
#include "TavDialogWindow.h"
#include "TavModule.h"
#include "TestPeerApi.h"

namespace kesm::test {

using kes::KesString;

// Settings in a hive file under |folder|, no message bus, no proxy; then the framework host
// (threads 1 to 3, the module list beside the program) and the toolkit on Qt's offscreen
// platform unless another one is named.
inline void startModuleHost(const std::string& folder) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QUILLON_USER_HIVE", (folder + "/user.db").c_str(), 1);
  ::setenv("QUILLON_MACHINE_HIVE", (folder + "/machine.db").c_str(), 1);
  const std::string noBus = "unix:path=" + folder + "/no-bus";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", noBus.c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str(), 1);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "no_proxy"}) {
    ::unsetenv(name);
  }
  kes::globalFrameworkV3()->InitKesFramework(u"QuillonTest", u"CommunicationV1");
  tav::tavModuleInitialize(tavCurrentModule());
}

// Inside a modal run the toolkit's deletion step must wait, as the program's loop lets it
// wait, for the dialogs being deleted may still be on the stack.
enum class Deletions { kRun, kWait };

// Runs Qt's loop (and with it thread 1's queue) until |done| or |ms| of real time.
inline bool pumpUntil(const std::function<bool()>& done,
                      int ms = 10000,
                      Deletions deletions = Deletions::kRun) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (deletions == Deletions::kRun) {
      tav::tavModuleWorkOnce();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline void pumpFor(int ms, Deletions deletions = Deletions::kRun) {
  pumpUntil([] { return false; }, ms, deletions);
}

// Whether |widget| is the toolkit's window class |name| (its run-time type, read without
// needing the class's type information at link time).
inline bool isToolkitWindow(QWidget* widget, const std::string& name) {
  return std::string(typeid(*widget).name()) == "N3tav" + std::to_string(name.size()) + name + "E";
}

// The dialog of a window that isToolkitWindow(widget, "TavDialogWindow") found.
inline tav::TavDialog* dialogOfWindow(QWidget* widget) {
  return static_cast<tav::TavDialogWindow*>(widget)->Dialog();
}

// The toolkit's dialogs whose window is up, found through their windows.
inline std::vector<tav::TavDialog*> openDialogs() {
  std::vector<tav::TavDialog*> dialogs;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (!isToolkitWindow(widget, "TavDialogWindow")) {
      continue;
    }
    tav::TavDialog* dialog = dialogOfWindow(widget);
    if (dialog != nullptr && !dialog->IsDestroying()) {
      dialogs.push_back(dialog);
    }
  }
  return dialogs;
}

inline tav::TavDialog* findDialogWith(const char16_t* widgetName) {
  for (tav::TavDialog* dialog : openDialogs()) {
    if (dialog->FindWidget(widgetName, 1) != nullptr) {
      return dialog;
    }
  }
  return nullptr;
}

inline tav::TavDialog* currentPanel() {
  return findDialogWith(u"PushPanel");
}

// A click in the middle of |widget|, as the window delivers it.
inline void click(tav::TavDialog* dialog, tav::TavWidget* widget) {
  if (widget == nullptr) {
    ADD_FAILURE() << "no widget to click";
    return;
  }
  const tav::TavRect rect = widget->GetWidgetRect();
  const tav::TavPoint point{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
  dialog->OnWmMouseMove(point, 0);
  dialog->OnWmLButtonDown(point);
  dialog->OnWmLButtonUp(point);
}

inline tav::TavWidget* badgeIn(tav::TavDialog* panel,
                               const char16_t* container,
                               const char16_t* name) {
  auto* parent = dynamic_cast<tav::TavContainer*>(panel->FindWidget(container, 1));
  return parent != nullptr ? parent->FindWidget(name, 1) : nullptr;
}

// Moves the manual clock past the panel's 200 ms animations and lets their timer run.
inline void finishAnimations(Deletions deletions = Deletions::kRun) {
  for (int step = 0; step < 12; ++step) {
    kes::tickSource::advanceTicks(25);
    pumpFor(30, deletions);
  }
}

inline kes::KesPublisherV3* publisher(const char16_t* name) {
  return kes::globalFrameworkV3()->FindPublisher(name);
}

template <class T>
void send(const char16_t* module, const T& payload) {
  kes::KesCommandResultV3<kes::KesEmptyCommandResultV3> result;
  kes::KesCommandV3<T> command(payload);
  publisher(module)->ObjExecute(nullptr, &command, &result);
}

inline PeerJournal signInJournal() {
  return kes::Execute<PeerJournal>(publisher(u"KesmSignIn"), nullptr,
                                   kes::KesCommandV3<PeerQueryJournal>())
      .data;
}

// Signs alice in through the program's HTTP pool (on thread 1, pumping meanwhile), so that
// the polling sends the session cookie, and makes the sign-in stand-in answer the session
// of that answer. False with |error| when the service did not accept.
inline bool signInThroughPool(const std::string& webServer,
                              UICommandQueryStatusResult& status,
                              std::string& error) {
  auto answer = std::make_shared<std::string>();
  auto done = std::make_shared<bool>(false);
  const KesString url = KesString::FromUtf8(webServer + "/P/Authorize/Login?_vn=9");
  kes::KesTaskManager::QueueTaskRunnable(
      1, new kes::KesTaskFunctionalRunnable([url, answer, done](kes::KesTask& task) {
        kes::KesAsyncHttpWorker worker;
        worker.SetFullUrl(url);
        worker.SetUsePoolCookie(1);
        worker.SetContentType(u"application/x-www-form-urlencoded");
        worker.AppendXFormParam(u"enterprise", u"demo");
        worker.AppendXFormParam(u"account", u"alice");
        worker.AppendXFormParam(u"password", u"demo123");
        worker.AppendXFormParam(u"versionNumber", u"9");
        worker.AppendXFormParam(u"deviceID", kPeerDeviceId);
        kes::KesHttpResult result;
        if (worker.RequestAsync(task, result) == 1) {
          const kes::KesBuffer& body = result.GetRawBody();
          answer->assign(reinterpret_cast<const char*>(body.GetByteBuffer()), body.Size());
        }
        *done = true;
      }));
  if (!pumpUntil([done] { return *done; })) {
    error = "the sign-in did not finish";
    return false;
  }
  Json::Value parsed;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(answer->data(), answer->data() + answer->size(), &parsed, &error) ||
      !parsed["success"].asBool()) {
    error = "sign-in refused: " + *answer;
    return false;
  }
  const Json::Value& value = parsed["value"];
  PeerSetStatus set;
  set.status.status = SignInStatusSignedIn;
  set.status.enterprise = u"demo";
  set.status.account = u"alice";
  set.status.employeeID = value["employeeID"].asInt();
  set.status.name = KesString::FromUtf8(value["name"].asString());
  set.status.fullName = KesString::FromUtf8(value["fullName"].asString());
  set.status.ticketID = KesString::FromUtf8(value["ticketID"].asString());
  set.status.ticket = KesString::FromUtf8(value["ticket"].asString());
  set.status.aesKey = KesString::FromUtf8(value["aesKey"].asString());
  set.status.nypIPs = KesString::FromUtf8(value["nypIPs"].asString());
  status = set.status;
  send(u"KesmSignIn", set);
  return true;
}

}  // namespace kesm::test
