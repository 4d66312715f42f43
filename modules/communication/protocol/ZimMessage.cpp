/*
 * Builds push protocol messages in two ways: FromWire packs a parsed message, its items and a copy
 * of its bytes into one shared block, while the Add operations grow a built message from
 * separately owned items. Both keep raw pointer lists behind the headers_ and bodies_ spans, which
 * serialization, lookup, description and comparison all read. Share hands out header references
 * that keep the right storage alive: an aliasing pointer into the message block for an arrived
 * message, the stored reference for a built one. ZimRequest and ZimResponse add factories and
 * class names; a response shares its request's name and sequence headers.
 */
#include "ZimMessage.h"

#include <cassert>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace kes {

ZimMessage::~ZimMessage() = default;

std::shared_ptr<ZimMessage> ZimMessage::FromWire(const uint8_t* bytes,
                                                 size_t size,
                                                 std::span<const ZimWireItem> items) {
  // Every item whose first byte is not a body type counts as a header, so headers and bodies split
  // the items exactly.
  size_t headerCount = 0;
  for (const ZimWireItem& item : items) {
    if (item.first != kZimBodyText && item.first != kZimBodyBinary) {
      ++headerCount;
    }
  }
  const size_t bodyCount = items.size() - headerCount;
  // The block's tail: the items, the two lists of pointers to them, then the bytes the
  // items view.
  const size_t headersAt = 0;
  // Tail layout for, say, 2 headers and 1 body: two ZimHeader objects at 0, one ZimBody, two
  // header pointers, one body pointer, then the copied wire bytes.
  const size_t bodiesAt = headersAt + headerCount * sizeof(ZimHeader);
  const size_t headerListAt = bodiesAt + bodyCount * sizeof(ZimBody);
  const size_t bodyListAt = headerListAt + headerCount * sizeof(const ZimHeader*);
  const size_t bytesAt = bodyListAt + bodyCount * sizeof(const ZimBody*);
  // These checks make the pointer lists that follow the item arrays land on pointer alignment.
  static_assert(alignof(ZimHeader) <= alignof(std::max_align_t) &&
                sizeof(ZimHeader) % alignof(const ZimHeader*) == 0 &&
                sizeof(ZimBody) % alignof(const ZimHeader*) == 0);
  // The objects placed in the tail are never destroyed one by one; the block is simply freed with
  // the message, which is only sound for trivially destructible items.
  static_assert(std::is_trivially_destructible_v<ZimHeader> &&
                std::is_trivially_destructible_v<ZimBody>);

  // The type byte directly follows the start bytes; item offsets are taken relative to the first
  // byte of |bytes|.
  const uint8_t type = bytes[sizeof kZimStartBytes];
  uint8_t* tail = nullptr;
  std::shared_ptr<ZimMessage> message;
  // The response bit picks the subclass; both get a tail big enough for the layout plus the whole
  // wire copy.
  if ((type & kZimResponseBit) != 0) {
    message = zimStorage::makeSharedWithTail<ZimResponse>(bytesAt + size, tail, Token(), type);
  } else {
    message = zimStorage::makeSharedWithTail<ZimRequest>(bytesAt + size, tail, Token(), type);
  }
  // Items view this copy rather than the caller's buffer, so they stay valid after |bytes| is
  // gone.
  uint8_t* const copy = tail + bytesAt;
  std::memcpy(copy, bytes, size);
  auto** headerList = reinterpret_cast<const ZimHeader**>(tail + headerListAt);
  auto** bodyList = reinterpret_cast<const ZimBody**>(tail + bodyListAt);
  size_t h = 0;
  size_t b = 0;
  // Items keep their wire order; if a name or sequence header appears more than once, the last one
  // is the one name_ or sequence_ points at.
  for (const ZimWireItem& item : items) {
    if (item.first == kZimBodyText || item.first == kZimBodyBinary) {
      bodyList[b] = new (tail + bodiesAt + b * sizeof(ZimBody))
          ZimBody(ZimItem::Token(), item.first, copy + item.offset, item.size);
      ++b;
    } else {
      const ZimHeader* header = new (tail + headersAt + h * sizeof(ZimHeader))
          ZimHeader(ZimItem::Token(), item.first, copy + item.offset, item.size);
      headerList[h++] = header;
      if (item.first == kZimKeyName) {
        message->name_ = header;
      } else if (item.first == kZimKeySequence) {
        message->sequence_ = header;
      }
    }
  }
  message->headers_ = {headerList, headerCount};
  message->bodies_ = {bodyList, bodyCount};
  // Marks the message as one block: Add operations refuse it and Share returns aliasing pointers.
  message->arrived_ = true;
  return message;
}

