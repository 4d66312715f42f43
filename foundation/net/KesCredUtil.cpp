#include "KesCredUtil.h"

#include <atomic>
#include <mutex>

#include "KesCredentialStore.h"
#include "KesKnownFolders.h"
#include "KesLogger.h"

namespace kes::credUtil {

namespace {

using namespace credentialStore;

std::mutex& storeLock() {
  static std::mutex* const lock = new std::mutex();
  return *lock;
}

void warnFallbackOnce() {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    KES_LOG(KesLogLevelWarn)
        .message.Format(u"No Secret Service answers; credentials are kept in %s/credentials",
                        folderUtil::userConfigFolder().GetString());
  }
}

bool validTarget(const char16_t* target) {
  return target != nullptr && *target != 0 &&
         std::char_traits<char16_t>::length(target) <= kMaxTargetChars;
}

}  // namespace

bool writeCred(const char16_t* target, const KesString& userName, const KesBuffer& secret) {
  if (!validTarget(target) || static_cast<size_t>(userName.GetLength()) > kMaxUserChars ||
      secret.Size() > kMaxSecretBytes) {
    return false;
  }
  KesCredential credential;
  credential.target = target;
  credential.userName = userName.Str();
  if (secret.Size() > 0) {
    credential.secret.assign(secret.GetCharBuffer(), secret.Size());
  }
  std::lock_guard<std::mutex> guard(storeLock());
  const Status status = secretServiceBackend().Write(credential);
  if (status == StatusOk) {
    // An older copy written while the service was away must not outlive this one.
    fileBackend().Delete(credential.target);
    return true;
  }
  if (status != StatusUnavailable) {
    return false;
  }
  warnFallbackOnce();
  return fileBackend().Write(credential) == StatusOk;
}

bool readCred(const char16_t* target, KesString& userName, KesBuffer& secret) {
  if (!validTarget(target)) {
    return false;
  }
  std::lock_guard<std::mutex> guard(storeLock());
  KesCredential credential;
  Status status = secretServiceBackend().Find(target, credential);
  if (status != StatusOk) {
    status = fileBackend().Find(target, credential);
  }
  if (status != StatusOk) {
    return false;
  }
  userName = KesString(credential.userName.c_str());
  if (credential.secret.empty()) {
    secret.Clear();
  } else {
    secret.Assign(credential.secret.data(), static_cast<unsigned>(credential.secret.size()));
  }
  return true;
}

bool deleteCred(const char16_t* target) {
  if (!validTarget(target)) {
    return false;
  }
  std::lock_guard<std::mutex> guard(storeLock());
  const Status service = secretServiceBackend().Delete(target);
  const Status file = fileBackend().Delete(target);
  return service == StatusOk || file == StatusOk;
}

}  // namespace kes::credUtil
