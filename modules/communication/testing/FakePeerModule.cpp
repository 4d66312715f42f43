// A stand-in peer module for the communication module's tests, loaded by the framework host
// like the real one. PEER_ROLE 1 stands in for "KesmSignIn", 2 for "KesmConfiguration";
// both are steered through the commands of TestPeerApi.h.

#include "KesCommandV3.h"
#include "KesComponentEntry.h"
#include "KesEventV3.h"
#include "TestPeerApi.h"

#ifndef PEER_ROLE
#error "PEER_ROLE names the module stood in for"
#endif

namespace {

using namespace kesm;
using namespace kesm::test;

// Casts the generic result to the typed command result and yields its data. A null result, as
// tests pass to ObjExecute, gives null, so the callers below write nothing. The caller must have
// built the result with the matching T; nothing checks that.
template <class T>
T* resultOf(kes::KesRunnable* result) {
  auto* typed = static_cast<kes::KesCommandResultV3<T>*>(result);
  return typed != nullptr ? &typed->data : nullptr;
}

// Assumes |command| is a KesCommandV3<T>; OnExecute picks T from the command's id, and nothing
// else checks the type.
template <class T>
const T& payloadOf(const kes::KesCommandObjectV3* command) {
  return static_cast<const kes::KesCommandV3<T>*>(command)->data;
}

// Downcasts the listener and the argument object to the event's typed forms and calls the
// listener's OnEvent with them.
template <class TArgs>
void deliver(kes::KesEventListenerObjectV3* listener, kes::KesObject* args) {
  static_cast<kes::KesEventListenerV3<TArgs>*>(listener)->OnEvent(
      static_cast<kes::KesArgumentV3<TArgs>*>(args));
}

// Answers commands in OnExecute from the state kept in its members, and hands emitted events to
// listeners through OnDispatchEvent.
class PeerPublisher : public kes::KesPublisherV3 {
 public:
  void OnDispatchEvent(kes::KesEventListenerObjectV3* listener, kes::KesObject* args) override {
    // The listener's event id selects the argument type; events with any other id reach no
    // listener.
    switch (listener->EventId()) {
      case kUIEventSignInStatusChange:
        deliver<UIEventSignInStatusChangeArgs>(listener, args);
        break;
      case kUIEventAuthTicketChange:
        deliver<UIEventAuthTicketChangeArgs>(listener, args);
        break;
      case kUIEventMyPortraitReloaded:
        deliver<UIEventMyPortraitReloadedArgs>(listener, args);
        break;
      default:
        break;
    }
  }

  void OnExecute(kes::KesTask*,
                 const kes::KesCommandObjectV3* command,
                 kes::KesRunnable* result) override {
#if PEER_ROLE == 1
    // Built with PEER_ROLE 1: the sign-in commands, plus the steering commands 901 to 905.
    switch (command->CommandId()) {
      case UICommandSignOut::kId: {
        ++journal_.signOuts;
        journal_.lastSignOutExitApp = payloadOf<UICommandSignOut>(command).exitApp;
        // As the sign-in module does: the user leaves the signed-in state.
        const int old = status_.status;
        // Sign-out always moves to signed out and reports the previous status, even when it was
        // already signed out.
        status_.status = SignInStatusSignedOut;
        Emit(kUIEventSignInStatusChange, UIEventSignInStatusChangeArgs{old, status_.status});
        break;
      }
      case UICommandOffline::kId:
        ++journal_.offline;
        break;
      case UICommandQueryStatus::kId:
        if (auto* out = resultOf<UICommandQueryStatusResult>(result)) {
          *out = status_;
        }
        break;
      case UICommandQueryMyPortrait::kId:
        if (auto* out = resultOf<UICommandQueryMyPortraitResult>(result)) {
          *out = portrait_;
        }
        break;
      case PeerSetStatus::kId:
        // Replaces the whole status at once and emits nothing.
        status_ = payloadOf<PeerSetStatus>(command).status;
        break;
      case PeerEmitStatusChange::kId: {
        const auto& change = payloadOf<PeerEmitStatusChange>(command);
        // The event carries the payload's oldStatus, not the status held before this command.
        status_.status = change.newStatus;
        Emit(kUIEventSignInStatusChange,
             UIEventSignInStatusChangeArgs{change.oldStatus, change.newStatus});
        break;
      }
      case PeerEmitTicketChange::kId: {
        const auto& ticket = payloadOf<PeerEmitTicketChange>(command).ticket;
        // The ticket fields are copied into the status too, so a later UICommandQueryStatus
        // answers the new ticket.
        status_.ticketID = ticket.ticketID;
        status_.ticket = ticket.ticket;
        status_.aesKey = ticket.aesKey;
        Emit(kUIEventAuthTicketChange, ticket);
        break;
      }
      case PeerSetPortrait::kId: {
        const auto& set = payloadOf<PeerSetPortrait>(command);
        portrait_ = set.portrait;
        // Only a nonzero |announce| emits the reload event, with the fixed arguments 50, 0, 0.
        if (set.announce) {
          Emit(kUIEventMyPortraitReloaded, UIEventMyPortraitReloadedArgs{50, 0, 0});
        }
        break;
      }
      case PeerQueryJournal::kId:
        if (auto* out = resultOf<PeerJournal>(result)) {
          *out = journal_;
        }
        break;
      default:
        break;
    }
#else
    // Any other PEER_ROLE: the configuration commands plus PeerSetWebServer.
    switch (command->CommandId()) {
      case SyncQueryServerSetting::kId:
        if (auto* out = resultOf<SyncQueryServerSettingResult>(result)) {
          // Answers whatever PeerSetWebServer last stored.
          out->webServer = webServer_;
        }
        break;
      case SyncQueryClientSetting::kId:
        if (auto* out = resultOf<SyncQueryClientSettingResult>(result)) {
          out->versionNumber = 9;
          out->version = u"1.0.0.9";
          out->shortVersion = u"1.0.0";
          out->deviceId = kPeerDeviceId;
        }
        break;
      case PeerSetWebServer::kId:
        webServer_ = payloadOf<PeerSetWebServer>(command).webServer;
        break;
      default:
        break;
    }
#endif
  }

 private:
  template <class TArgs>
  void Emit(uint32_t id, const TArgs& args) {
    // Wraps a copy of |args| in a newly allocated argument object for EventObjEmit.
    EventObjEmit(1, id, new kes::KesArgumentV3<TArgs>(args));
  }

  UICommandQueryStatusResult status_;
  UICommandQueryMyPortraitResult portrait_;
  PeerJournal journal_;
  kes::KesString webServer_;
};

// The module entry the host loads; the publisher is a member, so it lives exactly as long as the
// entry.
class PeerEntry : public kes::KesComponentEntry {
 public:
  kes::KesPublisherV3* GetPublisher() override { return &publisher_; }
  void OnLoaded() override {}
  // Both exit hooks report all work done at once, so program exit never waits on this module.
  void OnAppExit(int* allWorkDone) override { *allWorkDone = 1; }
  void OnAppExitCountDown(int, int* allWorkDone) override { *allWorkDone = 1; }

 private:
  PeerPublisher publisher_;
};

}  // namespace

// Registers PeerEntry as the entry point of this module.
KES_DEFINE_MODULE_ENTRY(PeerEntry)
