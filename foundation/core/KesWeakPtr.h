// KesWeakPtr and KesWeakPtrFactory: weak targets for work posted to another thread.
//
// Work queued to a thread may run after the object it was meant for is gone. Instead of a
// raw |this|, the work holds a KesWeakPtr and checks it when it runs; the owner's factory
// invalidates every pointer it handed out when the owner goes (the factory is the owner's
// last member, so it goes first).
//
//   class Poller {
//    public:
//     void Later() {
//       KesTaskManager::QueueRunnable(1, new KesWeakRunnable<Poller>(
//           weak_.GetWeakPtr(), [](Poller& poller) { poller.Poll(); }));
//     }
//    private:
//     KesWeakPtrFactory<Poller> weak_{this};  // last
//   };
//
// Thread: a factory hands out pointers on any thread. By default it is bound to its owner's
// thread: the first thread that checks a pointer or invalidates them, which is where the
// owner lives and goes; checking a pointer elsewhere is a broken rule (reported when thread
// checks are compiled in), because only there does a valid answer stay valid while the
// work runs. An owner whose work runs on several threads (KesWeakThread::kAny) must only go
// once those threads have stopped or finished its work; its pointers are then checked on
// every thread.

#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "KesRunnable.h"
#include "KesThreadChecker.h"

namespace kes {

enum class KesWeakThread { kOwner, kAny };

namespace internal {

struct KesWeakFlag {
  explicit KesWeakFlag(KesWeakThread binding) : anyThread(binding == KesWeakThread::kAny) {}
  bool IsValid() const {
    if (!anyThread) {
      KES_DCHECK_CALLED_ON_VALID_THREAD(owner);
    }
    return valid.load(std::memory_order_acquire);
  }

  const bool anyThread;
  std::atomic<bool> valid{true};
  KesThreadChecker owner;
};

}  // namespace internal

template <class T>
class KesWeakPtr {
 public:
  KesWeakPtr() = default;

  // The target while its owner lives, else null.
  T* Get() const { return flag_ != nullptr && flag_->IsValid() ? target_ : nullptr; }
  explicit operator bool() const { return Get() != nullptr; }

 private:
  template <class>
  friend class KesWeakPtrFactory;
  KesWeakPtr(std::shared_ptr<internal::KesWeakFlag> flag, T* target)
      : flag_(std::move(flag)), target_(target) {}

  std::shared_ptr<internal::KesWeakFlag> flag_;
  T* target_ = nullptr;
};

template <class T>
class KesWeakPtrFactory {
 public:
  explicit KesWeakPtrFactory(T* owner, KesWeakThread binding = KesWeakThread::kOwner)
      : owner_(owner), binding_(binding), flag_(std::make_shared<internal::KesWeakFlag>(binding)) {}
  KesWeakPtrFactory(const KesWeakPtrFactory&) = delete;
  KesWeakPtrFactory& operator=(const KesWeakPtrFactory&) = delete;
  ~KesWeakPtrFactory() { Invalidate(); }

  KesWeakPtr<T> GetWeakPtr() const { return KesWeakPtr<T>(flag_, owner_); }

  // Invalidates every pointer handed out so far; later ones are valid again.
  void InvalidateWeakPtrs() {
    Invalidate();
    flag_ = std::make_shared<internal::KesWeakFlag>(binding_);
  }

 private:
  void Invalidate() {
    if (!flag_->anyThread) {
      KES_DCHECK_CALLED_ON_VALID_THREAD(flag_->owner);
    }
    flag_->valid.store(false, std::memory_order_release);
  }

  T* const owner_;
  const KesWeakThread binding_;
  std::shared_ptr<internal::KesWeakFlag> flag_;
};

// Runs |function| with the target when it is still there; otherwise does nothing.
template <class T>
class KesWeakRunnable : public KesRunnable {
 public:
  template <class F>
  KesWeakRunnable(KesWeakPtr<T> target, F function)
      : target_(std::move(target)), function_(std::move(function)) {}

  void OnRunning() override {
    if (T* target = target_.Get()) {
      function_(*target);
    }
  }

 private:
  KesWeakPtr<T> target_;
  std::function<void(T&)> function_;
};

}  // namespace kes
