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
  switch (state_) {
    case State::kStart:
      return stagedCount_;
    case State::kBodyLength:
      return messageSize_ + 1 + stagedCount_;
    case State::kHeaderLength:
      return messageSize_ + 1;
    case State::kValue:
      // messageSize_ already counts the whole item.
      return messageSize_ - (value_.Size() - valueFilled_);
    case State::kItem:
      break;
  }
  return messageSize_;
}

bool ZimStreamReader::Fail(const char* error) {
  error_ = error;
  message_.reset();
  value_.Clear();
  return false;
}

bool ZimStreamReader::BeginValue(size_t length,
                                 size_t overhead,
                                 const uint8_t*& p,
                                 const uint8_t* end) {
  // Room for this item and the end byte.
  if (messageSize_ + overhead + length + 1 > kZimMaxMessageSize) {
    return Fail("message larger than the limit");
  }
  messageSize_ += overhead + length;
  valueFilled_ = 0;
  if (length == 0) {
    value_.Clear();
    FinishItem();
  } else if (length <= static_cast<size_t>(end - p)) {
    // The whole value is in this arrival: one copy, no staging.
    value_.Assign(p, static_cast<unsigned>(length));
    p += length;
    FinishItem();
  } else {
    value_.Allocate(static_cast<unsigned>(length));
    state_ = State::kValue;
  }
  return true;
}

void ZimStreamReader::FinishItem() {
  // The lengths were read from 1- and 2-byte fields and the key or type was checked
  // when the item began, so the message admits the item.
  bool added;
  if (itemFirstByte_ == kZimBodyText || itemFirstByte_ == kZimBodyBinary) {
    added = message_->AddBody(std::make_shared<const ZimBody>(itemFirstByte_, std::move(value_)));
  } else {
    added =
        message_->AddHeader(std::make_shared<const ZimHeader>(itemFirstByte_, std::move(value_)));
  }
  assert(added);
  (void)added;
  value_ = KesBuffer();
  state_ = State::kItem;
}

bool ZimStreamReader::Append(const void* data,
                             size_t size,
                             std::vector<std::shared_ptr<ZimMessage>>& messages) {
#ifndef NDEBUG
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
  while (p < end) {
    switch (state_) {
      case State::kStart: {
        const size_t n = std::min<size_t>(4 - stagedCount_, static_cast<size_t>(end - p));
        std::memcpy(staged_ + stagedCount_, p, n);
        stagedCount_ += n;
        p += n;
        if (stagedCount_ < 4) {
          break;
        }
        stagedCount_ = 0;
        if (std::memcmp(staged_, kZimStartBytes, sizeof kZimStartBytes) != 0) {
          messages.clear();
          return Fail("wrong start bytes");
        }
        const uint8_t type = staged_[3];
        if ((type & kZimResponseBit) != 0) {
          message_ = std::make_shared<ZimResponse>(type);
        } else {
          message_ = std::make_shared<ZimRequest>(type);
        }
        messageSize_ = 4;
        itemCount_ = 0;
        state_ = State::kItem;
        break;
      }
      case State::kItem: {
        const uint8_t first = *p++;
        if (first == kZimEndByte) {
          messages.push_back(std::move(message_));
          message_.reset();
          messageSize_ = 0;
          state_ = State::kStart;
          break;
        }
        if (++itemCount_ > kZimMaxMessageItems) {
          messages.clear();
          return Fail("message with more items than the limit");
        }
        itemFirstByte_ = first;
        if (first == kZimBodyText || first == kZimBodyBinary) {
          stagedCount_ = 0;
          state_ = State::kBodyLength;
        } else {
          state_ = State::kHeaderLength;
        }
        break;
      }
      case State::kHeaderLength: {
        const size_t length = *p++;
        if (!BeginValue(length, kZimHeaderOverhead, p, end)) {
          messages.clear();
          return false;
        }
        break;
      }
      case State::kBodyLength: {
        staged_[stagedCount_++] = *p++;
        if (stagedCount_ < 2) {
          break;
        }
        stagedCount_ = 0;
        const size_t length =
            static_cast<size_t>(staged_[0]) | (static_cast<size_t>(staged_[1]) << 8);
        if (!BeginValue(length, kZimBodyOverhead, p, end)) {
          messages.clear();
          return false;
        }
        break;
      }
      case State::kValue: {
        const size_t n =
            std::min<size_t>(value_.Size() - valueFilled_, static_cast<size_t>(end - p));
        std::memcpy(value_.GetByteBuffer() + valueFilled_, p, n);
        valueFilled_ += n;
        p += n;
        if (valueFilled_ == value_.Size()) {
          FinishItem();
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace kes
