/*
 * Starts the desktop program and, on thread 1, decides whether it serves as the running copy or
 * refuses as a second one. runQuillon prepares the folders, logging, crash dumps, the framework,
 * the Qt platform and the toolkit. It then takes the instance lock and goes to either
 * refuseSecondCopy or runFirstCopy, and both return when the toolkit's main loop ends; the
 * teardown follows. The running copy posts runFirstTask, which checks for updates and launches
 * sign-in, while show-up requests and termination signals reach the same thread through socket
 * notifiers. The Handover flags tie these paths together.
 */
#include "QuillonStartup.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSocketNotifier>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "ConfigurationApi.h"
#include "KesCrashReport.h"
#include "KesFrameworkV3.h"
#include "KesLogger.h"
#include "KesTaskManager.h"
#include "QuillonInstanceLock.h"
#include "QuillonShowUpChannel.h"
#include "QuillonWorkFolder.h"
#include "SignInApi.h"
#include "TavDialogLuaState.h"
#include "TavImageDecode.h"
#include "TavModule.h"
#include "TavResources.h"

namespace quillon {

namespace {

using kes::KesLogLevelError;
using kes::KesLogLevelInfo;
using kes::KesLogLevelWarn;
using kes::KesString;

constexpr const char16_t* kConfigurationModule = u"KesmConfiguration";
constexpr const char16_t* kSignInModule = u"KesmSignIn";
constexpr int kProgramIcon = 130;

// Converts a UTF-8 std::string, such as a folder path or an error text from the folder and channel
// code, into the framework's string for logging.
KesString wide(const std::string& text) {
  return KesString(text.c_str(), kes::KesStringEncodingUTF8);
}

// What the first task and the show-up requests share; thread 1 only.
struct Handover {
  // Set only after UICommandLaunchSignIn has been queued; until then show-up requests are held
  // rather than sent.
  bool signInLaunched = false;
  // A single flag, so several requests that arrive before the launch end in one UICommandShowUp.
  bool showUpPending = false;
  // Once set, show-up requests are dropped, and neither the signal watcher nor refuseSecondCopy
  // queues the exit again.
  bool exitRequested = false;
};

// A function-local static, made on first use; only thread 1 touches it, so it has no lock.
Handover& handover() {
  static Handover state;
  return state;
}

// Marks the exit so that later show-up requests are ignored, and queues the framework's exit
// sequence; it returns at once rather than waiting for the exit.
void requestExit(const char16_t* why) {
  KES_LOG(KesLogLevelInfo).message.Format(u"Application exit requested: %s", why);
  handover().exitRequested = true;
  kes::globalFrameworkV3()->QueueAppExit();
}

// The module's publisher, or null with a log line that says why the program cannot go on.
kes::KesPublisherV3* findModule(const char16_t* name) {
  // A null publisher is logged with the absolute path of FrameworkV3.xml, so the log shows which
  // file was consulted; the caller decides whether the program can go on.
  kes::KesPublisherV3* publisher = kes::globalFrameworkV3()->FindPublisher(name);
  if (publisher == nullptr) {
    KES_LOG(KesLogLevelError)
        .message.Format(
            u"Module %s is missing: not listed in \"FrameworkV3.xml\" (%s) or not "
            u"loadable",
            name,
            kes::globalFrameworkV3()->AbsolutePathFromRelative(u"FrameworkV3.xml").GetString());
  }
  return publisher;
}

// Reached from the channel's callback and from runFirstTask. After an exit request the request is
// dropped; before the launch it only sets showUpPending; otherwise it clears the flag and queues
// UICommandShowUp without waiting. Example: two requests before the launch leave one pending flag,
// and runFirstTask then queues a single UICommandShowUp.
void queueShowUp() {
  Handover& state = handover();
  if (state.exitRequested) {
    return;
  }
  if (!state.signInLaunched) {
    state.showUpPending = true;
    KES_LOG(KesLogLevelInfo).message = u"Show-up request kept until the sign-in is launched";
    return;
  }
  state.showUpPending = false;
  // A missing sign-in module is only logged here by findModule: the request is lost, but the
  // program goes on.
  if (kes::KesPublisherV3* signIn = findModule(kSignInModule)) {
    KES_LOG(KesLogLevelInfo).message = u"Show-up request passed to KesmSignIn";
    kes::QueueExecute(signIn, kes::KesCommandV3<kesm::UICommandShowUp>(), nullptr);
  }
}

// The update check runs through |task| and its result is read here, whereas the later commands are
// only queued. Only kCheckUpdateNothingToDo and kCheckUpdatePostponed let start-up continue; any
// other code, or a missing module, queues the exit.
void runFirstTask(kes::KesTask& task) {
  KES_DCHECK_ON_THREAD(kes::kKesThreadKeyUI);
  kes::KesPublisherV3* configuration = findModule(kConfigurationModule);
  if (configuration == nullptr) {
    requestExit(u"no configuration module");
    return;
  }
  const auto check = kes::Execute<kesm::UICommandCheckUpdateResult>(
      configuration, &task, kes::KesCommandV3<kesm::UICommandCheckUpdate>());
  const int code = check.data.code;
  KES_LOG(KesLogLevelInfo).message.Format(u"Update check result: %d", code);
  if (code != kesm::kCheckUpdateNothingToDo && code != kesm::kCheckUpdatePostponed) {
    requestExit(u"the update check ends the program");
    return;
  }
  // Checked again after the update check, so that a sign-in launch is not queued behind an exit
  // that was already requested.
  if (handover().exitRequested) {
    return;
  }
  kes::KesPublisherV3* signIn = findModule(kSignInModule);
  if (signIn == nullptr) {
    requestExit(u"no sign-in module");
    return;
  }
  kes::QueueExecute(signIn, kes::KesCommandV3<kesm::UICommandLaunchSignIn>(), nullptr);
  // Set after the launch command is queued, so that a show-up is queued only after
  // UICommandLaunchSignIn.
  handover().signInLaunched = true;
  KES_LOG(KesLogLevelInfo).message = u"Sign-in launched";
  // A request that arrived earlier is delivered now; queueShowUp sees signInLaunched and queues
  // it.
  if (handover().showUpPending) {
    queueShowUp();
  }
}

// Termination signals become an application exit on thread 1: the handler only writes the
// signal's number into a pipe that the UI thread watches.
int signalPipe[2] = {-1, -1};

// Runs in signal context, so it only writes one byte. errno is saved and restored because the
// interrupted code may still read it. The write end is non-blocking, so a full pipe loses the byte
// instead of stalling the handler; the result of the write is not used.
void onTerminationSignal(int number) {
  const int saved = errno;
  const char byte = static_cast<char>(number);
  [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
  errno = saved;
}

std::unique_ptr<QSocketNotifier> watchTerminationSignals() {
  // O_NONBLOCK keeps both the handler's write and the notifier's read from blocking, and O_CLOEXEC
  // keeps both ends out of executed programs. On failure no handler is installed, so the signals
  // keep their default action.
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    KES_LOG(KesLogLevelWarn).message.Format(u"Signal pipe not created (%S)", std::strerror(errno));
    return nullptr;
  }
  auto notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, [] {
    // Reads up to 16 bytes at once, so several signals that arrived together are drained in one
    // activation; only the first number is logged.
    char numbers[16];
    const ssize_t count = read(signalPipe[0], numbers, sizeof(numbers));
    if (count > 0) {
      KES_LOG(KesLogLevelInfo).message.Format(u"Signal %d received", numbers[0]);
      // A signal that arrives after the exit was requested is logged but queues nothing more.
      if (!handover().exitRequested) {
        requestExit(u"termination signal");
      }
    }
  });
  // Installed only after the pipe and its notifier exist, so the handler never writes to the -1
  // placeholder.
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART restarts interrupted system calls where the system allows it, instead of letting
  // them fail with EINTR.
  action.sa_flags = SA_RESTART;
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    sigaction(number, &action, nullptr);
  }
  return notifier;
}

