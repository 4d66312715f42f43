/*
 * Out-of-line members of the command base: the constructor stores the identifier, name and thread
 * key, copy and assignment are memberwise, and the destructor is defaulted.
 */
#include "KesCommandV3.h"

namespace kes {

KesCommandObjectV3::KesCommandObjectV3(uint32_t id, const char16_t* name, int threadKey)
    : name_(name), id_(id), threadKey_(threadKey) {}

KesCommandObjectV3::KesCommandObjectV3(const KesCommandObjectV3& other) = default;

KesCommandObjectV3& KesCommandObjectV3::operator=(const KesCommandObjectV3& other) = default;

KesCommandObjectV3::~KesCommandObjectV3() = default;

KesString KesCommandObjectV3::CommandDescription() const {
  return KesString();
}

}  // namespace kes
