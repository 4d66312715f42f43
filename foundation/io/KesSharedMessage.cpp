/*
 * Serialises a message into a flat byte buffer and back: a type byte, a method byte, two 32-bit
 * parameters and, for the texts type only, a list of strings. Header fields are little-endian, and
 * each text follows as UTF-8 ended by a zero byte. FromBytes resets the message before parsing, so
 * a short buffer leaves a plain empty message. CountTextsIn counts texts in the same layout
 * without decoding them. The description methods format header and texts for logging, and
 * BoundedDescription caps how much is shown.
 */
#include "KesSharedMessage.h"

#include <climits>
#include <cstring>
#include <string>

#include "KesLogger.h"
#include "KesUnicode.h"

namespace kes {

namespace {

// Little-endian on any host, so both ends agree on the layout.
void putUInt32(unsigned char* out, uint32_t value) {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  out[2] = static_cast<unsigned char>(value >> 16);
  out[3] = static_cast<unsigned char>(value >> 24);
}

uint32_t getUInt32(const unsigned char* in) {
  return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
         (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

}  // namespace

KesSharedMessage::KesSharedMessage(uint8_t method, SharedMessageType type)
    : type_(type), method_(method) {}

KesSharedMessage::~KesSharedMessage() = default;

// Only a texts-type message keeps texts, and 0 reports the refusal. A null text is stored as
// empty.
int KesSharedMessage::AppendText(const char16_t* text) {
  if (type_ != SharedMessageTypeTexts) {
    return 0;
  }
  texts_.Add(KesString(text == nullptr ? u"" : text));
  return 1;
}

// An index out of range gives an empty string.
KesString KesSharedMessage::GetText(int index) const {
  if (index < 0 || index >= texts_.GetCount()) {
    return KesString();
  }
  return texts_.ElementAt(index);
}

void KesSharedMessage::ToBuffer(KesBuffer& out) const {
  const bool withTexts = type_ == SharedMessageTypeTexts;
  std::string body;
  if (withTexts) {
    std::string text;
    // An empty text still adds its zero byte, so it survives the round trip as an empty entry.
    for (int i = 0; i < texts_.GetCount(); ++i) {
      unicode::utf16ToUtf8(texts_.ElementAt(i).Str(), text);
      body.append(text);
      body.push_back('\0');
    }
  }
  // Header plus body must fit in 32 bits. Otherwise the output is cleared and an error is logged.
  if (body.size() > UINT32_MAX - kHeaderBytes) {
    KES_LOG(KesLogLevelError)
        .message.Format(u"message of %I64d bytes is too large",
                        static_cast<int64_t>(body.size() + kHeaderBytes));
    out.Clear();
    return;
  }
  // Byte 0 is the type, byte 1 the method, bytes 2 to 5 wParam and 6 to 9 lParam. Text starts at
  // kHeaderBytes.
  unsigned char* bytes = out.Allocate(kHeaderBytes + static_cast<unsigned>(body.size()));
  bytes[0] = static_cast<unsigned char>(type_);
  bytes[1] = method_;
  putUInt32(bytes + 2, wParam_);
  // The signed lParam is stored as its unsigned bits and cast back when read.
  putUInt32(bytes + 6, static_cast<uint32_t>(lParam_));
  if (!body.empty()) {
    std::memcpy(bytes + kHeaderBytes, body.data(), body.size());
  }
}

int KesSharedMessage::FromBuffer(const KesBuffer& in) {
  return FromBytes(in.GetByteBuffer(), in.Size());
}

int KesSharedMessage::FromBytes(const unsigned char* data, size_t size) {
  // Cleared first, so a rejected buffer leaves an empty plain message.
  type_ = SharedMessageTypePlain;
  method_ = 0;
  wParam_ = 0;
  lParam_ = 0;
  texts_.RemoveAll();
  if (data == nullptr || size < kHeaderBytes) {
    return 0;
  }
  // An unknown type byte is kept as it came: such a message reads back unchanged.
  type_ = static_cast<SharedMessageType>(data[0]);
  method_ = data[1];
  wParam_ = getUInt32(data + 2);
  lParam_ = static_cast<int32_t>(getUInt32(data + 6));
  if (type_ != SharedMessageTypeTexts) {
    return 1;
  }
  std::u16string decoded;
  // Texts split at each zero byte, and a last text without its terminator is still taken.
  // "ab\0\0c" gives "ab", "" and "c", while a single trailing zero adds no empty text.
  for (size_t position = kHeaderBytes; position < size;) {
    const auto* start = reinterpret_cast<const char*>(data + position);
    const size_t left = size - position;
    const void* zero = std::memchr(start, 0, left);
    const size_t length =
        zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - start) : left;
    decoded.clear();
    unicode::utf8ToUtf16(std::string_view(start, length), decoded);
    // The bytes hold no zero, so neither does the text, and the C string is all of it.
    texts_.Add(KesString(decoded.c_str()));
    // Steps past the text and its zero. At the end this lands on or past size, which ends the
    // loop.
    position += length + 1;
  }
  return 1;
}

KesString KesSharedMessage::FullDescription() const {
  KesString description;
  // wParam is cast to signed to match %d.
  description.Format(u"KesSharedMessage ( Method: %d, WParam: %d, LParam: %d )",
                     static_cast<int>(method_), static_cast<int32_t>(wParam_), lParam_);
  if (type_ == SharedMessageTypeTexts) {
    for (int i = 0; i < texts_.GetCount(); ++i) {
      description.AppendFormat(u"\r\n%d ) %s", i, texts_.ElementAt(i).GetString());
    }
  }
  return description;
}

// Shows at most maxTexts texts, each cut to maxChars with a count of the characters left out. With
// five texts and maxTexts 3, a last line reads "( 2 more texts )".
KesString KesSharedMessage::BoundedDescription(int maxTexts, int maxChars) const {
  KesString description;
  description.Format(u"KesSharedMessage ( Method: %d, WParam: %d, LParam: %d )",
                     static_cast<int>(method_), static_cast<int32_t>(wParam_), lParam_);
  if (type_ != SharedMessageTypeTexts) {
    return description;
  }
  const int count = texts_.GetCount();
  const int shown = count < maxTexts ? count : maxTexts;
  for (int i = 0; i < shown; ++i) {
    const KesString& text = texts_.ElementAt(i);
    if (text.GetLength() <= maxChars) {
      description.AppendFormat(u"\r\n%d ) %s", i, text.GetString());
    } else {
      description.AppendFormat(u"\r\n%d ) %s ( %d more characters )", i,
                               text.Left(maxChars).GetString(), text.GetLength() - maxChars);
    }
  }
  if (count > shown) {
    description.AppendFormat(u"\r\n( %d more texts )", count - shown);
  }
  return description;
}

// Splits as FromBytes does, without decoding. It stops once the count passes |limit|, so the
// result is at most limit + 1, enough to tell a buffer over the limit. A header-only buffer has no
// texts.
size_t KesSharedMessage::CountTextsIn(const unsigned char* data, size_t size, size_t limit) {
  if (data == nullptr || size <= kHeaderBytes || data[0] != SharedMessageTypeTexts) {
    return 0;
  }
  size_t count = 0;
  for (size_t position = kHeaderBytes; position < size && count <= limit; ++count) {
    const void* zero = std::memchr(data + position, 0, size - position);
    position = zero != nullptr
                   ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - data) + 1
                   : size;
  }
  return count;
}

}  // namespace kes