// Called after the notifier is gone; from then on these signals end the process by their default
// action instead of requesting an exit.
void restoreTerminationSignals() {
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    signal(number, SIG_DFL);
  }
}

// A zero from tavFindResource is taken to mean there is no icon resource; then, as when decoding
// fails, the window icon stays unchanged.
void setProgramIcon() {
  tav::TavResourceData data;
  if (tav::tavFindResource(tav::tavMainModuleInstance(), kProgramIcon, u"ICON", data) == 0) {
    return;
  }
  QImage image;
  if (tav::tavDecodeImage(image, data.data, data.size)) {
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(image)));
  }
}

// The second copy: asks the running copy to come forward, shows why it ends, and stops the
// framework's threads through the exit sequence (no module is loaded, so it ends at the
// first drain of thread 1).
void refuseSecondCopy(const std::string& lockFolder) {
  // The request is sent before the dialog, so the running copy comes forward while this message is
  // still shown; a failed request is only logged.
  KES_LOG(KesLogLevelInfo).message = u"Another copy is running";
  std::string error;
  if (QuillonShowUpChannel::RequestShowUp(lockFolder, error)) {
    KES_LOG(KesLogLevelInfo).message = u"The running copy was asked to come forward";
  } else {
    KES_LOG(KesLogLevelWarn)
        .message.Format(u"The running copy was not reached: %s", wide(error).GetString());
  }
  tav::TavDialog* dialog = CreateAlreadyRunningDialog();
  // The show animation's first frame is on the screen by now.
  KES_LOG(KesLogLevelInfo).message = u"Message dialog showing";
  // RunModal blocks until the dialog is closed; if no dialog could be made, the result is 0 and
  // the exit follows at once.
  const uint32_t result = dialog != nullptr ? dialog->RunModal() : 0;
  KES_LOG(KesLogLevelInfo).message.Format(u"Message dialog closed, result %d", result);
  // Guarded so that the exit is queued only once if it was already requested.
  if (!handover().exitRequested) {
    handover().exitRequested = true;
    kes::globalFrameworkV3()->QueueAppExit();
  }
  // Its return value is not used; the exit code comes from runQuillon.
  tav::tavModuleRun();
}

