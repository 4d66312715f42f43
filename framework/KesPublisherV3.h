// KesPublisherV3: a module's one doorway for commands and events.
//
// A module derives its publisher and overrides OnExecute (run one command; it runs inside a
// task on the command's thread and may wait, jump threads or start tasks; |result| may be
// null for a queued command without result) and OnDispatchEvent (hand one event to one
// listener, casting the argument to the event's KesArgumentV3<TArgs>; nothing for unknown
// identifiers). Others reach it through the typed wrappers at the end of this file.
//
// Ownership:
// - ObjExecute: command and result stay the caller's.
// - QueueCommandObjExecute: takes the command and the result. The command is deleted after
//   it ran; the result is posted back to the caller's thread, run there and deleted there.
//   A refused command (thread key 0, or a result from an unmanaged thread) is deleted with
//   its result, unexecuted.
// - AddEventListenerObj takes the listener; RemoveEventListenerObj deletes it, at once or,
//   while its event is being delivered, after the outermost delivery ends.
// - EventObjEmit/DoEventObjEmit take the argument and delete it after delivery (also when
//   nobody listens, and when the target thread drops the delivery).
// - Listeners still registered when the last copy of a publisher goes are deleted.
//
// Threads: any thread may subscribe, unsubscribe, emit and queue. Delivery runs on the thread
// the emitter names; commands run on their own thread. The publisher's lock guards only its
// listener table and is never held while listeners, commands or results run. Copies of a
// publisher share its state. Queued commands and emissions hold the publisher as a weak
// target: one that runs after the publisher went is dropped (its command, result and
// argument deleted). A publisher goes on its owner's thread once the threads that run its
// work have stopped or finished it (the framework's exit sequence).

#pragma once

#include <cstdint>
#include <memory>

#include "KesCommandV3.h"
#include "KesEventV3.h"
#include "KesFrameworkExport.h"
#include "KesTaskRunnable.h"
#include "KesWeakPtr.h"

namespace kes {

class KesTask;

class KES_FRAMEWORK_EXPORT KesPublisherV3 {
 public:
  KesPublisherV3();
  KesPublisherV3(const KesPublisherV3& other);
  KesPublisherV3& operator=(const KesPublisherV3& other);
  virtual ~KesPublisherV3();

  virtual void OnDispatchEvent(KesEventListenerObjectV3* listener, KesObject* args) = 0;
  virtual void OnExecute(KesTask* task, const KesCommandObjectV3* command, KesRunnable* result) = 0;

  // Runs the command on the calling thread and task when its thread key is 0 or the calling
  // thread's; otherwise returns at once and the result keeps its values.
  void ObjExecute(KesTask* task, const KesCommandObjectV3* command, KesRunnable* result);
  void QueueCommandObjExecute(KesCommandObjectV3* command, KesRunnable* result);

  void AddEventListenerObj(KesEventListenerObjectV3* listener);
  void RemoveEventListenerObj(KesEventListenerObjectV3* listener);
  void UnSubscribeEvent(KesEventListenerObjectV3* listener) { RemoveEventListenerObj(listener); }

  // Delivers now when |threadKey| is the calling thread's, else at that thread's next drain.
  void EventObjEmit(int threadKey, uint32_t eventId, KesObject* args);
  // Delivers on the calling thread.
  void DoEventObjEmit(uint32_t eventId, KesObject* args);

  // What work queued for this publisher holds; it is null once this publisher is gone.
  KesWeakPtr<KesPublisherV3> WeakTarget() const { return weak_.GetWeakPtr(); }

 private:
  struct PrivateState;
  std::shared_ptr<PrivateState> state_;
  // Its work runs on the commands' and events' threads, not only on the owner's.
  KesWeakPtrFactory<KesPublisherV3> weak_{this, KesWeakThread::kAny};
};

// Runs a queued command in a task on the command's thread and sends the result back.
class KES_FRAMEWORK_EXPORT KesPublisherV3OnExecuteRunnable : public KesTaskRunnable {
 public:
  // Takes |command| and |result| (null allowed); |replyKey| 0 sends no reply. Holds
  // |publisher| weakly: when it is gone by the time this runs, nothing runs and nothing is
  // sent back.
  KesPublisherV3OnExecuteRunnable(KesPublisherV3* publisher,
                                  KesCommandObjectV3* command,
                                  KesRunnable* result,
                                  int replyKey);
  ~KesPublisherV3OnExecuteRunnable() override;

  void OnRunning(KesTask& task) override;

 private:
  KesWeakPtr<KesPublisherV3> publisher_;
  KesCommandObjectV3* command_;
  KesRunnable* result_;
  int replyKey_;
};

// The typed wrappers through which modules talk to publishers.

// Executes |command| synchronously and returns its result (default values when the command
// was not executed because the caller is on another thread).
template <class TResult, class TCommand>
KesCommandResultV3<TResult> Execute(KesPublisherV3* publisher,
                                    KesTask* task,
                                    const KesCommandV3<TCommand>& command) {
  KesCommandResultV3<TResult> result;
  publisher->ObjExecute(task, &command, &result);
  return result;
}

// Queues a copy of |command|; |result| (a heap object or null) is taken over.
template <class TCommand>
void QueueExecute(KesPublisherV3* publisher,
                  const KesCommandV3<TCommand>& command,
                  KesRunnable* result) {
  publisher->QueueCommandObjExecute(new KesCommandV3<TCommand>(command), result);
}

template <class TArgs>
void EmitEvent(KesPublisherV3* publisher,
               int threadKey,
               uint32_t eventId,
               const KesArgumentV3<TArgs>& args) {
  publisher->EventObjEmit(threadKey, eventId, args.CopyObj());
}

inline void SubscribeEvent(KesPublisherV3* publisher, const KesSubscriptionObjectV3& subscription) {
  publisher->AddEventListenerObj(subscription.GetListener());
}

}  // namespace kes
