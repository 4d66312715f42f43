// The sign-in plug-in's test program: it starts as the desktop program does (logging, the
// framework host with this folder's "FrameworkV3.xml", the toolkit on thread 1), loads
// "KesmSignIn" by name, plays one scenario on thread 1 through the dialog's window as a user
// would (synthesised key events, what the window's accessibility tree shows) and prints what
// it saw as "key=value" lines. Usage: KesmSignInProbe <scenario>.
//
// Environment: QUILLON_PROBE_LOGS (log folder), QUILLON_PROBE_PICTURES (where the dialog's
// pictures are written), QUILLON_TEST_WEBSERVER (the simulator's address, which the test
// configuration module answers with), QUILLON_PROBE_USER ("enterprise,account,password").

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QWidget>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <json/json.h>
#include <sys/resource.h>

#include "KesAsyncHttpWorker.h"
#include "KesCommandV3.h"
#include "KesCrashReport.h"
#include "KesEventV3.h"
#include "KesFrameworkV3.h"
#include "KesHttpResult.h"
#include "KesLogger.h"
#include "KesTask.h"
#include "KesTaskManager.h"
#include "KesTaskRunnable.h"
#include "SignInApi.h"
#include "SignInDriver.h"
#include "TavModule.h"
#include "TavResources.h"

