// ZimStreamReader: cuts a push connection's byte stream into messages.
//
// Bytes are handed over as they arrive, in pieces of any size; a message split across
// arrivals is completed by later ones, and every arrival returns the messages it
// completed, in order. A stream whose message does not begin with the start bytes
// 53 04 1B is invalid (checked once the first 4 bytes of a message are there), as is
// a message that grows beyond kZimMaxMessageSize bytes or kZimMaxMessageItems items.
// There is no resynchronisation: once invalid, the reader refuses every later arrival
// and the connection is to be dropped.
//
//   ZimStreamReader reader;
//   std::vector<std::shared_ptr<ZimMessage>> messages;
//   while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
//     if (!reader.Append(buffer, n, messages)) { ... drop the connection ... }
//     for (auto& message : messages) { ... }
//   }
//
// Memory: besides the messages it returns, the reader holds only the message under
// construction, whose values are allocated as their lengths are read (at most
// 65 535 bytes per item, kZimMaxMessageSize in all).
//
// Thread: one connection's receiving thread; the reader is not shared. Debug builds
// check that every call comes from the thread of the first one.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "KesBuffer.h"
#include "ZimMessage.h"

namespace kes {

class ZimStreamReader {
 public:
  ZimStreamReader();
  ZimStreamReader(const ZimStreamReader&) = delete;
  ZimStreamReader& operator=(const ZimStreamReader&) = delete;
  ~ZimStreamReader();

  // Reads |size| more bytes of the stream. Returns true and puts the messages this
  // arrival completed into |messages| (cleared first; possibly none). Returns false
  // when the stream is invalid; |messages| is then empty, including messages that
  // completed earlier in the same arrival.
  [[nodiscard]] bool Append(const void* data,
                            size_t size,
                            std::vector<std::shared_ptr<ZimMessage>>& messages);

  bool IsInvalid() const { return error_ != nullptr; }
  // Why the stream was refused, for the log; empty while the stream is valid.
  const char* GetError() const { return error_ != nullptr ? error_ : ""; }
  // Bytes of the message under construction read so far (0 between messages).
  size_t GetPendingSize() const;

 private:
  enum class State {
    kStart,         // collecting the 3 start bytes and the type
    kItem,          // expecting an item's first byte or the end byte
    kHeaderLength,  // expecting a header's 1-byte length
    kBodyLength,    // collecting a body item's 2-byte length
    kValue,         // collecting an item's value
  };

  bool Fail(const char* error);
  // The item's length is known; false when it would make the message too large.
  // Takes the value from [p, end) at once when it is all there.
  bool BeginValue(size_t length, size_t overhead, const uint8_t*& p, const uint8_t* end);
  void FinishItem();

  State state_ = State::kStart;
  const char* error_ = nullptr;
  // Start bytes and type, or a body length, collected across arrivals.
  uint8_t staged_[4] = {};
  size_t stagedCount_ = 0;
  std::shared_ptr<ZimMessage> message_;
  size_t messageSize_ = 0;
  size_t itemCount_ = 0;
  uint8_t itemFirstByte_ = 0;
  KesBuffer value_;
  size_t valueFilled_ = 0;
#ifndef NDEBUG
  std::thread::id thread_;
#endif
};

}  // namespace kes
