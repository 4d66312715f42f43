/*
 * Keeps the dev server's mutable state in memory: the directory of enterprises and users, cookie
 * sessions, sign-in tickets, armed faults and canned answers, push switches, and a journal of
 * received traffic. Each public method takes the single std::mutex lock_; PruneLocked and
 * NewTicket expect the caller to hold it already. A method that needs another locking method calls
 * it outside its own locked block, as CheckProof does. Time goes through Now(), the system clock
 * shifted by AdvanceClock, so tests can age tickets without waiting. Sessions and tickets are
 * capped and pruned, and journal entries are trimmed and evicted oldest first.
 */
#include "DevWorld.h"

#include <algorithm>
#include <set>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace devserver {
namespace {

constexpr size_t kMaxSessions = 10000;
constexpr size_t kMaxTickets = 20000;
constexpr size_t kMaxJournal = 20000;
constexpr size_t kMaxFaultsPerPath = 100;

std::string base64(const unsigned char* bytes, size_t size) {
  // EVP_EncodeBlock writes 4 characters for every started 3 bytes, plus a NUL. A 64-byte SHA-512
  // digest needs 4*22+1 = 89 bytes and is trimmed to the 88 characters written.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<size_t>(std::max(written, 0)));
  return out;
}

std::string digestBase64(const EVP_MD* type, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, type, nullptr);
  return base64(digest, size);
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  return toLowerAscii(a) == toLowerAscii(b);
}

// Characters that an address must escape, mixed into tickets on request.
constexpr const char* kSpecialTicketCharacters = "+/=&%#;";

// Inserts one special character after each hex digit whose index is 1 mod 3, cycling through the
// set. "ABCDEF" becomes "AB+CDE/F", and a 16-digit ticket ID grows by 5 characters.
std::string withSpecialCharacters(const std::string& hex) {
  std::string out;
  const std::string special = kSpecialTicketCharacters;
  for (size_t i = 0; i < hex.size(); ++i) {
    out += hex[i];
    if (i % 3 == 1) {
      out += special[(i / 3) % special.size()];
    }
  }
  return out;
}

// Cuts long texts anywhere in a journal entry and makes every text valid UTF-8.
void tidyForJournal(Json::Value& value) {
  if (value.isString()) {
    std::string text = value.asString();
    // The cut can split a multi-byte character; validUtf8 then replaces the broken tail, and the
    // note keeps the original byte count.
    if (text.size() > DevWorld::kMaxJournalText) {
      const size_t size = text.size();
      text.resize(DevWorld::kMaxJournalText);
      text = validUtf8(text) + "... [cut, " + std::to_string(size) + " bytes in all]";
    } else {
      text = validUtf8(text);
    }
    value = text;
  } else if (value.isArray() || value.isObject()) {
    for (Json::Value& item : value) {
      tidyForJournal(item);
    }
  }
}

// This is an estimate, not the serialized size. Each string counts its length plus 8, and every
// other node counts 16 plus its member names and children, so {"a":"xy"} counts 16+1+10 = 27.
size_t journalSize(const Json::Value& value) {
  if (value.isString()) {
    return value.asString().size() + 8;
  }
  size_t size = 16;
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      size += name.size() + journalSize(value[name]);
    }
  } else if (value.isArray()) {
    for (const Json::Value& item : value) {
      size += journalSize(item);
    }
  }
  return size;
}

}  // namespace

// Two uppercase hex digits per random byte, so randomHex(16) gives 32 characters.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    std::abort();  // no randomness: nothing the server hands out would be safe
  }
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : raw) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string hashTicket(const std::string& ticketID,
                       const std::string& ticket,
                       const std::string& n1,
                       const std::string& n2) {
  // Three chained SHA-512 rounds, each base64-encoded: the ticket with n2, that result with n1,
  // then that result with the ticket ID. The nonces enter different rounds, so swapping them
  // changes the proof.
  const std::string h1 = digestBase64(EVP_sha512(), ticket + n2);
  const std::string h2 = digestBase64(EVP_sha512(), h1 + n1);
  return digestBase64(EVP_sha512(), h2 + ticketID);
}

