// Starts the framework host and the toolkit once for the tray's test program, as the desktop
// program does: the test thread becomes thread 1 and runs the toolkit on Qt's offscreen
// platform (unless the environment names another one). The settings go to a scratch hive,
// and the log to a scratch folder (TrayTestSupport.h reads it).

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "KesFrameworkV3.h"
#include "KesLogger.h"
#include "TavModule.h"
#include "TavResources.h"
#include "TrayTestSupport.h"

namespace {

class TrayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const std::string& scratch = kesm::test::scratchFolder();
    std::filesystem::create_directories(scratch + "/logs");
    setenv("QUILLON_USER_HIVE", (scratch + "/user.db").c_str(), 1);
    kes::startLogging(kes::KesString::FromUtf8(scratch + "/logs"), u"QN");
    kes::globalFrameworkV3()->InitKesFramework(u"Quillon", u"QuillonV1");
    tav::tavModuleInitialize(tavCurrentModule());
  }
  void TearDown() override { kes::stopLogging(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TrayEnvironment());

}  // namespace
