/*
 * Hosts the plug-in modules. A table read from FrameworkV3.xml maps module names to records, and
 * FindPublisher loads a record's library with dlopen, calls its exported KesEntry and runs the
 * entry's OnLoaded on thread 1 before returning the publisher. One process-wide FrameworkState,
 * guarded by a single mutex, holds that table and the flags that let InitKesFramework and
 * QueueAppExit act only once. The exit is carried out by two runnables on thread 1:
 * AppExitRunnable asks each entered module OnAppExit, and any module still busy is handed to a
 * timer-driven AppExitCountdownRunnable until it finishes or the wait runs out. After that,
 * finishAppExit stops the threads and quits the message pump. The settings calls join a sub-key
 * onto the key created at initialisation and refuse to act when that key is empty.
 */
#include "KesFrameworkV3.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>

#include "KesAppExitHooks.h"
#include "KesFileUtil.h"
#include "KesLogger.h"
#include "KesMessagePump.h"
#include "KesRegUtil.h"
#include "KesTaskManager.h"
#include "KesTickSource.h"
#include "KesToolkitBridge.h"
#include "KesXmlDocument.h"

namespace kes {

namespace {

// One listed module. handle stays null until dlopen succeeds, and entry stays null until KesEntry
// returns non-null. A non-null entry is what enteredModules treats as entered, and neither field
// is reset once set.
struct ModuleRecord {
  KesString name;
  KesString path;
  KesString absolutePath;
  void* handle = nullptr;
  KesComponentEntry* entry = nullptr;
};

using ModuleTable = std::map<std::u16string, std::shared_ptr<ModuleRecord>>;

// Process-wide state of the host; guarded by |lock| except the settings path, which is set
// once during initialisation before anything else may read it.
struct FrameworkState {
  std::mutex lock;
  ModuleTable modules;
  // Both flags only ever go from false to true, and each is tested and set under the lock so that
  // exactly one caller wins.
  bool exitRequested = false;
  bool initialised = false;
  KesString settingsPath;
};

// A function-local static is initialised only once, even when several threads make the first call
// at the same time.
FrameworkState& state() {
  static FrameworkState* instance = new FrameworkState;  // never destroyed: modules outlive exit
  return *instance;
}

// "Software\<product>\<key>[\<subKey>]", or empty when there is no settings key.
KesString registryPath(const char16_t* subKey) {
  KesString path = state().settingsPath;
  if (path.IsEmpty() || subKey == nullptr) {
    return path;
  }
  path.AppendChar(u'\\');
  path.Append(subKey);
  return path;
}

// Called once, at the end of initialisation. A missing or unreadable file, or one without a
// framework element, leaves the table empty, so every FindPublisher then returns null.
void loadModuleList(KesFrameworkV3& framework) {
  const KesString file = framework.AbsolutePathFromRelative(u"FrameworkV3.xml");
  KesXmlDocument document;
  if (!document.LoadFile(file) || !document.FindElement(u"framework") || !document.IntoElement()) {
    return;
  }
  std::lock_guard<std::mutex> guard(state().lock);
  // FindElement with no argument steps to the next sibling inside the framework element, and
  // continue moves on to the following one.
  while (document.FindElement()) {
    if (document.GetTagName().Compare(u"module") != 0) {
      continue;
    }
    auto record = std::make_shared<ModuleRecord>();
    record->name = document.GetAttribute(u"name");
    record->path = document.GetAttribute(u"path");
    // The absolute path is resolved here, when the list is read, so FindPublisher only passes it
    // to dlopen.
    record->absolutePath = framework.AbsolutePathFromRelative(record->path);
    state().modules[record->name.Str()] = std::move(record);
  }
}

// Set when signalled, and when the runnable that should signal it goes without running.
class OneShotSignal {
 public:
  void Set() {
    std::lock_guard<std::mutex> guard(lock_);
    set_ = true;
    changed_.notify_all();
  }
  // The predicate makes Wait return at once when Set already ran, and it also absorbs spurious
  // wake-ups.
  void Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return set_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool set_ = false;
};

class OnLoadedRunnable : public KesRunnable {
 public:
  OnLoadedRunnable(KesComponentEntry* entry, KesString name, std::shared_ptr<OneShotSignal> done)
      : entry_(entry), name_(std::move(name)), done_(std::move(done)) {}
  ~OnLoadedRunnable() override {
    if (!ran_) {
      // Thread 1 has stopped (or never started): nobody will run OnLoaded, and the caller
      // must not wait for it forever.
      KES_LOG(KesLogLevelError)
          .message.Format(u"OnLoaded not run, thread 1 is gone, Module: %s", name_.GetString());
    }
    // The signal is set from the destructor rather than from OnRunning. This way the waiter wakes
    // whether the runnable ran or was destroyed without running.
    done_->Set();
  }
  void OnRunning() override {
    KES_DCHECK_ON_THREAD(kKesThreadKeyUI);
    ran_ = true;
    entry_->OnLoaded();
  }

