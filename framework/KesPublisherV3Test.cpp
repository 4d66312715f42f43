/*
 * Exercises the publisher with a doubling command, a counted result and a counted event payload.
 * Worker, pump and gate helpers control which thread runs what and when. Every command, result,
 * listener and argument copy bumps a global counter and undoes it on destruction. The fixture's
 * tear-down destroys the publisher before checking that all four counters are back at zero, so
 * each fixture test also shows that nothing leaked.
 */
#include <atomic>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "KesPublisherV3.h"
#include "KesTaskManager.h"
#include "KesTaskTestSupport.h"

namespace kes {
namespace {

using namespace kes::test;

// Global rather than per fixture, so objects freed on other threads after a test body returns
// still land in the same tallies.
struct Counters {
  std::atomic<int> commandsAlive{0};
  std::atomic<int> resultsAlive{0};
  std::atomic<int> listenersAlive{0};
  std::atomic<int> argsAlive{0};
};
Counters counters;

// A command payload whose thread key is chosen per test.
struct Work {
  static constexpr uint32_t kId = 7;
  static constexpr const char16_t* kName = u"Work";
  // The tests' commands pass their own thread key to the three-argument constructor; only the
  // default-constructed command in the last test uses this value.
  static constexpr int kThreadKey = 0;
  int input = 0;
};
struct WorkResult {
  // The -1 defaults let a test tell a skipped execution from one that ran.
  int code = -1;
  int ranOnKey = -1;
};

class CountedCommand : public KesCommandV3<Work> {
 public:
  CountedCommand(int threadKey, int input) : KesCommandV3<Work>(Work::kId, Work::kName, threadKey) {
    data.input = input;
    ++counters.commandsAlive;
  }
  // Each copy counts as a live command too, so the tally matches the objects that exist.
  CountedCommand(const CountedCommand& other) : KesCommandV3<Work>(other) {
    ++counters.commandsAlive;
  }
  ~CountedCommand() override { --counters.commandsAlive; }
};

// A result that records where it was told and where it was deleted.
class ReplyResult : public KesCommandResultV3<WorkResult> {
 public:
  // Either pointer may be null to skip recording; the two keys tell which thread ran the reply and
  // which thread deleted it.
  ReplyResult(std::atomic<int>* runKey, std::atomic<int>* deleteKey)
      : runKey_(runKey), deleteKey_(deleteKey) {
    ++counters.resultsAlive;
  }
  ~ReplyResult() override {
    if (deleteKey_ != nullptr) {
      *deleteKey_ = KesTaskManager::CurrentThreadKey();
    }
    --counters.resultsAlive;
  }
  void OnRunning() override {
    if (runKey_ != nullptr) {
      *runKey_ = KesTaskManager::CurrentThreadKey();
    }
  }

  std::atomic<int>* runKey_;
  std::atomic<int>* deleteKey_;
};

struct Tick {
  int value = 0;
  Tick() { ++counters.argsAlive; }
  explicit Tick(int v) : value(v) { ++counters.argsAlive; }
  // Copies count as well: building a KesArgumentV3 and calling CopyObj each make one, and every
  // copy must be destroyed by the end.
  Tick(const Tick& other) : value(other.value) { ++counters.argsAlive; }
  Tick& operator=(const Tick& other) = default;
  ~Tick() { --counters.argsAlive; }
};
constexpr uint32_t kTickEvent = 100;

class TickListener : public KesEventListenerV3<Tick> {
 public:
  // The hook receives the listener itself, so a test can unsubscribe or resubscribe it from inside
  // OnEvent.
  explicit TickListener(std::function<void(TickListener*, int)> onEvent = nullptr)
      : onEvent_(std::move(onEvent)) {
    ++counters.listenersAlive;
  }
  ~TickListener() override { --counters.listenersAlive; }
  void OnEvent(KesArgumentV3<Tick>* args) override {
    ++received;
    lastKey = KesTaskManager::CurrentThreadKey();
    if (onEvent_) {
      onEvent_(this, args->data.value);
    }
  }

  std::atomic<int> received{0};
  std::atomic<int> lastKey{-1};

