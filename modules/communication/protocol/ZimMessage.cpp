#include "ZimMessage.h"

#include <cassert>
#include <cstring>
#include <utility>

namespace kes {

ZimMessage::~ZimMessage() = default;

bool ZimMessage::AddHeader(HeaderRef header) {
  if (header == nullptr || !zimIsValidHeaderKey(header->Key()) ||
      header->Value().Size() > kZimMaxHeaderValue) {
    return false;
  }
  if (header->Key() == kZimKeyName) {
    nameHeader_ = header;
  } else if (header->Key() == kZimKeySequence) {
    sequenceHeader_ = header;
  }
  headers_.push_back(std::move(header));
  return true;
}

bool ZimMessage::AddTextHeader(uint8_t key, const KesString& text) {
  return AddHeader(ZimHeader::CreateText(key, text));
}

bool ZimMessage::AddInt64Header(uint8_t key, int64_t value) {
  return AddHeader(ZimHeader::CreateInt64(key, value));
}

bool ZimMessage::AddBody(BodyRef body) {
  if (body == nullptr || (body->Type() != kZimBodyText && body->Type() != kZimBodyBinary) ||
      body->Value().Size() > kZimMaxBodyValue) {
    return false;
  }
  bodies_.push_back(std::move(body));
  return true;
}

bool ZimMessage::AddTextBody(const KesString& text) {
  return AddBody(ZimBody::CreateText(text));
}

ZimMessage::HeaderRef ZimMessage::FindHeader(uint8_t key) const {
  for (const HeaderRef& header : headers_) {
    if (header->Key() == key) {
      return header;
    }
  }
  return nullptr;
}

KesString ZimMessage::FindHeaderString(uint8_t key) const {
  const HeaderRef header = FindHeader(key);
  return header != nullptr ? header->GetString() : KesString();
}

KesString ZimMessage::GetFirstBodyString() const {
  if (bodies_.empty() || !bodies_.front()->IsText()) {
    return KesString();
  }
  return bodies_.front()->GetString();
}

size_t ZimMessage::GetSerializedSize() const {
  size_t size = kZimMessageOverhead;
  for (const HeaderRef& header : headers_) {
    size += kZimHeaderOverhead + header->Value().Size();
  }
  for (const BodyRef& body : bodies_) {
    size += kZimBodyOverhead + body->Value().Size();
  }
  return size;
}

KesBuffer ZimMessage::Serialize() const {
  const size_t size = GetSerializedSize();
  KesBuffer bytes(static_cast<unsigned>(size));
  const size_t written = SerializeTo(bytes.GetByteBuffer());
  assert(written == size);
  (void)written;
  return bytes;
}

size_t ZimMessage::SerializeTo(unsigned char* out) const {
  unsigned char* p = out;
  std::memcpy(p, kZimStartBytes, sizeof kZimStartBytes);
  p += sizeof kZimStartBytes;
  *p++ = type_;
  // The Add operations admit only values whose lengths fit their fields.
  for (const HeaderRef& header : headers_) {
    const unsigned length = header->Value().Size();
    *p++ = header->Key();
    *p++ = static_cast<unsigned char>(length);
    if (length > 0) {
      std::memcpy(p, header->Value().GetByteBuffer(), length);
      p += length;
    }
  }
  for (const BodyRef& body : bodies_) {
    const unsigned length = body->Value().Size();
    *p++ = body->Type();
    *p++ = static_cast<unsigned char>(length & 0xFF);
    *p++ = static_cast<unsigned char>(length >> 8);
    if (length > 0) {
      std::memcpy(p, body->Value().GetByteBuffer(), length);
      p += length;
    }
  }
  *p++ = kZimEndByte;
  return static_cast<size_t>(p - out);
}

KesString ZimMessage::GetKey() const {
  const KesString name = nameHeader_ != nullptr ? nameHeader_->GetString() : KesString();
  KesString sequence;
  if (sequenceHeader_ != nullptr) {
    sequence.FromInt64(sequenceHeader_->GetInt64());
  }
  return KesString::FormatString(u"%s_%s", name.GetString(), sequence.GetString());
}

KesString ZimMessage::Describe() const {
  KesString text = GetClassName();
  text.AppendFormat(u" 0x%02X < %s >", static_cast<unsigned>(type_), GetKey().GetString());
  for (const HeaderRef& header : headers_) {
    text.Append(u"\r\n");
    text.Append(header->Describe());
  }
  for (const BodyRef& body : bodies_) {
    text.Append(u"\r\n");
    text.Append(body->Describe());
  }
  return text;
}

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

std::shared_ptr<ZimRequest> ZimRequest::Create(uint8_t type, int64_t sequence) {
  auto request = std::make_shared<ZimRequest>(type);
  const bool added = request->AddInt64Header(kZimKeySequence, sequence);
  assert(added);
  (void)added;
  return request;
}

KesString ZimRequest::GetClassName() const {
  return KesString(u"ZimRequest");
}

std::shared_ptr<ZimResponse> ZimResponse::Create(uint8_t type, const ZimMessage& request) {
  auto response = std::make_shared<ZimResponse>(type);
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

KesString ZimResponse::GetClassName() const {
  return KesString(u"ZimResponse");
}

}  // namespace kes
