// Fibers of the cooperative tasks on Boost.Context.
//
// Every switch is symmetric: the running fiber hands its own suspended context to the record
// it leaves, from the target's stack (resume_with), so a context is stored only once it has
// really stopped running. A finished fiber is handed back to its owner's pool the same way:
// the hand-back happens on the thread where it finished, after it switched away there
// (flushAfterSwitch), so the owner can never start it while it still runs.
//
// Stacks: 1 MiB each, mapped without reserve (pages are committed when touched) above a
// guard page, so an overflow faults instead of corrupting memory.

#include <cstdlib>
#include <new>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "KesLogger.h"
#include "KesTaskInternal.h"

#if defined(__SANITIZE_ADDRESS__)
#define KES_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define KES_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KES_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define KES_TSAN 1
#endif
#endif

#ifdef KES_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef KES_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace kes::internal {

namespace {

constexpr size_t kFiberStackSize = 1 << 20;

size_t pageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Boost.Context stack allocator: a guard page below the stack.
class GuardedStack {
 public:
  explicit GuardedStack(KesFiberRecord* record) : record_(record) {}

  boost::context::stack_context allocate() {
    const size_t page = pageSize();
    const size_t usable = (kFiberStackSize + page - 1) / page * page;
    const size_t total = usable + page;
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) {
      throw std::bad_alloc();
    }
    mprotect(base, page, PROT_NONE);
    record_->stackBottom = static_cast<char*>(base) + page;
    record_->stackSize = usable;
    boost::context::stack_context sctx;
    sctx.size = total;
    sctx.sp = static_cast<char*>(base) + total;
    return sctx;
  }

  void deallocate(boost::context::stack_context& sctx) noexcept {
    munmap(static_cast<char*>(sctx.sp) - sctx.size, sctx.size);
  }

 private:
  KesFiberRecord* record_;
};

// ---- sanitizer annotations of a switch

struct SwitchState {
  void* fakeStack = nullptr;
};

inline void beginSwitch([[maybe_unused]] SwitchState* state,
                        [[maybe_unused]] KesFiberRecord* to,
                        [[maybe_unused]] bool dying) {
#ifdef KES_ASAN
  __sanitizer_start_switch_fiber(dying ? nullptr : &state->fakeStack, to->stackBottom,
                                 to->stackSize);
#endif
#ifdef KES_TSAN
  __tsan_switch_to_fiber(to->tsanFiber, 0);
#endif
}

inline void endSwitch([[maybe_unused]] SwitchState* state) {
#ifdef KES_ASAN
  const void* oldBottom = nullptr;
  size_t oldSize = 0;
  __sanitizer_finish_switch_fiber(state ? state->fakeStack : nullptr, &oldBottom, &oldSize);
#endif
}

std::mutex& graveyardLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::vector<KesFiberRecord*>& graveyard() {
  static auto* list = new std::vector<KesFiberRecord*>;
  return *list;
}

boost::context::fiber fiberMain(KesFiberRecord* self);

KesFiberRecord* createFiber(ThreadContext* context) {
  auto* record = new KesFiberRecord;
  record->osThreadId = context->mainFiber->osThreadId;
  record->key = context->key;
  record->owner = context->inbox;
  GuardedStack stack(record);
#ifdef KES_TSAN
  record->tsanFiber = __tsan_create_fiber(0);
  // Boost enters the new stack once while creating the fiber.
  __tsan_switch_to_fiber(record->tsanFiber, 0);
#endif
  record->context = boost::context::fiber(
      std::allocator_arg, stack,
      [record](boost::context::fiber&&) -> boost::context::fiber { return fiberMain(record); });
#ifdef KES_TSAN
  __tsan_switch_to_fiber(context->current->tsanFiber, 0);
#endif
  ++context->fiberCount;
  return record;
}

KesFiberRecord* takeFiber(ThreadContext* context) {
  if (context->pool.empty() && context->inbox->hasReturned.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(context->inbox->lock);
    for (KesFiberRecord* record : context->inbox->returned) {
      context->pool.push_back(record);
    }
    context->inbox->returned.clear();
    context->inbox->hasReturned.store(false, std::memory_order_release);
  }
  if (!context->pool.empty()) {
    KesFiberRecord* record = context->pool.front();
    context->pool.pop_front();
    return record;
  }
  return createFiber(context);
}

void handBack(ThreadContext* context, KesFiberRecord* record) {
  if (record->owner == context->inbox) {
    // Our own pool: nothing else runs on this thread before the switch away completes.
    context->pool.push_back(record);
  } else {
    context->pendingHandBacks.push_back(record);
  }
}