// For an arrived message the returned pointer shares ownership of the whole message, so holding
// one header keeps the block alive; for a built message it is the stored reference, found by a
// linear search. A header of another message asserts and yields null where asserts are off.
ZimMessage::HeaderRef ZimMessage::Share(const ZimHeader* header) const {
  if (header == nullptr) {
    return nullptr;
  }
  if (arrived_) {
    return HeaderRef(shared_from_this(), header);
  }
  for (const HeaderRef& ref : headerRefs_) {
    if (ref.get() == header) {
      return ref;
    }
  }
  assert(false && "not a header of this message");
  return nullptr;
}

// Refuses null, which is how a factory reports a refused key or length, and any arrived message. A
// later name or sequence header replaces the earlier pointer. headers_ is reassigned after every
// push_back because the vector may reallocate and leave the old span dangling.
bool ZimMessage::AddHeader(HeaderRef header) {
  // Items are valid by construction; a message that arrived is complete.
  if (header == nullptr || arrived_) {
    return false;
  }
  if (header->Key() == kZimKeyName) {
    name_ = header.get();
  } else if (header->Key() == kZimKeySequence) {
    sequence_ = header.get();
  }
  headerList_.push_back(header.get());
  headerRefs_.push_back(std::move(header));
  headers_ = headerList_;
  return true;
}

// A refused key or an overlong text makes the factory return null, and AddHeader then returns
// false.
bool ZimMessage::AddTextHeader(uint8_t key, const KesString& text) {
  return AddHeader(ZimHeader::CreateText(key, text));
}

bool ZimMessage::AddInt64Header(uint8_t key, int64_t value) {
  return AddHeader(ZimHeader::CreateInt64(key, value));
}

// Same rules as AddHeader; bodies_ is re-pointed after each push_back for the same reallocation
// reason.
bool ZimMessage::AddBody(BodyRef body) {
  if (body == nullptr || arrived_) {
    return false;
  }
  bodyList_.push_back(body.get());
  bodyRefs_.push_back(std::move(body));
  bodies_ = bodyList_;
  return true;
}

bool ZimMessage::AddTextBody(const KesString& text) {
  return AddBody(ZimBody::CreateText(text));
}

// Returns the first header with |key|, as a reference that keeps its storage alive past this
// message's own lifetime.
ZimMessage::HeaderRef ZimMessage::FindHeader(uint8_t key) const {
  for (const ZimHeader* header : headers_) {
    if (header->Key() == key) {
      return Share(header);
    }
  }
  return nullptr;
}

// An absent header and a header with an empty value both give an empty string.
KesString ZimMessage::FindHeaderString(uint8_t key) const {
  for (const ZimHeader* header : headers_) {
    if (header->Key() == key) {
      return header->GetString();
    }
  }
  return KesString();
}

// Only the first body is looked at; a binary first body gives an empty string even when later
// bodies are text.
KesString ZimMessage::GetFirstBodyString() const {
  if (bodies_.empty() || !bodies_.front()->IsText()) {
    return KesString();
  }
  return bodies_.front()->GetString();
}

// Fixed message overhead plus, for each item, its per-item overhead and value length; Serialize
// relies on this matching SerializeTo byte for byte.
size_t ZimMessage::GetSerializedSize() const {
  size_t size = kZimMessageOverhead;
  for (const ZimHeader* header : headers_) {
    size += kZimHeaderOverhead + header->Size();
  }
  for (const ZimBody* body : bodies_) {
    size += kZimBodyOverhead + body->Size();
  }
  return size;
}

// The buffer is sized up front from GetSerializedSize, and the assert catches any drift between
// that size and what SerializeTo writes.
KesBuffer ZimMessage::Serialize() const {
  const size_t size = GetSerializedSize();
  KesBuffer bytes(static_cast<unsigned>(size));
  const size_t written = SerializeTo(bytes.GetByteBuffer());
  assert(written == size);
  (void)written;
  return bytes;
}