 private:
  std::function<void(TickListener*, int)> onEvent_;
};

class UIEventTick : public KesSubscriptionV3<Tick> {
 public:
  // Thread key 1 only lands in the listener's fields; the tests name the delivery thread when they
  // emit.
  explicit UIEventTick(TickListener* listener)
      : KesSubscriptionV3(kTickEvent, u"UIEventTick", 1, listener) {}
};

class TestPublisher : public KesPublisherV3 {
 public:
  void OnExecute(KesTask*, const KesCommandObjectV3* command, KesRunnable* result) override {
    if (command->CommandId() != Work::kId) {
      return;
    }
    ++executed;
    if (result != nullptr) {
      auto* typed = static_cast<KesCommandResultV3<WorkResult>*>(result);
      // Example: input 21 gives code 42, and ranOnKey records the thread the command actually ran
      // on.
      typed->data.code = static_cast<const KesCommandV3<Work>*>(command)->data.input * 2;
      typed->data.ranOnKey = KesTaskManager::CurrentThreadKey();
    }
  }
  void OnDispatchEvent(KesEventListenerObjectV3* listener, KesObject* args) override {
    if (listener->EventId() == kTickEvent) {
      static_cast<TickListener*>(listener)->OnEvent(static_cast<KesArgumentV3<Tick>*>(args));
    }
  }

  std::atomic<int> executed{0};
};

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override { KesTaskManager::GlobalInitManager(); }
  void TearDown() override {
    // Reset comes first, so the publisher's state deletes the listeners still registered before
    // the counters are read.
    publisher_.reset();
    EXPECT_EQ(counters.commandsAlive, 0);
    EXPECT_EQ(counters.resultsAlive, 0);
    EXPECT_EQ(counters.listenersAlive, 0);
    EXPECT_EQ(counters.argsAlive, 0);
  }

