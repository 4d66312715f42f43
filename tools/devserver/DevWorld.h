// The state of the development server: accounts, cookie sessions with their captchas,
// tickets with lifetimes, per-user counts, the faults the control interface arms, the
// published update, and the journal of what was received.
//
// One instance is shared by the HTTP side, the push access point and the control
// interface; every method may be called from any thread (one lock inside). Nothing is
// called back while the lock is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "DevDirectory.h"

namespace devserver {

// Answer codes of a refused sign-in.
inline constexpr const char* kCodeNoEnterprise = "000";
inline constexpr const char* kCodeEnterpriseEnded = "001";
inline constexpr const char* kCodeCaptcha = "002";
inline constexpr const char* kCodeBusy = "003";
inline constexpr const char* kCodeCaptchaAndPassword = "004";
inline constexpr const char* kCodePasswordOrLimit = "005";

// Plain sign-ins with a wrong password that a cookie session may make before it must
// answer a captcha.
inline constexpr int kFailuresBeforeCaptcha = 3;

struct DevTicket {
  std::string ticketID;
  std::string ticket;
  std::string aesKey;
  uint32_t lifetime = 0;  // seconds
};

struct DevSignInResult {
  std::string code;  // empty on success
  DevUser user;
  std::string enterpriseName;
  DevTicket ticket;
};

struct DevRenewResult {
  bool ok = false;
  std::string reason;
  DevTicket ticket;
};

struct DevRemindResult {
  bool authorized = false;
  DevCounts counts;
  Json::Value rawValue;  // when not null, the answer's "value" as it stands
};

// A fault armed for the next requests of one path.
struct DevFault {
  int status = 0;   // 0: answer normally after the stall
  int stallMs = 0;  // hold the request this long first
};

// A raw answer armed for the next requests of one path: whatever the service might send.
struct DevRawAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
  size_t truncateAt = SIZE_MAX;  // send only this many body bytes, then drop the connection
};

// Extra push listeners started on request, so that a client's walk over access points
// meets each kind of failure.
enum class DevListenerMode {
  kServe,   // a full access point
  kRefuse,  // nothing listens: connecting is refused
  kClose,   // accepts and closes at once
  kSilent,  // accepts and never answers
};

// What the web side asks of the push access point.
class DevPushControl {
 public:
  virtual ~DevPushControl() = default;
  // Sends a server request of |type| (0x03 for a notification) naming |event| to the
  // signed-on connections of |userKey| ("" for all); returns how many it reached.
  virtual int Notify(const std::string& userKey, uint8_t type, const std::string& event) = 0;
  // Closes every connection; returns how many there were.
  virtual int DropAll() = 0;
  // Sends |bytes| as they stand to the signed-on connections of |userKey| ("" for every
  // connection), cut at the ascending offsets |splits| with |gapMs| between the pieces;
  // returns how many connections it reached.
  virtual int SendRaw(const std::string& userKey,
                      const std::string& bytes,
                      const std::vector<size_t>& splits,
                      int gapMs) = 0;
  // Starts one more listener of |mode|; returns its "host:port", or "" with |error| set.
  virtual std::string AddListener(DevListenerMode mode, std::string& error) = 0;
};

struct DevUpdate {
  int32_t versionNumber = 0;
  std::string version;
  std::string description;
  std::string packageName;  // served under /packages/
  std::string packageType;
  std::string trigger;
  std::string method;
  std::string packageMd5;  // as announced; may deliberately differ from the bytes
  std::string package;
  size_t truncateAt = SIZE_MAX;  // serve only this many bytes, then drop the connection
  bool chunked = false;          // no Content-Length: chunked transfer coding
  bool redirect = false;         // the announced address redirects to the package
};

class DevWorld {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DevWorld(DevDirectory directory);

  // Cookie sessions. Unknown or empty ids give a new session.
  std::string EnsureSession(const std::string& sessionId, bool& created);
  bool HasSession(const std::string& sessionId) const;

  // A fresh captcha for the session; the session remembers it for one sign-in.
  std::string IssueCaptcha(const std::string& sessionId);
  // The code the session's captcha shows, for tests; empty when none is waiting.
  std::string PendingCaptcha(const std::string& sessionId) const;

  DevSignInResult SignIn(const std::string& sessionId,
                         const std::string& enterprise,
                         const std::string& account,
                         const std::string& password,
                         const std::optional<std::string>& captcha,
                         const std::string& deviceID);
  DevRenewResult Renew(const std::string& sessionId,
                       const std::string& deviceID,
                       const std::string& oldTicketID,
                       const std::string& oldTicket);
  // Returns whether the session held a live ticket.
  bool LogOff(const std::string& sessionId);
  DevRemindResult Remind(const std::string& sessionId);
  // Whether |ticketID| and |ticket| form a live ticket of the user named by the enterprise
  // account and employee number; fills |user| then.
  bool CheckSso(const std::string& enterprise,
                int32_t employeeID,
                const std::string& ticketID,
                const std::string& ticket,
                DevUser& user);

  // Push sign-on: the user named by an identity "employeeID:account@enterprise", spelled
  // exactly as the service forms it (decimal number, lower-case names, nothing around).
  std::optional<DevUser> FindByIdentity(const std::string& identity) const;
  // Whether |proof| is the ticket proof of the live ticket |ticketID| of |identity| for the
  // nonces |n1| (client) and |n2| (server).
  bool CheckProof(const std::string& identity,
                  const std::string& ticketID,
                  const std::string& n1,
                  const std::string& n2,
                  const std::string& proof,
                  std::string& reason);
  static std::string UserKey(const DevUser& user);

