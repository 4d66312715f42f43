// The toolkit's module functions: start-up, the event loop with its deletion step, the set of
// modal dialogs and the widget creators. All of them run on the program's UI thread (the
// thread that calls tavModuleInitialize and tavModuleRun), except the module-handle registry
// of TavResources.h, which any thread may use.
//
//   tav::tavModuleInitialize(tavCurrentModule());   // makes the QApplication when none exists
//   auto* dialog = new MyDialog(nullptr);
//   dialog->CreateTavWindow(0);
//   dialog->ShowTavDialog(tav::TavDialogShowNormal);
//   int code = tav::tavModuleRun();                  // until the exit sequence quits the loop
//   tav::tavModuleTerminate();
//
// Deferred deletion: dialogs whose window is gone, widgets removed from their containers and
// popup menus that closed are never deleted inside their own event handling; they wait on
// three lists that are emptied (dialogs, then widgets, then popup menus) after every event
// that the main loop dispatches, and by tavModuleWorkOnce. Modal runs do not empty them.
//
// Queued work of the task manager: when the calling thread is the message-pump thread
// (KesTaskManager::StartOnMessagePumpThread), its wake and tick descriptors are watched from
// Qt's loop, so queued runnables, tasks and timers run on the UI thread while the main loop
// or a modal run is active; the task manager's quit ends the main loop (and any modal run).

#pragma once

#include <functional>

#include "KesThreadChecker.h"
#include "TavExport.h"
#include "TavResources.h"

namespace tav {

class TavDialog;
class TavWidget;
class TavWidgetCreator;

TAV_EXPORT void tavModuleInitialize(TavModuleHandle instance);
// Runs the main loop until it is asked to quit; returns the exit code.
TAV_EXPORT int tavModuleRun();
// Only the deletion step, for a caller that runs its own loop.
TAV_EXPORT void tavModuleWorkOnce();
TAV_EXPORT void tavModuleTerminate();
// The handle given to tavModuleInitialize; null before it and after tavModuleTerminate.
TAV_EXPORT TavModuleHandle tavMainModuleInstance();
TAV_EXPORT void tavDestroyAllModalDialogs();
TAV_EXPORT void tavRegisterWidgetCreator(TavWidgetCreator* creator);
// Takes |creator| out of the list (every registration of it); unknown ones are ignored.
TAV_EXPORT void tavUnregisterWidgetCreator(TavWidgetCreator* creator);

// Deferred deletion (used by dialogs, containers and popup menus).
TAV_EXPORT void tavDeferDialogDeletion(TavDialog* dialog);
TAV_EXPORT void tavDeferWidgetDeletion(TavWidget* widget);
TAV_EXPORT void tavDeferPopupMenuDeletion(std::function<void()> deleter);
// The number of objects waiting on the three lists.
TAV_EXPORT size_t tavPendingDeletionCount();

// The checker of the toolkit's UI thread: bound to the thread that calls
// tavModuleInitialize (before that, to the first thread that checks it).
TAV_EXPORT kes::KesThreadChecker& tavUiThreadChecker();

}  // namespace tav

// Checks that toolkit objects are used on the UI thread only (see KesThreadChecker.h for
// when checks are compiled in).
#define TAV_DCHECK_UI_THREAD() KES_DCHECK_CALLED_ON_VALID_THREAD(::tav::tavUiThreadChecker())