std::string validUtf8(const std::string& text) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    uint32_t minimum = 0;
    // ASCII passes through one byte at a time.
    if (lead < 0x80) {
      out += text[i++];
      continue;
    }
    // The leads C0, C1 and F5 to FF, and stray continuation bytes, leave length at 0 and are
    // replaced.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      minimum = 0x10000;
    }
    bool ok = length != 0 && i + length <= text.size();
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. E2 82 AC builds 0x2, then 0x82, then 0x20AC, which is at or above the 0x800 minimum,
    // so it is kept.
    uint32_t code = length == 0 ? 0 : lead & (0xFF >> (length + 1));
    for (size_t k = 1; ok && k < length; ++k) {
      ok = (byte(i + k) & 0xC0) == 0x80;
      code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Rejects overlong forms, values past 0x10FFFF and UTF-16 surrogates. Each rejected sequence
    // costs one replacement and advances one byte, so a truncated E2 82 at the end yields two
    // replacements.
    ok = ok && code >= minimum && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (ok) {
      out.append(text, i, length);
      i += length;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

// Produces lowercase hex, unlike the uppercase digits of randomHex.
std::string md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

DevWorld::DevWorld(DevDirectory directory) : directory_(std::move(directory)) {}

// Called under the caller's lock_, like IsLive. AdvanceClock shifts the result for every expiry
// check.
DevWorld::Clock::time_point DevWorld::Now() const {
  return Clock::now() + clockOffset_;
}

// A ticket is live only while its state is kLive and its expiry is still ahead; replaced,
// logged-off and expired tickets all fail here.
bool DevWorld::IsLive(const TicketRecord& record) const {
  return record.state == TicketState::kLive && Now() < record.expires;
}

// Only the argument is lowered, so stored accounts match only when they are kept in lower case;
// FindUser works the same way.
const DevEnterprise* DevWorld::FindEnterprise(const std::string& account) const {
  const std::string key = toLowerAscii(account);
  for (const DevEnterprise& enterprise : directory_.enterprises) {
    if (enterprise.account == key) {
      return &enterprise;
    }
  }
  return nullptr;
}

std::optional<size_t> DevWorld::FindUser(const std::string& enterprise,
                                         const std::string& account) const {
  const std::string e = toLowerAscii(enterprise);
  const std::string a = toLowerAscii(account);
  for (size_t i = 0; i < directory_.users.size(); ++i) {
    if (directory_.users[i].enterprise == e && directory_.users[i].account == a) {
      return i;
    }
  }
  return std::nullopt;
}

std::string DevWorld::UserKey(const DevUser& user) {
  return user.account + "@" + user.enterprise;
}

// Sessions are dropped oldest first, by creation order. Tickets are swept only above kMaxTickets,
// and then every non-live ticket goes at once while live ones stay, even if that leaves more than
// the cap.
void DevWorld::PruneLocked() {
  while (sessions_.size() > kMaxSessions && !sessionOrder_.empty()) {
    sessions_.erase(sessionOrder_.front());
    sessionOrder_.pop_front();
  }
  if (tickets_.size() > kMaxTickets) {
    for (auto it = tickets_.begin(); it != tickets_.end();) {
      it = IsLive(it->second) ? std::next(it) : tickets_.erase(it);
    }
  }
}

// An unknown or empty id gets a fresh 32-digit session, and |created| reports that a new one was
// made.
std::string DevWorld::EnsureSession(const std::string& sessionId, bool& created) {
  std::lock_guard<std::mutex> guard(lock_);
  created = false;
  if (!sessionId.empty() && sessions_.count(sessionId) != 0) {
    return sessionId;
  }
  std::string id = randomHex(16);
  sessions_[id] = Session{};
  sessionOrder_.push_back(id);
  created = true;
  PruneLocked();
  return id;
}

bool DevWorld::HasSession(const std::string& sessionId) const {
  std::lock_guard<std::mutex> guard(lock_);
  return sessions_.count(sessionId) != 0;
}

std::string DevWorld::IssueCaptcha(const std::string& sessionId) {
  std::string code;
  const std::string hex = randomHex(4);
  for (char c : hex) {
    // Each hex digit becomes a decimal digit by its value mod 10, so "3F" gives "35". Eight digits
    // are made and the first 4 kept. The random part runs before lock_ is taken, and an unknown
    // session gets "".
    const int nibble = c <= '9' ? c - '0' : c - 'A' + 10;
    code += static_cast<char>('0' + nibble % 10);
  }
  std::lock_guard<std::mutex> guard(lock_);
  auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) {
    return {};
  }
  session->second.captcha = code.substr(0, 4);
  return session->second.captcha;
}

std::string DevWorld::PendingCaptcha(const std::string& sessionId) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto session = sessions_.find(sessionId);
  return session == sessions_.end() ? std::string() : session->second.captcha;
}

