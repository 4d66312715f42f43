// The configuration plug-in's test probe: starts the framework host and the toolkit as the
// desktop program does (this thread is thread 1; Qt's offscreen platform unless the
// environment names another), finds "KesmConfiguration" through the module list beside it
// and plays one scenario on thread 1, printing what it saw as "key=value" lines.
//
//   KesmConfigurationProbe settings   commands 100 and 110, twice each
//   KesmConfigurationProbe check      command 1; the dialogs it opens are answered by
//                                     $QUILLON_PROBE_ANSWERS
//   KesmConfigurationProbe about      command 200; the dialog is answered likewise
//
// $QUILLON_PROBE_ANSWERS is a list of steps separated by ",", taken in order, each on the
// dialog that is shown and takes input at that moment (its opening animation over), as a
// user would:
//   button1, button2   a click on that button        enter, escape   that key
//   close              the window manager's close    link            a click on the link
//   again              command 200 queued once more  count           prints "windows=N"
// Steps that end a dialog (buttons, keys, close) move on to the next dialog. Each dialog
// prints "dialog.N=<width>x<height>" when its first step is taken.
//
// After command 1 the probe leaves when the listener link breaks (the module asks the
// framework to exit) or, when the check gave no link, at once; a watchdog ends every run
// after 20 seconds with "watchdog=1".

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ConfigurationApi.h"
#include "KesCommandV3.h"
#include "KesFrameworkV3.h"
#include "KesLogger.h"
#include "KesTask.h"
#include "KesTaskManager.h"
#include "TavModule.h"
#include "TavResources.h"

namespace {

using namespace kes;

void print(const std::string& key, const std::string& value) {
  std::printf("%s=%s\n", key.c_str(), value.c_str());
  std::fflush(stdout);
}

KesPublisherV3* configuration() {
  return globalFrameworkV3()->FindPublisher(u"KesmConfiguration");
}

// Answers the dialogs as QUILLON_PROBE_ANSWERS says, one step per timer tick.
class Answerer {
 public:
  explicit Answerer(const char* steps) {
    std::stringstream list(steps != nullptr ? steps : "");
    std::string step;
    while (std::getline(list, step, ',')) {
      if (!step.empty()) {
        steps_.push_back(step);
      }
    }
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    timer_.start(50);
  }

 private:
  // The toolkit's dialog windows: plain QWidget windows, without a meta-object of their own.
  static bool IsDialogWindow(QWidget* widget) {
    return widget->isVisible() && widget->metaObject() == &QWidget::staticMetaObject;
  }

  // The dialog window on screen that has kept its size for three ticks: its opening
  // animation, which resizes it every frame, is over and it takes input.
  QWidget* ReadyWindow() {
    QWidget* found = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      bool finished = false;
      for (const QPointer<QWidget>& done : finished_) {
        finished = finished || done == widget;
      }
      if (IsDialogWindow(widget) && !finished) {
        found = widget;
      }
    }
    if (found != watched_ || found == nullptr || found->size() != watchedSize_) {
      watched_ = found;
      watchedSize_ = found != nullptr ? found->size() : QSize();
      stableTicks_ = 0;
      return nullptr;
    }
    return ++stableTicks_ >= 3 ? found : nullptr;
  }

  static int VisibleDialogWindows() {
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (IsDialogWindow(widget)) {
        ++count;
      }
    }
    return count;
  }

  static void Mouse(QWidget* window, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, window->mapToGlobal(at),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(window, &event);
  }

  static void Click(QWidget* window, QPointF at) {
    Mouse(window, QEvent::MouseMove, at, Qt::NoButton);
    Mouse(window, QEvent::MouseButtonPress, at, Qt::LeftButton);
    Mouse(window, QEvent::MouseButtonRelease, at, Qt::NoButton);
  }

  static void Press(QWidget* window, int key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &up);
  }

  // The centre of the button 80 x 25 whose right edge is |right| pixels from the window's
  // and whose bottom edge is 19 pixels from its bottom.
  static QPointF ButtonCentre(QWidget* window, int right) {
    return QPointF(window->width() - right - 40, window->height() - 19 - 12);
  }

  void Tick() {
    if (next_ >= steps_.size()) {
      return;
    }
    QWidget* window = ReadyWindow();
    if (window == nullptr) {
      return;
    }
    if (window != current_) {
      current_ = window;
      print("dialog." + std::to_string(++dialogs_),
            std::to_string(window->width()) + "x" + std::to_string(window->height()));
    }
    const std::string step = steps_[next_++];
    bool ends = true;
    if (step == "button1") {
      Click(window, ButtonCentre(window, 17));
    } else if (step == "button2") {
      Click(window, ButtonCentre(window, 105));
    } else if (step == "enter") {
      Press(window, Qt::Key_Return);
    } else if (step == "escape") {
      Press(window, Qt::Key_Escape);
    } else if (step == "close") {
      window->close();
    } else if (step == "link") {
      Click(window, QPointF(110, 124));
      ends = false;
    } else if (step == "again") {
      QueueExecute(configuration(), KesCommandV3<kesm::UIShowAboutDialog>(), nullptr);
      ends = false;
    } else if (step == "count") {
      print("windows", std::to_string(VisibleDialogWindows()));
      print("active", window->isActiveWindow() ? "1" : "0");
      ends = false;
    } else {
      print("unknown.step", step);
    }
    if (ends) {
      finished_.push_back(window);
      current_ = nullptr;
    }
  }

  std::vector<std::string> steps_;
  size_t next_ = 0;
  int dialogs_ = 0;
  QTimer timer_;
  QPointer<QWidget> current_;
  QPointer<QWidget> watched_;
  QSize watchedSize_;
  int stableTicks_ = 0;
  std::vector<QPointer<QWidget>> finished_;
};

