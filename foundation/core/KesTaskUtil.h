// taskUtil: running a blocking step of a cooperative task on another managed thread.
//
// A task that must make a blocking call (an HTTP exchange, a pipe read, a socket connect)
// jumps to the thread that owns such calls, runs it there and jumps back. An exception the
// step throws must not be thrown on the other thread (the task would go on there, and the
// exception being handled is per-thread state): it is carried back as an exception_ptr and
// thrown again on the task's own thread.
//
//   const int status = taskUtil::runOnThread(task, poolKey, [&] { return exchange.Perform(); });
//
// Thread: from inside a running KesTask only (see KesTask.h); the task is back on the thread
// it called from when these return or throw.

#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "KesTask.h"
#include "KesTaskManager.h"

namespace kes::taskUtil {

namespace internal {

// Jumps to |key|, runs |body| and jumps back. With |requireArrival|, a task that did not get
// to |key| (a call from outside a task) runs nothing and false comes back.
template <class Body>
bool jumpRunJumpBack(KesTask& task, int key, bool requireArrival, Body& body) {
  const int home = KesTaskManager::CurrentThreadKey();
  task.JumpThread(key);
  if (requireArrival && KesTaskManager::CurrentThreadKey() != key) {
    return false;
  }
  std::exception_ptr failure;
  try {
    body();
  } catch (...) {
    failure = std::current_exception();
  }
  task.JumpThread(home);
  if (failure) {
    std::rethrow_exception(failure);
  }
  return true;
}

}  // namespace internal

// Runs |body| on managed thread |key| and returns its result on the calling thread.
template <class Body>
auto runOnThread(KesTask& task, int key, Body body) -> decltype(body()) {
  using Result = decltype(body());
  if constexpr (std::is_void_v<Result>) {
    internal::jumpRunJumpBack(task, key, false, body);
  } else {
    std::optional<Result> value;
    auto store = [&] { value.emplace(body()); };
    internal::jumpRunJumpBack(task, key, false, store);
    return std::move(*value);
  }
}

// As runOnThread for a step without result; false, with |body| not run, when the task could
// not get to |key|.
template <class Body>
bool tryRunOnThread(KesTask& task, int key, Body body) {
  return internal::jumpRunJumpBack(task, key, true, body);
}

}  // namespace kes::taskUtil
