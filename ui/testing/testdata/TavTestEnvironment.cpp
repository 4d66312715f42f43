// Starts the toolkit once for the whole test program, on Qt's offscreen platform unless the
// environment names another one, with the test thread as the task manager's UI thread.

#include <cstdlib>

#include <gtest/gtest.h>

#include "KesTaskManager.h"
#include "TavModule.h"
#include "TavResources.h"

namespace {

class TavEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The test thread is the UI thread "KesUI", fed from Qt's loop like the program's.
    kes::KesTaskManager::GlobalInitManager();
    kes::KesTaskManager::StartOnMessagePumpThread(kes::kKesThreadKeyUI, "KesUI");
    tav::tavModuleInitialize(tavCurrentModule());
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TavEnvironment());

}  // namespace