 private:
  KesComponentEntry* entry_;
  KesString name_;
  std::shared_ptr<OneShotSignal> done_;
  bool ran_ = false;
};

// On thread 1 itself, OnLoaded is called directly, because queueing it and then waiting would
// block the very thread that must run it. On any other thread, the caller blocks until the
// runnable has run or been destroyed. The signal is shared, so it outlives whichever of the two
// ends last.
void runOnLoaded(const KesString& name, KesComponentEntry* entry) {
  if (KesTaskManager::CurrentThreadKey() == kKesThreadKeyUI) {
    entry->OnLoaded();
    return;
  }
  auto done = std::make_shared<OneShotSignal>();
  KesTaskManager::QueueRunnable(kKesThreadKeyUI, new OnLoadedRunnable(entry, name, done));
  done->Wait();
}

// The entered modules, in name order.
std::vector<std::shared_ptr<ModuleRecord>> enteredModules() {
  // The records are copied under the lock so that the exit callbacks run with the lock released. A
  // module may then call back into the host without deadlocking on the non-recursive mutex.
  std::vector<std::shared_ptr<ModuleRecord>> modules;
  std::lock_guard<std::mutex> guard(state().lock);
  for (const auto& [name, record] : state().modules) {
    if (record->entry != nullptr) {
      modules.push_back(record);
    }
  }
  return modules;
}

// The end of the exit on thread 1: the workers stop, thread 1 stops serving its queue and
// its main loop is asked to quit.
void finishAppExit() {
  // Both task threads are stopped before the queue of thread 1 stops and before the exit hooks
  // run. The quit is posted only after all of these calls have returned.
  KesTaskManager::StopTaskThread(kKesThreadKeyIO, kKesInfinite);
  KesTaskManager::StopTaskThread(kKesThreadKeyHeavy, kKesInfinite);
  KesTaskManager::StopOnMessagePumpThread();
  // The process-wide HTTP pool, when a module used it.
  runAppExitHooks();
  KesMessagePump::PostQuit(0);
}

}  // namespace

// The countdown timer of the exit: asks the pending modules until they are done or the wait
// is over. Owned by its timer on thread 1.
class AppExitCountdownRunnable : public KesRunnable {
 public:
  // deadline_ is fixed at construction: it is kKesAppExitWaitMs after the tick at which
  // AppExitRunnable found modules still pending.
  explicit AppExitCountdownRunnable(std::vector<std::shared_ptr<ModuleRecord>> pending)
      : start_(tickSource::tickCount()),
        deadline_(start_ + kKesAppExitWaitMs),
        pending_(std::move(pending)) {}

  void SetTimer(KesTimer* timer) { timer_ = timer; }