// Writes the start bytes and type, then every header as key, one length byte and value, then every
// body as type, two-byte little-endian length and value, then the end byte. All headers precede
// all bodies whatever order they were added in. |out| must hold GetSerializedSize() bytes.
size_t ZimMessage::SerializeTo(unsigned char* out) const {
  unsigned char* p = out;
  std::memcpy(p, kZimStartBytes, sizeof kZimStartBytes);
  p += sizeof kZimStartBytes;
  *p++ = type_;
  // The Add operations admit only values whose lengths fit their fields.
  for (const ZimHeader* header : headers_) {
    const size_t length = header->Size();
    *p++ = header->Key();
    *p++ = static_cast<unsigned char>(length);
    if (length > 0) {
      std::memcpy(p, header->Value().data(), length);
      p += length;
    }
  }
  for (const ZimBody* body : bodies_) {
    const size_t length = body->Size();
    *p++ = body->Type();
    *p++ = static_cast<unsigned char>(length & 0xFF);
    *p++ = static_cast<unsigned char>(length >> 8);
    if (length > 0) {
      std::memcpy(p, body->Value().data(), length);
      p += length;
    }
  }
  *p++ = kZimEndByte;
  // The number of bytes written, measured from |out|.
  return static_cast<size_t>(p - out);
}

// "name_sequence", for example name "Login" and sequence 7 give "Login_7"; with neither header the
// key is just "_".
KesString ZimMessage::GetKey() const {
  const KesString name = name_ != nullptr ? name_->GetString() : KesString();
  KesString sequence;
  if (sequence_ != nullptr) {
    sequence.FromInt64(sequence_->GetInt64());
  }
  return KesString::FormatString(u"%s_%s", name.GetString(), sequence.GetString());
}

// Class name, type and key on the first line, then one CRLF-separated line per header and per
// body.
KesString ZimMessage::Describe() const {
  KesString text = GetClassName();
  text.AppendFormat(u" 0x%02X < %s >", static_cast<unsigned>(type_), GetKey().GetString());
  for (const ZimHeader* header : headers_) {
    text.Append(u"\r\n");
    text.Append(header->Describe());
  }
  for (const ZimBody* body : bodies_) {
    text.Append(u"\r\n");
    text.Append(body->Describe());
  }
  return text;
}

// Order matters: items are compared pairwise by position, so the same headers in a different order
// are not equal.
bool ZimMessage::Equals(const ZimMessage& other) const {
  if (IsResponse() != other.IsResponse() || type_ != other.type_ ||
      headers_.size() != other.headers_.size() || bodies_.size() != other.bodies_.size()) {
    return false;
  }
  for (size_t i = 0; i < headers_.size(); ++i) {
    if (!headers_[i]->Equals(*other.headers_[i])) {
      return false;
    }
  }
  for (size_t i = 0; i < bodies_.size(); ++i) {
    if (!bodies_[i]->Equals(*other.bodies_[i])) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<ZimRequest> ZimRequest::Create(uint8_t type) {
  return std::make_shared<ZimRequest>(Token(), type);
}

// The assert checks that the sequence header was admitted.
std::shared_ptr<ZimRequest> ZimRequest::Create(uint8_t type, int64_t sequence) {
  auto request = Create(type);
  const bool added = request->AddInt64Header(kZimKeySequence, sequence);
  assert(added);
  (void)added;
  return request;
}

// Used as the first word of Describe.
KesString ZimRequest::GetClassName() const {
  return KesString(u"ZimRequest");
}

std::shared_ptr<ZimResponse> ZimResponse::Create(uint8_t type) {
  return std::make_shared<ZimResponse>(Token(), type);
}

// A freshly created response has not arrived, so AddHeader can only refuse null here, and absent
// headers are skipped before that. The response holds the very header objects of the request.
std::shared_ptr<ZimResponse> ZimResponse::Create(uint8_t type, const ZimMessage& request) {
  auto response = Create(type);
  // Shared, not copied; the request admitted both headers already.
  for (const HeaderRef& header : {request.NameHeader(), request.SequenceHeader()}) {
    if (header != nullptr) {
      const bool added = response->AddHeader(header);
      assert(added);
      (void)added;
    }
  }
  return response;
}

// Used as the first word of Describe.
KesString ZimResponse::GetClassName() const {
  return KesString(u"ZimResponse");
}

}  // namespace kes
