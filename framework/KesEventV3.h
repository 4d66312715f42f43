// Events: arguments, listeners and subscriptions.
//
// A module's publisher emits events (identifier unique within the publisher, a name for
// logs) with an argument object, KesArgumentV3<TArgs>, whose payload is a plain structure
// the module defines. Subscribers derive a listener from KesEventListenerV3<TArgs> and hand
// it over through the event's subscription type, which the event's owner defines:
//
//   struct SignInStatus { int status = 0; };
//   class UIEventSignInStatusChange : public KesSubscriptionV3<SignInStatus> {
//    public:
//     explicit UIEventSignInStatusChange(KesEventListenerV3<SignInStatus>* listener)
//         : KesSubscriptionV3(100, u"UIEventSignInStatusChange", 1, listener) {}
//   };
//   SubscribeEvent(publisher, UIEventSignInStatusChange(new MyListener));
//
// Ownership: the publisher owns an emitted argument and deletes it after delivery; a
// listener receives it for the duration of OnEvent and copies what it keeps. A registered
// listener belongs to the publisher and is deleted when it is unsubscribed (after a delivery
// in progress). A subscription does not own its listener.

#pragma once

#include <cstdint>

#include "KesFrameworkExport.h"
#include "KesObject.h"
#include "KesString.h"

namespace kes {

template <class TArgs>
class KesArgumentV3 : public KesObject {
 public:
  KesArgumentV3() = default;
  explicit KesArgumentV3(const TArgs& payload) : data(payload) {}

  KesObject* CopyObj() const override { return new KesArgumentV3<TArgs>(*this); }

  TArgs data{};
};

class KES_FRAMEWORK_EXPORT KesEventListenerObjectV3 {
 public:
  KesEventListenerObjectV3();
  KesEventListenerObjectV3(const KesEventListenerObjectV3& other);
  KesEventListenerObjectV3& operator=(const KesEventListenerObjectV3& other);
  virtual ~KesEventListenerObjectV3();

  uint32_t EventId() const { return eventId_; }
  const KesString& EventName() const { return eventName_; }
  int ThreadKey() const { return threadKey_; }
  // Set by the subscription that hands the listener over.
  void SetEvent(uint32_t id, const KesString& name, int threadKey);

 private:
  uint32_t eventId_ = 0;
  KesString eventName_;
  int threadKey_ = 0;
};

template <class TArgs>
class KesEventListenerV3 : public KesEventListenerObjectV3 {
 public:
  // Called on the emitting thread with the publisher's argument object.
  virtual void OnEvent(KesArgumentV3<TArgs>* args) = 0;
};

class KES_FRAMEWORK_EXPORT KesSubscriptionObjectV3 {
 public:
  KesSubscriptionObjectV3(uint32_t id, const char16_t* name, int threadKey);
  KesSubscriptionObjectV3(const KesSubscriptionObjectV3& other);
  virtual ~KesSubscriptionObjectV3();

  virtual KesEventListenerObjectV3* GetListener() const = 0;

  uint32_t EventId() const { return eventId_; }
  const KesString& EventName() const { return eventName_; }
  int ThreadKey() const { return threadKey_; }

 private:
  uint32_t eventId_;
  KesString eventName_;
  int threadKey_;
};

template <class TArgs>
class KesSubscriptionV3 : public KesSubscriptionObjectV3 {
 public:
  KesEventListenerObjectV3* GetListener() const override { return listener_; }

 protected:
  // Gives the listener the event's identifier, name and thread key.
  KesSubscriptionV3(uint32_t id,
                    const char16_t* name,
                    int threadKey,
                    KesEventListenerV3<TArgs>* listener)
      : KesSubscriptionObjectV3(id, name, threadKey), listener_(listener) {
    if (listener_ != nullptr) {
      listener_->SetEvent(id, EventName(), threadKey);
    }
  }

 private:
  KesEventListenerV3<TArgs>* listener_;
};

}  // namespace kes
