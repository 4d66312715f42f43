// KesSharedMessage: the message that the platform service and its clients exchange over
// a KesAsyncNamedPipe. A small fixed header (type, method, two integer parameters),
// followed for a message of type SharedMessageTypeTexts by a list of texts.
//
// Binary form (ToBuffer / FromBuffer), integers little-endian:
//   offset 0  1 byte   type
//          1  1 byte   method
//          2  4 bytes  wParam, unsigned
//          6  4 bytes  lParam, signed
//         10  ...      type 1 only: every text as UTF-8 followed by one zero byte
// There is no length or count field: the pipe keeps message boundaries. A plain message
// is therefore 10 bytes long.
//
//   KesSharedMessage request(1, SharedMessageTypeTexts);
//   request.AppendText(u"id-42");
//   KesBuffer bytes;
//   request.ToBuffer(bytes);
//
// FromBuffer reads untrusted bytes: it never reads outside the buffer, and a last text
// without its zero byte is still taken in full.
//
// Thread: none; a message is used by one thread at a time.

#pragma once

#include <cstdint>

#include "KesArray.h"
#include "KesBuffer.h"
#include "KesExport.h"
#include "KesString.h"

namespace kes {

// Stored in one byte on the wire; a received message may carry any byte value.
enum SharedMessageType : int {
  SharedMessageTypePlain = 0,
  SharedMessageTypeTexts = 1,
};

class KES_EXPORT KesSharedMessage {
 public:
  // The size of the fixed header, and so of every plain message.
  static constexpr unsigned kHeaderBytes = 10;

  KesSharedMessage() = default;
  KesSharedMessage(uint8_t method, SharedMessageType type);
  KesSharedMessage(const KesSharedMessage& other) = default;
  KesSharedMessage& operator=(const KesSharedMessage& other) = default;
  virtual ~KesSharedMessage();

  SharedMessageType GetType() const { return type_; }
  void SetType(SharedMessageType type) { type_ = type; }
  uint8_t GetMethod() const { return method_; }
  void SetMethod(uint8_t method) { method_ = method; }
  uint32_t GetWParam() const { return wParam_; }
  void SetWParam(uint32_t wParam) { wParam_ = wParam; }
  int32_t GetLParam() const { return lParam_; }
  void SetLParam(int32_t lParam) { lParam_ = lParam; }

  // Appends a copy and returns 1 for a message of type SharedMessageTypeTexts; any other
  // type returns 0 and changes nothing, so set the type before adding texts.
  int AppendText(const char16_t* text);
  int CountOfTexts() const { return texts_.GetCount(); }
  // A copy of text |index|; an index out of range yields the empty text.
  KesString GetText(int index) const;

  // Writes the binary form into |out|, reusing its bytes when it already has the size
  // needed. A message whose form would not fit a KesBuffer (4 GiB) leaves |out| empty.
  void ToBuffer(KesBuffer& out) const;
  // Replaces this message with the one in |in|. Returns 0 only when |in| is shorter than
  // the header; the message is then all zero.
  int FromBuffer(const KesBuffer& in);
  int FromBytes(const unsigned char* data, size_t size);

  // "KesSharedMessage ( Method: m, WParam: w, LParam: l )", then one "\r\ni ) text" line
  // per text of a message with texts.
  KesString FullDescription() const;
  // The same for a log that a peer must not flood: at most |maxTexts| texts, each cut to
  // |maxChars| code units with " ( n more characters )" after it, and a last line
  // "( n more texts )" when texts were left out.
  KesString BoundedDescription(int maxTexts, int maxChars) const;

  // How many texts FromBytes would make of |data|, counting no further than |limit| + 1:
  // a peer's message can be refused for its count before any text is decoded.
  static size_t CountTextsIn(const unsigned char* data, size_t size, size_t limit);

 private:
  SharedMessageType type_ = SharedMessageTypePlain;
  uint8_t method_ = 0;
  uint32_t wParam_ = 0;
  int32_t lParam_ = 0;
  KesArray<KesString> texts_;
};

}  // namespace kes