void scenarioSettings(KesTask& task) {
  KesPublisherV3* publisher = configuration();
  print("found", publisher != nullptr ? "1" : "0");
  if (publisher != nullptr) {
    for (int round = 1; round <= 2; ++round) {
      const std::string tag = "round" + std::to_string(round) + ".";
      const auto server = Execute<kesm::SyncQueryServerSettingResult>(
                              publisher, &task, KesCommandV3<kesm::SyncQueryServerSetting>())
                              .data;
      print(tag + "webServer", server.webServer.ToUtf8());
      print(tag + "reserved", server.reserved.ToUtf8());
      const auto client = Execute<kesm::SyncQueryClientSettingResult>(
                              publisher, &task, KesCommandV3<kesm::SyncQueryClientSetting>())
                              .data;
      print(tag + "versionNumber", std::to_string(client.versionNumber));
      print(tag + "version", client.version.ToUtf8());
      print(tag + "shortVersion", client.shortVersion.ToUtf8());
      print(tag + "deviceId", client.deviceId.ToUtf8());
    }
  }
  globalFrameworkV3()->QueueAppExit();
}

void scenarioCheck(KesTask& task) {
  KesPublisherV3* publisher = configuration();
  print("found", publisher != nullptr ? "1" : "0");
  if (publisher == nullptr) {
    globalFrameworkV3()->QueueAppExit();
    return;
  }
  const int code = Execute<kesm::UICommandCheckUpdateResult>(
                       publisher, &task, KesCommandV3<kesm::UICommandCheckUpdate>())
                       .data.code;
  print("check.code", std::to_string(code));
  print("check.thread", std::to_string(KesTaskManager::CurrentThreadKey()));
  if (code != kesm::kCheckUpdateNothingToDo && code != kesm::kCheckUpdatePostponed) {
    globalFrameworkV3()->QueueAppExit();
  }
}

void scenarioAbout(KesTask& task) {
  KesPublisherV3* publisher = configuration();
  print("found", publisher != nullptr ? "1" : "0");
  if (publisher != nullptr) {
    Execute<KesEmptyCommandResultV3>(publisher, &task, KesCommandV3<kesm::UIShowAboutDialog>());
    print("about.returned", "1");
  }
  globalFrameworkV3()->QueueAppExit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s settings|check|about\n", argv[0]);
    return 2;
  }
  const std::string scenario = argv[1];
  void (*body)(KesTask&) = scenario == "settings" ? scenarioSettings
                           : scenario == "check"  ? scenarioCheck
                           : scenario == "about"  ? scenarioAbout
                                                  : nullptr;
  if (body == nullptr) {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (const char* logs = std::getenv("QUILLON_PROBE_LOGS")) {
    startLogging(KesString(logs, KesStringEncodingUTF8), u"QN");
  }
  globalFrameworkV3()->InitKesFramework(u"QuillonTest", u"ConfigurationV1");
  tav::tavModuleInitialize(tavCurrentModule());
  KesTaskManager::QueueTaskRunnable(kKesThreadKeyUI, new KesTaskFunctionalRunnable(body));

  Answerer answerer(std::getenv("QUILLON_PROBE_ANSWERS"));
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [] {
    print("watchdog", "1");
    tav::tavDestroyAllModalDialogs();
    globalFrameworkV3()->QueueAppExit();
  });
  watchdog.start(20000);

  const int code = tav::tavModuleRun();
  print("run.exit", std::to_string(code));
  tav::tavModuleTerminate();
  stopLogging();
  return 0;
}