DevTicket DevWorld::NewTicket(size_t user,
                              const std::string& sessionId,
                              const std::string& deviceID) {
  // The caller holds lock_. The ID has 16 hex digits, the secret 48 and the AES key 32. The
  // lifetime is read at this point, so SetTicketLifetime affects only later tickets. The record
  // keeps the session and device for Renew.
  DevTicket ticket;
  // Letters and digits unless asked for otherwise: both travel in addresses.
  ticket.ticketID = randomHex(8);
  ticket.ticket = randomHex(24);
  if (specialTickets_) {
    ticket.ticketID = withSpecialCharacters(ticket.ticketID);
    ticket.ticket = withSpecialCharacters(ticket.ticket);
  }
  ticket.aesKey = randomHex(16);
  ticket.lifetime = directory_.ticketLifetime;
  TicketRecord record;
  record.user = user;
  record.ticket = ticket;
  record.expires = Now() + std::chrono::seconds(ticket.lifetime);
  record.sessionId = sessionId;
  record.deviceID = deviceID;
  tickets_[ticket.ticketID] = record;
  // Pruning may drop old sessions, the caller's among them, as well as non-live tickets.
  PruneLocked();
  return ticket;
}

DevSignInResult DevWorld::SignIn(const std::string& sessionId,
                                 const std::string& enterprise,
                                 const std::string& account,
                                 const std::string& password,
                                 const std::optional<std::string>& captcha,
                                 const std::string& deviceID) {
  std::lock_guard<std::mutex> guard(lock_);
  // Checks run in a fixed order: forced code, enterprise, terminated enterprise, captcha,
  // credentials, then the sign-in limit. The first check that fails decides the code.
  DevSignInResult result;
  if (sessions_.count(sessionId) == 0) {
    // Pruned since the request began: start it again, tracked like any other.
    sessionOrder_.push_back(sessionId);
  }
  Session& session = sessions_[sessionId];
  // forcedCodeLeft_ at -1 means off, and 0 means every sign-in until cleared. With count 2, the
  // first call leaves 1, the second reaches 0 and switches it off, and the third is checked
  // normally.
  if (forcedCodeLeft_ >= 0) {
    result.code = forcedCode_;
    if (forcedCodeLeft_ > 0 && --forcedCodeLeft_ == 0) {
      forcedCodeLeft_ = -1;
    }
    return result;
  }
  const DevEnterprise* found = FindEnterprise(enterprise);
  if (found == nullptr) {
    result.code = kCodeNoEnterprise;
    return result;
  }
  if (found->terminated) {
    result.code = kCodeEnterpriseEnded;
    return result;
  }
  if (captcha) {
    // A captcha answers one sign-in, right or wrong.
    const std::string expected = session.captcha;
    session.captcha.clear();
    // An empty stored captcha means none was issued since the last attempt, so any answer fails.
    // The match ignores ASCII case.
    if (expected.empty() || !equalsIgnoringCase(expected, *captcha)) {
      result.code = kCodeCaptcha;
      return result;
    }
  } else if (captchaRequired_ || session.captchaRequired) {
    result.code = kCodeCaptcha;
    return result;
  }
  // An unknown account and a wrong password count alike. Once kFailuresBeforeCaptcha failures pile
  // up in the session, later plain sign-ins are sent to the captcha until one succeeds.
  const std::optional<size_t> user = FindUser(enterprise, account);
  if (!user || directory_.users[*user].password != password) {
    ++session.failures;
    if (captcha) {
      result.code = kCodeCaptchaAndPassword;
    } else if (session.failures >= kFailuresBeforeCaptcha) {
      session.captchaRequired = true;
      result.code = kCodeCaptchaAndPassword;
    } else {
      result.code = kCodePasswordOrLimit;
    }
    return result;
  }
  // Counts the distinct other users of the enterprise holding a live ticket. The user signing in
  // is left out, so their own ticket never blocks them. With maxSignedIn 2 and two others live, 2
  // >= 2 refuses.
  if (found->maxSignedIn > 0) {
    std::set<size_t> signedIn;
    for (const auto& [id, record] : tickets_) {
      if (IsLive(record) && record.user != *user &&
          directory_.users[record.user].enterprise == found->account) {
        signedIn.insert(record.user);
      }
    }
    if (signedIn.size() >= static_cast<size_t>(found->maxSignedIn)) {
      // Only an answer to a captcha sign-in can say that the limit is reached; a plain
      // sign-in is sent to the captcha first.
      if (captcha) {
        result.code = kCodePasswordOrLimit;
      } else {
        session.captchaRequired = true;
        result.code = kCodeCaptcha;
      }
      return result;
    }
  }
  // Success resets the session's failure count and its captcha demand.
  session.failures = 0;
  session.captchaRequired = false;
  result.user = directory_.users[*user];
  result.enterpriseName = found->name;
  result.ticket = NewTicket(*user, sessionId, deviceID);
  // NewTicket may prune sessions; look the session up again.
  auto again = sessions_.find(sessionId);
  if (again != sessions_.end()) {
    again->second.ticketID = result.ticket.ticketID;
  }
  return result;
}