  std::unique_ptr<TestPublisher> publisher_ = std::make_unique<TestPublisher>();
};

TEST_F(PublisherTest, SynchronousExecutionRunsOnlyOnTheCommandsThread) {
  Worker worker;
  const CountedCommand command(worker.key(), 21);
  // From an unmanaged thread: skipped, the result keeps its values.
  EXPECT_EQ((Execute<WorkResult>(publisher_.get(), nullptr, command).data.code), -1);
  // On the worker the keys match, so 21 doubles to 42 and ranOnKey is the worker's key.
  const WorkResult onWorker = runOn(
      worker.key(), [&] { return Execute<WorkResult>(publisher_.get(), nullptr, command).data; });
  EXPECT_EQ(onWorker.code, 42);
  EXPECT_EQ(onWorker.ranOnKey, worker.key());
  // Key 0 runs wherever it is called.
  const CountedCommand anywhere(0, 5);
  EXPECT_EQ((Execute<WorkResult>(publisher_.get(), nullptr, anywhere).data.code), 10);
}

TEST_F(PublisherTest, QueuedResultRunsAndIsDeletedOnTheCallersThread) {
  PumpThread ui(uniqueKey());
  Worker caller;
  std::atomic<int> runKey{-1};
  std::atomic<int> deleteKey{-1};
  // Queued from the caller worker, so the reply key is that worker's, while the command itself
  // runs on the pump thread.
  runOn(caller.key(), [&] {
    publisher_->QueueCommandObjExecute(new CountedCommand(ui.key(), 1),
                                       new ReplyResult(&runKey, &deleteKey));
  });
  ASSERT_TRUE(waitUntil([&] { return deleteKey != -1; }));
  EXPECT_EQ(runKey, caller.key());
  EXPECT_EQ(deleteKey, caller.key());
  EXPECT_EQ(publisher_->executed, 1);
  // The command is freed with its runnable on the pump thread, which need not happen before the
  // reply is deleted, hence the wait.
  ASSERT_TRUE(waitUntil([&] { return counters.commandsAlive == 0; }));
}

TEST_F(PublisherTest, RefusedQueuedCommandsAreDeletedUnexecuted) {
  Worker worker;
  // Thread key 0 cannot be queued.
  publisher_->QueueCommandObjExecute(new CountedCommand(0, 1), new ReplyResult(nullptr, nullptr));
  // A result from a thread that is not managed has nowhere to go back to.
  publisher_->QueueCommandObjExecute(new CountedCommand(worker.key(), 1),
                                     new ReplyResult(nullptr, nullptr));
  // Both refusals free their objects before returning, so the counts are already zero.
  EXPECT_EQ(counters.commandsAlive, 0);
  EXPECT_EQ(counters.resultsAlive, 0);
  // Without a result it runs.
  publisher_->QueueCommandObjExecute(new CountedCommand(worker.key(), 1), nullptr);
  settle(worker.key());
  // Accepted even from the unmanaged test thread, because a command without a result needs no
  // reply key.
  EXPECT_EQ(publisher_->executed, 1);
  // Addressed to a thread that is not registered: dropped and freed.
  runOn(worker.key(), [&] {
    // Accepted because it is queued from the worker, but addressed to an unregistered key; the
    // tear-down confirms that it was freed.
    publisher_->QueueCommandObjExecute(new CountedCommand(uniqueKey(), 1),
                                       new ReplyResult(nullptr, nullptr));
  });
  EXPECT_EQ(publisher_->executed, 1);
}

TEST_F(PublisherTest, WorkQueuedForAPublisherThatWentIsDroppedAndFreed) {
  Worker worker;
  Gate gate;
  // Blocks the worker, so the command and emission queued below wait behind it.
  KesTaskManager::QueueRunnable(worker.key(), new KesFunctionalRunnable([&] { gate.Wait(); }));
  gate.WaitEntered();
  std::atomic<int> ranOn{-1};
  auto* listener = new TickListener([&](TickListener*, int) { ranOn = 1; });
  SubscribeEvent(publisher_.get(), UIEventTick(listener));
  publisher_->QueueCommandObjExecute(new CountedCommand(worker.key(), 1), nullptr);
  EmitEvent(publisher_.get(), worker.key(), kTickEvent, KesArgumentV3<Tick>(Tick(1)));
  // Both queued runnables will now find a null weak target and drop their work; this reset also
  // deletes the registered listener.
  publisher_.reset();
  gate.Open();
  settle(worker.key());
  EXPECT_EQ(ranOn, -1);
  // The fixture's tear-down checks that the command and the argument were freed.
}

TEST_F(PublisherTest, UnsubscribingInsideOnEventDeletesAfterTheEmission) {
  Worker worker;
  std::atomic<bool> aliveAfterUnsubscribe{false};
  auto* self = new TickListener([&](TickListener* listener, int) {
    // Removal happens during delivery, so the listener only moves to the deferred list and both
    // listeners stay alive.
    publisher_->UnSubscribeEvent(listener);
    aliveAfterUnsubscribe = counters.listenersAlive == 2;
  });
  auto* other = new TickListener;
  SubscribeEvent(publisher_.get(), UIEventTick(self));
  SubscribeEvent(publisher_.get(), UIEventTick(other));
  runOn(worker.key(), [&] {
    // Emitting on the worker to its own key delivers within the call.
    EmitEvent(publisher_.get(), worker.key(), kTickEvent, KesArgumentV3<Tick>(Tick(1)));
  });
  EXPECT_TRUE(aliveAfterUnsubscribe);
  // Only other remains; self was deleted when the emission ended.
  EXPECT_EQ(counters.listenersAlive, 1);
  EXPECT_EQ(other->received, 1);
  runOn(worker.key(), [&] {
    EmitEvent(publisher_.get(), worker.key(), kTickEvent, KesArgumentV3<Tick>(Tick(2)));
  });
  EXPECT_EQ(other->received, 2);
}

TEST_F(PublisherTest, ListenerSubscribedTwiceHearsTwiceAndNeedsTwoUnsubscriptions) {
  auto* listener = new TickListener;
  SubscribeEvent(publisher_.get(), UIEventTick(listener));
  SubscribeEvent(publisher_.get(), UIEventTick(listener));
  // Two entries, so the same argument is delivered twice.
  publisher_->DoEventObjEmit(kTickEvent, new KesArgumentV3<Tick>(Tick(1)));
  EXPECT_EQ(listener->received, 2);
  publisher_->UnSubscribeEvent(listener);
  EXPECT_EQ(counters.listenersAlive, 1);  // still listed once
  publisher_->DoEventObjEmit(kTickEvent, new KesArgumentV3<Tick>(Tick(2)));
  EXPECT_EQ(listener->received, 3);
  publisher_->UnSubscribeEvent(listener);
  EXPECT_EQ(counters.listenersAlive, 0);
}

TEST_F(PublisherTest, EmittingToAnotherThreadDeliversAtItsDrain) {
  Worker target;
  Gate gate;
  KesTaskManager::QueueRunnable(target.key(), new KesFunctionalRunnable([&] { gate.Wait(); }));
  gate.WaitEntered();
  auto* listener = new TickListener;
  SubscribeEvent(publisher_.get(), UIEventTick(listener));
  // Another thread's key, so the argument is wrapped and queued behind the blocked runnable.
  EmitEvent(publisher_.get(), target.key(), kTickEvent, KesArgumentV3<Tick>(Tick(3)));
  EXPECT_EQ(listener->received, 0);  // the emitter did not wait
  gate.Open();
  ASSERT_TRUE(waitUntil([&] { return listener->received == 1; }));
  EXPECT_EQ(listener->lastKey, target.key());
}

TEST_F(PublisherTest, ArgumentsAreFreedWhenNobodyHearsThem) {
  // No listener ever subscribed, so no bucket exists and the argument is deleted on the spot.
  publisher_->DoEventObjEmit(kTickEvent, new KesArgumentV3<Tick>(Tick(1)));
  // Posted to a key nobody runs: the dropped delivery still frees its argument.
  publisher_->EventObjEmit(uniqueKey(), kTickEvent, new KesArgumentV3<Tick>(Tick(2)));
  EXPECT_EQ(counters.argsAlive, 0);
}

TEST_F(PublisherTest, NestedDeliveryDefersDeletionToTheOutermostEmission) {
  std::atomic<int> removedHeard{0};
  auto* removed = new TickListener([&](TickListener*, int) { ++removedHeard; });
  std::atomic<int> aliveAfterInner{-1};
  auto* emitter = new TickListener([&](TickListener*, int value) {
    if (value == 1) {
      publisher_->UnSubscribeEvent(removed);
      // The inner delivery raises emitting to 2, and its snapshot no longer holds removed.
      publisher_->DoEventObjEmit(kTickEvent, new KesArgumentV3<Tick>(Tick(2)));
      // Reads 2 because the inner emission only brought the counter back to 1, not to 0.
      aliveAfterInner = counters.listenersAlive.load();
    }
  });
  SubscribeEvent(publisher_.get(), UIEventTick(emitter));
  SubscribeEvent(publisher_.get(), UIEventTick(removed));
  // The outer snapshot, taken before the removal, still reaches removed after the emitter returns;
  // the end of this emission deletes removed.
  publisher_->DoEventObjEmit(kTickEvent, new KesArgumentV3<Tick>(Tick(1)));
  EXPECT_EQ(aliveAfterInner, 2);  // the inner emission ended; the outer one still runs
  EXPECT_EQ(counters.listenersAlive, 1);
  // Removed during the outer delivery, it still hears that one, not the inner one.
  EXPECT_EQ(removedHeard, 1);
  // No delivery is running now, so emitter is deleted at once and the counter is balanced for
  // tear-down.
  publisher_->UnSubscribeEvent(emitter);
}

TEST_F(PublisherTest, RemovedAndAddedAgainDuringDeliverySurvives) {
  auto* listener = new TickListener([&](TickListener* self, int) {
    // The removal defers the listener; the re-subscription takes it out of deferred and lists it
    // again, so nothing is deleted when the emission ends.
    publisher_->UnSubscribeEvent(self);
    SubscribeEvent(publisher_.get(), UIEventTick(self));
  });
  SubscribeEvent(publisher_.get(), UIEventTick(listener));
  publisher_->DoEventObjEmit(kTickEvent, new KesArgumentV3<Tick>(Tick(1)));
  publisher_->DoEventObjEmit(kTickEvent, new KesArgumentV3<Tick>(Tick(2)));
  EXPECT_EQ(listener->received, 2);
  EXPECT_EQ(counters.listenersAlive, 1);  // deleted by the publisher's end in TearDown
}

TEST(CommandV3Test, ObjectsCarryTheirIdentity) {
  const KesCommandV3<Work> command;
  EXPECT_EQ(command.CommandId(), 7u);
  EXPECT_EQ(command.CommandName(), u"Work");
  EXPECT_EQ(command.CommandDescription(), u"");

  KesArgumentV3<int> args(5);
  std::unique_ptr<KesObject> copy(args.CopyObj());
  // Changing the original after CopyObj shows that the copy holds its own payload.
  args.data = 6;
  EXPECT_EQ(static_cast<KesArgumentV3<int>*>(copy.get())->data, 5);
  EXPECT_EQ(copy->ObjString(), u"[KesObject]");

  // Lives on the stack and is not owned by the subscription, so its own scope balances the
  // listener counter in this test without a fixture.
  TickListener listener;
  const UIEventTick subscription(&listener);
  // Constructing the subscription pushed the event's identifier, name and thread key into the
  // listener.
  EXPECT_EQ(listener.EventId(), kTickEvent);
  EXPECT_EQ(listener.EventName(), u"UIEventTick");
  EXPECT_EQ(listener.ThreadKey(), 1);
  EXPECT_EQ(subscription.GetListener(), &listener);
}

}  // namespace
}  // namespace kes
