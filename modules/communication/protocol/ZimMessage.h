// ZimMessage: one push protocol message, a request (ZimRequest) or a response
// (ZimResponse): the message type, the headers and the body items in the order they
// were added or arrived, and references to the name header (0x81) and the sequence
// header (0x01), the later one winning when a key appears twice.
//
// Messages are held through shared references. A message is built by one thread;
// once complete (sent, or returned by the stream reader) it is not changed any more
// and may be passed to and read by other threads.
//
//   auto request = ZimRequest::Create(kZimTypeKeepAlive, 5);
//   KesBuffer bytes = request->Serialize();   // 53 04 1B 34 01 01 05 00
//   KES_LOG(1) << request->Describe();         // ZimRequest 0x34 < _5 > ...
//
//   auto response = ZimResponse::Create(kZimTypeAccepted, *serverRequest);
//   if (!response->AddTextBody(answer)) { ... the text is too long for one item ... }
//
// The Add operations refuse (return false, and leave the message as it was) what the
// wire form cannot carry: a header key of 0x00, 0xFE or 0xFF, a header value longer
// than 255 bytes, a body item longer than 65 535 bytes or of a type other than 0xFE
// and 0xFF. So every message serializes to bytes that read back as the same message.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "KesBuffer.h"
#include "KesString.h"
#include "ZimBody.h"
#include "ZimHeader.h"
#include "ZimProtocol.h"

namespace kes {

class ZimMessage {
 public:
  using HeaderRef = std::shared_ptr<const ZimHeader>;
  using BodyRef = std::shared_ptr<const ZimBody>;

  ZimMessage(const ZimMessage&) = delete;
  ZimMessage& operator=(const ZimMessage&) = delete;
  virtual ~ZimMessage();

  // false for ZimRequest, true for ZimResponse.
  virtual bool IsResponse() const = 0;
  // "ZimRequest" or "ZimResponse".
  virtual KesString GetClassName() const = 0;

  uint8_t Type() const { return type_; }
  const std::vector<HeaderRef>& Headers() const { return headers_; }
  const std::vector<BodyRef>& Bodies() const { return bodies_; }
  // The latest header with key 0x81 / 0x01, or null.
  const HeaderRef& NameHeader() const { return nameHeader_; }
  const HeaderRef& SequenceHeader() const { return sequenceHeader_; }

  [[nodiscard]] bool AddHeader(HeaderRef header);
  [[nodiscard]] bool AddTextHeader(uint8_t key, const KesString& text);
  [[nodiscard]] bool AddInt64Header(uint8_t key, int64_t value);
  [[nodiscard]] bool AddBody(BodyRef body);
  [[nodiscard]] bool AddTextBody(const KesString& text);

  // The first header with |key|, or null.
  HeaderRef FindHeader(uint8_t key) const;
  // The text of the first header with |key|; empty when there is none.
  KesString FindHeaderString(uint8_t key) const;
  // The text of the first body item when it is a text item; otherwise empty.
  KesString GetFirstBodyString() const;

  // The size of the wire form: 5 + (2 + value) per header + (3 + value) per body item.
  size_t GetSerializedSize() const;
  // The wire form: start bytes, type, every header, every body item, end byte.
  KesBuffer Serialize() const;
  // Writes the wire form to |out|, which holds at least GetSerializedSize() bytes;
  // returns the number of bytes written.
  size_t SerializeTo(unsigned char* out) const;

  // "%s_%s" of the name header's text and the sequence number in decimal, each empty
  // when its header is absent: "_17" for the client's request with sequence 17.
  KesString GetKey() const;
  // The log form: the class name, " 0x%02X < %s >" with the type and the key, then
  // "\r\n" and a line per header, then "\r\n" and a line per body item.
  KesString Describe() const;

  // Same kind, type, headers and body items (compared by key or type and bytes).
  bool Equals(const ZimMessage& other) const;

 protected:
  explicit ZimMessage(uint8_t type) : type_(type) {}

 private:
  uint8_t type_;
  std::vector<HeaderRef> headers_;
  std::vector<BodyRef> bodies_;
  HeaderRef nameHeader_;
  HeaderRef sequenceHeader_;
};

class ZimRequest final : public ZimMessage {
 public:
  // An empty request: no headers, no body items. Request types have bit 7 clear.
  explicit ZimRequest(uint8_t type) : ZimMessage(type) {}

  // A request with its sequence header (0x01) already added.
  static std::shared_ptr<ZimRequest> Create(uint8_t type, int64_t sequence);

  bool IsResponse() const override { return false; }
  KesString GetClassName() const override;
};

class ZimResponse final : public ZimMessage {
 public:
  // An empty response. Response types have bit 7 set.
  explicit ZimResponse(uint8_t type) : ZimMessage(type) {}

  // A response that shares the request's name header (when it has one) and then its
  // sequence header (when it has one), so that it carries the request's key.
  static std::shared_ptr<ZimResponse> Create(uint8_t type, const ZimMessage& request);

  bool IsResponse() const override { return true; }
  KesString GetClassName() const override;
};

}  // namespace kes
