/*
 * Runs the managed threads: a process-wide registry maps keys to shared ThreadData, whose
 * mutex-guarded queue receives posted items. A worker thread loops in waitForWork, drain and tick.
 * A message-pump thread is driven by an outer loop through an eventfd, which posts signal, and a
 * timerfd armed by rearmPump. tick wakes expired sleepers and timed waits, then fires timers, and
 * the shared nextDue bounds how soon the next tick is needed. The per-thread ThreadContext is
 * reached through a thread_local and is re-read after every step that may switch fibers.
 */
#include "KesTaskManager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <system_error>

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "KesCrashReport.h"
#include "KesLogger.h"
#include "KesTaskInternal.h"
#include "KesTaskManagerTesting.h"
#include "KesTickSource.h"

namespace kes {

namespace internal {

namespace {

struct Registry {
  std::mutex lock;
  std::map<int, std::shared_ptr<ThreadData>> threads;
  // StartDynamicTaskThread uses fetch_add(1) + 1, so the first dynamic key is 20002.
  std::atomic<int32_t> dynamicKey{20001};
};

Registry& registry() {
  // Never destroyed: worker threads may still post while the process exits.
  static Registry* instance = new Registry;
  return *instance;
}

// Read and written only through currentContext and setCurrentContext, whose barriers keep fiber
// switches from reusing a stale thread-local address.
thread_local ThreadContext* tlsContext = nullptr;

uint32_t osThreadId() {
  return static_cast<uint32_t>(syscall(SYS_gettid));
}

// Frees the context of a message-pump thread when that thread ends.
struct PumpContextOwner {
  ThreadContext* context = nullptr;
  ~PumpContextOwner();
};
thread_local PumpContextOwner pumpContextOwner;

bool scheduled(const ThreadContext* context) {
  // Ticks serve only timers, sleepers and timed waits; with none of these a thread wakes only for
  // posts.
  return !context->timers.empty() || !context->sleepers.empty() || context->timedWaits > 0;
}

// Example: with period 100 and lastTick 1000, a now of 1050 is too early and 1100 is reached.
bool tickSpacingReached(const ThreadContext* context, uint64_t now) {
  // A clock that moved backwards (a test switched clocks) counts as reached.
  return now < context->lastTick || now - context->lastTick >= context->tickPeriod;
}

// Each deadline is due one unit after it, because tick acts only on deadline < now. A removed
// timer counts as due now, so the next tick sweeps it from the list.
void recomputeNextDue(ThreadContext* context, uint64_t now) {
  uint64_t due = UINT64_MAX;
  for (const auto& timer : context->timers) {
    due = std::min(due, timer->removed ? now : timer->nextDue + 1);
  }
  for (const SleepEntry& entry : context->sleepers) {
    due = std::min(due, entry.deadline + 1);
  }
  if (context->timedWaits > 0) {
    for (const auto& entry : context->waits) {
      if (entry.second.hasDeadline) {
        due = std::min(due, entry.second.deadline + 1);
      }
    }
  }
  context->nextDue = due;
}

// The context is made current so that fiber teardown and runnable destructors run with it. Items
// from the unfinished batch and from the queue are merged in that order and discarded, which frees
// their runnables or abandons their fibers.
void destroyContext(ThreadContext* context) {
  setCurrentContext(context);
  destroyFibers(context);
  // Timers go with their runnables, on their own thread.
  std::vector<std::shared_ptr<ThreadNormalTimer>> timers;
  timers.swap(context->timers);
  timers.clear();
  std::deque<QueueItem> left;
  left.swap(context->batch);
  {
    std::lock_guard<std::mutex> lock(context->data->queueLock);
    left.insert(left.end(), context->data->queue.begin(), context->data->queue.end());
    context->data->queue.clear();
  }
  for (const QueueItem& item : left) {
    discard(item);
  }
  setCurrentContext(nullptr);
  delete context;
}

PumpContextOwner::~PumpContextOwner() {
  if (context != nullptr) {
    destroyContext(context);
    context = nullptr;
  }
}

ThreadContext* createContext(const std::shared_ptr<ThreadData>& data, uint32_t tickPeriod) {
  // createMainFiber runs after setCurrentContext, so it finds the new context installed.
  auto* context = new ThreadContext;
  context->data = data;
  context->key = data->key;
  context->tickPeriod = tickPeriod;
  context->inbox = std::make_shared<FiberInbox>();
  context->lastTick = tickSource::tickCount64();
  setCurrentContext(context);
  createMainFiber(context);
  return context;
}

// An empty or null name gets no suffix and stays empty, so no OS name is set later.
std::string threadName(const char* name, const char* suffix) {
  std::string text = name ? name : "";
  if (!text.empty()) {
    text += suffix;
  }
  return text;
}

void setOsThreadName(const std::string& name) {
  // The system keeps 15 bytes; the suffix is dropped first.
  std::string shortName = name.substr(0, name.find(" ("));
  if (shortName.size() > 15) {
    shortName.resize(15);
  }
  if (!shortName.empty()) {
    pthread_setname_np(pthread_self(), shortName.c_str());
  }
}

// When the thread should next wake to tick; UINT64_MAX: only a post wakes it. Every thread
// wakes for its next deadline only (never sooner than one period after its last tick): a
// task's long wait (the 25 s reminder poll on the UI thread, the 40 s push keep-alive on a
// worker) must not cost the program a wake-up every period; ticks in between would find
// nothing due.
uint64_t wakeTime(const ThreadContext* context, uint64_t /*now*/) {
  // A manual tick source means time is advanced by hand, so no timed sleep is armed.
  if (!scheduled(context) || tickSource::isManual()) {
    return UINT64_MAX;
  }
  // Example: nextDue 1501 with lastTick 1450 and period 100 gives max(1501, 1550) = 1550.
  return std::max(context->nextDue, context->lastTick + context->tickPeriod);
}

// Rounds of sched_yield a worker spends watching for new work before it sleeps.
constexpr int kSpinRounds = 64;

// Sleeps until items are queued (true) or a tick is due (false).
bool waitForWork(ThreadContext* context) {
  ThreadData& data = *context->data;
  std::unique_lock<std::mutex> lock(data.queueLock);
  // The spin happens at most once per call; after it the loop re-checks the queue and the tick
  // under the lock before actually sleeping.
  bool spin = true;
  for (;;) {
    if (!data.queue.empty()) {
      return true;
    }
    if (data.terminated.load(std::memory_order_relaxed)) {
      return false;
    }
    data.poked = false;
    const uint64_t now = tickSource::tickCount64();
    if (tickDue(context, now)) {
      return false;
    }
    const uint64_t wakeAt = wakeTime(context, now);
    if (spin) {
      // Work often comes straight back (a task jumping here and away again, a reply to
      // what this thread just sent): watch for it briefly before sleeping, yielding the
      // processor to whoever is about to post it.
      spin = false;
      const uint32_t seen = data.postCount.load(std::memory_order_relaxed);
      // The lock is released so that a poster can take it and bump postCount; the acquire load
      // pairs with the release increments in poke and postTo.
      lock.unlock();
      bool posted = false;
      for (int i = 0; i < kSpinRounds && !posted; ++i) {
        sched_yield();
        posted = data.postCount.load(std::memory_order_acquire) != seen;
      }
      lock.lock();
      continue;
    }
    // waiting tells postTo and poke that a notify is needed. postTo clears it itself, so several
    // posts notify only once.
    data.waiting = true;
    if (wakeAt == UINT64_MAX) {
      data.wakeEvent.wait(lock);
    } else {
      // The loop re-checks everything after each wake, so spurious or early wake-ups only repeat
      // the checks.
      data.wakeEvent.wait_for(lock, std::chrono::milliseconds(wakeAt - now));
    }
    data.waiting = false;
  }
}

void workerMain(std::shared_ptr<ThreadData> data) {
  debug::installAlternateSignalStack();
  data->osThreadId.store(osThreadId());
  setOsThreadName(data->name);
  // Worker threads tick every 100 ms at most.
  ThreadContext* context = createContext(data, 100);
  for (;;) {
    const bool haveItems = waitForWork(context);
    if (data->terminated.load(std::memory_order_relaxed)) {
      break;
    }
    // A drain returns true once it met a quit item; the rest of that batch has been discarded.
    const bool quit = haveItems && drain(context);
    // drain and tick may switch fibers, so the context is read again rather than kept.
    context = currentContext();
    if (!data->terminated.load(std::memory_order_relaxed) &&
        tickDue(context, tickSource::tickCount64())) {
      tick(context);
      context = currentContext();
    }
    if (quit || data->terminated.load(std::memory_order_relaxed)) {
      break;
    }
  }
  // The context is torn down before done is set, so a StopTaskThread waiter joins only after every
  // leftover item was discarded.
  destroyContext(context);
  {
    std::lock_guard<std::mutex> lock(data->doneLock);
    data->done = true;
  }
  data->doneEvent.notify_all();
}

// Only the first signal while pumpWakePending is set writes to the eventfd; further calls would
// just raise its counter.
void signalPump(ThreadData& data) {
  bool signalFd = false;
  {
    std::lock_guard<std::mutex> lock(data.queueLock);
    if (data.pumpActive) {
      signalFd = !data.pumpWakePending;
      data.pumpWakePending = true;
    }
  }
  if (signalFd) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(data.wakeFd, &one, sizeof one);
  }
}

// Wakes the thread without queuing anything. The postCount bump also ends a worker's spin, and on
// a pump thread the eventfd is signalled instead of the condition variable.
void poke(ThreadData& data) {
  bool notify = false;
  bool signalFd = false;
  {
    std::lock_guard<std::mutex> lock(data.queueLock);
    data.poked = true;
    data.postCount.fetch_add(1, std::memory_order_release);
    if (data.pumpActive) {
      signalFd = !data.pumpWakePending;
      data.pumpWakePending = true;
    } else {
      notify = data.waiting;
    }
  }
  if (signalFd) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(data.wakeFd, &one, sizeof one);
  }
  if (notify) {
    data.wakeEvent.notify_one();
  }
}

}  // namespace