// The body of every task fiber: runs task runnables until asked to end.
boost::context::fiber fiberMain(KesFiberRecord* self) {
  endSwitch(nullptr);
  flushAfterSwitch(currentContext());
  while (!self->exitRequested) {
    KesTaskRunnable* runnable = self->runnable;
    {
      KesTask task(self);
      runnable->OnRunning(task);
    }
    delete runnable;
    self->runnable = nullptr;
    ThreadContext* context = currentContext();
    KesFiberRecord* returnPoint = self->returnPoint;
    self->returnPoint = nullptr;
    handBack(context, self);
    switchTo(context, returnPoint);
  }
  // Ending: go back to the fiber that asked; Boost frees this stack from there.
  ThreadContext* context = currentContext();
  KesFiberRecord* returnPoint = self->returnPoint;
  self->returnPoint = nullptr;
  context->current = returnPoint;
  SwitchState state;
  beginSwitch(&state, returnPoint, true);
  return std::move(returnPoint->context);
}

}  // namespace

void createMainFiber(ThreadContext* context) {
  auto* record = new KesFiberRecord;
  record->osThreadId = context->data->osThreadId.load();
  record->key = context->key;
  record->isMain = true;
  record->owner = context->inbox;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* address = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0) {
      record->stackBottom = address;
      record->stackSize = size;
    }
    pthread_attr_destroy(&attr);
  }
#ifdef KES_TSAN
  record->tsanFiber = __tsan_get_current_fiber();
#endif
  context->mainFiber = record;
  context->current = record;
}

void switchTo(ThreadContext* context, KesFiberRecord* to) {
  KesFiberRecord* from = context->current;
  context->current = to;
  SwitchState state;
  beginSwitch(&state, to, false);
  std::move(to->context).resume_with([from](boost::context::fiber&& suspended) {
    from->context = std::move(suspended);
    return boost::context::fiber();
  });
  endSwitch(&state);
  // The fiber may continue on another thread than the one it left.
  flushAfterSwitch(currentContext());
}

void startTask(ThreadContext* context, KesTaskRunnable* runnable) {
  KesFiberRecord* record = takeFiber(context);
  record->runnable = runnable;
  record->returnPoint = context->current;
  record->waitResult = 0;
  switchTo(context, record);
}

void resumeTask(ThreadContext* context, KesFiberRecord* fiber, uint32_t waitResult) {
  fiber->returnPoint = context->current;
  fiber->waitResult = waitResult;
  switchTo(context, fiber);
}

void flushAfterSwitch(ThreadContext* context) {
  if (!context->pendingHandBacks.empty()) {
    std::vector<KesFiberRecord*> handBacks;
    handBacks.swap(context->pendingHandBacks);
    for (KesFiberRecord* record : handBacks) {
      bool adopted = false;
      {
        std::lock_guard<std::mutex> lock(record->owner->lock);
        if (record->owner->closed) {
          adopted = true;
        } else {
          record->owner->returned.push_back(record);
          record->owner->hasReturned.store(true, std::memory_order_release);
        }
      }
      if (adopted) {
        // The owner has ended: this thread takes the fiber over.
        record->owner = context->inbox;
        record->key = context->key;
        record->osThreadId = context->mainFiber->osThreadId;
        ++context->fiberCount;
        context->pool.push_back(record);
      }
    }
  }
  if (!context->pendingJumps.empty()) {
    std::vector<PendingJump> jumps;
    jumps.swap(context->pendingJumps);
    for (const PendingJump& jump : jumps) {
      if (!post(jump.key, QueueItem{kItemResume, jump.fiber})) {
        abandonFiber(jump.fiber);
      }
    }
  }
}

void destroyFibers(ThreadContext* context) {
  {
    std::lock_guard<std::mutex> lock(context->inbox->lock);
    context->inbox->closed = true;
    for (KesFiberRecord* record : context->inbox->returned) {
      context->pool.push_back(record);
    }
    context->inbox->returned.clear();
  }
  while (!context->pool.empty()) {
    KesFiberRecord* record = context->pool.front();
    context->pool.pop_front();
    record->exitRequested = true;
    record->returnPoint = context->current;
    switchTo(context, record);
#ifdef KES_TSAN
    __tsan_destroy_fiber(record->tsanFiber);
#endif
    delete record;
  }
  // Tasks still waiting here are never resumed (a thread stop does not resume them).
  for (auto& entry : context->waits) {
    abandonFiber(entry.second.fiber);
  }
  context->waits.clear();
  for (const SleepEntry& entry : context->sleepers) {
    abandonFiber(entry.fiber);
  }
  context->sleepers.clear();
  delete context->mainFiber;
  context->mainFiber = nullptr;
  context->current = nullptr;
}

void abandonFiber(KesFiberRecord* fiber) {
  std::lock_guard<std::mutex> lock(graveyardLock());
  graveyard().push_back(fiber);
}

std::u16string waitKey(const char16_t* first, const char16_t* second) {
  static const char16_t kNull[] = u"(null)";
  std::u16string key;
  const std::u16string_view a(first ? first : kNull);
  const std::u16string_view b(second ? second : kNull);
  key.reserve(a.size() + b.size() + 5);
  key += u'[';
  key += a;
  key += u"]-[";
  key += b;
  key += u']';
  return key;
}

}  // namespace kes::internal
