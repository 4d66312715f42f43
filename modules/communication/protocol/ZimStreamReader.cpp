/*
 * Runs a byte-by-byte state machine over each arrival, recording every item's first byte, value
 * offset and size in items_ while counting the message's bytes in messageSize_. When the end byte
 * is read, FinishMessage builds the message in one allocation, either straight from the arrival or
 * from pending_, which holds earlier arrivals' part of it. Any failure goes through Fail, which
 * latches error_ so every later Append refuses at once.
 */
#include "ZimStreamReader.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "ZimProtocol.h"

namespace kes {

ZimStreamReader::ZimStreamReader() = default;
ZimStreamReader::~ZimStreamReader() = default;

size_t ZimStreamReader::GetPendingSize() const {
  return messageSize_;
}

bool ZimStreamReader::Fail(const char* error) {
  error_ = error;
  items_.clear();
  // Assigning a fresh vector releases pending_'s storage, which clear() would keep.
  pending_ = std::vector<uint8_t>();
  return false;
}

bool ZimStreamReader::BeginValue(size_t length) {
  // Room for this value and the end byte.
  if (messageSize_ + length + 1 > kZimMaxMessageSize) {
    return Fail("message larger than the limit");
  }
  // messageSize_ is at this point the offset of the value's first byte within the message.
  items_.push_back(
      {itemFirstByte_, static_cast<uint32_t>(messageSize_), static_cast<uint32_t>(length)});
  valueLeft_ = length;
  // A value of length 0 skips kValue, so the next byte is read as an item's first byte.
  state_ = length > 0 ? State::kValue : State::kItem;
  return true;
}

std::shared_ptr<ZimMessage> ZimStreamReader::FinishMessage(const uint8_t* segment,
                                                           const uint8_t* p) {
  std::shared_ptr<ZimMessage> message;
  // An empty pending_ means the whole message lies in this arrival from segment on.
  if (pending_.empty()) {
    message = ZimMessage::FromWire(segment, messageSize_, items_);
  } else {
    pending_.insert(pending_.end(), segment, p);
    assert(pending_.size() == messageSize_);
    message = ZimMessage::FromWire(pending_.data(), pending_.size(), items_);
    // A buffer that grew beyond 64 KiB is given back, so one large split message does not pin
    // memory.
    if (pending_.capacity() > kKeptCapacity) {
      pending_ = std::vector<uint8_t>();
    } else {
      pending_.clear();
    }
  }
  items_.clear();
  messageSize_ = 0;
  state_ = State::kStart;
  return message;
}

bool ZimStreamReader::Append(const void* data,
                             size_t size,
                             std::vector<std::shared_ptr<ZimMessage>>& messages) {
#ifndef NDEBUG
  // In debug builds the first caller's thread is recorded and checked on each later call.
  if (thread_ == std::thread::id()) {
    thread_ = std::this_thread::get_id();
  }
  assert(thread_ == std::this_thread::get_id());
#endif
  messages.clear();
  if (error_ != nullptr) {
    return false;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const uint8_t* const end = p + size;
  // Where the bytes of the message under construction begin in this arrival.
  const uint8_t* segment = p;
  while (p < end) {
    switch (state_) {
      case State::kStart: {
        // Most messages begin whole within an arrival: no staging then.
        const uint8_t* start = p;
        // With 4 bytes at hand and nothing staged, the start bytes and type are checked in place;
        // otherwise they are gathered into staged_ across arrivals.
        if (stagedCount_ == 0 && end - p >= 4) {
          p += 4;
        } else {
          while (stagedCount_ < 4 && p < end) {
            staged_[stagedCount_++] = *p++;
          }
          if (stagedCount_ < 4) {
            messageSize_ += static_cast<size_t>(p - start);
            break;
          }
          start = staged_;
          stagedCount_ = 0;
        }
        // Set rather than added because the staged bytes were already counted while they were
        // being gathered.
        messageSize_ = 4;
        if (start[0] != kZimStartBytes[0] || start[1] != kZimStartBytes[1] ||
            start[2] != kZimStartBytes[2]) {
          messages.clear();
          return Fail("wrong start bytes");
        }
        state_ = State::kItem;
        break;
      }
      case State::kItem: {
        const uint8_t first = *p++;
        ++messageSize_;
        if (first == kZimEndByte) {
          // segment moves past the end byte so the next message's bytes start there.
          messages.push_back(FinishMessage(segment, p));
          segment = p;
          break;
        }
        if (items_.size() >= kZimMaxMessageItems) {
          messages.clear();
          return Fail("message with more items than the limit");
        }
        itemFirstByte_ = first;
        if (first == kZimBodyText || first == kZimBodyBinary) {
          state_ = State::kBodyLength;
        } else {
          state_ = State::kHeaderLength;
        }
        break;
      }
      case State::kHeaderLength: {
        const size_t length = *p++;
        ++messageSize_;
        if (!BeginValue(length)) {
          messages.clear();
          return false;
        }
        break;
      }
      case State::kBodyLength: {
        size_t length;
        if (stagedCount_ == 0 && end - p >= 2) {
          // The body length is little-endian: the first byte is the low one.
          length = static_cast<size_t>(p[0]) | (static_cast<size_t>(p[1]) << 8);
          p += 2;
          messageSize_ += 2;
        } else {
          staged_[stagedCount_++] = *p++;
          ++messageSize_;
          if (stagedCount_ < 2) {
            break;
          }
          stagedCount_ = 0;
          length = static_cast<size_t>(staged_[0]) | (static_cast<size_t>(staged_[1]) << 8);
        }
        if (!BeginValue(length)) {
          messages.clear();
          return false;
        }
        break;
      }
      case State::kValue: {
        const size_t n = std::min<size_t>(valueLeft_, static_cast<size_t>(end - p));
        valueLeft_ -= n;
        messageSize_ += n;
        p += n;
        if (valueLeft_ == 0) {
          state_ = State::kItem;
        }
        break;
      }
    }
  }
  // A non-zero count means a message is still open; its bytes from this arrival are kept for
  // FinishMessage.
  if (messageSize_ > 0) {
    // The message goes on in a later arrival: keep what came of it in this one.
    pending_.insert(pending_.end(), segment, end);
  }
  return true;
}

}  // namespace kes