  void OnRunning() override {
    KES_DCHECK_ON_THREAD(kKesThreadKeyUI);
    // The subtraction is unsigned and then cast, so once the deadline has passed it turns
    // negative. Example: deadline 13000 at tick 13050 gives -50; at tick 10100 it gives 2900.
    const auto remainMs = static_cast<int32_t>(deadline_ - tickSource::tickCount());
    if (remainMs > 0) {
      for (auto it = pending_.begin(); it != pending_.end();) {
        // The flag is preset to 1, so a module that leaves it untouched counts as done.
        int allWorkDone = 1;
        (*it)->entry->OnAppExitCountDown(remainMs, &allWorkDone);
        Logger(KesLogLevelDebug, "kes::AppExitCountdownRunnable::OnRunning", "KesFrameworkV3",
               __LINE__)
            .message.Format(u"OnAppExitCountDown, Remain: %d, Module: %s, AllWorkDone: %d",
                            remainMs, (*it)->name.GetString(), allWorkDone);
        // erase already returns the next element; a module that is still busy is kept and skipped.
        it = allWorkDone != 0 ? pending_.erase(it) : it + 1;
      }
      // Some module is still busy, so the timer is kept and the loop runs again on its next tick.
      if (!pending_.empty()) {
        return;
      }
    }
    // This point is reached when every pending module has answered non-zero, or when remainMs is 0
    // or less. In the second case the remaining modules get no further call. Removing the timer
    // first stops any later tick from finishing the exit a second time.
    KesTaskManager::RemoveTimer(timer_);
    finishAppExit();
  }

 private:
  KesTimer* timer_ = nullptr;
  uint32_t start_;
  uint32_t deadline_;
  std::vector<std::shared_ptr<ModuleRecord>> pending_;
};

// The start of the exit on thread 1: asks every entered module whether its work is done.
class AppExitRunnable : public KesRunnable {
 public:
  explicit AppExitRunnable(bool closeModalDialogs) : closeModalDialogs_(closeModalDialogs) {}

  void OnRunning() override {
    KES_DCHECK_ON_THREAD(kKesThreadKeyUI);
    if (closeModalDialogs_) {
      // This is set only when QueueAppExit ran on another thread. The dialogs belong to thread 1,
      // so they are closed here instead.
      toolkitBridge::destroyAllModalDialogs();
    }
    std::vector<std::shared_ptr<ModuleRecord>> pending;
    for (const auto& record : enteredModules()) {
      // The same preset applies here: a module that never writes the flag is treated as done.
      int allWorkDone = 1;
      record->entry->OnAppExit(&allWorkDone);
      Logger(KesLogLevelDebug, "kes::AppExitRunnable::OnRunning", "KesFrameworkV3", __LINE__)
          .message.Format(u"OnAppExit, Module: %s, AllWorkDone: %d", record->name.GetString(),
                          allWorkDone);
      if (allWorkDone == 0) {
        pending.push_back(record);
      }
    }
    // When no module is busy, the exit finishes within this same run and no timer is created.
    if (pending.empty()) {
      finishAppExit();
      return;
    }
    auto* countdown = new AppExitCountdownRunnable(std::move(pending));
    // The timer fires every kKesAppExitTimerMs. The countdown keeps the timer's handle so that it
    // can remove its own timer when it is done.
    countdown->SetTimer(KesTaskManager::AddTimer(countdown, kKesAppExitTimerMs));
  }

