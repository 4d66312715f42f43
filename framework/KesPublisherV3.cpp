/*
 * Implements the publisher around one shared table of listener lists keyed by event identifier.
 * Synchronous commands reach OnExecute after a thread check. Queued commands travel in a task
 * runnable to the command's thread, and their result is then posted back to the caller's thread.
 * Emissions are delivered at once or carried in an EmitRunnable. Each delivery walks a snapshot of
 * the listeners outside the lock, while a per-event counter postpones deleting listeners removed
 * in the meantime.
 */
#include "KesPublisherV3.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "KesLogger.h"
#include "KesTask.h"
#include "KesTaskManager.h"

namespace kes {

namespace {

// Delivers one emission on the thread it was posted to. Owns the argument, so that an
// emission the target thread drops still frees it.
class EmitRunnable : public KesRunnable {
 public:
  // Holds the publisher only as a weak target, so a delivery that runs after the publisher is gone
  // finds it null.
  EmitRunnable(KesPublisherV3* publisher, uint32_t eventId, KesObject* args)
      : publisher_(publisher->WeakTarget()), eventId_(eventId), args_(args) {}
  ~EmitRunnable() override { delete args_; }

  void OnRunning() override {
    KesPublisherV3* publisher = publisher_.Get();
    if (publisher == nullptr) {
      return;  // the argument goes with this runnable
    }
    // DoEventObjEmit takes over the argument and deletes it; clearing the field keeps the
    // destructor from deleting it a second time.
    KesObject* args = args_;
    args_ = nullptr;
    publisher->DoEventObjEmit(eventId_, args);
  }

 private:
  KesWeakPtr<KesPublisherV3> publisher_;
  uint32_t eventId_;
  KesObject* args_;
};

}  // namespace

struct KesPublisherV3::PrivateState {
  // Created by AddEventListenerObj's map lookup; nothing in this file erases one.
  struct Bucket {
    // Deliveries of this event in progress (nested ones included); the removed listeners
    // wait in |deferred| until the outermost one ends.
    int emitting = 0;
    std::vector<KesEventListenerObjectV3*> listeners;
    std::vector<KesEventListenerObjectV3*> deferred;
  };

  // Runs when the last shared_ptr goes, whether that is the last publisher copy or an emission's
  // local copy, and deletes every listener still listed or waiting in deferred.
  ~PrivateState() {
    for (auto& [id, bucket] : buckets) {
      for (KesEventListenerObjectV3* listener : bucket.listeners) {
        delete listener;
      }
      for (KesEventListenerObjectV3* listener : bucket.deferred) {
        delete listener;
      }
    }
  }