  // Portraits by file name ("<profileImage>2.jpg").
  std::optional<std::string> Portrait(const std::string& file) const;
  // Changes a user's portrait token and/or image (an empty argument keeps it).
  bool SetPortrait(const std::string& enterprise,
                   const std::string& account,
                   const std::string& profileImage,
                   const std::string& image,
                   std::string& error);

  // Update and packages.
  DevUpdate CurrentUpdate() const;
  void PublishUpdate(DevUpdate update);
  std::optional<DevUpdate> FindPackage(const std::string& name) const;

  // Control.
  bool SetCounts(const std::string& enterprise,
                 const std::string& account,
                 const Json::Value& counts,
                 std::string& error);
  // Serves |value| verbatim as the "value" of the user's reminder answers (null: back to
  // the counts).
  bool SetRawRemindValue(const std::string& enterprise,
                         const std::string& account,
                         const Json::Value& value,
                         std::string& error);
  void ArmAnswer(const std::string& path, DevRawAnswer answer, int count);
  std::optional<DevRawAnswer> TakeAnswer(const std::string& path);
  void ArmFault(const std::string& path, DevFault fault, int count);
  std::optional<DevFault> TakeFault(const std::string& path);
  void ClearFaults();
  void SetForcedCode(const std::string& code, int count);  // count 0: until cleared
  void ClearForcedCode();
  void SetCaptchaRequired(bool required);
  void RefuseRenewals(int count);
  int ExpireTickets();
  void SetTicketLifetime(uint32_t seconds);
  // New tickets carry characters that must be escaped in an address ("+/=&%#;").
  void SetSpecialTicketCharacters(bool on);
  // What sign-in answers give as "nypIPs", verbatim; nothing: the access point's own.
  void SetAccessPoints(std::optional<std::string> nypIPs);
  std::optional<std::string> AccessPoints() const;
  void SetPushControl(DevPushControl* push);
  DevPushControl* PushControl() const;
  // -1 when no push access point runs.
  int Notify(const std::string& userKey, uint8_t type, const std::string& event);
  int DropPushConnections();
  // The push side's own faults: refuse the next sign-on steps 1 or 2, leave the next client
  // requests unanswered, or answer them late.
  void RefusePushSignOn(int count, int step);
  bool TakePushSignOnRefusal(int step);
  void IgnorePushRequests(int count);
  bool TakePushIgnore();
  void DelayPushAnswers(int ms, int count);
  int TakePushDelay();  // 0: answer at once

  // Journal: bounded by bytes; long texts are cut and invalid UTF-8 replaced on the way in.
  static constexpr size_t kMaxJournalBytes = 16 * 1024 * 1024;
  static constexpr size_t kMaxJournalText = 4096;
  void Record(const std::string& kind, Json::Value entry);
  Json::Value Received(uint64_t since) const;
  void ClearReceived();

  // Test hook: moves the clock used for ticket lifetimes forward.
  void AdvanceClock(std::chrono::seconds by);

 private:
  struct Session {
    std::string captcha;
    int failures = 0;
    bool captchaRequired = false;
    std::string ticketID;
    std::string deviceID;
  };
  enum class TicketState { kLive, kReplaced, kLoggedOff };
  struct TicketRecord {
    size_t user = 0;
    DevTicket ticket;
    Clock::time_point expires;
    TicketState state = TicketState::kLive;
    std::string sessionId;
    std::string deviceID;
  };

  Clock::time_point Now() const;
  bool IsLive(const TicketRecord& record) const;
  const DevEnterprise* FindEnterprise(const std::string& account) const;
  std::optional<size_t> FindUser(const std::string& enterprise, const std::string& account) const;
  DevTicket NewTicket(size_t user, const std::string& sessionId, const std::string& deviceID);
  void PruneLocked();

  mutable std::mutex lock_;
  DevDirectory directory_;
  std::map<std::string, Session> sessions_;
  std::deque<std::string> sessionOrder_;
  std::map<std::string, TicketRecord> tickets_;
  std::map<std::string, std::deque<std::pair<DevFault, int>>> faults_;
  std::string forcedCode_;
  int forcedCodeLeft_ = -1;  // -1: none; 0: until cleared
  bool captchaRequired_ = false;
  int refuseRenewals_ = 0;
  int refusePushSignOn_[2] = {0, 0};
  int ignorePushRequests_ = 0;
  int delayPushMs_ = 0;
  int delayPushLeft_ = 0;
  bool specialTickets_ = false;
  std::optional<std::string> accessPoints_;
  std::map<std::string, std::deque<std::pair<DevRawAnswer, int>>> answers_;
  DevUpdate update_;
  DevPushControl* push_ = nullptr;
  std::deque<std::pair<Json::Value, size_t>> journal_;  // entry, its size in bytes
  size_t journalBytes_ = 0;
  uint64_t journalSeq_ = 0;
  std::chrono::seconds clockOffset_{0};
};

// Random bytes as upper-case hexadecimal digits.
std::string randomHex(size_t bytes);
// The push channel's ticket proof.
std::string hashTicket(const std::string& ticketID,
                       const std::string& ticket,
                       const std::string& n1,
                       const std::string& n2);
std::string md5Hex(const std::string& bytes);
// |text| with every invalid UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(const std::string& text);

}  // namespace devserver
