// The push access point of the development server.
//
// It accepts the two-step sign-on (0x31 answered 0x80 with a fresh n2 as its first
// body item; 0x32 checked against the ticket proof of the user's live ticket, answered
// 0x80 or refused with 0x81), keep-alive 0x34 and sign-off 0x33 (answered 0x80), and
// sends notifications 0x03 whose header 0x88 names the event ("ChangeRemind",
// "RemindMessage"), expecting 0x80 back. Every message in and out is logged in one line
// and recorded in the world's journal.
//
// One thread runs a poll loop over the listeners and every connection and owns the
// stream readers. The DevPushControl methods may be called from any thread: they take the
// connections' lock, queue bytes, add listeners or mark connections, and wake the loop.
// Answers the control interface delays and raw bytes sent in pieces wait in a schedule
// that the loop works through.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DevWorld.h"

namespace kes {
class ZimMessage;
class ZimStreamReader;
}  // namespace kes

namespace devserver {

class DevPushServer : public DevPushControl {
 public:
  explicit DevPushServer(DevWorld& world);
  ~DevPushServer();

  DevPushServer(const DevPushServer&) = delete;
  DevPushServer& operator=(const DevPushServer&) = delete;

  bool Start(const std::string& host, int port, std::string& error);
  void Stop();
  int Port() const { return port_; }

  // Sends a server request of |type| with header 0x88 = |event| to every signed-on
  // connection of |userKey| ("account@enterprise"; empty for all signed-on ones).
  int Notify(const std::string& userKey, uint8_t type, const std::string& event) override;
  int DropAll() override;
  int SendRaw(const std::string& userKey,
              const std::string& bytes,
              const std::vector<size_t>& splits,
              int gapMs) override;
  std::string AddListener(DevListenerMode mode, std::string& error) override;

  // The most bytes waiting to be sent to one connection before it is dropped as stuck.
  static constexpr size_t kMaxOutgoing = 4 * 1024 * 1024;

 private:
  struct Connection;
  struct Listener {
    int fd = -1;
    DevListenerMode mode = DevListenerMode::kServe;
  };
  struct Scheduled {
    uint64_t connection = 0;
    std::string bytes;
    std::chrono::steady_clock::time_point due;
  };

  void Loop();
  // Milliseconds until the next scheduled send is due; -1 when none waits.
  int NextDueLocked() const;
  void SendDueLocked();
  void AcceptLocked(const Listener& listener);
  Connection* FindLocked(uint64_t id);
  void ReceiveLocked(Connection& connection);
  void HandleLocked(Connection& connection, const kes::ZimMessage& message);
  // The sign-on steps: the answer's type, with n2 to send and a note for the log.
  uint8_t SignOnFirstLocked(Connection& connection,
                            const kes::ZimMessage& message,
                            std::string& n2,
                            std::string& note);
  uint8_t SignOnSecondLocked(Connection& connection,
                             const kes::ZimMessage& message,
                             std::string& note);
  void SendLocked(Connection& connection,
                  const kes::ZimMessage& message,
                  const std::string& note = {});
  void FlushLocked(Connection& connection);
  void RecordLocked(const Connection& connection,
                    const char* direction,
                    const kes::ZimMessage& message,
                    const std::string& note);
  void Wake();

  DevWorld& world_;
  std::string host_;
  std::vector<Listener> listeners_;  // the first is the access point sign-ins name
  int spareFd_ = -1;                 // given up to accept and close when descriptors run out
  bool outOfDescriptors_ = false;
  std::chrono::steady_clock::time_point acceptPausedUntil_;
  std::vector<Scheduled> scheduled_;
  int wakePipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::unique_ptr<Connection>> connections_;
  uint64_t nextConnection_ = 1;
  bool stopping_ = false;
};

}  // namespace devserver
