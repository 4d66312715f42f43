// ZimMessage: one push protocol message, a request (ZimRequest) or a response
// (ZimResponse): the message type, the headers and the body items in the order they
// were added or arrived, and references to the name header (0x81) and the sequence
// header (0x01), the later one winning when a key appears twice.
//
// Messages are always held through shared references: they are made only by the
// factories below and by the stream reader. A message is built by one thread; once
// complete (sent, or returned by the stream reader) it is not changed any more and may
// be passed to and read by other threads.
//
// Storage: a message that arrived is one allocation, holding the message, its items
// and its bytes; a reference to one of its items keeps it whole. A message that is
// built holds a shared reference to each item it was given. Items are only ever shared
// from standalone items or from messages that arrived (which hold no references of
// their own), so references never form a cycle.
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
// They also refuse to change a message that arrived: it is complete.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "KesBuffer.h"
#include "KesString.h"
#include "ZimBody.h"
#include "ZimHeader.h"
#include "ZimProtocol.h"

namespace kes {

// Where the stream reader found one item of a complete message: its first byte, and
// the offset and size of its value within the message's bytes.
struct ZimWireItem {
  uint8_t first;
  uint32_t offset;
  uint32_t size;
};

class ZimMessage : public std::enable_shared_from_this<ZimMessage> {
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
  // The items in the order they were added or arrived. The pointers are valid while
  // the message lives, the lists until the next Add; FindHeader, NameHeader and
  // SequenceHeader give shared references.
  std::span<const ZimHeader* const> Headers() const { return headers_; }
  std::span<const ZimBody* const> Bodies() const { return bodies_; }
  // The latest header with key 0x81 / 0x01, or null.
  HeaderRef NameHeader() const { return Share(name_); }
  HeaderRef SequenceHeader() const { return Share(sequence_); }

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
  // Only the factories and the stream reader make messages.
  struct Token {
    explicit Token() = default;
  };

  explicit ZimMessage(uint8_t type) : type_(type) {}

 private:
  friend class ZimStreamReader;

  // The message whose |size| bytes at |bytes| (start bytes to end byte) the reader has
  // checked and cut into |items|, in one allocation.
  static std::shared_ptr<ZimMessage> FromWire(const uint8_t* bytes,
                                              size_t size,
                                              std::span<const ZimWireItem> items);

  // A shared reference to |header|, which is one of this message's, or null.
  HeaderRef Share(const ZimHeader* header) const;

  uint8_t type_;
  // A message that arrived views its items in its own block and cannot be changed.
  bool arrived_ = false;
  std::span<const ZimHeader* const> headers_;
  std::span<const ZimBody* const> bodies_;
  const ZimHeader* name_ = nullptr;
  const ZimHeader* sequence_ = nullptr;
  // A built message: the items it was given, and the lists that headers_ and bodies_
  // view.
  std::vector<HeaderRef> headerRefs_;
  std::vector<BodyRef> bodyRefs_;
  std::vector<const ZimHeader*> headerList_;
  std::vector<const ZimBody*> bodyList_;
};

class ZimRequest final : public ZimMessage {
 public:
  // For the factories (the token cannot be made elsewhere).
  ZimRequest(Token, uint8_t type) : ZimMessage(type) {}

  // An empty request: no headers, no body items. Request types have bit 7 clear.
  static std::shared_ptr<ZimRequest> Create(uint8_t type);
  // A request with its sequence header (0x01) already added.
  static std::shared_ptr<ZimRequest> Create(uint8_t type, int64_t sequence);

  bool IsResponse() const override { return false; }
  KesString GetClassName() const override;
};

class ZimResponse final : public ZimMessage {
 public:
  // For the factories (the token cannot be made elsewhere).
  ZimResponse(Token, uint8_t type) : ZimMessage(type) {}

  // An empty response. Response types have bit 7 set.
  static std::shared_ptr<ZimResponse> Create(uint8_t type);
  // A response that shares the request's name header (when it has one) and then its
  // sequence header (when it has one), so that it carries the request's key.
  static std::shared_ptr<ZimResponse> Create(uint8_t type, const ZimMessage& request);

  bool IsResponse() const override { return true; }
  KesString GetClassName() const override;
};

}  // namespace kes
