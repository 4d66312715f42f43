// KesTimer: the handle of a periodic timer made by KesTaskManager::AddTimer.
//
// A timer belongs to the managed thread that added it and fires there, at that thread's
// ticks: first after at least one interval and within one tick period after it is due, then
// about every interval (intervals shorter than the tick period are rounded up to it; a late
// timer is not caught up, it never fires twice in one tick).
//
// Ownership: the task manager owns the timer and its runnable. KesTaskManager::RemoveTimer,
// on the same thread (its runnable may remove its own timer), stops it at once; the timer and
// its runnable are deleted at the thread's next tick, after which the handle dangles.

#pragma once

#include "KesExport.h"

namespace kes {

class KES_EXPORT KesTimer {
 public:
  KesTimer(const KesTimer&) = delete;
  KesTimer& operator=(const KesTimer&) = delete;
  virtual ~KesTimer();

 protected:
  KesTimer() = default;
};

}  // namespace kes
