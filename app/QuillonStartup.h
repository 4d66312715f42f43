// QuillonStartup: the desktop program from its entry to its exit code.
//
// Run() prepares the process and hands control to the modules:
//   1. the working folder with "Log" and "Dump" (QuillonWorkFolder);
//   2. logging into "Log" with the prefix "QN";
//   3. the crash monitor writing into "Dump" with the prefix "QN";
//   4. the framework ("Quillon", settings key "QuillonV1"); this thread becomes thread 1;
//   5. the toolkit, with the program's resource table as the main program's handle, on the
//      window system chosen by ChooseQtPlatform;
//   6. the single-instance lock "QuillonRunningMutex" (QuillonInstanceLock).
// A second copy asks the running one to come forward (QuillonShowUpChannel), shows the
// message dialog of script 139 ("Quillon桌面版已在运行，不能重复启动") and, once it is closed,
// stops the framework's threads. The first copy listens for such requests, posts the first
// task to thread 1 and runs the toolkit's main loop until the framework's exit sequence
// ends it, then releases the lock. Both then terminate the toolkit and stop logging; the
// exit code is 0.
//
// The first task (a cooperative task on thread 1) executes UICommandCheckUpdate on
// "KesmConfiguration"; with result 0 or 6 it queues UICommandLaunchSignIn on "KesmSignIn",
// with any other result, or when a module is missing, it requests the application exit.
// A request to come forward queues UICommandShowUp on "KesmSignIn" once the sign-in was
// launched (one that arrives earlier waits for that).
//
// SIGTERM, SIGINT and SIGHUP request the application exit, so that a session's end or a
// service manager's stop runs the modules' exit work.
//
// Thread: the process's main thread, which becomes thread 1.

#pragma once

#include <cstdint>

#include "TavDialog.h"

namespace quillon {

inline constexpr int kQuillonMessageDialogScript = 139;

// Runs the program; returns its exit code.
int runQuillon();

// Picks the Qt platform before the application object exists: in a Wayland session with
// XWayland, X11 ("xcb"), because the program's windows place themselves by screen
// coordinates, which Wayland clients cannot; an explicit QT_QPA_PLATFORM is kept. Returns
// what was decided, for the log (empty when nothing was changed).
kes::KesString ChooseQtPlatform();

// The message dialog of a refused second copy, its window made and its show animation
// queued; the toolkit deletes it after its window is gone. UI thread.
tav::TavDialog* CreateAlreadyRunningDialog();

}  // namespace quillon