DevRenewResult DevWorld::Renew(const std::string& sessionId,
                               const std::string& deviceID,
                               const std::string& oldTicketID,
                               const std::string& oldTicket) {
  std::lock_guard<std::mutex> guard(lock_);
  DevRenewResult result;
  // Armed refusals are spent before any other check, even on calls that would fail anyway.
  if (refuseRenewals_ > 0) {
    --refuseRenewals_;
    result.reason = "renewal refused";
    return result;
  }
  auto old = tickets_.find(oldTicketID);
  // Checks in order: the ticket is known with a matching secret, the session cookie is linked to
  // it, the device is the same, and the ticket is still live. A replaced ticket reports "stale
  // ticket".
  if (old == tickets_.end() || old->second.ticket.ticket != oldTicket) {
    result.reason = "unknown ticket";
    return result;
  }
  // The ticket belongs to the cookie session of its sign-in and to its device.
  auto session = sessions_.find(sessionId);
  if (sessionId.empty() || session == sessions_.end() || session->second.ticketID != oldTicketID) {
    result.reason = "no session cookie of this ticket";
    return result;
  }
  if (old->second.deviceID != deviceID) {
    result.reason = "another device";
    return result;
  }
  if (!IsLive(old->second)) {
    result.reason = old->second.state == TicketState::kReplaced ? "stale ticket" : "ticket expired";
    return result;
  }
  // Marking the old ticket replaced means each ticket can be renewed once. The new ticket stays
  // with the session of the original sign-in, and both that session and the caller's move to it if
  // they pointed at the old ID.
  old->second.state = TicketState::kReplaced;
  const size_t user = old->second.user;
  std::string owner = old->second.sessionId;
  result.ticket = NewTicket(user, owner, deviceID);
  result.ok = true;
  for (const std::string& id : {owner, sessionId}) {
    auto session = sessions_.find(id);
    if (session != sessions_.end() && session->second.ticketID == oldTicketID) {
      session->second.ticketID = result.ticket.ticketID;
    }
  }
  return result;
}

bool DevWorld::LogOff(const std::string& sessionId) {
  std::lock_guard<std::mutex> guard(lock_);
  auto session = sessions_.find(sessionId);
  if (session == sessions_.end() || session->second.ticketID.empty()) {
    return false;
  }
  auto ticket = tickets_.find(session->second.ticketID);
  // The session drops its ticket link even when the ticket is gone or no longer live. The method
  // returns true only when a live ticket was actually logged off.
  session->second.ticketID.clear();
  if (ticket == tickets_.end() || !IsLive(ticket->second)) {
    return false;
  }
  ticket->second.state = TicketState::kLoggedOff;
  return true;
}

DevRemindResult DevWorld::Remind(const std::string& sessionId) {
  std::lock_guard<std::mutex> guard(lock_);
  DevRemindResult result;
  auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) {
    return result;
  }
  // A session without a live ticket gets the result untouched. Otherwise counts and remind value
  // are copied from the ticket's user.
  auto ticket = tickets_.find(session->second.ticketID);
  if (ticket == tickets_.end() || !IsLive(ticket->second)) {
    return result;
  }
  result.authorized = true;
  result.counts = directory_.users[ticket->second.user].counts;
  result.rawValue = directory_.users[ticket->second.user].remindValue;
  return result;
}

