/*
 * Keeps the toolkit's process-wide module state in one heap object and drives start-up, the main
 * loop, modal runs, deferred deletion and widget creation from it. tavModuleInitialize binds the
 * UI-thread checker and makes a TavApplication when no Qt application exists. It puts the default
 * creator at the front of the creator list and hooks the message pump's descriptors and the
 * screens into Qt's loop. Deferred objects wait on three lists; TavApplication::notify empties
 * them between main-loop events, and under a foreign application a zero timer does it. Modal runs
 * nest QEventLoops on a stack, and a posted custom event exits the top one.
 */
#include "TavModule.h"

#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "KesLogger.h"
#include "KesMessagePump.h"
#include "TavAccessible.h"
#include "TavDialog.h"
#include "TavModuleInternal.h"
#include "TavSharedManager.h"
#include "TavWidget.h"
#include "TavWidgetCreator.h"
#include "TavWidgetKinds.h"

namespace tav {

namespace {

// Posted by postEndModal and matched in ThreadMessages::customEvent; offset from QEvent::User so
// it stays clear of Qt's own event types.
constexpr int kEndModalEvent = QEvent::User + 3034;

// Takes the end-of-modal request, which ends the innermost modal loop that is running.
class ThreadMessages : public QObject {
 public:
  // Innermost loop last: runModalLoop pushes before exec and pops after, so an end request exits
  // only the newest run and is dropped when no run is active.
  std::vector<QEventLoop*> modalLoops;

 protected:
  void customEvent(QEvent* event) override {
    if (event->type() == kEndModalEvent && !modalLoops.empty()) {
      modalLoops.back()->exit(0);
    }
  }
};

struct ModuleState {
  TavModuleHandle instance = nullptr;
  bool initialized = false;
  bool ownApplication = false;
  // Nesting of TavApplication::notify calls; deletion may run only when the outermost one has
  // returned.
  int notifyDepth = 0;
  // Above zero only while tavModuleRun is inside QCoreApplication::exec.
  int runDepth = 0;
  int modalDepth = 0;
  // Set by the pump's quit handler; while set, tavModuleRun and runModalLoop return without
  // entering a loop.
  bool quitPending = false;
  int quitCode = 0;
  // At most one zero timer of queueDeletionStep is waiting at a time.
  bool deletionQueued = false;
  std::set<TavDialog*> dialogs;
  std::vector<TavDialog*> modalDialogs;
  std::vector<TavDialog*> deadDialogs;
  std::vector<TavWidget*> deadWidgets;
  std::vector<std::function<void()>> deadPopupMenus;
  // Asked from the back, so the newest registration answers first; the default creator sits at
  // index 0.
  std::vector<TavWidgetCreator*> creators;
  std::unique_ptr<ThreadMessages> messages;
  std::unique_ptr<QSocketNotifier> wakeNotifier;
  std::unique_ptr<QSocketNotifier> tickNotifier;
  kes::KesThreadChecker uiThread;
  bool screensWatched = false;
};

ModuleState& state() {
  // Allocated once and never deleted, so the state stays usable from static destructors that still
  // defer or check the thread.
  static ModuleState* instance = new ModuleState();
  return *instance;
}

void runDeletionStep() {
  ModuleState& s = state();
  // Deleting may queue more (a dialog's destructor removes its widgets): loop until empty.
  while (!s.deadDialogs.empty() || !s.deadWidgets.empty() || !s.deadPopupMenus.empty()) {
    // The list is swapped out before deleting, so destructors that defer more objects push onto a
    // fresh list instead of the one being iterated; the outer while takes those on its next round.
    std::vector<TavDialog*> dialogs;
    dialogs.swap(s.deadDialogs);
    for (TavDialog* dialog : dialogs) {
      delete dialog;
    }
    std::vector<TavWidget*> widgets;
    widgets.swap(s.deadWidgets);
    for (TavWidget* widget : widgets) {
      delete widget;
    }
    std::vector<std::function<void()>> menus;
    menus.swap(s.deadPopupMenus);
    for (auto& deleter : menus) {
      deleter();
    }
  }
}

// Whether the deletion step may run now: only between two events of the main loop, never
// inside a nested send, a modal run or another nested loop (where the objects may still be
// on the stack), and never from a synchronous send made outside the loop.
bool mayDeleteNow() {
  const ModuleState& s = state();
  // A loop level of 1 also excludes nested QEventLoops that modalDepth does not count.
  return s.initialized && s.runDepth > 0 && s.notifyDepth == 0 && s.modalDepth == 0 &&
         QThread::currentThread()->loopLevel() == 1;
}

// The application of the toolkit: empties the deletion lists after every event that the
// main loop dispatches.
class TavApplication : public QApplication {
 public:
  TavApplication(int& argc, char** argv) : QApplication(argc, argv) {}