namespace {

using namespace kes;
using namespace kesm::driver;
using kesm::UICommandLaunchSignIn;

class StatusListener : public KesEventListenerV3<kesm::UIEventSignInStatusChangeArgs> {
 public:
  StatusListener() { SetEvent(kesm::kUIEventSignInStatusChange, u"UIEventSignInStatusChange", 1); }
  void OnEvent(KesArgumentV3<kesm::UIEventSignInStatusChangeArgs>* args) override {
    print("status",
          std::to_string(args->data.oldStatus) + ">" + std::to_string(args->data.newStatus));
  }
};

void picture(const char* name) {
  const std::string folder = env("QUILLON_PROBE_PICTURES");
  QWidget* window = dialogWindow();
  if (folder.empty() || window == nullptr) {
    return;
  }
  const QString path = QString::fromStdString(folder + "/" + name + ".png");
  print(std::string("picture.") + name, window->grab().toImage().save(path) ? "1" : "0");
}

KesPublisherV3* signIn() {
  return globalFrameworkV3()->FindPublisher(u"KesmSignIn");
}

int status(KesTask& task) {
  return Execute<kesm::UICommandQueryStatusResult>(signIn(), &task,
                                                   KesCommandV3<kesm::UICommandQueryStatus>())
      .data.status;
}

// Sends UICommandLaunchSignIn and waits for the dialog of the start to show itself.
bool launch(KesTask& task, bool waitForDialog = true) {
  KesPublisherV3* publisher = signIn();
  print("signin.found", publisher != nullptr ? "1" : "0");
  if (publisher == nullptr) {
    return false;
  }
  publisher->AddEventListenerObj(new StatusListener);
  Execute<KesEmptyCommandResultV3>(publisher, &task, KesCommandV3<UICommandLaunchSignIn>());
  if (!waitForDialog) {
    return true;
  }
  // The show animation ends with the dialog shown and the focus in its first field.
  const bool shown = waitFor(task, [] {
    return dialogWindow() != nullptr && qobject_cast<QLineEdit*>(keyTarget()) != nullptr;
  });
  print("dialog.shown", shown ? "1" : "0");
  // The window takes no pointer input until the animation that showed it has ended.
  task.AwaitTimeOut(100);
  return shown;
}

// Types the user of $QUILLON_PROBE_USER into the form (Tab between the fields).
void typeUser() {
  std::string user = env("QUILLON_PROBE_USER", "demo,alice,demo123");
  const size_t first = user.find(',');
  const size_t second = user.find(',', first + 1);
  type(user.substr(0, first));
  key(Qt::Key_Tab);
  type(user.substr(first + 1, second - first - 1));
  key(Qt::Key_Tab);
  type(user.substr(second + 1));
}

std::string httpGet(KesTask& task, const std::string& path) {
  KesAsyncHttpWorker worker;
  worker.SetFullUrl(KesString::FromUtf8(env("QUILLON_TEST_WEBSERVER") + path));
  KesHttpResult result;
  if (worker.RequestAsync(task, result) != 1) {
    return {};
  }
  const KesBuffer& body = result.GetRawBody();
  return std::string(body.GetCharBuffer(), body.Size());
}

Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

// The code of the captcha the dialog's last captcha request was shown.
std::string captchaCode(KesTask& task) {
  const Json::Value received = parse(httpGet(task, "/_control/received?since=0"));
  std::string session;
  for (const Json::Value& entry : received["requests"]) {
    if (entry["path"].asString() == "/Account/GetCodeImg") {
      session = entry["session"].asString();
    }
  }
  return parse(httpGet(task, "/_control/captcha?session=" + session))["code"].asString();
}

void finish() {
  globalFrameworkV3()->QueueAppExit();
}

// Types the user, presses Enter and waits for the sign-in to end.
void scenarioSignIn(KesTask& task) {
  if (!launch(task)) {
    return finish();
  }
  picture("empty-form");
  typeUser();
  key(Qt::Key_Return, "\r");
  print("after.enter", shownTexts());
  picture("signing-in");
  print("signed.in", waitFor(task, [&] { return status(task) == 2; }) ? "1" : "0");
  print("dialog.after", dialogWindow() != nullptr ? "1" : "0");
  finish();
}

// Enter on an empty form, then with each field filled in turn.
void scenarioBubbles(KesTask& task) {
  if (!launch(task)) {
    return finish();
  }
  key(Qt::Key_Return, "\r");
  print("bubble.1", shownTexts());
  picture("bubble");
  task.AwaitTimeOut(50);
  type("demo");
  key(Qt::Key_Return, "\r");
  print("bubble.2", shownTexts());
  task.AwaitTimeOut(50);
  type("alice");
  key(Qt::Key_Tab);
  key(Qt::Key_Return, "\r");
  print("bubble.3", shownTexts());
  print("status.end", std::to_string(status(task)));
  finish();
}

// A wrong password: the error panel, then OK back to the form.
void scenarioError(KesTask& task) {
  if (!launch(task)) {
    return finish();
  }
  typeUser();
  key(Qt::Key_Return, "\r");
  const bool shown = waitFor(task, [] { return shows("个人帐号或密码错误，请重新输入！"); });
  print("error.shown", shown ? "1" : "0");
  print("error.texts", shownTexts());
  picture("error");
  key(Qt::Key_Return, "\r");
  print("after.ok", shownTexts());
  print("status.end", std::to_string(status(task)));
  finish();
}

// The service asks for a captcha: the captcha form, the code typed, signed in.
void scenarioCaptcha(KesTask& task) {
  if (!launch(task)) {
    return finish();
  }
  typeUser();
  key(Qt::Key_Return, "\r");
  const bool shown = waitFor(task, [] { return shows("为了您的帐号安全，本次登录需输入验证码"); });
  print("captcha.shown", shown ? "1" : "0");
  print("captcha.texts", shownTexts());
  task.AwaitTimeOut(300);  // the captcha picture
  picture("captcha");
  print("captcha.pictured", shownTexts());
  const std::string code = captchaCode(task);
  print("captcha.code", code.empty() ? "0" : "1");
  type(code);
  key(Qt::Key_Return, "\r");
  print("after.submit", shownTexts());
  print("signed.in", waitFor(task, [&] { return status(task) == 2; }) ? "1" : "0");
  finish();
}

// A remembered credential with auto sign-in: no input at all.
void scenarioAuto(KesTask& task) {
  if (!launch(task, false)) {
    return finish();
  }
  print("signed.in", waitFor(task, [&] { return status(task) == 2; }) ? "1" : "0");
  finish();
}

// Signed in by the remembered credential, then offline: the dialog opened now shows the
// offline text at its full size (the sign-in ended within the first dialog's show
// animation) and does not sign in by itself.
void scenarioOffline(KesTask& task) {
  if (!launch(task, false)) {
    return finish();
  }
  print("signed.in", waitFor(task, [&] { return status(task) == 2; }) ? "1" : "0");
  Execute<KesEmptyCommandResultV3>(signIn(), &task, KesCommandV3<kesm::UICommandOffline>());
  print("offline.texts", shownTexts());
  if (QWidget* window = dialogWindow()) {
    print("offline.size", std::to_string(window->width()) + "x" + std::to_string(window->height()));
  }
  task.AwaitTimeOut(600);
  print("status.later", std::to_string(status(task)));
  finish();
}

// A remembered credential without auto sign-in: the form is filled and waits.
void scenarioFilled(KesTask& task) {
  if (!launch(task)) {
    return finish();
  }
  task.AwaitTimeOut(500);
  print("status.end", std::to_string(status(task)));
  print("texts", shownTexts());
  key(Qt::Key_Return, "\r");
  print("signed.in", waitFor(task, [&] { return status(task) == 2; }) ? "1" : "0");
  finish();
}

// Signed in, then signed out as the floating panel's menu does: progress, then the form.
void scenarioSignOut(KesTask& task) {
  if (!launch(task)) {
    return finish();
  }
  typeUser();
  key(Qt::Key_Return, "\r");
  if (!waitFor(task, [&] { return status(task) == 2; })) {
    print("signed.in", "0");
    return finish();
  }
  KesCommandV3<kesm::UICommandSignOut> signOut;
  signOut.data.exitApp = 0;
  Execute<KesEmptyCommandResultV3>(signIn(), &task, signOut);
  print("signout.progress", shownTexts());
  const bool back = waitFor(task, [&] { return status(task) == 0 && shows("登录"); });
  print("signout.form", back ? "1" : "0");
  print("signout.texts", shownTexts());
  // UICommandShowUp while signed out brings the dialog forward.
  Execute<KesEmptyCommandResultV3>(signIn(), &task, KesCommandV3<kesm::UICommandShowUp>());
  print("showup.dialog", dialogWindow() != nullptr ? "1" : "0");
  finish();
}

// Signed in, then UICommandShowUp: the floating panel is asked for.
void scenarioShowUp(KesTask& task) {
  if (!launch(task)) {
    return finish();
  }
  typeUser();
  key(Qt::Key_Return, "\r");
  print("signed.in", waitFor(task, [&] { return status(task) == 2; }) ? "1" : "0");
  Execute<KesEmptyCommandResultV3>(signIn(), &task, KesCommandV3<kesm::UICommandShowUp>());
  task.AwaitTimeOut(200);
  finish();
}

// The dialog's visible widget named |name| (its text or tooltip), or null.
QAccessibleInterface* widgetNamed(const char* name) {
  QWidget* window = dialogWindow();
  if (window == nullptr) {
    return nullptr;
  }
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window);
  for (int i = 0; i < root->childCount(); ++i) {
    if (root->child(i)->text(QAccessible::Name) == QString::fromUtf8(name)) {
      return root->child(i);
    }
  }
  return nullptr;
}

