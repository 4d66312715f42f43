// A stand-in for a module the tray sends commands to ("KesmCommunication" or
// "KesmConfiguration", from FAKE_PEER_NAME). It records the identifiers of the commands it
// runs and tells them on request (FakePeerApi.h); its exit callback prints
// "peer <name> exit" on standard error.

#include <cstdio>

#include "FakePeerApi.h"
#include "KesComponentEntry.h"
#include "KesTaskManager.h"

#ifndef FAKE_PEER_NAME
#error "FAKE_PEER_NAME names the module"
#endif

namespace {

using namespace kes;

class FakePeerPublisher : public KesPublisherV3 {
 public:
  void OnDispatchEvent(KesEventListenerObjectV3*, KesObject*) override {}
  void OnExecute(KesTask*, const KesCommandObjectV3* command, KesRunnable* result) override {
    switch (command->CommandId()) {
      case kesm::test::QueryReceivedCommands::kId:
        if (result != nullptr) {
          static_cast<KesCommandResultV3<kesm::test::ReceivedCommands>*>(result)->data.ids =
              received_;
        }
        return;
      case kesm::test::ClearReceivedCommands::kId:
        received_ = KesString();
        return;
      default:
        if (!received_.IsEmpty()) {
          received_ += u" ";
        }
        received_ += KesString::FormatString(u"%d", static_cast<int>(command->CommandId()));
        return;
    }
  }

 private:
  KesString received_;
};

class FakePeerEntry : public KesComponentEntry {
 public:
  KesPublisherV3* GetPublisher() override { return &publisher_; }
  void OnLoaded() override {}
  void OnAppExit(int* allWorkDone) override {
    *allWorkDone = 1;
    std::fprintf(stderr, "peer %s exit\n", FAKE_PEER_NAME);
    std::fflush(stderr);
  }
  void OnAppExitCountDown(int, int* allWorkDone) override { *allWorkDone = 1; }

 private:
  FakePeerPublisher publisher_;
};

}  // namespace

KES_DEFINE_MODULE_ENTRY(FakePeerEntry)