bool DevWorld::CheckSso(const std::string& enterprise,
                        int32_t employeeID,
                        const std::string& ticketID,
                        const std::string& ticket,
                        DevUser& user) {
  std::lock_guard<std::mutex> guard(lock_);
  auto record = tickets_.find(ticketID);
  // Requires the ID and secret of a live ticket, plus the owner's enterprise (compared in lower
  // case) and employee ID; only then is |user| written.
  if (record == tickets_.end() || record->second.ticket.ticket != ticket ||
      !IsLive(record->second)) {
    return false;
  }
  const DevUser& owner = directory_.users[record->second.user];
  if (owner.enterprise != toLowerAscii(enterprise) || owner.employeeID != employeeID) {
    return false;
  }
  user = owner;
  return true;
}

std::optional<DevUser> DevWorld::FindByIdentity(const std::string& identity) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const DevUser& user : directory_.users) {
    // The service compares the identity as text: the number as "%d" forms it, the names
    // as stored (trimmed, lower case).
    if (identity == std::to_string(user.employeeID) + ":" + user.account + "@" + user.enterprise) {
      return user;
    }
  }
  return std::nullopt;
}

bool DevWorld::CheckProof(const std::string& identity,
                          const std::string& ticketID,
                          const std::string& n1,
                          const std::string& n2,
                          const std::string& proof,
                          std::string& reason) {
  // FindByIdentity takes lock_ itself, and locking a std::mutex twice from one thread is
  // undefined, so it runs before the locked block. The hash is computed after the lock is
  // released.
  const std::optional<DevUser> user = FindByIdentity(identity);
  if (!user) {
    reason = "unknown identity";
    return false;
  }
  std::string ticket;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto record = tickets_.find(ticketID);
    // A ticket of another user reads as unknown, and any non-live ticket (expired, replaced or
    // logged off) as stale.
    if (record == tickets_.end() ||
        UserKey(directory_.users[record->second.user]) != UserKey(*user)) {
      reason = "unknown ticket";
      return false;
    }
    if (!IsLive(record->second)) {
      reason = "stale ticket";
      return false;
    }
    ticket = record->second.ticket.ticket;
  }
  if (hashTicket(ticketID, ticket, n1, n2) != proof) {
    reason = "wrong proof";
    return false;
  }
  return true;
}

std::optional<std::string> DevWorld::Portrait(const std::string& file) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const DevUser& user : directory_.users) {
    // Served names are the profile image plus "2.jpg", so profileImage "p7" is found as "p72.jpg".
    if (user.profileImage + "2.jpg" == file) {
      return user.portrait;
    }
  }
  return std::nullopt;
}

bool DevWorld::SetPortrait(const std::string& enterprise,
                           const std::string& account,
                           const std::string& profileImage,
                           const std::string& image,
                           std::string& error) {
  std::lock_guard<std::mutex> guard(lock_);
  const std::optional<size_t> user = FindUser(enterprise, account);
  if (!user) {
    error = "no user \"" + account + "@" + enterprise + "\"";
    return false;
  }
  DevUser& found = directory_.users[*user];
  // An empty argument leaves its field as it is, so either field can be changed alone.
  if (!profileImage.empty()) {
    found.profileImage = profileImage;
  }
  if (!image.empty()) {
    found.portrait = image;
  }
  return true;
}

DevUpdate DevWorld::CurrentUpdate() const {
  std::lock_guard<std::mutex> guard(lock_);
  return update_;
}

void DevWorld::PublishUpdate(DevUpdate update) {
  std::lock_guard<std::mutex> guard(lock_);
  update_ = std::move(update);
}

std::optional<DevUpdate> DevWorld::FindPackage(const std::string& name) const {
  std::lock_guard<std::mutex> guard(lock_);
  // An empty package name never matches, not even a request for "".
  if (update_.packageName.empty() || update_.packageName != name) {
    return std::nullopt;
  }
  return update_;
}

bool DevWorld::SetCounts(const std::string& enterprise,
                         const std::string& account,
                         const Json::Value& counts,
                         std::string& error) {
  std::lock_guard<std::mutex> guard(lock_);
  const std::optional<size_t> user = FindUser(enterprise, account);
  if (!user) {
    error = "no user \"" + account + "@" + enterprise + "\"";
    return false;
  }
  return mergeCounts(counts, directory_.users[*user].counts, error);
}

bool DevWorld::SetRawRemindValue(const std::string& enterprise,
                                 const std::string& account,
                                 const Json::Value& value,
                                 std::string& error) {
  std::lock_guard<std::mutex> guard(lock_);
  const std::optional<size_t> user = FindUser(enterprise, account);
  if (!user) {
    error = "no user \"" + account + "@" + enterprise + "\"";
    return false;
  }
  directory_.users[*user].remindValue = value;
  return true;
}

