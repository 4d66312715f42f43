#include <string>

#include <gtest/gtest.h>

#include "KesAppExitHooks.h"

namespace kes {
namespace {

std::string ran;

void first() {
  ran += "1";
}

void second() {
  ran += "2";
  // Registering again while the hooks run neither runs it twice nor deadlocks.
  addAppExitHook(second);
}

TEST(KesAppExitHooksTest, RunInOrderOnceEachAndStayRegistered) {
  addAppExitHook(first);
  addAppExitHook(second);
  addAppExitHook(first);
  addAppExitHook(nullptr);
  runAppExitHooks();
  EXPECT_EQ(ran, "12");
  runAppExitHooks();
  EXPECT_EQ(ran, "1212");
}

}  // namespace
}  // namespace kes
