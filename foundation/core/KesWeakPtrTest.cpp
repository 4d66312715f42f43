/*
 * Checks that a KesWeakPtr turns null once its factory invalidates or its owner is destroyed, and
 * that a KesWeakRunnable queued for a deleted object does nothing while one for a living object
 * runs.
 */
#include <memory>

#include <gtest/gtest.h>

#include "KesTaskManager.h"
#include "KesTaskTestSupport.h"
#include "KesWeakPtr.h"

namespace kes {
namespace {

using namespace kes::test;

struct Counter {
  int hits = 0;
  KesWeakPtrFactory<Counter> weak{this};
};

TEST(KesWeakPtrTest, PointersGoNullWhenTheOwnerGoesOrInvalidates) {
  auto owner = std::make_unique<Counter>();
  const KesWeakPtr<Counter> first = owner->weak.GetWeakPtr();
  EXPECT_EQ(first.Get(), owner.get());
  owner->weak.InvalidateWeakPtrs();
  EXPECT_EQ(first.Get(), nullptr);
  const KesWeakPtr<Counter> second = owner->weak.GetWeakPtr();
  EXPECT_EQ(second.Get(), owner.get());
  owner.reset();
  EXPECT_FALSE(second);
  // A default pointer has no flag, so it is null.
  EXPECT_FALSE(KesWeakPtr<Counter>());
}

TEST(KesWeakPtrTest, PostedWorkRunsOnlyWhileItsTargetLives) {
  Worker worker;
  // Objects of the worker thread, made and deleted there.
  Counter* kept = runOn(worker.key(), [] { return new Counter(); });
  Counter* gone = runOn(worker.key(), [] { return new Counter(); });
  Gate gate;
  // Runs first and deletes |gone| before the work posted for it.
  KesTaskManager::QueueRunnable(worker.key(), new KesFunctionalRunnable([&] {
                                  gate.Wait();
                                  delete gone;
                                }));
  gate.WaitEntered();
  std::atomic<int> runs{0};
  for (Counter* target : {kept, gone}) {
    KesTaskManager::QueueRunnable(
        worker.key(), new KesWeakRunnable<Counter>(target->weak.GetWeakPtr(), [&runs](Counter& c) {
          ++c.hits;
          ++runs;
        }));
  }
  gate.Open();
  settle(worker.key());
  // Only the runnable for |kept| ran; the one for |gone| still held the shared flag, which the
  // deleted factory had marked invalid.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(runOn(worker.key(), [&] { return kept->hits; }), 1);
  runOn(worker.key(), [&] { delete kept; });
}

}  // namespace
}  // namespace kes