void DevWorld::ArmAnswer(const std::string& path, DevRawAnswer answer, int count) {
  std::lock_guard<std::mutex> guard(lock_);
  auto& queue = answers_[path];
  // At most kMaxFaultsPerPath entries wait per path; further arms are dropped without notice.
  if (queue.size() < kMaxFaultsPerPath) {
    queue.emplace_back(std::move(answer), count);
  }
}

std::optional<DevRawAnswer> DevWorld::TakeAnswer(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  auto queue = answers_.find(path);
  if (queue == answers_.end() || queue->second.empty()) {
    return std::nullopt;
  }
  auto& [answer, left] = queue->second.front();
  // The answer is copied before a possible pop_front, which would invalidate the reference. Each
  // entry is served |count| times, and a count of 0 or less serves it once. With count 3 the entry
  // answers three takes and is then removed.
  DevRawAnswer taken = answer;
  if (--left <= 0) {
    queue->second.pop_front();
  }
  return taken;
}

void DevWorld::ArmFault(const std::string& path, DevFault fault, int count) {
  std::lock_guard<std::mutex> guard(lock_);
  auto& queue = faults_[path];
  if (queue.size() < kMaxFaultsPerPath) {
    queue.emplace_back(fault, count);
  }
}

std::optional<DevFault> DevWorld::TakeFault(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  auto queue = faults_.find(path);
  if (queue == faults_.end() || queue->second.empty()) {
    return std::nullopt;
  }
  // Faults follow the same count rules as TakeAnswer.
  auto& [fault, left] = queue->second.front();
  const DevFault taken = fault;
  if (--left <= 0) {
    queue->second.pop_front();
  }
  return taken;
}

// Resets only the fault switches; sessions, tickets, the journal, the clock offset and the ticket
// lifetime stay as they are.
void DevWorld::ClearFaults() {
  std::lock_guard<std::mutex> guard(lock_);
  faults_.clear();
  answers_.clear();
  refuseRenewals_ = 0;
  refusePushSignOn_[0] = refusePushSignOn_[1] = 0;
  ignorePushRequests_ = 0;
  delayPushLeft_ = 0;
  specialTickets_ = false;
  accessPoints_.reset();
  forcedCodeLeft_ = -1;
  captchaRequired_ = false;
}

void DevWorld::SetForcedCode(const std::string& code, int count) {
  std::lock_guard<std::mutex> guard(lock_);
  forcedCode_ = code;
  // Negative counts are taken as 0, which forces the code until ClearForcedCode.
  forcedCodeLeft_ = std::max(count, 0);
}

void DevWorld::ClearForcedCode() {
  std::lock_guard<std::mutex> guard(lock_);
  forcedCodeLeft_ = -1;
}

void DevWorld::SetCaptchaRequired(bool required) {
  std::lock_guard<std::mutex> guard(lock_);
  captchaRequired_ = required;
}

void DevWorld::RefuseRenewals(int count) {
  std::lock_guard<std::mutex> guard(lock_);
  refuseRenewals_ = std::max(count, 0);
}

int DevWorld::ExpireTickets() {
  std::lock_guard<std::mutex> guard(lock_);
  int expired = 0;
  const Clock::time_point now = Now();
  for (auto& [id, record] : tickets_) {
    if (IsLive(record)) {
      // Expiry is moved to now and the state is left alone, so Renew then reports "ticket expired"
      // and CheckProof "stale ticket". Returns how many tickets were live.
      record.expires = now;
      ++expired;
    }
  }
  return expired;
}

void DevWorld::SetTicketLifetime(uint32_t seconds) {
  std::lock_guard<std::mutex> guard(lock_);
  directory_.ticketLifetime = seconds;
}

void DevWorld::SetSpecialTicketCharacters(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  specialTickets_ = on;
}

void DevWorld::SetAccessPoints(std::optional<std::string> nypIPs) {
  std::lock_guard<std::mutex> guard(lock_);
  accessPoints_ = std::move(nypIPs);
}

std::optional<std::string> DevWorld::AccessPoints() const {
  std::lock_guard<std::mutex> guard(lock_);
  return accessPoints_;
}