// The first copy: the main loop until the exit sequence ends it. Show-up requests are
// taken in |lockFolder| (none when it is empty).
void runFirstCopy(const std::string& lockFolder) {
  // The channel lives on this stack frame for the whole main loop; Close runs after the loop and
  // before the caller releases the lock.
  QuillonShowUpChannel channel;
  // An empty folder skips listening; a failed Listen is only logged, and the program then runs
  // without show-up requests.
  if (!lockFolder.empty() && !channel.Listen(lockFolder, [] { queueShowUp(); })) {
    KES_LOG(KesLogLevelWarn)
        .message.Format(u"Show-up requests not received: %s", wide(channel.Error()).GetString());
  }
  // Queued before the main loop starts; it runs from within that loop on thread 1.
  kes::KesTaskManager::QueueTaskRunnable(kes::kKesThreadKeyUI,
                                         new kes::KesTaskFunctionalRunnable(runFirstTask));
  const int loop = tav::tavModuleRun();
  KES_LOG(KesLogLevelInfo).message.Format(u"Main loop ended (%d)", loop);
  // Removes the socket file once no more requests can be served.
  channel.Close();
}

}  // namespace

// Decides in three steps. A non-empty QT_QPA_PLATFORM is left as set. A session counts as Wayland
// when XDG_SESSION_TYPE is exactly "wayland" or WAYLAND_DISPLAY is non-empty. Then a non-empty
// DISPLAY means XWayland is present. Example: XDG_SESSION_TYPE unset, WAYLAND_DISPLAY=wayland-1
// and DISPLAY=:1 set xcb and return a note; without DISPLAY only the note comes back.
KesString ChooseQtPlatform() {
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  if (chosen != nullptr && chosen[0] != '\0') {
    return KesString();
  }
  const char* session = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool waylandSession = (session != nullptr && std::strcmp(session, "wayland") == 0) ||
                              (wayland != nullptr && wayland[0] != '\0');
  if (!waylandSession) {
    return KesString();
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') {
    return u"Wayland session without XWayland: windows cannot place themselves";
  }
  // Also overwrites a QT_QPA_PLATFORM that is set but empty; this changes the process environment,
  // so it has to happen before the toolkit reads it.
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  return u"Wayland session: using the X11 platform through XWayland (QT_QPA_PLATFORM=xcb)";
}