ThreadData::ThreadData(int key, std::string name, ThreadKind kind)
    : key(key), name(std::move(name)), kind(kind) {}

// Items still queued when the last reference goes are discarded, and a still-joinable thread is
// detached so that destroying it does not terminate the process.
ThreadData::~ThreadData() {
  for (const QueueItem& item : queue) {
    discard(item);
  }
  if (thread && thread->joinable()) {
    thread->detach();
  }
  if (wakeFd >= 0) {
    close(wakeFd);
  }
  if (tickFd >= 0) {
    close(tickFd);
  }
}

ThreadNormalTimer::~ThreadNormalTimer() {
  delete runnable;
}

__attribute__((noinline)) ThreadContext* currentContext() {
  // The compiler must not reuse a thread-local address computed before a fiber switch: the
  // fiber may have moved to another thread since.
  asm volatile("" ::: "memory");
  return tlsContext;
}

__attribute__((noinline)) void setCurrentContext(ThreadContext* context) {
  asm volatile("" ::: "memory");
  tlsContext = context;
}

// A queue item owns its pointer: runnables are deleted, and a resume item's fiber is abandoned,
// since nothing will run it again.
void discard(QueueItem item) {
  switch (item.kind) {
    case kItemRunnable:
      delete static_cast<KesRunnable*>(item.pointer);
      break;
    case kItemTaskRunnable:
      delete static_cast<KesTaskRunnable*>(item.pointer);
      break;
    case kItemResume:
      abandonFiber(static_cast<KesFiberRecord*>(item.pointer));
      break;
    default:
      break;
  }
}

