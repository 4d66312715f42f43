/*
 * Exercises the task manager's cooperative tasks on real managed threads: keyed waits with
 * time-outs, yields, sleeps, thread jumps, fiber reuse, nested RunTaskRunnable calls, runnable
 * deletion, a cross-thread stress run and modal loops on a message-pump thread. Each fixture calls
 * GlobalInitManager before its test. TaskKindTest runs the same timing tests once on a Worker and
 * once on a PumpThread. Task bodies report back through atomics or a Journal, and the test thread
 * checks them after waitUntil, settle or runOn returns.
 */
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KesMessagePump.h"
#include "KesTask.h"
#include "KesTaskManager.h"
#include "KesTaskManagerTesting.h"
#include "KesTaskTestSupport.h"

namespace kes {
namespace {

using namespace kes::test;

// Records what happened, in order, from any thread.
class Journal {
 public:
  // The lock lets tasks on several managed threads append at once; entries keep the order in which
  // the lock was taken.
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(lock_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy taken under the lock, so the caller compares a snapshot while tasks may still
  // be adding.
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(lock_);
    return entries_;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(lock_);
    return entries_.size();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> entries_;
};

using Strings = std::vector<std::string>;

// Counts a run before the body starts and a deletion in the destructor. This lets a test tell
// apart a runnable that never ran, one that ran but is still held, and one that was deleted. The
// Probe must outlive the TaskProbe.
class TaskProbe : public KesTaskRunnable {
 public:
  TaskProbe(std::function<void(KesTask&)> body, Probe* probe)
      : body_(std::move(body)), probe_(probe) {}
  ~TaskProbe() override { probe_->deletions.fetch_add(1); }
  void OnRunning(KesTask& task) override {
    probe_->runs.fetch_add(1);
    body_(task);
  }

 private:
  std::function<void(KesTask&)> body_;
  Probe* probe_;
};

// The returned runnable goes straight to QueueTaskRunnable or RunTaskRunnable, which take it over;
// no test deletes it.
KesTaskRunnable* task(std::function<void(KesTask&)> body) {
  return new KesTaskFunctionalRunnable(std::move(body));
}

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override { KesTaskManager::GlobalInitManager(); }
};

enum class Kind { kWorker, kPump };

class TaskKindTest : public TaskTest, public ::testing::WithParamInterface<Kind> {
 protected:
  // period_ is the lateness allowed past a wait's time-out in the timing checks, with a further 30
  // ms of slack. For example, a 1000 ms wait on a pump thread must end between 1000 and 1000 + 200
  // + 30 = 1230 ms.
  void SetUp() override {
    TaskTest::SetUp();
    if (GetParam() == Kind::kWorker) {
      worker_ = std::make_unique<Worker>();
      key_ = worker_->key();
      period_ = 100;
    } else {
      pump_ = std::make_unique<PumpThread>(uniqueKey());
      key_ = pump_->key();
      period_ = 200;
    }
  }
  // Only one of the two is set for a given parameter; resetting the other is a no-op.
  void TearDown() override {
    worker_.reset();
    pump_.reset();
  }

