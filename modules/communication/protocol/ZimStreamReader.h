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
// Each message is read into one allocation: the reader first finds where its items and
// its end byte are, then copies its bytes once. A message that arrives whole within
// one arrival is taken straight from the arrival; the bytes of a message that spans
// arrivals wait in a buffer of the reader (at most kZimMaxMessageSize bytes, released
// when it grew beyond kKeptCapacity) until its end byte arrives.
//
// Thread: one connection's receiving thread; the reader is not shared. Debug builds
// check that every call comes from the thread of the first one.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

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
    kValue,         // skipping over an item's value
  };

  // A buffer for split messages that grew larger than this is released once its
  // message is complete.
  static constexpr size_t kKeptCapacity = 64 * 1024;

  bool Fail(const char* error);
  // The item's length is known; false when it would make the message too large.
  bool BeginValue(size_t length);
  // The end byte was the last byte before |p|; |segment| is where the message's bytes
  // in this arrival begin.
  std::shared_ptr<ZimMessage> FinishMessage(const uint8_t* segment, const uint8_t* p);

  State state_ = State::kStart;
  const char* error_ = nullptr;
  // Start bytes and type, or a body length, collected across arrivals.
  uint8_t staged_[4] = {};
  size_t stagedCount_ = 0;
  // Bytes of the message under construction read so far, and of the value being
  // skipped still to come.
  size_t messageSize_ = 0;
  size_t valueLeft_ = 0;
  uint8_t itemFirstByte_ = 0;
  std::vector<ZimWireItem> items_;
  // The earlier arrivals' part of a message that spans arrivals.
  std::vector<uint8_t> pending_;
#ifndef NDEBUG
  std::thread::id thread_;
#endif
};

}  // namespace kes