void postTo(const std::shared_ptr<ThreadData>& data, QueueItem item) {
  bool notify = false;
  bool signalFd = false;
  bool stoppedPump = false;
  {
    std::lock_guard<std::mutex> lock(data->queueLock);
    // A message-pump thread that was stopped accepts nothing; the item is discarded outside the
    // lock below.
    if (data->kind == ThreadKind::kMessagePump && !data->pumpActive) {
      stoppedPump = true;
    } else {
      data->queue.push_back(item);
      data->postCount.fetch_add(1, std::memory_order_release);
      // Wake-ups are decided under the lock, but the write and notify happen after it is released.
      if (data->pumpActive) {
        signalFd = !data->pumpWakePending;
        data->pumpWakePending = true;
      } else if (data->waiting) {
        notify = true;
        data->waiting = false;
      }
    }
  }
  if (stoppedPump) {
    discard(item);
    return;
  }
  if (signalFd) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(data->wakeFd, &one, sizeof one);
  }
  if (notify) {
    data->wakeEvent.notify_one();
  }
}

bool post(int key, QueueItem item) {
  // Holding a shared_ptr keeps the thread's data alive after the registry lock is released, even
  // if StopTaskThread erases the entry meanwhile.
  std::shared_ptr<ThreadData> data;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    const auto it = r.threads.find(key);
    if (it == r.threads.end()) {
      return false;
    }
    data = it->second;
  }
  postTo(data, item);
  return true;
}

void wakeAllThreads() {
  std::vector<std::shared_ptr<ThreadData>> all;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    for (const auto& entry : r.threads) {
      all.push_back(entry.second);
    }
  }
  for (const auto& data : all) {
    poke(*data);
  }
}

