// Stand-ins for the sign-in module's peers in its plug-in tests, built twice:
//   PEER_CONFIGURATION: "KesmConfiguration", answering the two settings queries with the
//     simulator's address ($QUILLON_TEST_WEBSERVER);
//   otherwise "KesmCommunication", printing every command it gets as
//     "communication.command=<id>".

#include <cstdio>
#include <cstdlib>

#include "ConfigurationApi.h"
#include "KesCommandV3.h"
#include "KesComponentEntry.h"

namespace {

using namespace kes;

// Ignores every event; only commands get an answer.
class PeerPublisher : public KesPublisherV3 {
 public:
  void OnDispatchEvent(KesEventListenerObjectV3*, KesObject*) override {}
  void OnExecute(KesTask*, const KesCommandObjectV3* command, KesRunnable* result) override {
#ifdef PEER_CONFIGURATION
    // A result is filled only when the caller passed one, cast to the result type that matches the
    // command id.
    if (command->CommandId() == kesm::SyncQueryServerSetting::kId && result != nullptr) {
      // An unset variable gives an empty webServer.
      const char* server = std::getenv("QUILLON_TEST_WEBSERVER");
      static_cast<KesCommandResultV3<kesm::SyncQueryServerSettingResult>*>(result)->data.webServer =
          KesString::FromUtf8(server != nullptr ? server : "");
    } else if (command->CommandId() == kesm::SyncQueryClientSetting::kId && result != nullptr) {
      auto& data =
          static_cast<KesCommandResultV3<kesm::SyncQueryClientSettingResult>*>(result)->data;
      // Fixed client settings returned on every query.
      data.versionNumber = 9;
      data.version = u"1.0.0.9";
      data.shortVersion = u"1.0";
      data.deviceId = u"{5C1F0D2E-7A41-4B9B-9E7C-3D2A61F0B001}";
    }
#else
    (void)result;
    // Flushing at once lets a test reading the output see each command as soon as it is executed.
    std::printf("communication.command=%u\n", command->CommandId());
    std::fflush(stdout);
#endif
  }
};

class PeerEntry : public KesComponentEntry {
 public:
  KesPublisherV3* GetPublisher() override { return &publisher_; }
  void OnLoaded() override {}
  // This peer never holds the exit back: both exit calls report all work done at once.
  void OnAppExit(int* allWorkDone) override { *allWorkDone = 1; }
  void OnAppExitCountDown(int, int* allWorkDone) override { *allWorkDone = 1; }

 private:
  PeerPublisher publisher_;
};

}  // namespace

KES_DEFINE_MODULE_ENTRY(PeerEntry)