  std::mutex lock;
  std::map<uint32_t, Bucket> buckets;
};

KesPublisherV3::KesPublisherV3() : state_(std::make_shared<PrivateState>()) {}

// A copy shares the state but is a target of its own.
KesPublisherV3::KesPublisherV3(const KesPublisherV3& other) : state_(other.state_) {}

// Only the state is taken; weak_ stays this object's own. If this object was the last holder of
// its old state, that state's listeners are deleted here.
KesPublisherV3& KesPublisherV3::operator=(const KesPublisherV3& other) {
  state_ = other.state_;
  return *this;
}

KesPublisherV3::~KesPublisherV3() = default;

void KesPublisherV3::ObjExecute(KesTask* task,
                                const KesCommandObjectV3* command,
                                KesRunnable* result) {
  if (command == nullptr) {
    return;
  }
  // Example: a command keyed 3 runs when called on thread 3 and is skipped when called from thread
  // 5; key 0 passes on any thread.
  if (command->ThreadKey() != 0 && command->ThreadKey() != KesTaskManager::CurrentThreadKey()) {
    return;
  }
  OnExecute(task, command, result);
}

void KesPublisherV3::QueueCommandObjExecute(KesCommandObjectV3* command, KesRunnable* result) {
  if (command == nullptr) {
    delete result;
    return;
  }
  // A command is refused when it has no thread to be queued on, or when a result is expected but
  // the calling thread has no key to reply to. Without a result, replyKey stays 0 and nothing is
  // sent back.
  int replyKey = 0;
  bool refused = command->ThreadKey() == 0;
  if (!refused && result != nullptr) {
    replyKey = KesTaskManager::CurrentThreadKey();
    refused = replyKey == 0;
  }
  if (refused) {
    KES_LOG(KesLogLevelWarn)
        .message.Format(u"refused queued command %s (%d) for thread %d",
                        command->CommandName().GetString(), command->CommandId(),
                        command->ThreadKey());
    delete command;
    delete result;
    return;
  }
  KesTaskManager::QueueTaskRunnable(
      command->ThreadKey(), new KesPublisherV3OnExecuteRunnable(this, command, result, replyKey));
}

void KesPublisherV3::AddEventListenerObj(KesEventListenerObjectV3* listener) {
  if (listener == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(state_->lock);
  PrivateState::Bucket& bucket = state_->buckets[listener->EventId()];
  // A listener removed during a delivery and added again before it ends must survive it.
  const auto deferred = std::find(bucket.deferred.begin(), bucket.deferred.end(), listener);
  if (deferred != bucket.deferred.end()) {
    bucket.deferred.erase(deferred);
  }
  // Appended even if the listener is already listed, so a second subscription adds a second
  // delivery.
  bucket.listeners.push_back(listener);
}

void KesPublisherV3::RemoveEventListenerObj(KesEventListenerObjectV3* listener) {
  if (listener == nullptr) {
    return;
  }
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    const auto found = state_->buckets.find(listener->EventId());
    if (found == state_->buckets.end()) {
      return;
    }
    PrivateState::Bucket& bucket = found->second;
    const auto entry = std::find(bucket.listeners.begin(), bucket.listeners.end(), listener);
    if (entry == bucket.listeners.end()) {
      return;
    }
    bucket.listeners.erase(entry);
    // A listener subscribed twice is deleted only when its last entry goes.
    const bool stillListed = std::find(bucket.listeners.begin(), bucket.listeners.end(),
                                       listener) != bucket.listeners.end();
    if (stillListed) {
      return;
    }
    // A delivery in progress may still reach the listener through its snapshot, so deletion waits
    // until the outermost delivery ends.
    if (bucket.emitting > 0) {
      bucket.deferred.push_back(listener);
      return;
    }
  }
  // Reached only when no delivery is running. The delete happens after the guard's scope, so a
  // destructor that calls back into the publisher does not meet the held mutex.
  delete listener;
}

void KesPublisherV3::EventObjEmit(int threadKey, uint32_t eventId, KesObject* args) {
  if (threadKey == KesTaskManager::CurrentThreadKey()) {
    DoEventObjEmit(eventId, args);
    return;
  }
  KesTaskManager::QueueRunnable(threadKey, new EmitRunnable(this, eventId, args));
}

void KesPublisherV3::DoEventObjEmit(uint32_t eventId, KesObject* args) {
  // Keeps the state alive even if a listener drops the last other copy of the publisher.
  const std::shared_ptr<PrivateState> state = state_;
  // Copied under the lock and walked without it, so listeners may subscribe, unsubscribe or emit
  // again from OnEvent without invalidating the loop or deadlocking.
  std::vector<KesEventListenerObjectV3*> listeners;
  {
    std::lock_guard<std::mutex> guard(state->lock);
    const auto found = state->buckets.find(eventId);
    if (found == state->buckets.end()) {
      delete args;
      return;
    }
    listeners = found->second.listeners;
    // Example: an emission made inside OnEvent raises this from 1 to 2. Listeners removed
    // meanwhile are freed only when the outer emission brings it back to 0.
    ++found->second.emitting;
  }
  for (KesEventListenerObjectV3* listener : listeners) {
    OnDispatchEvent(listener, args);
  }
  std::vector<KesEventListenerObjectV3*> doomed;
  {
    std::lock_guard<std::mutex> guard(state->lock);
    const auto found = state->buckets.find(eventId);
    // The deferred list is swapped out under the lock, and its listeners are deleted after the
    // lock is released, so their destructors run unlocked.
    if (found != state->buckets.end() && --found->second.emitting == 0) {
      doomed.swap(found->second.deferred);
    }
  }
  for (KesEventListenerObjectV3* listener : doomed) {
    delete listener;
  }
  delete args;
}

KesPublisherV3OnExecuteRunnable::KesPublisherV3OnExecuteRunnable(KesPublisherV3* publisher,
                                                                 KesCommandObjectV3* command,
                                                                 KesRunnable* result,
                                                                 int replyKey)
    : publisher_(publisher->WeakTarget()),
      command_(command),
      result_(result),
      replyKey_(replyKey) {}

KesPublisherV3OnExecuteRunnable::~KesPublisherV3OnExecuteRunnable() {
  delete command_;
  delete result_;  // only when the result was never sent back
}

void KesPublisherV3OnExecuteRunnable::OnRunning(KesTask& task) {
  KesPublisherV3* publisher = publisher_.Get();
  if (publisher == nullptr) {
    KES_LOG(KesLogLevelWarn)
        .message.Format(u"publisher gone; command %u dropped", command_->CommandId());
    return;
  }
  publisher->OnExecute(&task, command_, result_);
  // Queuing the result and clearing the field moves its ownership to the caller's thread. With no
  // reply key or no result, the destructor frees what is left.
  if (replyKey_ != 0 && result_ != nullptr) {
    KesRunnable* result = result_;
    result_ = nullptr;
    KesTaskManager::QueueRunnable(replyKey_, result);
  }
}

}  // namespace kes
