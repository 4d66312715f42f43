/*
 * Serves the message-pump thread's event loop: its wake and tick descriptors, the work to do when
 * each becomes readable, a poll loop over both, and quit handling. Each entry point first checks
 * that the calling thread's context is of the message-pump kind and otherwise does nothing. Drain
 * and Tick serve queued items or a due tick and then re-arm, and runLoop calls them until quit or
 * until |done| holds. The quit state lives in the thread's context, which nested loops share
 * through runDepth.
 */
#include "KesMessagePump.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "KesTaskInternal.h"
#include "KesTickSource.h"

namespace kes {

using namespace internal;

namespace {

ThreadContext* pumpContext() {
  ThreadContext* context = currentContext();
  // Null for a thread with no context or with a context of another kind, which makes every public
  // call below do nothing there.
  if (context == nullptr || context->data->kind != ThreadKind::kMessagePump) {
    return nullptr;
  }
  return context;
}

bool pumpActive(ThreadContext* context) {
  std::lock_guard<std::mutex> lock(context->data->queueLock);
  return context->data->pumpActive;
}

void readDescriptor(int fd) {
  uint64_t value;
  // An eventfd and a timerfd both hand out one 8-byte counter; reading it clears the readable
  // state, and the value itself is not needed.
  [[maybe_unused]] ssize_t got = read(fd, &value, sizeof value);
}

void tickIfDue(ThreadContext* context) {
  if (tickDue(context, tickSource::tickCount64())) {
    tick(context);
  }
}

}  // namespace

int KesMessagePump::WakeDescriptor() {
  ThreadContext* context = pumpContext();
  return context != nullptr ? context->data->wakeFd : -1;
}

int KesMessagePump::TickDescriptor() {
  ThreadContext* context = pumpContext();
  return context != nullptr ? context->data->tickFd : -1;
}

void KesMessagePump::Drain() {
  ThreadContext* context = pumpContext();
  if (context == nullptr) {
    return;
  }
  readDescriptor(context->data->wakeFd);
  bool active;
  {
    std::lock_guard<std::mutex> lock(context->data->queueLock);
    context->data->pumpWakePending = false;
    active = context->data->pumpActive;
  }
  if (!active) {
    return;
  }
  if (context->queueClosed) {
    // After a quit item nothing queued to this thread runs any more.
    std::deque<QueueItem> left;
    {
      std::lock_guard<std::mutex> lock(context->data->queueLock);
      // The queue is emptied under the lock, and its items are discarded after the lock is
      // released.
      left.swap(context->data->queue);
    }
    for (const QueueItem& item : left) {
      discard(item);
    }
  } else if (drain(context)) {
    // drain returned true, so it met a quit item: the queue is closed for good and the quit goes
    // through PostQuit, so a handler, if one is set, gets code 0.
    context = currentContext();
    context->queueClosed = true;
    PostQuit(0);
  }
  context = currentContext();
  tickIfDue(context);
  rearmPump(currentContext());
}

void KesMessagePump::Tick() {
  ThreadContext* context = pumpContext();
  if (context == nullptr) {
    return;
  }
  readDescriptor(context->data->tickFd);
  context->armedAt = UINT64_MAX;  // one-shot: it has fired
  if (pumpActive(context)) {
    tickIfDue(context);
  }
  rearmPump(currentContext());
}

namespace {

// Returns true when |done| ended the run, false on quit.
bool runLoop(const std::function<bool()>* done) {
  ThreadContext* context = pumpContext();
  if (context == nullptr) {
    return false;
  }
  // runDepth counts nested loops. Run clears the quit state only when the outermost loop ends, so
  // a quit also ends each enclosing loop at its next check.
  ++context->runDepth;
  bool finished = false;
  // Anything posted before the loop started, or a tick already due, is served first.
  rearmPump(context);
  for (;;) {
    context = currentContext();
    if (context->quitRequested) {
      break;
    }
    if (done != nullptr && (*done)()) {
      finished = true;
      break;
    }
    pollfd fds[2] = {{context->data->wakeFd, POLLIN, 0}, {context->data->tickFd, POLLIN, 0}};
    // With no timeout the loop sleeps until a descriptor is readable; an interrupting signal
    // retries, and any other poll failure ends the loop as a quit would.
    const int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[0].revents != 0) {
      KesMessagePump::Drain();
    }
    if (fds[1].revents != 0) {
      KesMessagePump::Tick();
    }
  }
  context = currentContext();
  --context->runDepth;
  return finished;
}

}  // namespace

int KesMessagePump::Run() {
  ThreadContext* context = pumpContext();
  if (context == nullptr) {
    return -1;
  }
  runLoop(nullptr);
  context = currentContext();
  int code = context->quitCode;
  if (context->runDepth == 0) {
    context->quitRequested = false;
    context->quitCode = 0;
  }
  return code;
}

int KesMessagePump::RunUntil(const std::function<bool()>& done) {
  return runLoop(&done) ? 1 : 0;
}

void KesMessagePump::PostQuit(int exitCode) {
  ThreadContext* context = pumpContext();
  if (context == nullptr) {
    return;
  }
  if (context->quitHandler) {
    // A copy: the handler may replace itself.
    auto handler = context->quitHandler;
    handler(exitCode);
    return;
  }
  // Without a handler the request is only recorded; the running loop sees it before its next poll.
  context->quitRequested = true;
  context->quitCode = exitCode;
}

void KesMessagePump::SetQuitHandler(std::function<void(int exitCode)> handler) {
  ThreadContext* context = pumpContext();
  if (context != nullptr) {
    context->quitHandler = std::move(handler);
  }
}

}  // namespace kes
