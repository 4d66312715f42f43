// Starts the toolkit once for the whole test program, on Qt's offscreen platform unless the
// environment names another one.

#include <cstdlib>

#include <gtest/gtest.h>

#include "TavModule.h"
#include "TavResources.h"

namespace {

class TavEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    tav::tavModuleInitialize(tavCurrentModule());
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TavEnvironment());

}  // namespace