// A zero from LoadTavLua means the script did not load; the dialog is then deleted here and null
// is returned, which refuseSecondCopy handles.
tav::TavDialog* CreateAlreadyRunningDialog() {
  auto* dialog = new tav::TavDialog(nullptr);
  if (dialog->LoadTavLua(tav::tavMainModuleInstance(), kQuillonMessageDialogScript) == 0) {
    KES_LOG(KesLogLevelError)
        .message.Format(u"Message dialog script %d not loaded", kQuillonMessageDialogScript);
    delete dialog;
    return nullptr;
  }
  tav::TavDialogLuaState* script = dialog->GetLuaState();
  // The texts go into script variables before CreateTavWindow, so they are already set when the
  // window is made.
  script->EvalScriptFormat(u"_exclaimText = '%s'", u"Quillon桌面版已在运行，不能重复启动");
  script->EvalScript(u"_button1Text = '确定'");
  dialog->CreateTavWindow(0);
  dialog->QueueAnimation(u"_showAnime", 200, 1);
  return dialog;
}

// Folders are prepared before logging starts, so their notes are collected first and written once
// the log runs; an empty log or dump folder just skips logging or the crash monitor.
int runQuillon() {
  const QuillonWorkFolder folders =
      QuillonWorkFolder::Prepare(QuillonWorkFolder::FromEnvironment());
  if (!folders.logFolder.empty()) {
    kes::startLogging(wide(folders.logFolder).GetString(), u"QN");
  }
  KES_LOG(KesLogLevelInfo)
      .message.Format(u"Quillon starting, process %d, working folder %s",
                      static_cast<int>(getpid()), wide(folders.workFolder).GetString());
  for (const QuillonFolderNote& note : folders.notes) {
    KES_LOG(note.level).message = wide(note.text);
  }
  if (!folders.dumpFolder.empty()) {
    kes::debug::monitorUnhandledExceptionCreateDump(wide(folders.dumpFolder).GetString(), u"QN",
                                                    nullptr);
  }
  // Sockets and COM need no start-up here.

  kes::globalFrameworkV3()->InitKesFramework(u"Quillon", u"QuillonV1");
  KES_LOG(KesLogLevelInfo)
      .message.Format(u"Version %s", kes::globalFrameworkV3()->GetExeFullVersion().GetString());

  // Called before tavModuleInitialize, so a changed QT_QPA_PLATFORM is already in the environment
  // when the toolkit starts.
  const KesString platform = ChooseQtPlatform();
  if (!platform.IsEmpty()) {
    KES_LOG(KesLogLevelInfo).message = platform;
  }
  tav::tavModuleInitialize(tavCurrentModule());
  QGuiApplication::setDesktopFileName(QStringLiteral("quillon"));
  setProgramIcon();
  // Kept until the main loop has ended; resetting it earlier would leave the pipe unwatched while
  // signals are still caught.
  std::unique_ptr<QSocketNotifier> signalWatch = watchTerminationSignals();

  // Without a working folder the lock goes to the user's runtime folder.
  std::string lockFolder = folders.workFolder;
  // Falls back to XDG_RUNTIME_DIR only when there is no working folder; if that is unset too, the
  // lock is tried with an empty folder.
  if (lockFolder.empty()) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr) {
      lockFolder = runtime;
    }
  }
  QuillonInstanceLock lock;
  switch (lock.Acquire(lockFolder)) {
    case QuillonInstanceLock::kAnotherCopyRuns:
      refuseSecondCopy(lockFolder);
      break;
    case QuillonInstanceLock::kNoLock:
      KES_LOG(KesLogLevelWarn)
          .message.Format(u"Single-instance lock not available (%s); running unguarded",
                          wide(lock.Error()).GetString());
      // Without the lock another copy may own the show-up socket: leave it alone.
      runFirstCopy(std::string());
      break;
    case QuillonInstanceLock::kFirstCopy:
      runFirstCopy(lockFolder);
      // Released after runFirstCopy has closed the show-up socket, so the socket file is gone
      // before the lock is free again.
      lock.Release();
      KES_LOG(KesLogLevelInfo).message = u"Single-instance lock released";
      break;
  }

  // Teardown order: signal watch, default signal actions, toolkit, and logging last, so each
  // earlier step can still log.
  signalWatch.reset();
  restoreTerminationSignals();
  tav::tavModuleTerminate();
  KES_LOG(KesLogLevelInfo).message = u"Toolkit terminated; Quillon ends";
  kes::stopLogging();
  return 0;
}

}  // namespace quillon