void scheduleChanged(ThreadContext* context, uint64_t due) {
  // nextDue only moves earlier here; recomputeNextDue after a tick is what moves it later. The
  // pump thread's timerfd is re-armed to match.
  if (due < context->nextDue) {
    context->nextDue = due;
    if (context->data->kind == ThreadKind::kMessagePump) {
      rearmPump(context);
    }
  }
}

bool tickDue(ThreadContext* context, uint64_t now) {
  return scheduled(context) && now >= context->nextDue && tickSpacingReached(context, now);
}

void tick(ThreadContext* context) {
  const uint64_t now = tickSource::tickCount64();
  // lastTick is set first, so tickSpacingReached measures from the start of this tick.
  context->lastTick = now;

  // Expired sleeps (in call order), then expired waits (in key order).
  std::vector<KesFiberRecord*> expired;
  if (!context->sleepers.empty()) {
    size_t kept = 0;
    for (const SleepEntry& entry : context->sleepers) {
      // Example: a sleep with deadline 1500 expires at a tick with now 1501 but not at 1500.
      // Survivors are compacted in place, which keeps their call order.
      if (entry.deadline < now) {
        expired.push_back(entry.fiber);
      } else {
        context->sleepers[kept++] = entry;
      }
    }
    context->sleepers.resize(kept);
  }
  if (context->timedWaits > 0) {
    for (auto it = context->waits.begin(); it != context->waits.end();) {
      if (it->second.hasDeadline && it->second.deadline < now) {
        expired.push_back(it->second.fiber);
        --context->timedWaits;
        it = context->waits.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (KesFiberRecord* fiber : expired) {
    resumeTask(context, fiber, kKesWaitTimeout);
    // A resumed task may run for a while and switch fibers, so the context is read again after
    // each one.
    context = currentContext();
  }

  // Timers: drop removed ones, collect the due ones, then fire them in list order.
  std::vector<std::shared_ptr<ThreadNormalTimer>> due;
  auto& timers = context->timers;
  for (auto it = timers.begin(); it != timers.end();) {
    ThreadNormalTimer& timer = **it;
    if (timer.removed) {
      it = timers.erase(it);
      continue;
    }
    if (timer.nextDue < now) {
      due.push_back(*it);
      // The next due time counts from this tick, not from the previous due time. Example: interval
      // 1000 added at 5000 is due at 6000; if it fires at 6050, the next is due at 7050, and no
      // missed rounds are replayed.
      timer.nextDue = now + timer.interval;
    }
    ++it;
  }
  // due holds shared_ptrs, so a timer removed by a runnable during this loop stays alive. The
  // removed check skips a timer that an earlier runnable of the same round removed.
  for (const auto& timer : due) {
    if (!timer->removed) {
      timer->runnable->OnRunning();
    }
  }
  due.clear();
  context = currentContext();
  recomputeNextDue(context, tickSource::tickCount64());
}

bool drain(ThreadContext* context) {
  // The batch lives in the context: a drain nested in a modal loop first finishes the items
  // that the enclosing drain had taken, so the queue's order holds even then.
  {
    std::lock_guard<std::mutex> lock(context->data->queueLock);
    std::deque<QueueItem>& queue = context->data->queue;
    // When a nested drain finds leftovers of the enclosing batch, newly queued items are appended
    // after them.
    if (context->batch.empty()) {
      context->batch.swap(queue);
    } else {
      context->batch.insert(context->batch.end(), queue.begin(), queue.end());
      queue.clear();
    }
  }
  if (context->batch.size() > 1 && context->data->kind == ThreadKind::kMessagePump) {
    // An item of this batch may run a modal loop; keep the wake descriptor readable so that
    // the nested loop drains the rest of the batch too.
    signalPump(*context->data);
  }
  bool quit = false;
  while (!context->batch.empty()) {
    const QueueItem item = context->batch.front();
    context->batch.pop_front();
    // After a quit item, or once the thread is terminated, every remaining item is discarded
    // rather than run.
    if (quit || context->data->terminated.load(std::memory_order_relaxed)) {
      quit = true;
      discard(item);
      continue;
    }
    switch (item.kind) {
      case kItemQuit:
        // flushAfterSwitch runs before the loop is told to quit.
        flushAfterSwitch(context);
        quit = true;
        break;
      case kItemRunnable: {
        auto* runnable = static_cast<KesRunnable*>(item.pointer);
        runnable->OnRunning();
        delete runnable;
        break;
      }
      case kItemTaskRunnable:
        startTask(context, static_cast<KesTaskRunnable*>(item.pointer));
        break;
      case kItemResume:
        resumeTask(context, static_cast<KesFiberRecord*>(item.pointer),
                   static_cast<KesFiberRecord*>(item.pointer)->waitResult);
        break;
      default:
        break;
    }
    context = currentContext();
  }
  return quit;
}

void rearmPump(ThreadContext* context) {
  if (context->data->tickFd < 0) {
    return;
  }
  bool active;
  {
    std::lock_guard<std::mutex> lock(context->data->queueLock);
    active = context->data->pumpActive;
  }
  const uint64_t now = tickSource::tickCount64();
  // A pump that is no longer active disarms: at becomes UINT64_MAX and the zeroed itimerspec below
  // stops the timer.
  const uint64_t at = active ? wakeTime(context, now) : UINT64_MAX;
  if (at == context->armedAt) {
    return;
  }
  // An earlier alarm that has not fired yet only leads to a recomputation; keep it.
  if (at != UINT64_MAX && context->armedAt != UINT64_MAX && context->armedAt <= at &&
      context->armedAt > now) {
    return;
  }
  itimerspec spec = {};
  if (at != UINT64_MAX) {
    // The tick value is used as absolute CLOCK_MONOTONIC milliseconds. It is kept at least 1,
    // because an all-zero it_value disarms the timer. Example: 1550 becomes tv_sec 1 and tv_nsec
    // 550000000.
    const uint64_t when = std::max<uint64_t>(at, 1);
    spec.it_value.tv_sec = static_cast<time_t>(when / 1000);
    spec.it_value.tv_nsec = static_cast<long>(when % 1000) * 1000000L;
  }
  timerfd_settime(context->data->tickFd, TFD_TIMER_ABSTIME, &spec, nullptr);
  context->armedAt = at;
}

}  // namespace internal

using namespace internal;

void KesTaskManager::GlobalInitManager() {
  // Creates the registry ahead of any thread starting.
  registry();
}

// Makes the calling thread the message pump. No new thread is started; the caller's loop must
// watch wakeFd and tickFd. The registry entry is added last, so posts to key fail until the
// context exists, and the context is freed when the thread ends.
void KesTaskManager::StartOnMessagePumpThread(int key, const char* name) {
  if (currentContext() != nullptr) {
    KES_LOG(KesLogLevelError).message.Format(u"thread is managed already; key %d ignored", key);
    return;
  }
  auto data =
      std::make_shared<ThreadData>(key, threadName(name, " (ASY)"), ThreadKind::kMessagePump);
  data->osThreadId.store(osThreadId());
  data->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  data->tickFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  data->pumpActive = true;
  debug::installAlternateSignalStack();
  // Message-pump threads tick every 200 ms at most.
  ThreadContext* context = createContext(data, 200);
  pumpContextOwner.context = context;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    r.threads[key] = data;
  }
}

// After this, postTo discards everything sent to the thread. Items already queued are discarded
// now, and rearmPump disarms the timerfd because pumpActive is false. The thread stays in the
// registry.
void KesTaskManager::StopOnMessagePumpThread() {
  ThreadContext* context = currentContext();
  if (context == nullptr || context->data->kind != ThreadKind::kMessagePump) {
    return;
  }
  std::deque<QueueItem> left;
  {
    std::lock_guard<std::mutex> lock(context->data->queueLock);
    context->data->pumpActive = false;
    context->data->pumpWakePending = false;
    left.swap(context->data->queue);
  }
  for (const QueueItem& item : left) {
    discard(item);
  }
  rearmPump(context);
}

void KesTaskManager::StartTaskThread(int key, const char* name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  // A key that is already registered is ignored without any log.
  if (r.threads.count(key) != 0) {
    return;
  }
  auto data = std::make_shared<ThreadData>(key, threadName(name, " (Task)"), ThreadKind::kWorker);
  try {
    // The registry lock is held while the thread is created, so a concurrent call with the same
    // key cannot start a second thread.
    data->thread = std::make_unique<std::thread>(workerMain, data);
  } catch (const std::system_error& error) {
    KES_LOG(KesLogLevelError).message.Format(u"can't start thread %d: %S", key, error.what());
    return;
  }
  r.threads[key] = data;
}

int KesTaskManager::StartDynamicTaskThread(const char* name) {
  // The key is reserved atomically before StartTaskThread registers it.
  const int key = registry().dynamicKey.fetch_add(1, std::memory_order_relaxed) + 1;
  StartTaskThread(key, name);
  return key;
}

bool KesTaskManager::StopTaskThread(int key, uint32_t timeoutMs) {
  std::shared_ptr<ThreadData> data;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    const auto it = r.threads.find(key);
    if (it == r.threads.end()) {
      return true;
    }
    data = it->second;
    // The entry is removed first, so new posts to key fail while the thread winds down. An unknown
    // key counts as already stopped.
    r.threads.erase(it);
  }
  if (data->kind != ThreadKind::kWorker || !data->thread) {
    return true;
  }
  // The quit item goes behind whatever is already queued, so earlier items still run.
  postTo(data, QueueItem{kItemQuit, nullptr});
  ThreadContext* context = currentContext();
  if (context != nullptr && context->data == data) {
    // A thread cannot wait for its own end; it ends at its quit item.
    KES_LOG(KesLogLevelWarn).message.Format(u"thread %d stops itself", key);
    data->thread->detach();
    return true;
  }
  bool ended;
  {
    std::unique_lock<std::mutex> lock(data->doneLock);
    if (timeoutMs == kKesInfinite) {
      // The done flag guards against spurious wake-ups and against a done that was set before the
      // wait began.
      data->doneEvent.wait(lock, [&] { return data->done; });
      ended = true;
    } else {
      ended = data->doneEvent.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                       [&] { return data->done; });
    }
  }
  if (ended) {
    data->thread->join();
    return true;
  }
  // After a time-out, terminated makes the worker discard the rest of its work and leave its loop
  // once its current item returns; the thread is detached, not joined.
  data->terminated.store(true);
  poke(*data);
  data->thread->detach();
  KES_LOG(KesLogLevelError)
      .message.Format(
          u"thread %d (%S) did not end within %u ms; terminated: it runs nothing "
          u"more once its current work returns",
          key, data->name.c_str(), timeoutMs);
  return false;
}