  int key_ = 0;
  uint64_t period_ = 0;
  std::unique_ptr<Worker> worker_;
  std::unique_ptr<PumpThread> pump_;
};

// Names the instances by thread kind, so each test appears once with a Worker suffix and once with
// a MessagePump suffix.
INSTANTIATE_TEST_SUITE_P(Kinds,
                         TaskKindTest,
                         ::testing::Values(Kind::kWorker, Kind::kPump),
                         [](const auto& info) {
                           return info.param == Kind::kWorker ? "Worker" : "MessagePump";
                         });

TEST_P(TaskKindTest, WaitThatNobodyYieldsTimesOutWith258AfterItsTimeOut) {
  // result starts at 1 so a stale value never passes as the time-out code. elapsed stays 0 until
  // the task writes it, which the waitUntil below watches for.
  std::atomic<uint32_t> result{1};
  std::atomic<uint64_t> elapsed{0};
  KesTaskManager::QueueTaskRunnable(key_, task([&](KesTask& t) {
                                      const uint64_t start = nowMs();
                                      const uint32_t r = t.AwaitYield(u"Test", u"Timeout", 1000);
                                      elapsed = nowMs() - start;
                                      result = r;
                                    }));
  // Allows three times the wait before giving up, so a task that never wakes fails the assert
  // instead of hanging the test.
  ASSERT_TRUE(waitUntil([&] { return elapsed != 0; }, 3000));
  EXPECT_EQ(result, kKesWaitTimeout);
  EXPECT_GE(elapsed, 1000u);
  EXPECT_LE(elapsed, 1000u + period_ + 30);
}

// The yield is sent only after settle(key_) returns. done is already true when the yield returns
// 1, so the resumed waiter runs to its end inside that call. A second yield with the same key
// finds no waiter and returns 0.
TEST_P(TaskKindTest, YieldBeforeTheTimeOutReturns0AndYieldTaskReturns1) {
  std::atomic<uint32_t> result{1};
  std::atomic<bool> done{false};
  KesTaskManager::QueueTaskRunnable(key_, task([&](KesTask& t) {
                                      result = t.AwaitYield(u"Test", u"Yield", 1000);
                                      done = true;
                                    }));
  settle(key_);
  const int yielded = runOn(key_, [] { return KesTaskManager::YieldTask(u"Test", u"Yield"); });
  EXPECT_EQ(yielded, 1);
  EXPECT_TRUE(done);
  EXPECT_EQ(result, kKesWaitYielded);
  EXPECT_EQ(runOn(key_, [] { return KesTaskManager::YieldTask(u"Test", u"Yield"); }), 0);
}

TEST_P(TaskKindTest, SleepLastsAtLeastItsTime) {
  std::atomic<uint64_t> elapsed{0};
  KesTaskManager::QueueTaskRunnable(key_, task([&](KesTask& t) {
                                      const uint64_t start = nowMs();
                                      t.AwaitTimeOut(300);
                                      elapsed = nowMs() - start;
                                    }));
  // Waits until the task has stored elapsed, at most 3000 ms, before checking it against the 300
  // ms sleep and the period tolerance.
  ASSERT_TRUE(waitUntil([&] { return elapsed != 0; }, 3000));
  EXPECT_GE(elapsed, 300u);
  EXPECT_LE(elapsed, 300u + period_ + 30);
}

// A second wait with the same texts on thread one comes back at once as refused. The same texts on
// thread two are a separate wait, which times out after 100 ms. The last yield resumes the first
// waiter (result 1), so it does not stay parked until the Worker ends.
TEST_F(TaskTest, DuplicateWaitKeyIsRefusedOnTheSameThreadOnly) {
  Worker one, two;
  std::atomic<uint32_t> duplicate{1}, elsewhere{1};
  KesTaskManager::QueueTaskRunnable(
      one.key(), task([](KesTask& t) { t.AwaitYield(u"Dup", u"1", kKesInfinite); }));
  KesTaskManager::QueueTaskRunnable(
      one.key(), task([&](KesTask& t) { duplicate = t.AwaitYield(u"Dup", u"1", kKesInfinite); }));
  KesTaskManager::QueueTaskRunnable(
      two.key(), task([&](KesTask& t) { elsewhere = t.AwaitYield(u"Dup", u"1", 100); }));
  settle(one.key());
  EXPECT_EQ(duplicate, kKesWaitRefused);
  ASSERT_TRUE(waitUntil([&] { return elsewhere != 1; }));
  EXPECT_EQ(elsewhere, kKesWaitTimeout);
  EXPECT_EQ(runOn(one.key(), [] { return KesTaskManager::YieldTask(u"Dup", u"1"); }), 1);
}

// Each text is joined as is, with no escaping of the separator. So "a]-[b" with "c" and "a" with
// "b]-[c" name the same wait, and the yield finds it.
TEST_F(TaskTest, WaitKeyJoinsBothTexts) {
  Worker worker;
  std::atomic<bool> done{false};
  KesTaskManager::QueueTaskRunnable(worker.key(), task([&](KesTask& t) {
                                      t.AwaitYield(u"a]-[b", u"c", kKesInfinite);
                                      done = true;
                                    }));
  settle(worker.key());
  // "[a]-[b]-[c]" either way.
  EXPECT_EQ(runOn(worker.key(), [] { return KesTaskManager::YieldTask(u"a", u"b]-[c"); }), 1);
  EXPECT_TRUE(done);
}

// The expected order shows the hand-offs. The yielder's YieldTask switches to the waiter, which
// runs until its second wait and then gives control back, so r is 1. The second yield likewise
// lets the waiter finish before "yielder done".
TEST_F(TaskTest, YieldTaskFromAnotherTaskReturnsControlToThatTask) {
  Worker worker;
  Journal journal;
  KesTaskManager::QueueTaskRunnable(worker.key(), task([&](KesTask& t) {
                                      journal.Add("waiter waits");
                                      t.AwaitYield(u"W", u"1", kKesInfinite);
                                      journal.Add("waiter resumed");
                                      t.AwaitYield(u"W", u"2", kKesInfinite);
                                      journal.Add("waiter finished");
                                    }));
  KesTaskManager::QueueTaskRunnable(worker.key(), task([&](KesTask& t) {
                                      journal.Add("yielder yields");
                                      const int r = KesTaskManager::YieldTask(u"W", u"1");
                                      journal.Add("yielder back " + std::to_string(r));
                                      t.AwaitTimeOut(1);
                                      KesTaskManager::YieldTask(u"W", u"2");
                                      journal.Add("yielder done");
                                    }));
  ASSERT_TRUE(waitUntil([&] { return journal.Size() == 6; }));
  EXPECT_EQ(journal.Entries(), (Strings{"waiter waits", "yielder yields", "waiter resumed",
                                        "yielder back 1", "waiter finished", "yielder done"}));
}

// The runnable queued just before AwaitTimeOut(0) has not run when the task logs, so a zero sleep
// keeps the thread. Compare the JumpThread test below.
TEST_F(TaskTest, AwaitTimeOutZeroReturnsWithoutSwitching) {
  Worker worker;
  Journal journal;
  KesTaskManager::QueueTaskRunnable(
      worker.key(), task([&](KesTask& t) {
        KesTaskManager::QueueRunnable(KesTaskManager::CurrentThreadKey(),
                                      new KesFunctionalRunnable([&] { journal.Add("runnable"); }));
        t.AwaitTimeOut(0);
        journal.Add("task");
      }));
  ASSERT_TRUE(waitUntil([&] { return journal.Size() == 2; }));
  EXPECT_EQ(journal.Entries(), (Strings{"task", "runnable"}));
}

// Jumping to the thread the task is already on still suspends it behind the runnable queued first,
// so "runnable" comes before "task".
TEST_F(TaskTest, JumpToTheOwnThreadWaitsForTheNextDrain) {
  Worker worker;
  Journal journal;
  KesTaskManager::QueueTaskRunnable(
      worker.key(), task([&](KesTask& t) {
        const int self = KesTaskManager::CurrentThreadKey();
        KesTaskManager::QueueRunnable(self,
                                      new KesFunctionalRunnable([&] { journal.Add("runnable"); }));
        t.JumpThread(self);
        journal.Add("task");
      }));
  ASSERT_TRUE(waitUntil([&] { return journal.Size() == 2; }));
  EXPECT_EQ(journal.Entries(), (Strings{"runnable", "task"}));
}

// The task starts on one and ends on two after three jumps. Once thread two has settled, a new
// task on one gets the same fiber record. Then one owns one fiber and two owns none, so the fiber
// went back to the thread that created it.
TEST_F(TaskTest, TaskJumpingBetweenTwoThreadsHandsItsFiberBackToItsOwner) {
  Worker one, two;
  std::mutex lock;
  std::vector<int> keys;
  std::atomic<KesFiberRecord*> firstFiber{nullptr};
  Probe probe;
  std::atomic<int> finishedOn{0};
  KesTaskManager::QueueTaskRunnable(one.key(),
                                    new TaskProbe(
                                        [&](KesTask& t) {
                                          firstFiber = t.Fiber();
                                          auto note = [&] {
                                            std::lock_guard<std::mutex> guard(lock);
                                            keys.push_back(KesTaskManager::CurrentThreadKey());
                                          };
                                          note();
                                          t.JumpThread(two.key());
                                          note();
                                          t.JumpThread(one.key());
                                          note();
                                          t.JumpThread(two.key());
                                          note();
                                          finishedOn = KesTaskManager::CurrentThreadKey();
                                        },
                                        &probe));
  ASSERT_TRUE(waitUntil([&] { return probe.deletions == 1; }));
  EXPECT_EQ(keys, (std::vector<int>{one.key(), two.key(), one.key(), two.key()}));
  EXPECT_EQ(finishedOn, two.key());
  settle(two.key());  // the hand-back follows the switch away on thread two

  std::atomic<KesFiberRecord*> secondFiber{nullptr};
  KesTaskManager::QueueTaskRunnable(one.key(), task([&](KesTask& t) { secondFiber = t.Fiber(); }));
  ASSERT_TRUE(waitUntil([&] { return secondFiber != nullptr; }));
  EXPECT_EQ(secondFiber.load(), firstFiber.load());
  EXPECT_EQ(runOn(one.key(), [] { return testing::ownedFiberCount(); }), 1u);
  EXPECT_EQ(runOn(two.key(), [] { return testing::ownedFiberCount(); }), 0u);
}

// Each round parks five tasks at once and then yields all five. Three rounds leave five owned
// fibers, not fifteen, so a later round reuses the fibers freed by the earlier one.
TEST_F(TaskTest, PoolGrowsOnlyToTheMostFibersBusyAtOnce) {
  Worker worker;
  static const char16_t* const kNames[] = {u"0", u"1", u"2", u"3", u"4"};
  for (int round = 0; round < 3; ++round) {
    for (const char16_t* name : kNames) {
      KesTaskManager::QueueTaskRunnable(
          worker.key(), task([name](KesTask& t) { t.AwaitYield(u"Pool", name, kKesInfinite); }));
    }
    settle(worker.key());
    runOn(worker.key(), [] {
      for (const char16_t* name : kNames) {
        KesTaskManager::YieldTask(u"Pool", name);
      }
    });
  }
  EXPECT_EQ(runOn(worker.key(), [] { return testing::ownedFiberCount(); }), 5u);
}

// A task that never waits runs to its end inside RunTaskRunnable, before the caller's next line.
TEST_F(TaskTest, RunTaskRunnableRunsATaskThatNeverWaitsToItsEnd) {
  Worker worker;
  Journal journal;
  runOn(worker.key(), [&] {
    KesTaskManager::RunTaskRunnable(task([&](KesTask&) { journal.Add("task"); }));
    journal.Add("caller");
  });
  EXPECT_EQ(journal.Entries(), (Strings{"task", "caller"}));
}

// RunTaskRunnable returns at the task's first wait. The caller's later YieldTask resumes the task
// until it finishes, and only then does the caller go on.
TEST_F(TaskTest, RunTaskRunnableReturnsWhenTheTaskFirstWaits) {
  Worker worker;
  Journal journal;
  runOn(worker.key(), [&] {
    KesTaskManager::RunTaskRunnable(task([&](KesTask& t) {
      journal.Add("task starts");
      t.AwaitYield(u"Run", u"1", kKesInfinite);
      journal.Add("task resumed");
    }));
    journal.Add("caller");
    KesTaskManager::YieldTask(u"Run", u"1");
    journal.Add("caller again");
  });
  EXPECT_EQ(journal.Entries(), (Strings{"task starts", "caller", "task resumed", "caller again"}));
}

// The inner task's wait returns control to the outer task that started it, which logs "outer" and
// then yields to it.
TEST_F(TaskTest, TaskStartedFromATaskReturnsToItsStarter) {
  Worker worker;
  Journal journal;
  KesTaskManager::QueueTaskRunnable(worker.key(), task([&](KesTask&) {
                                      KesTaskManager::RunTaskRunnable(task([&](KesTask& inner) {
                                        journal.Add("inner");
                                        inner.AwaitYield(u"Inner", u"1", kKesInfinite);
                                        journal.Add("inner resumed");
                                      }));
                                      journal.Add("outer");
                                      KesTaskManager::YieldTask(u"Inner", u"1");
                                      journal.Add("outer again");
                                    }));
  ASSERT_TRUE(waitUntil([&] { return journal.Size() == 4; }));
  EXPECT_EQ(journal.Entries(), (Strings{"inner", "outer", "inner resumed", "outer again"}));
}

// 987655 is a key no thread registered. The task ran once and never continued, and its runnable
// was not deleted by the time settle returned.
TEST_F(TaskTest, JumpToAnUnregisteredKeyNeverResumes) {
  Worker worker;
  Probe probe;
  std::atomic<bool> continued{false};
  KesTaskManager::QueueTaskRunnable(worker.key(), new TaskProbe(
                                                      [&](KesTask& t) {
                                                        t.JumpThread(987655);
                                                        continued = true;
                                                      },
                                                      &probe));
  settle(worker.key());
  EXPECT_EQ(probe.runs, 1);
  EXPECT_FALSE(continued);
  EXPECT_EQ(probe.deletions, 0);
}

// The Worker is destroyed while the task waits with a 50 ms time-out. 200 ms later the task still
// has not continued, so neither stopping nor the expired time-out resumed it.
TEST_F(TaskTest, StoppingAThreadDoesNotResumeItsWaitingTasks) {
  std::atomic<bool> continued{false};
  {
    Worker worker;
    KesTaskManager::QueueTaskRunnable(worker.key(), task([&](KesTask& t) {
                                        t.AwaitYield(u"Stop", u"1", 50);
                                        continued = true;
                                      }));
    settle(worker.key());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(continued);
}

TEST_F(TaskTest, TaskRunnableIsDeletedOnTheThreadWhereItFinished) {
  Worker one, two;
  std::atomic<int> deletedOn{0};
  class Deleting : public KesTaskRunnable {
   public:
    Deleting(int target, std::atomic<int>* deletedOn) : target_(target), deletedOn_(deletedOn) {}
    // Records the managed key of the thread that runs the destructor; 0 is taken to mean not yet
    // deleted.
    ~Deleting() override { *deletedOn_ = KesTaskManager::CurrentThreadKey(); }
    void OnRunning(KesTask& t) override { t.JumpThread(target_); }

   private:
    int target_;
    std::atomic<int>* deletedOn_;
  };
  KesTaskManager::QueueTaskRunnable(one.key(), new Deleting(two.key(), &deletedOn));
  ASSERT_TRUE(waitUntil([&] { return deletedOn != 0; }));
  EXPECT_EQ(deletedOn, two.key());
}

// 10,000 tasks, each started on one thread and jumping across three, posted from two
// threads: every task runs every step exactly once and finishes.
TEST_F(TaskTest, TenThousandTasksJumpingAcrossThreeThreadsAreNeitherLostNorDoubled) {
  // Each task starts on keys[id % 3]. Step s jumps to keys[(id + s + 1) % 3], which is always the
  // thread after the current one. For example, id 4 starts on b, then goes to c, a, b, c, a, b.
  Worker a, b, c;
  constexpr int kTasks = 10000;
  constexpr int kSteps = 6;
  const int keys[3] = {a.key(), b.key(), c.key()};
  // Sized once and never resized, since atomics cannot be moved; each task touches only its own
  // slot.
  std::vector<std::atomic<int>> steps(kTasks);
  std::atomic<int> deleted{0};
  std::atomic<int> wrongThread{0};
  class StressTask : public KesTaskRunnable {
   public:
    StressTask(int id,
               const int* keys,
               std::vector<std::atomic<int>>* steps,
               std::atomic<int>* deleted,
               std::atomic<int>* wrongThread)
        : id_(id), keys_(keys), steps_(steps), deleted_(deleted), wrongThread_(wrongThread) {}
    ~StressTask() override { deleted_->fetch_add(1); }
    void OnRunning(KesTask& t) override {
      for (int step = 0; step < kSteps; ++step) {
        (*steps_)[id_].fetch_add(1);
        const int target = keys_[(id_ + step + 1) % 3];
        t.JumpThread(target);
        // A jump that resumes anywhere but its target is counted here instead of failing on the
        // task's thread.
        if (KesTaskManager::CurrentThreadKey() != target) {
          wrongThread_->fetch_add(1);
        }
      }
    }

   private:
    int id_;
    const int* keys_;
    std::vector<std::atomic<int>>* steps_;
    std::atomic<int>* deleted_;
    std::atomic<int>* wrongThread_;
  };
  // Posts from two threads at once: one posts the even ids, the other the odd ones.
  std::thread posters[2];
  for (int p = 0; p < 2; ++p) {
    posters[p] = std::thread([&, p] {
      for (int id = p; id < kTasks; id += 2) {
        KesTaskManager::QueueTaskRunnable(keys[id % 3],
                                          new StressTask(id, keys, &steps, &deleted, &wrongThread));
      }
    });
  }
  for (auto& poster : posters) {
    poster.join();
  }
  // deleted reaches kTasks only when every StressTask has finished and been deleted; each slot is
  // then checked for exactly kSteps steps.
  ASSERT_TRUE(waitUntil([&] { return deleted == kTasks; }, 60000));
  for (int id = 0; id < kTasks; ++id) {
    ASSERT_EQ(steps[id].load(), kSteps) << "task " << id;
  }
  EXPECT_EQ(wrongThread, 0);
}

// ---- modal loops on the message-pump thread

TEST_F(TaskTest, TasksResumedInsideAModalLoopReturnToTheTaskRunningIt) {
  // The dialog task sits inside RunUntil on the pump thread. The sleeper's time-out, the jumper's
  // arrival and the yield are all handled while that loop runs. RunUntil returns 1 only after the
  // jumper sets dialogClosed, so "modal loop ended 1" is last.
  PumpThread pump(uniqueKey());
  Worker worker;
  Journal journal;
  std::atomic<bool> dialogClosed{false};
  std::atomic<bool> modalTaskDone{false};
  // The "dialog" task: runs a nested loop until the other tasks close it.
  KesTaskManager::QueueTaskRunnable(
      pump.key(), task([&](KesTask&) {
        journal.Add("modal loop starts");
        const int ended = KesMessagePump::RunUntil([&] { return dialogClosed.load(); });
        journal.Add("modal loop ended " + std::to_string(ended));
        modalTaskDone = true;
      }));
  settle(pump.key());
  // A task started inside the loop that waits with a time-out (resumed by the nested tick).
  KesTaskManager::QueueTaskRunnable(pump.key(), task([&](KesTask& t) {
                                      journal.Add("sleeper waits");
                                      t.AwaitYield(u"Modal", u"Sleep", 100);
                                      journal.Add("sleeper timed out");
                                    }));
  // The third entry is "sleeper timed out", so the 100 ms time-out expired while the pump thread
  // was inside the dialog's RunUntil.
  ASSERT_TRUE(waitUntil([&] { return journal.Size() == 3; }));
  // A task that jumps into the pump thread while the loop runs, then waits to be yielded.
  KesTaskManager::QueueTaskRunnable(worker.key(), task([&](KesTask& t) {
                                      t.JumpThread(pump.key());
                                      journal.Add("jumper arrived");
                                      t.AwaitYield(u"Modal", u"Close", kKesInfinite);
                                      journal.Add("jumper closes the dialog");
                                      dialogClosed = true;
                                    }));
  ASSERT_TRUE(waitUntil([&] { return journal.Size() == 4; }));
  // This runs while the dialog task is still inside RunUntil, so the nested loop serves it and the
  // resumed jumper closes the dialog.
  runOn(pump.key(), [] { KesTaskManager::YieldTask(u"Modal", u"Close"); });
  ASSERT_TRUE(waitUntil([&] { return modalTaskDone.load(); }));
  EXPECT_EQ(journal.Entries(),
            (Strings{"modal loop starts", "sleeper waits", "sleeper timed out", "jumper arrived",
                     "jumper closes the dialog", "modal loop ended 1"}));
  // The thread goes on normally afterwards.
  EXPECT_EQ(runOn(pump.key(), [] { return KesTaskManager::CurrentThreadKey(); }), pump.key());
}

}  // namespace
}  // namespace kes

namespace kes {
namespace {

using namespace kes::test;

// The gate holds the pump thread inside a runnable while a dialog task and a runnable are queued
// behind it as one batch. After the gate opens, the runnable behind the task still runs inside the
// task's RunUntil, and ended becomes 1.
TEST(ModalLoopTest, ItemsBehindAModalTaskInTheSameBatchRunInsideItsLoop) {
  KesTaskManager::GlobalInitManager();
  PumpThread pump(uniqueKey());
  Gate gate;
  std::atomic<bool> behindRan{false};
  std::atomic<int> ended{-1};
  KesTaskManager::QueueRunnable(pump.key(), new KesFunctionalRunnable([&] { gate.Wait(); }));
  gate.WaitEntered();
  // One batch: the dialog's task, then a runnable that the dialog waits for.
  KesTaskManager::QueueTaskRunnable(
      pump.key(), new KesTaskFunctionalRunnable([&](KesTask&) {
        ended = KesMessagePump::RunUntil([&] { return behindRan.load(); });
      }));
  KesTaskManager::QueueRunnable(pump.key(), new KesFunctionalRunnable([&] { behindRan = true; }));
  gate.Open();
  EXPECT_TRUE(waitUntil([&] { return ended == 1; }));
}

}  // namespace
}  // namespace kes
