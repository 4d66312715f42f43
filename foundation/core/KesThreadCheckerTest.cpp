/*
 * Tests the three ways a checker binds: to the first thread that checks it, to a thread that calls
 * BindToCurrentThread, and to a managed key. It also checks that detaching frees a thread binding
 * but keeps a key. With checks compiled in, a death test checks that both macros abort with their
 * messages.
 */
#include "KesThreadChecker.h"

#include <thread>

#include <gtest/gtest.h>

#include "KesTaskManager.h"
#include "KesTaskTestSupport.h"

namespace kes {
namespace {

// Runs the check on a new std::thread and joins it. Any binding this makes goes to a thread that
// has already ended.
bool checkElsewhere(const KesThreadChecker& checker) {
  bool valid = true;
  std::thread([&] { valid = checker.CalledOnValidThread(); }).join();
  return valid;
}

TEST(KesThreadCheckerTest, BindsToTheFirstThreadThatChecksUntilDetached) {
  KesThreadChecker checker;
  EXPECT_TRUE(checkElsewhere(checker));  // binds there
  EXPECT_FALSE(checker.CalledOnValidThread());
  checker.DetachFromThread();
  EXPECT_TRUE(checker.CalledOnValidThread());  // binds here
  EXPECT_FALSE(checkElsewhere(checker));
  std::thread([&] { checker.BindToCurrentThread(); }).join();
  EXPECT_FALSE(checker.CalledOnValidThread());
}

TEST(KesThreadCheckerTest, KeyedCheckerHoldsOnlyOnThatManagedThread) {
  const int key = test::uniqueKey();
  KesTaskManager::StartTaskThread(key, "Checked");
  KesThreadChecker checker(key);
  // The test thread is not managed thread key, so the keyed checker fails here but holds inside
  // runOn.
  EXPECT_FALSE(checker.CalledOnValidThread());
  EXPECT_TRUE(test::runOn(key, [&] { return checker.CalledOnValidThread(); }));
  checker.DetachFromThread();  // keeps its key
  // Still false after the detach, because a keyed checker never falls back to binding by thread
  // id.
  EXPECT_FALSE(checkElsewhere(checker));
  KesTaskManager::StopTaskThread(key, 5000);
}

#if defined(KES_THREAD_CHECKS) && KES_THREAD_CHECKS
TEST(KesThreadCheckerDeathTest, FailedCheckAbortsNamingTheThreads) {
  KesThreadChecker checker;
  checker.BindToCurrentThread();
  EXPECT_DEATH(std::thread([&] { KES_DCHECK_CALLED_ON_VALID_THREAD(checker); }).join(),
               "used on thread");
  EXPECT_DEATH(KES_DCHECK_ON_THREAD(123456), "expected to run on managed thread 123456");
}
#endif

}  // namespace
}  // namespace kes