int KesTaskManager::CurrentThreadKey() {
  ThreadContext* context = currentContext();
  // 0 is the result on a thread that is not managed.
  return context != nullptr ? context->key : 0;
}

void KesTaskManager::QueueRunnable(int key, KesRunnable* runnable) {
  // When no thread has the key, the runnable is deleted here; either way the caller gives up
  // ownership.
  if (runnable != nullptr && !post(key, QueueItem{kItemRunnable, runnable})) {
    delete runnable;
  }
}

void KesTaskManager::QueueTaskRunnable(int key, KesTaskRunnable* runnable) {
  if (runnable != nullptr && !post(key, QueueItem{kItemTaskRunnable, runnable})) {
    delete runnable;
  }
}

// The timer repeats on the calling thread, and its runnable is owned by the timer, whose
// destructor deletes it. The returned pointer is a handle for RemoveTimer; the context's list
// keeps it alive until a tick drops it after removal. Example: interval 250 added at 1000 is due
// at 1250, so a tick from 1251 fires it.
KesTimer* KesTaskManager::AddTimer(KesRunnable* runnable, uint32_t intervalMs) {
  ThreadContext* context = currentContext();
  if (context == nullptr) {
    KES_LOG(KesLogLevelError).message = u"AddTimer outside a managed thread";
    delete runnable;
    return nullptr;
  }
  const uint64_t due = tickSource::tickCount64() + intervalMs;
  auto timer = std::make_shared<ThreadNormalTimer>(runnable, intervalMs, due);
  context->timers.push_back(timer);
  scheduleChanged(context, due + 1);
  return timer.get();
}

// Only timers of the calling thread are searched; a handle from another thread is ignored. The
// timer is only marked here; scheduleChanged(now) makes the next possible tick erase it.
void KesTaskManager::RemoveTimer(KesTimer* timer) {
  ThreadContext* context = currentContext();
  if (context == nullptr || timer == nullptr) {
    return;
  }
  for (const auto& entry : context->timers) {
    if (entry.get() == timer) {
      if (!entry->removed) {
        entry->removed = true;
        scheduleChanged(context, tickSource::tickCount64());
      }
      return;
    }
  }
}

namespace testing {

void queueQuitItem(int key) {
  // Goes through post, so an unknown key is ignored.
  post(key, QueueItem{kItemQuit, nullptr});
}

// 0 is the result on a thread that is not managed.
size_t ownedFiberCount() {
  ThreadContext* context = currentContext();
  return context != nullptr ? context->fiberCount : 0;
}

}  // namespace testing

}  // namespace kes