 private:
  bool closeModalDialogs_;
};

KesFrameworkV3::KesFrameworkV3() = default;

void KesFrameworkV3::InitKesFramework(const char16_t* product, const char16_t* key) {
  {
    std::lock_guard<std::mutex> guard(state().lock);
    // The flag is claimed under the lock before any work is done. A second or concurrent call
    // therefore returns without touching threads or settings, while the rest runs unlocked.
    if (state().initialised) {
      KES_LOG(KesLogLevelWarn).message = u"InitKesFramework called again; ignored";
      return;
    }
    state().initialised = true;
  }
  // A null product or key is formatted as an empty string.
  const KesString path =
      KesString::FormatString(u"Software\\%s\\%s", product ? product : u"", key ? key : u"");
  // createRegPath reports success as 1. On any other result, settingsPath stays empty, and every
  // registry wrapper then returns 0.
  if (regUtil::createRegPath(KesRegHiveCurrentUser, path.GetString()) == 1) {
    state().settingsPath = path;
  } else {
    KES_LOG(KesLogLevelError)
        .message.Format(u"Settings key not created: %s (%s)", path.GetString(),
                        regUtil::regStatusText(regUtil::lastRegStatus()));
  }

  // The task manager is initialised before any managed thread is started. The module list is read
  // only after all three threads have been registered.
  KesTaskManager::GlobalInitManager();
  KesTaskManager::StartOnMessagePumpThread(kKesThreadKeyUI, "KesUI");
  KesTaskManager::StartTaskThread(kKesThreadKeyIO, "KesIO");
  KesTaskManager::StartTaskThread(kKesThreadKeyHeavy, "KesHeavy");

  KesString version;
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t build = 0;
  uint16_t revision = 0;
  if (fileUtil::retrieveExecutableFileVersion(u"/proc/self/exe", version, major, minor, build,
                                              revision)) {
    fullVersion_ = KesString::FormatString(u"%d.%d.%d.%d", major, minor, build, revision);
    versionNumber_ = revision;
  }

  // The process-wide HTTP pool starts with a module's first HTTP worker or downloader
  // (globalAsyncHttpPool), so that a program without one loads no HTTP library.
  loadModuleList(*this);
}

KesPublisherV3* KesFrameworkV3::FindPublisher(const char16_t* moduleName) {
  if (moduleName == nullptr) {
    return nullptr;
  }
  KesString name;
  KesComponentEntry* entry = nullptr;
  bool entered = false;
  {
    // The library load and the KesEntry call both happen under the lock, so two threads asking for
    // the same new module cannot both dlopen it or both run KesEntry.
    std::lock_guard<std::mutex> guard(state().lock);
    const auto found = state().modules.find(moduleName);
    if (found == state().modules.end()) {
      return nullptr;
    }
    ModuleRecord& record = *found->second;
    name = record.name;
    if (record.handle == nullptr) {
      const std::string native = fileUtil::nativePath(record.absolutePath.GetString());
      record.handle = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
      // A failed dlopen leaves handle null, so the next call for this name tries to load the
      // library again.
      if (record.handle == nullptr) {
        const char* reason = dlerror();
        KES_LOG(KesLogLevelError)
            .message.Format(u"Load Module Failed, Module: %s, Path: %s, Error: %S",
                            record.name.GetString(), record.absolutePath.GetString(),
                            reason ? reason : "");
        return nullptr;
      }
      // The module's resource table is registered with the toolkit once, right after the library
      // first loads; it is null when the module exports none.
      toolkitBridge::registerModuleHandle(record.name,
                                          toolkitBridge::resourceHandleOf(record.handle));
    }
    if (record.entry == nullptr) {
      // This clears any earlier loader error, so the dlerror after a failed dlsym reports this
      // lookup. The handle stays open, so a later call retries only the lookup.
      dlerror();
      void* symbol = dlsym(record.handle, "KesEntry");
      if (symbol == nullptr) {
        const char* reason = dlerror();
        KES_LOG(KesLogLevelError)
            .message.Format(u"Module Entry Missing, Module: %s, Path: %s, Error: %S",
                            record.name.GetString(), record.absolutePath.GetString(),
                            reason ? reason : "KesEntry is null");
        return nullptr;
      }
      record.entry = reinterpret_cast<KesEntryFunction>(symbol)();
      if (record.entry == nullptr) {
        KES_LOG(KesLogLevelError)
            .message.Format(u"Module Entry Missing, Module: %s, Path: %s, Error: %S",
                            record.name.GetString(), record.absolutePath.GetString(),
                            "KesEntry returned no entry");
        return nullptr;
      }
      // Only the caller that obtained the entry runs OnLoaded. A later caller finds entry already
      // set and goes straight to GetPublisher.
      entered = true;
    }
    entry = record.entry;
  }
  if (entered) {
    // OnLoaded runs after the lock is released. It may block waiting on thread 1, and a module
    // that calls back into the host from OnLoaded would otherwise deadlock.
    runOnLoaded(name, entry);
  }
  return entry->GetPublisher();
}

void KesFrameworkV3::QueueAppExit() {
  {
    std::lock_guard<std::mutex> guard(state().lock);
    if (state().exitRequested) {
      return;
    }
    state().exitRequested = true;
  }
  // Dialogs belong to thread 1 and their destruction may run module code that comes back
  // here, so they are closed outside the lock and, from another thread, by the exit runnable.
  const bool onUiThread = KesTaskManager::CurrentThreadKey() == kKesThreadKeyUI;
  if (onUiThread) {
    toolkitBridge::destroyAllModalDialogs();
  }
  KesTaskManager::QueueRunnable(kKesThreadKeyUI, new AppExitRunnable(!onUiThread));
}

KesString KesFrameworkV3::AbsolutePathFromRelative(const char16_t* relative) {
  // Example: u"Asset\\a.wav" becomes Asset/a.wav before fileUtil resolves it. A null pointer is
  // treated as an empty path.
  KesString path(relative != nullptr ? relative : u"");
  path.Replace(u'\\', u'/');
  return fileUtil::absolutePathFrom(path.GetString());
}

KesString KesFrameworkV3::GetExeFullVersion() const {
  return fullVersion_;
}

uint16_t KesFrameworkV3::GetExeVersionNumber() const {
  return versionNumber_;
}

KesString KesFrameworkV3::GetSettingsPath() const {
  return state().settingsPath;
}

int KesFrameworkV3::WriteRegValue(const char16_t* subKey,
                                  const char16_t* valueName,
                                  const KesString& value) {
  // When the settings key is missing, the call returns 0 without touching the hive. Otherwise
  // regUtil's result is passed through; the other write and read overloads follow the same
  // pattern.
  const KesString path = registryPath(subKey);
  return path.IsEmpty()
             ? 0
             : regUtil::writeRegValue(KesRegHiveCurrentUser, path.GetString(), valueName, value);
}

int KesFrameworkV3::WriteRegValue(const char16_t* subKey,
                                  const char16_t* valueName,
                                  const KesBuffer& value) {
  const KesString path = registryPath(subKey);
  return path.IsEmpty()
             ? 0
             : regUtil::writeRegValue(KesRegHiveCurrentUser, path.GetString(), valueName, value);
}

int KesFrameworkV3::WriteRegValue(const char16_t* subKey,
                                  const char16_t* valueName,
                                  uint32_t value) {
  const KesString path = registryPath(subKey);
  return path.IsEmpty()
             ? 0
             : regUtil::writeRegValue(KesRegHiveCurrentUser, path.GetString(), valueName, value);
}

int KesFrameworkV3::ReadRegValue(const char16_t* subKey,
                                 const char16_t* valueName,
                                 KesString& value) {
  // A read fails in the same way as a write when no settings key exists; on failure, value is
  // whatever regUtil left in it.
  const KesString path = registryPath(subKey);
  return path.IsEmpty()
             ? 0
             : regUtil::readRegValue(KesRegHiveCurrentUser, path.GetString(), valueName, value);
}

int KesFrameworkV3::ReadRegValue(const char16_t* subKey,
                                 const char16_t* valueName,
                                 KesBuffer& value) {
  const KesString path = registryPath(subKey);
  return path.IsEmpty()
             ? 0
             : regUtil::readRegValue(KesRegHiveCurrentUser, path.GetString(), valueName, value);
}

int KesFrameworkV3::ReadRegValue(const char16_t* subKey,
                                 const char16_t* valueName,
                                 uint32_t& value) {
  const KesString path = registryPath(subKey);
  return path.IsEmpty()
             ? 0
             : regUtil::readRegValue(KesRegHiveCurrentUser, path.GetString(), valueName, value);
}

// The framework is heap-allocated and never deleted, like the framework state, and it is created
// thread-safely on the first call.
KesFrameworkV3* globalFrameworkV3() {
  static KesFrameworkV3* framework = new KesFrameworkV3;
  return framework;
}

}  // namespace kes
