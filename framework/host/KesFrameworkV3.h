// KesFrameworkV3: the process-wide host of the component framework.
//
// The main program initialises it once on its UI thread with a product name and a settings
// key. The host then owns: the three standard managed threads (1 "KesUI", the calling thread
// of the message-pump kind, whose queue the toolkit's main loop serves; 2 "KesIO"; 3
// "KesHeavy"); the module list read from "FrameworkV3.xml" beside the program; the loading
// of a module library on first use and the call of its KesEntry (KesComponentEntry.h); the
// program's settings under "Software\<product>\<key>" of the current user's hive; the
// program's version stamp; and the orderly exit.
//
//   kes::KesFrameworkV3* framework = kes::globalFrameworkV3();
//   framework->InitKesFramework(u"Quillon", u"QuillonV1");
//   ...
//   if (kes::KesPublisherV3* config = framework->FindPublisher(u"KesmConfiguration")) { ... }
//   framework->QueueAppExit();   // later, from any thread: ends the main loop
//
// "FrameworkV3.xml":
//   <framework>
//     <module name="KesmSignIn" path="libKesmSignIn.so"/>
//     ...
//   </framework>
// A path is relative to the program's folder or absolute, with "/" or "\" as separator.
// Other elements are ignored; a later module of the same name replaces an earlier one.
//
// Exit: QueueAppExit closes the toolkit's modal dialogs and posts the exit to thread 1,
// which asks every entered module OnAppExit (in name order). Modules that answer 0 are
// called back about every 200 ms (a 100 ms timer on thread 1) with the time left, until
// they answer non-zero or 3,000 ms have passed; then threads 2 and 3 are stopped (waiting
// without limit), thread 1 stops serving its queue, the global HTTP pool (created by the
// first HTTP worker, not at initialisation) is destroyed through its exit hook and
// the main loop is asked to quit with exit code 0. Only the first QueueAppExit counts.
//
// Settings: WriteRegValue/ReadRegValue work on the settings key (a null |subKey|) or on
// "<settings key>\<subKey>" of the current user's hive and return 1 or 0. Writes create the
// key when it is missing. When the settings key could not be created at initialisation (or
// before it), every registry call fails rather than touch the hive's root.
//
// Ownership: the host lives until the process ends; module libraries are never unloaded and
// their entries and publishers stay valid as long.
// Threads: InitKesFramework on the thread that runs the UI (it becomes thread 1); the other
// operations on any thread. FindPublisher called on a thread other than 1 for a module not
// yet entered blocks until thread 1 has run the module's OnLoaded, so thread 1 must not wait
// for that thread meanwhile. One lock guards the module table and the exit state; it is held
// while a library loads and KesEntry runs, never while OnLoaded or exit callbacks run.

#pragma once

#include <cstdint>

#include "KesBuffer.h"
#include "KesComponentEntry.h"
#include "KesFrameworkExport.h"
#include "KesPublisherV3.h"
#include "KesString.h"

namespace kes {

// How long the exit waits for modules that are not done, and its timer's interval.
inline constexpr uint32_t kKesAppExitWaitMs = 3000;
inline constexpr uint32_t kKesAppExitTimerMs = 100;

class KES_FRAMEWORK_EXPORT KesFrameworkV3 {
 public:
  KesFrameworkV3();
  KesFrameworkV3(const KesFrameworkV3&) = delete;
  KesFrameworkV3& operator=(const KesFrameworkV3&) = delete;

  // Once, on the thread that runs the UI (a later call is ignored). Loads no module.
  void InitKesFramework(const char16_t* product, const char16_t* key);

  // The publisher of the named module, loading and entering the module on first use; null
  // when the module is not listed, its library cannot be loaded (logged with the loader's
  // reason; a later call tries again) or it lacks KesEntry.
  KesPublisherV3* FindPublisher(const char16_t* moduleName);

  // Starts the exit sequence; any thread; only the first call has an effect.
  void QueueAppExit();

  // The program's folder joined with |relative| (an absolute path unchanged), every "\"
  // turned into "/".
  KesString AbsolutePathFromRelative(const char16_t* relative);

  // The program's version stamp as "%d.%d.%d.%d", and its fourth number; empty and 0 when
  // the program carries no stamp.
  KesString GetExeFullVersion() const;
  uint16_t GetExeVersionNumber() const;

  // The settings key formed at initialisation; empty when it could not be created.
  KesString GetSettingsPath() const;

  int WriteRegValue(const char16_t* subKey, const char16_t* valueName, const KesString& value);
  int WriteRegValue(const char16_t* subKey, const char16_t* valueName, const KesBuffer& value);
  int WriteRegValue(const char16_t* subKey, const char16_t* valueName, uint32_t value);
  // A string value (string or expandable string, not expanded), a binary value, a 32-bit
  // value; another type, a missing value or key fail.
  int ReadRegValue(const char16_t* subKey, const char16_t* valueName, KesString& value);
  int ReadRegValue(const char16_t* subKey, const char16_t* valueName, KesBuffer& value);
  int ReadRegValue(const char16_t* subKey, const char16_t* valueName, uint32_t& value);

 private:
  uint16_t versionNumber_ = 0;
  KesString fullVersion_;
};

// The single host of the process, created on the first call.
KES_FRAMEWORK_EXPORT KesFrameworkV3* globalFrameworkV3();

}  // namespace kes