  bool notify(QObject* receiver, QEvent* event) override {
    ModuleState& s = state();
    // A send made inside a handler returns with the depth still 1 from the outer call and deletes
    // nothing; only the outer dispatch, returning at depth 0, runs the step.
    ++s.notifyDepth;
    const bool result = QApplication::notify(receiver, event);
    --s.notifyDepth;
    if (mayDeleteNow()) {
      runDeletionStep();
    }
    return result;
  }
};

// With an application made by someone else the step runs from a zero timer instead.
void queueDeletionStep() {
  ModuleState& s = state();
  // Its own TavApplication already empties the lists in notify; an already waiting timer covers
  // this deferral; without an application no timer can run.
  if (s.ownApplication || s.deletionQueued || QCoreApplication::instance() == nullptr) {
    return;
  }
  s.deletionQueued = true;
  QTimer::singleShot(0, [] {
    ModuleState& st = state();
    st.deletionQueued = false;
    // Fired inside a modal run or before tavModuleRun, it leaves the lists for a later deferral,
    // tavModuleWorkOnce, the end of tavModuleRun or tavModuleTerminate.
    if (st.modalDepth == 0 && st.runDepth > 0) {
      runDeletionStep();
    }
  });
}

void attachMessagePump() {
  ModuleState& s = state();
  const int wake = kes::KesMessagePump::WakeDescriptor();
  const int tick = kes::KesMessagePump::TickDescriptor();
  // Without pump descriptors nothing is watched; once the wake notifier exists, repeated calls
  // (each tavModuleRun makes one) change nothing.
  if (wake < 0 || tick < 0 || s.wakeNotifier) {
    return;
  }
  s.wakeNotifier = std::make_unique<QSocketNotifier>(wake, QSocketNotifier::Read);
  QObject::connect(s.wakeNotifier.get(), &QSocketNotifier::activated,
                   [] { kes::KesMessagePump::Drain(); });
  s.tickNotifier = std::make_unique<QSocketNotifier>(tick, QSocketNotifier::Read);
  QObject::connect(s.tickNotifier.get(), &QSocketNotifier::activated,
                   [] { kes::KesMessagePump::Tick(); });
  // Records the quit so that a run started later returns at once, and exits the loop running now
  // with the same code.
  kes::KesMessagePump::SetQuitHandler([](int code) {
    ModuleState& st = state();
    st.quitPending = true;
    st.quitCode = code;
    QCoreApplication::exit(code);
  });
}

// Display changes reach every dialog that has a window (it moves back onto a screen when it
// no longer fits on one).
void notifyDisplayChange() {
  // A copy is walked because a dialog's handler may add or remove dialogs; the count check skips
  // one that has left the set meanwhile.
  const std::set<TavDialog*> dialogs = state().dialogs;
  for (TavDialog* dialog : dialogs) {
    if (state().dialogs.count(dialog) != 0) {
      dialog->OnWmDisplayChange();
    }
  }
}

void watchScreen(QScreen* screen) {
  QObject::connect(screen, &QScreen::geometryChanged, [] { notifyDisplayChange(); });
}

void watchScreens() {
  ModuleState& s = state();
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  // Connected once per process; tavModuleTerminate does not reset the flag, so initializing again
  // does not double the connections.
  if (s.screensWatched || app == nullptr) {
    return;
  }
  s.screensWatched = true;
  for (QScreen* screen : QGuiApplication::screens()) {
    watchScreen(screen);
  }
  // A new screen is watched and reported at once; a removed one is only reported.
  QObject::connect(app, &QGuiApplication::screenAdded, [](QScreen* screen) {
    watchScreen(screen);
    notifyDisplayChange();
  });
  QObject::connect(app, &QGuiApplication::screenRemoved, [] { notifyDisplayChange(); });
}

}  // namespace

kes::KesThreadChecker& tavUiThreadChecker() {
  return state().uiThread;
}

void tavModuleInitialize(TavModuleHandle instance) {
  ModuleState& s = state();
  s.uiThread.BindToCurrentThread();
  if (QCoreApplication::instance() == nullptr) {
    // QApplication keeps references to argc and argv for its whole life, hence static storage.
    static int argc = 1;
    static char name[] = "Quillon";
    static char* argv[] = {name, nullptr};
    new TavApplication(argc, argv);
    s.ownApplication = true;
  } else {
    // A foreign application counts as own only when it is a TavApplication; otherwise deletion
    // runs from queueDeletionStep's timer.
    s.ownApplication = dynamic_cast<TavApplication*>(QCoreApplication::instance()) != nullptr;
  }
  s.instance = instance;
  s.initialized = true;
  if (!s.messages) {
    s.messages = std::make_unique<ThreadMessages>();
  }
  TavSharedManager::CollectInstalledFamilies();
  // The default creator is asked last; registering again after a restart keeps it once.
  tavUnregisterWidgetCreator(tavDefaultWidgetCreator());
  // Front because creators are asked from the back: with [A] registered before initialize the list
  // becomes [default, A], and A is asked first.
  s.creators.insert(s.creators.begin(), tavDefaultWidgetCreator());
  tavInstallAccessibility();
  attachMessagePump();
  watchScreens();
}

int tavModuleRun() {
  TAV_DCHECK_UI_THREAD();
  ModuleState& s = state();
  attachMessagePump();
  // A quit that arrived before this call makes it return the code at once.
  if (!s.quitPending) {
    ++s.runDepth;
    QCoreApplication::exec();
    --s.runDepth;
  }
  // Deletes what the last event or a no-deletion period left waiting.
  runDeletionStep();
  // Cleared so the next run enters the loop again; quitCode stays until tavModuleTerminate.
  s.quitPending = false;
  return s.quitCode;
}

void tavModuleWorkOnce() {
  runDeletionStep();
}

void tavModuleTerminate() {
  ModuleState& s = state();
  // Waiting objects are deleted first, while the instance, the caches and the pump hook still
  // exist; creators, the messages object and screen connections are kept.
  runDeletionStep();
  s.instance = nullptr;
  s.initialized = false;
  TavSharedManager::ClearCaches();
  if (s.wakeNotifier) {
    // The quit handler is cleared only when attachMessagePump installed one.
    kes::KesMessagePump::SetQuitHandler(nullptr);
  }
  s.wakeNotifier.reset();
  s.tickNotifier.reset();
  s.quitPending = false;
  s.quitCode = 0;
}

TavModuleHandle tavMainModuleInstance() {
  return state().instance;
}

void tavDestroyAllModalDialogs() {
  ModuleState& s = state();
  // Copied because destroying a dialog can change the list.
  const std::vector<TavDialog*> modal = s.modalDialogs;
  for (TavDialog* dialog : modal) {
    // An earlier destruction may have taken it (a child of another modal dialog).
    if (std::find(s.modalDialogs.begin(), s.modalDialogs.end(), dialog) != s.modalDialogs.end()) {
      dialog->DestroyTavDialog(0);
    }
  }
  s.modalDialogs.clear();
}

void tavRegisterWidgetCreator(TavWidgetCreator* creator) {
  TAV_DCHECK_UI_THREAD();
  if (creator != nullptr) {
    state().creators.push_back(creator);
  }
}

void tavUnregisterWidgetCreator(TavWidgetCreator* creator) {
  TAV_DCHECK_UI_THREAD();
  std::erase(state().creators, creator);
}

TavWidget* tavCreateWidgetFromXml(TavXmlState* xml) {
  const auto& creators = state().creators;
  // Newest first; the first non-null widget wins, and null comes back when no creator knows the
  // element.
  for (auto it = creators.rbegin(); it != creators.rend(); ++it) {
    if (TavWidget* widget = (*it)->CreateTavWidgetFromXml(xml)) {
      return widget;
    }
  }
  return nullptr;
}

TavWidget* tavCreateWidgetFromLua(TavDialogLuaState* lua) {
  const auto& creators = state().creators;
  for (auto it = creators.rbegin(); it != creators.rend(); ++it) {
    if (TavWidget* widget = (*it)->CreateTavWidgetFromLua(lua)) {
      return widget;
    }
  }
  return nullptr;
}

TavWidgetCreator::~TavWidgetCreator() = default;

void tavDeferDialogDeletion(TavDialog* dialog) {
  TAV_DCHECK_UI_THREAD();
  if (dialog != nullptr) {
    state().deadDialogs.push_back(dialog);
    queueDeletionStep();
  }
}

void tavDeferWidgetDeletion(TavWidget* widget) {
  TAV_DCHECK_UI_THREAD();
  if (widget != nullptr) {
    state().deadWidgets.push_back(widget);
    queueDeletionStep();
  }
}

void tavDeferPopupMenuDeletion(std::function<void()> deleter) {
  if (deleter) {
    state().deadPopupMenus.push_back(std::move(deleter));
    queueDeletionStep();
  }
}

size_t tavPendingDeletionCount() {
  const ModuleState& s = state();
  return s.deadDialogs.size() + s.deadWidgets.size() + s.deadPopupMenus.size();
}

namespace internal {

std::set<TavDialog*>& dialogsWithWindow() {
  return state().dialogs;
}

void addModalDialog(TavDialog* dialog) {
  auto& modal = state().modalDialogs;
  // A dialog already in the list is not added twice.
  if (std::find(modal.begin(), modal.end(), dialog) == modal.end()) {
    modal.push_back(dialog);
  }
}

void removeModalDialog(TavDialog* dialog) {
  auto& modal = state().modalDialogs;
  modal.erase(std::remove(modal.begin(), modal.end(), dialog), modal.end());
}

void runModalLoop() {
  ModuleState& s = state();
  if (s.quitPending) {
    return;
  }
  if (!s.messages) {
    s.messages = std::make_unique<ThreadMessages>();
  }
  QEventLoop loop;
  // Pushed before exec so that an end request posted during the run reaches this loop; popped
  // before the local loop is destroyed.
  s.messages->modalLoops.push_back(&loop);
  // Keeps deletion steps out of the modal run, where the objects may still be on the stack.
  ++s.modalDepth;
  loop.exec();
  --s.modalDepth;
  s.messages->modalLoops.pop_back();
}

void postEndModal() {
  ModuleState& s = state();
  if (!s.messages) {
    s.messages = std::make_unique<ThreadMessages>();
  }
  // Posted, not sent, so the loop exits only after the current handler returns; handled while no
  // run is active, it is dropped.
  QCoreApplication::postEvent(s.messages.get(),
                              new QEvent(static_cast<QEvent::Type>(kEndModalEvent)));
}

}  // namespace internal

}  // namespace tav
