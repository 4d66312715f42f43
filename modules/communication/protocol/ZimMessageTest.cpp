/*
 * Exercises ZimMessage, ZimHeader and ZimBody against exact wire bytes, log text and message keys,
 * and checks the Add limits and a round trip through ZimStreamReader. Each test builds its
 * messages through the factories and holds them by shared reference; tests that call many members
 * bind a plain reference to the shared one. The byte and text comparisons go through the helpers,
 * so gtest prints whole vectors and UTF-16 strings when they differ.
 */
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZimMessage.h"
#include "ZimStreamReader.h"

namespace kes {
namespace {

// Copies the buffer's bytes so that whole sequences can be compared with EXPECT_EQ.
std::vector<uint8_t> bytesOf(const KesBuffer& buffer) {
  return std::vector<uint8_t>(buffer.GetByteBuffer(), buffer.GetByteBuffer() + buffer.Size());
}

std::vector<uint8_t> bytesOf(std::span<const uint8_t> bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Unwraps a KesString so that gtest compares and prints it as a std::u16string.
std::u16string text(const KesString& s) {
  return s.Str();
}

TEST(ZimMessageTest, KeepAliveRequestWireAndTextForm) {
  auto request = ZimRequest::Create(kZimTypeKeepAlive, 5);
  EXPECT_EQ(bytesOf(request->Serialize()),
            (std::vector<uint8_t>{0x53, 0x04, 0x1B, 0x34, 0x01, 0x01, 0x05, 0x00}));
  // 8 = 5 fixed bytes + 2 for the sequence header's key and length + 1 value byte for the number
  // 5.
  EXPECT_EQ(request->GetSerializedSize(), 8u);
  EXPECT_EQ(text(request->GetKey()), u"_5");
  EXPECT_EQ(text(request->Describe()), u"ZimRequest 0x34 < _5 >\r\nH: 0x01 | L: 5");
  EXPECT_FALSE(request->IsResponse());
}

// Numbers are stored little-endian in as few bytes as hold them: 256 needs a second byte, and -1
// fills all 8 bytes.
TEST(ZimMessageTest, IntegerHeadersTakeTheFewestBytes) {
  struct Case {
    int64_t value;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {255, {0xFF}},
      {256, {0x00, 0x01}},
      {0x123456, {0x56, 0x34, 0x12}},
      {std::numeric_limits<int64_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      // The largest 64-bit pattern; the log prints it signed.
      {-1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto header = ZimHeader::CreateInt64(0x02, c.value);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(bytesOf(header->Value()), c.bytes);
    EXPECT_EQ(header->GetInt64(), c.value);
  }
  // More than 8 bytes cannot be a number.
  const unsigned char nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // A value of more than 8 bytes reads back as 0 rather than being truncated.
  EXPECT_EQ(ZimHeader::Create(0x02, nine, 9)->GetInt64(), 0);
}

TEST(ZimMessageTest, ResponseSharesTheRequestsNameAndSequenceHeaders) {
  auto shared = ZimRequest::Create(kZimTypeNotification);
  ZimRequest& request = *shared;
  ASSERT_TRUE(request.AddInt64Header(kZimKeySequence, 17));
  ASSERT_TRUE(request.AddTextHeader(kZimKeyEvent, u"RemindMessage"));
  ASSERT_TRUE(request.AddTextHeader(kZimKeyName, u"srv"));

  auto response = ZimResponse::Create(kZimTypeAccepted, request);
  ASSERT_EQ(response->Headers().size(), 2u);
  // Pointer equality shows the response holds the request's own header objects, not copies; the
  // name header comes first even though the request added its sequence header first.
  EXPECT_EQ(response->Headers()[0], request.NameHeader().get());
  EXPECT_EQ(response->Headers()[1], request.SequenceHeader().get());
  EXPECT_TRUE(response->IsResponse());
  // The event header 0x88 is not shared, so the response has only the two headers that make up the
  // key.
  EXPECT_EQ(text(response->GetKey()), u"srv_17");
  EXPECT_EQ(text(response->GetKey()), text(request.GetKey()));
  EXPECT_EQ(text(response->Describe()),
            u"ZimResponse 0x80 < srv_17 >\r\nH: 0x81 | S: srv\r\nH: 0x01 | L: 17");
}

TEST(ZimMessageTest, KeyEndsWithUnderscoreWithoutSequenceHeader) {
  auto shared = ZimRequest::Create(kZimTypeNotification);
  ZimRequest& request = *shared;
  EXPECT_EQ(text(request.GetKey()), u"_");
  ASSERT_TRUE(request.AddTextHeader(kZimKeyName, u"n"));
  EXPECT_EQ(text(request.GetKey()), u"n_");
  // The later header of a key wins for the message key; FindHeader finds the first.
  ASSERT_TRUE(request.AddTextHeader(kZimKeyName, u"m"));
  EXPECT_EQ(text(request.GetKey()), u"m_");
  EXPECT_EQ(text(request.FindHeaderString(kZimKeyName)), u"n");
  EXPECT_EQ(request.FindHeader(0x42), nullptr);
  EXPECT_EQ(text(request.FindHeaderString(0x42)), u"");
}

TEST(ZimMessageTest, TextHeadersAndBodiesAreUtf8) {
  auto request = ZimRequest::Create(kZimTypeSignOnFirst, 1);
  // The header value is 3 bytes in UTF-8 (2 for the accented letter, 1 for the 'a'), and the
  // body's single character is 3 bytes behind a 2-byte length.
  ASSERT_TRUE(request->AddTextHeader(kZimKeyUser, u"\u00e9a"));
  ASSERT_TRUE(request->AddTextBody(u"\u4e2d"));
  EXPECT_EQ(bytesOf(request->Serialize()),
            (std::vector<uint8_t>{0x53, 0x04, 0x1B, 0x31, 0x01, 0x01, 0x01, 0x86, 0x03, 0xC3, 0xA9,
                                  0x61, 0xFE, 0x03, 0x00, 0xE4, 0xB8, 0xAD, 0x00}));
  EXPECT_EQ(text(request->FindHeaderString(kZimKeyUser)), u"\u00e9a");
  EXPECT_EQ(text(request->GetFirstBodyString()), u"\u4e2d");
  EXPECT_EQ(text(request->Describe()),
            u"ZimRequest 0x31 < _1 >\r\nH: 0x01 | L: 1\r\nH: 0x86 | S: \u00e9a\r\nB: 0xFE | S: "
            u"\u4e2d");
}

TEST(ZimMessageTest, FirstBodyTextIsEmptyForBinaryOrNoBody) {
  auto shared = ZimRequest::Create(kZimTypeNotification);
  ZimRequest& request = *shared;
  EXPECT_EQ(text(request.GetFirstBodyString()), u"");
  // A binary first body makes GetFirstBodyString empty even when a text item follows; only the
  // first item is looked at.
  ASSERT_TRUE(request.AddBody(ZimBody::Create(kZimBodyBinary, "ab", 2)));
  ASSERT_TRUE(request.AddTextBody(u"later"));
  EXPECT_EQ(text(request.GetFirstBodyString()), u"");
}

// Up to 1024 bytes a binary item is logged as two hex digits per byte, so 1024 bytes of 0xAA give
// 2048 'A's; from 1025 on only the size is printed.
TEST(ZimMessageTest, BinaryBodiesOver1024BytesAreDescribedBySize) {
  struct Case {
    unsigned size;
    std::u16string line;
  };
  const Case cases[] = {
      {0, u"B: 0xFF | B: "},
      {1024, u"B: 0xFF | B: " + std::u16string(2048, u'A')},
      {1025, u"B: 0xFF | B: [ 1025 Bytes Binary ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    KesBuffer value(c.size);
    for (unsigned i = 0; i < c.size; ++i) {
      value.GetByteBuffer()[i] = 0xAA;
    }
    auto body = ZimBody::Create(kZimBodyBinary, value.GetByteBuffer(), value.Size());
    EXPECT_EQ(text(body->Describe()), c.line);
  }
}

TEST(ZimMessageTest, WriterRefusesWhatTheWireCannotCarry) {
  auto shared = ZimRequest::Create(kZimTypeSignOnFirst);
  ZimRequest& request = *shared;
  // 255 bytes is the largest header value; a single byte more is refused.
  EXPECT_TRUE(request.AddTextHeader(0x90, KesString(std::u16string(255, u'x').c_str())));
  EXPECT_FALSE(request.AddTextHeader(0x90, KesString(std::u16string(256, u'x').c_str())));
  // 86 three-byte characters are 258 bytes.
  EXPECT_FALSE(request.AddTextHeader(0x90, KesString(std::u16string(86, u'\u4e2d').c_str())));
  // 0x00 and the two body item types cannot be header keys, for text and for numbers alike.
  for (uint8_t key : {uint8_t{0x00}, kZimBodyText, kZimBodyBinary}) {
    EXPECT_FALSE(request.AddTextHeader(key, u"x"));
    EXPECT_FALSE(request.AddInt64Header(key, 1));
  }
  const KesBuffer big(65536);
  EXPECT_EQ(ZimHeader::Create(0x90, big.GetByteBuffer(), 256), nullptr);
  EXPECT_FALSE(request.AddHeader(nullptr));

  // 65 535 one-byte characters is exactly the largest body value.
  EXPECT_TRUE(request.AddTextBody(KesString(std::u16string(65535, u'y').c_str())));
  EXPECT_FALSE(request.AddTextBody(KesString(std::u16string(65536, u'y').c_str())));
  EXPECT_EQ(ZimBody::Create(kZimBodyBinary, big.GetByteBuffer(), 65536), nullptr);
  // A body type other than text or binary is refused even for a 1-byte value.
  EXPECT_EQ(ZimBody::Create(0x10, big.GetByteBuffer(), 1), nullptr);
  EXPECT_FALSE(request.AddBody(nullptr));

  // Only the admitted items are there, and their lengths are the real ones.
  ASSERT_EQ(request.Headers().size(), 1u);
  ASSERT_EQ(request.Bodies().size(), 1u);
  // 5 fixed bytes + 2 + 255 for the header + 3 + 65 535 for the body item = 65 800 bytes.
  EXPECT_EQ(request.GetSerializedSize(), 5u + 2 + 255 + 3 + 65535);
  const KesBuffer bytes = request.Serialize();
  ASSERT_EQ(bytes.Size(), request.GetSerializedSize());
  // Index 5 is the header's length byte, after the 3 start bytes, the type and the key.
  EXPECT_EQ(bytes[5], 255);
  // The header's value ends at index 260, so 261 is the body type and 262 and 263 hold the length
  // 65 535, both 0xFF in little-endian.
  EXPECT_EQ(bytes[4 + 2 + 255 + 1], 0xFF);
  EXPECT_EQ(bytes[4 + 2 + 255 + 2], 0xFF);
}

TEST(ZimMessageTest, SerializedMessageReadsBackEqual) {
  // The items cover the edge cases of the round trip: a number 0, an empty text header, an empty
  // text body, and a 300-byte binary body whose length needs both length bytes.
  auto request = ZimRequest::Create(kZimTypeSignOnSecond, 1234567);
  ASSERT_TRUE(request->AddTextHeader(kZimKeyUser, u"user@example"));
  ASSERT_TRUE(request->AddInt64Header(0x05, 0));
  ASSERT_TRUE(request->AddTextHeader(0x90, u""));
  ASSERT_TRUE(request->AddTextBody(u"proof"));
  const KesBuffer zeros(300);
  ASSERT_TRUE(request->AddBody(ZimBody::Create(kZimBodyBinary, zeros.GetByteBuffer(), 300)));
  ASSERT_TRUE(request->AddTextBody(u""));

  const KesBuffer bytes = request->Serialize();
  ZimStreamReader reader;
  std::vector<std::shared_ptr<ZimMessage>> messages;
  // The whole message is handed over in one arrival, so the reader returns it from that single
  // call.
  ASSERT_TRUE(reader.Append(bytes.GetByteBuffer(), bytes.Size(), messages));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0]->Equals(*request));
  EXPECT_EQ(text(messages[0]->Describe()), text(request->Describe()));
}

}  // namespace
}  // namespace kes