// A left click in the middle of the widget named |name|; false when there is none.
bool click(const char* name) {
  QWidget* window = dialogWindow();
  QAccessibleInterface* widget = widgetNamed(name);
  if (window == nullptr || widget == nullptr) {
    return false;
  }
  const QPoint at = window->mapFromGlobal(widget->rect().center());
  for (QEvent::Type type :
       {QEvent::MouseMove, QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent event(type, at, window->mapToGlobal(at),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(window, &event);
  }
  return true;
}

std::string checked(const char* name) {
  QAccessibleInterface* widget = widgetNamed(name);
  return widget == nullptr ? "?" : widget->state().checked ? "1" : "0";
}

// The close button ends the program.
void scenarioClose(KesTask& task) {
  if (!launch(task)) {
    return finish();
  }
  print("close.clicked", click("关闭") ? "1" : "0");
  // No QueueAppExit here: the dialog's close must end the program by itself.
}

// The two check boxes hold each other, the minimise button hides the dialog and the
// show-up command brings it back.
void scenarioToggles(KesTask& task) {
  if (!launch(task)) {
    return finish();
  }
  click("自动登录");
  print("after.auto", checked("记住密码") + checked("自动登录"));
  click("记住密码");
  print("after.remember", checked("记住密码") + checked("自动登录"));
  click("记住密码");
  print("after.remember.again", checked("记住密码") + checked("自动登录"));
  click("最小化");
  print("minimised", dialogWindow() == nullptr ? "1" : "0");
  Execute<KesEmptyCommandResultV3>(signIn(), &task, KesCommandV3<kesm::UICommandShowUp>());
  print("shown.again", dialogWindow() != nullptr ? "1" : "0");
  finish();
}

// Signs in by typing, tells the test the ticket the service issued, then dies of a fault with
// the crash reporter installed ($QUILLON_PROBE_CRASHES), so that the test can search
// everything the process left behind for the password and the ticket.
void scenarioCanary(KesTask& task) {
  if (!launch(task)) {
    return finish();
  }
  typeUser();
  key(Qt::Key_Return, "\r");
  const bool signedIn = waitFor(task, [&] { return status(task) == 2; });
  print("signed.in", signedIn ? "1" : "0");
  if (!signedIn) {
    return finish();
  }
  const auto session = Execute<kesm::UICommandQueryStatusResult>(
      signIn(), &task, KesCommandV3<kesm::UICommandQueryStatus>());
  print("ticket", session.data.ticket.ToUtf8());
  task.AwaitTimeOut(300);  // the portrait and its registry cache
  Logger flush(KesLogLevelInfo);
  flush.message = u"canary: crashing on purpose";
  flush >> KesFlushLogNow;
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  std::fflush(stdout);
  std::raise(SIGSEGV);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <scenario>\n", argv[0]);
    return 2;
  }
  const std::string scenario = argv[1];
  void (*body)(KesTask&) = scenario == "signin"    ? scenarioSignIn
                           : scenario == "bubbles" ? scenarioBubbles
                           : scenario == "error"   ? scenarioError
                           : scenario == "captcha" ? scenarioCaptcha
                           : scenario == "auto"    ? scenarioAuto
                           : scenario == "filled"  ? scenarioFilled
                           : scenario == "signout" ? scenarioSignOut
                           : scenario == "showup"  ? scenarioShowUp
                           : scenario == "close"   ? scenarioClose
                           : scenario == "canary"  ? scenarioCanary
                           : scenario == "toggles" ? scenarioToggles
                           : scenario == "offline" ? scenarioOffline
                                                   : nullptr;
  if (body == nullptr) {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  const std::string logs = env("QUILLON_PROBE_LOGS");
  if (!logs.empty()) {
    startLogging(KesString::FromUtf8(logs), u"QN");
  }
  const std::string crashes = env("QUILLON_PROBE_CRASHES");
  if (!crashes.empty()) {
    static const KesString folder = KesString::FromUtf8(crashes);
    debug::monitorUnhandledExceptionCreateDump(folder.GetString(), u"QN", nullptr);
  }
  globalFrameworkV3()->InitKesFramework(u"QuillonTest", u"SignInProbeV1");
  tav::tavModuleInitialize(tavCurrentModule());
  KesTaskManager::QueueTaskRunnable(kKesThreadKeyUI, new KesTaskFunctionalRunnable(body));
  const int code = tav::tavModuleRun();
  print("run.exit", std::to_string(code));
  tav::tavModuleTerminate();
  stopLogging();
  return 0;
}
