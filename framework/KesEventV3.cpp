/*
 * Out-of-line members of the listener and subscription bases, which both hold an event's
 * identifier, name and thread key; a listener starts with zeros and an empty name until a
 * subscription calls SetEvent on it.
 */
#include "KesEventV3.h"

namespace kes {

KesEventListenerObjectV3::KesEventListenerObjectV3() = default;

KesEventListenerObjectV3::KesEventListenerObjectV3(const KesEventListenerObjectV3& other) = default;

KesEventListenerObjectV3& KesEventListenerObjectV3::operator=(
    const KesEventListenerObjectV3& other) = default;

KesEventListenerObjectV3::~KesEventListenerObjectV3() = default;

// Each call overwrites all three fields, so the last subscription built for a listener decides
// them.
void KesEventListenerObjectV3::SetEvent(uint32_t id, const KesString& name, int threadKey) {
  eventId_ = id;
  eventName_ = name;
  threadKey_ = threadKey;
}

KesSubscriptionObjectV3::KesSubscriptionObjectV3(uint32_t id, const char16_t* name, int threadKey)
    : eventId_(id), eventName_(name), threadKey_(threadKey) {}

KesSubscriptionObjectV3::KesSubscriptionObjectV3(const KesSubscriptionObjectV3& other) = default;

KesSubscriptionObjectV3::~KesSubscriptionObjectV3() = default;

}  // namespace kes