void DevWorld::SetPushControl(DevPushControl* push) {
  std::lock_guard<std::mutex> guard(lock_);
  push_ = push;
}

DevPushControl* DevWorld::PushControl() const {
  std::lock_guard<std::mutex> guard(lock_);
  return push_;
}

int DevWorld::Notify(const std::string& userKey, uint8_t type, const std::string& event) {
  // The pointer is copied under lock_ and the call is made without it, so the push side never runs
  // while lock_ is held. Returns -1 when no push control is registered.
  DevPushControl* push = PushControl();
  return push != nullptr ? push->Notify(userKey, type, event) : -1;
}

int DevWorld::DropPushConnections() {
  DevPushControl* push = PushControl();
  return push != nullptr ? push->DropAll() : -1;
}

void DevWorld::RefusePushSignOn(int count, int step) {
  std::lock_guard<std::mutex> guard(lock_);
  // Step 1 selects the first counter; any other step selects the second.
  refusePushSignOn_[step == 1 ? 0 : 1] = std::max(count, 0);
}

bool DevWorld::TakePushSignOnRefusal(int step) {
  std::lock_guard<std::mutex> guard(lock_);
  int& left = refusePushSignOn_[step == 1 ? 0 : 1];
  if (left == 0) {
    return false;
  }
  --left;
  return true;
}

void DevWorld::DelayPushAnswers(int ms, int count) {
  std::lock_guard<std::mutex> guard(lock_);
  delayPushMs_ = std::max(ms, 0);
  delayPushLeft_ = std::max(count, 0);
}

// Each call spends one of the counted delays; the delay length itself stays until it is changed.
int DevWorld::TakePushDelay() {
  std::lock_guard<std::mutex> guard(lock_);
  if (delayPushLeft_ == 0) {
    return 0;
  }
  --delayPushLeft_;
  return delayPushMs_;
}

void DevWorld::IgnorePushRequests(int count) {
  std::lock_guard<std::mutex> guard(lock_);
  ignorePushRequests_ = std::max(count, 0);
}

bool DevWorld::TakePushIgnore() {
  std::lock_guard<std::mutex> guard(lock_);
  if (ignorePushRequests_ == 0) {
    return false;
  }
  --ignorePushRequests_;
  return true;
}

void DevWorld::Record(const std::string& kind, Json::Value entry) {
  // Trimming and sizing run before lock_ is taken. Sequence numbers start at 1 and only grow.
  tidyForJournal(entry);
  const size_t size = journalSize(entry);
  std::lock_guard<std::mutex> guard(lock_);
  entry["seq"] = Json::UInt64(++journalSeq_);
  entry["kind"] = kind;
  journal_.emplace_back(std::move(entry), size);
  journalBytes_ += size;
  // The oldest entries go until both the entry count and the estimated bytes are within their
  // limits.
  while (journal_.size() > kMaxJournal || journalBytes_ > kMaxJournalBytes) {
    journalBytes_ -= journal_.front().second;
    journal_.pop_front();
  }
}

Json::Value DevWorld::Received(uint64_t since) const {
  std::lock_guard<std::mutex> guard(lock_);
  Json::Value out(Json::objectValue);
  out["requests"] = Json::Value(Json::arrayValue);
  out["push"] = Json::Value(Json::arrayValue);
  out["proxy"] = Json::Value(Json::arrayValue);
  // "last" is the newest sequence number ever assigned, so a caller can pass it back as |since| to
  // get only later entries.
  out["last"] = Json::UInt64(journalSeq_);
  for (const auto& [entry, size] : journal_) {
    if (entry["seq"].asUInt64() <= since) {
      continue;
    }
    const std::string kind = entry["kind"].asString();
    // "http" entries land in "requests". "push" and "proxy" exist even when empty, and any other
    // kind gets an array under its own name.
    out[kind == "http" ? "requests" : kind].append(entry);
  }
  return out;
}

void DevWorld::ClearReceived() {
  std::lock_guard<std::mutex> guard(lock_);
  // journalSeq_ is kept, so sequence numbers stay unique and earlier |since| values keep their
  // meaning.
  journal_.clear();
  journalBytes_ = 0;
}

void DevWorld::AdvanceClock(std::chrono::seconds by) {
  std::lock_guard<std::mutex> guard(lock_);
  // Moves Now() for every expiry check. Tickets already issued keep their absolute expiry, so
  // advancing the clock can age them past it.
  clockOffset_ += by;
}

}  // namespace devserver
