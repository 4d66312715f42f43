/*
 * Tests of KesSharedMessage's binary form and descriptions. Encoding is checked byte for byte
 * against the header layout, and decoding of untrusted bytes runs through a table of cases.
 * Further tests cover buffer reuse in ToBuffer, out-of-range GetText, the full and bounded
 * descriptions, and CountTextsIn against what FromBytes decodes. The helpers turn buffers and
 * messages into standard vectors so that a whole encoding or text list is compared in one
 * expectation.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KesSharedMessage.h"

namespace kes {
namespace {

// Copies exactly Size() bytes, so a buffer longer than the encoding would show up as extra bytes
// in the comparison.
std::vector<unsigned char> bytesOf(const KesBuffer& buffer) {
  return std::vector<unsigned char>(buffer.GetByteBuffer(), buffer.GetByteBuffer() + buffer.Size());
}

KesBuffer bufferOf(const std::vector<unsigned char>& bytes) {
  return KesBuffer(bytes.data(), static_cast<unsigned>(bytes.size()));
}

// Collects the texts in index order through GetText, so a message that holds no texts yields an
// empty list.
std::vector<std::u16string> textsOf(const KesSharedMessage& message) {
  std::vector<std::u16string> texts;
  for (int i = 0; i < message.CountOfTexts(); ++i) {
    texts.push_back(message.GetText(i).Str());
  }
  return texts;
}

// Method 129 is byte 0x81, wParam 5 goes out as 05 00 00 00 and lParam -1 as four 0xFF bytes.
// AppendText returns 0 on a plain message, so nothing follows the ten header bytes.
TEST(SharedMessageTest, PlainMessageEncodesToTheTenByteHeader) {
  KesSharedMessage message(129, SharedMessageTypePlain);
  message.SetWParam(5);
  message.SetLParam(-1);
  EXPECT_EQ(message.AppendText(u"ignored"), 0);
  KesBuffer out;
  message.ToBuffer(out);
  EXPECT_EQ(bytesOf(out), (std::vector<unsigned char>{0x00, 0x81, 0x05, 0x00, 0x00, 0x00, 0xFF,
                                                      0xFF, 0xFF, 0xFF}));
}

// wParam 0x01020304 is written reversed as 04 03 02 01 and lParam -2 as FE FF FF FF. "ab" adds
// 'a', 'b', 0 and the empty text a lone zero, 14 bytes in all.
TEST(SharedMessageTest, TextsEncodeAsZeroTerminatedUtf8AndDecodeBack) {
  KesSharedMessage message(2, SharedMessageTypeTexts);
  message.SetWParam(0x01020304);
  message.SetLParam(-2);
  EXPECT_EQ(message.AppendText(u"ab"), 1);
  EXPECT_EQ(message.AppendText(u""), 1);
  KesBuffer out;
  message.ToBuffer(out);
  EXPECT_EQ(bytesOf(out), (std::vector<unsigned char>{0x01, 0x02, 0x04, 0x03, 0x02, 0x01, 0xFE,
                                                      0xFF, 0xFF, 0xFF, 'a', 'b', 0x00, 0x00}));

  KesSharedMessage back;
  EXPECT_EQ(back.FromBuffer(out), 1);
  EXPECT_EQ(back.GetType(), SharedMessageTypeTexts);
  EXPECT_EQ(back.GetMethod(), 2);
  EXPECT_EQ(back.GetWParam(), 0x01020304u);
  EXPECT_EQ(back.GetLParam(), -2);
  EXPECT_EQ(textsOf(back), (std::vector<std::u16string>{u"ab", u""}));
}

TEST(SharedMessageTest, NonAsciiTextsSurviveTheRoundTrip) {
  KesSharedMessage message(97, SharedMessageTypeTexts);
  message.AppendText(u"\u65e5\u672c");
  message.AppendText(u"\U0001F600 <root a=\"1\"/>");
  KesBuffer out;
  message.ToBuffer(out);
  // Each of the two ideographs takes 3 UTF-8 bytes, plus a zero: 7. The emoji takes 4 bytes, the
  // 14 ASCII characters after it 14, plus a zero: 19.
  EXPECT_EQ(out.Size(), 10u + 7u + 19u);
  KesSharedMessage back;
  ASSERT_EQ(back.FromBuffer(out), 1);
  EXPECT_EQ(textsOf(back), textsOf(message));
}

// The expected type is an int so that a type byte outside the enum, such as 7, can be compared.
struct DecodeCase {
  const char* name;
  std::vector<unsigned char> bytes;
  int result;
  int type;
  std::vector<std::u16string> texts;
};

class SharedMessageDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SharedMessageDecodeTest, Decodes) {
  const DecodeCase& c = GetParam();
  // The message starts with method 7, wParam 9 and one text, so every case also shows that
  // FromBuffer replaces all of it instead of merging.
  KesSharedMessage message(7, SharedMessageTypeTexts);
  message.SetWParam(9);
  message.AppendText(u"left over");
  EXPECT_EQ(message.FromBuffer(bufferOf(c.bytes)), c.result);
  EXPECT_EQ(static_cast<int>(message.GetType()), c.type);
  EXPECT_EQ(textsOf(message), c.texts);
  // A failed decode must leave every header field zero, not the values set above.
  if (c.result == 0) {
    EXPECT_EQ(message.GetMethod(), 0);
    EXPECT_EQ(message.GetWParam(), 0u);
    EXPECT_EQ(message.GetLParam(), 0);
  }
}

// Ten header bytes with the given type byte, method 3 and both parameters zero.
#define HEADER(type) type, 3, 0, 0, 0, 0, 0, 0, 0, 0

// Trailing bytes after a zero form one more text even without their own zero, but a final zero
// opens no empty text. Two zeros alone give two empty texts. Types 0 and 7 leave the bytes after
// the header unread.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    SharedMessageDecodeTest,
    ::testing::Values(
        DecodeCase{"NineBytesFail", {1, 3, 0, 0, 0, 0, 0, 0, 0}, 0, 0, {}},
        DecodeCase{"EmptyFails", {}, 0, 0, {}},
        DecodeCase{"HeaderOnlyHasNoTexts", {HEADER(1)}, 1, 1, {}},
        DecodeCase{"LastTextWithoutZeroIsWhole",
                   {HEADER(1), 'a', 0, 'x', 'y', 'z'},
                   1,
                   1,
                   {u"a", u"xyz"}},
        DecodeCase{"FinalZeroAddsNoEmptyText", {HEADER(1), 'a', 'b', 0}, 1, 1, {u"ab"}},
        DecodeCase{"ZerosAreEmptyTexts", {HEADER(1), 0, 0}, 1, 1, {u"", u""}},
        DecodeCase{"PlainIgnoresTrailingBytes", {HEADER(0), 'a', 0}, 1, 0, {}},
        DecodeCase{"UnknownTypeIsKeptWithoutTexts", {HEADER(7), 'a', 0}, 1, 7, {}},
        DecodeCase{"MalformedUtf8IsReplaced", {HEADER(1), 0xC3, 0}, 1, 1, {u"\uFFFD"}}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// A type byte outside the enum is kept on decode and written back unchanged, with no text bytes
// appended.
TEST(SharedMessageTest, UnknownTypeReadsBackUnchanged) {
  const std::vector<unsigned char> bytes{HEADER(7)};
  KesSharedMessage message;
  ASSERT_EQ(message.FromBuffer(bufferOf(bytes)), 1);
  KesBuffer out;
  message.ToBuffer(out);
  EXPECT_EQ(bytesOf(out), bytes);
}

// A 10-byte buffer filled with 0xAA keeps its storage and has every byte overwritten. A 64-byte
// buffer does not match the size needed and ends up 10 bytes long.
TEST(SharedMessageTest, ToBufferReusesABufferOfTheRightSizeAndZeroesIt) {
  KesSharedMessage message(1, SharedMessageTypePlain);
  KesBuffer out(10);
  std::fill(out.GetByteBuffer(), out.GetByteBuffer() + 10, 0xAA);
  const unsigned char* before = out.GetByteBuffer();
  message.ToBuffer(out);
  EXPECT_EQ(out.GetByteBuffer(), before);
  EXPECT_EQ(bytesOf(out), (std::vector<unsigned char>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));

  KesBuffer longer(64);
  message.ToBuffer(longer);
  EXPECT_EQ(longer.Size(), 10u);
}

TEST(SharedMessageTest, GetTextOutOfRangeIsEmpty) {
  KesSharedMessage message(1, SharedMessageTypeTexts);
  message.AppendText(u"only");
  EXPECT_EQ(message.GetText(0), u"only");
  EXPECT_TRUE(message.GetText(1).IsEmpty());
  EXPECT_TRUE(message.GetText(-1).IsEmpty());
}

// wParam 0xFFFFFFFF prints as -1, so the description shows it as signed. A plain message gets no
// text lines at all.
TEST(SharedMessageTest, FullDescriptionListsTheTextsWithTheirIndexes) {
  KesSharedMessage message(144, SharedMessageTypeTexts);
  message.SetWParam(0xFFFFFFFFu);
  message.SetLParam(12);
  message.AppendText(u"first");
  message.AppendText(u"\u65e5");
  EXPECT_EQ(message.FullDescription(),
            u"KesSharedMessage ( Method: 144, WParam: -1, LParam: 12 )\r\n0 ) first\r\n1 ) \u65e5");

  KesSharedMessage plain(3, SharedMessageTypePlain);
  EXPECT_EQ(plain.FullDescription(), u"KesSharedMessage ( Method: 3, WParam: 0, LParam: 0 )");
}

// With at most 3 texts of 3 characters, "abcdef" becomes "abc ( 3 more characters )". "xyz" fits
// exactly and gets no note, the empty text prints as "2 ) ", and the fourth is counted in the last
// line. Limits above the content give the full description.
TEST(SharedMessageTest, BoundedDescriptionCutsTextsAndCountsWhatItLeftOut) {
  KesSharedMessage message(1, SharedMessageTypeTexts);
  message.AppendText(u"abcdef");
  message.AppendText(u"xyz");
  message.AppendText(u"");
  message.AppendText(u"left out");
  EXPECT_EQ(message.BoundedDescription(3, 3),
            u"KesSharedMessage ( Method: 1, WParam: 0, LParam: 0 )\r\n0 ) abc ( 3 more characters )"
            u"\r\n1 ) xyz\r\n2 ) \r\n( 1 more texts )");
  EXPECT_EQ(message.BoundedDescription(16, 256), message.FullDescription());
}

// After a ten-byte texts header, 1000 zeros with limit 64 stop counting at 65, one past the limit.
// 64 zeros give exactly 64, and 'a', 0, 0, 0 gives 3 because the final zero adds no text.
TEST(SharedMessageTest, CountTextsInStopsPastTheLimit) {
  struct Case {
    std::vector<unsigned char> body;
    size_t limit;
    size_t count;
  };
  const Case cases[] = {
      {{}, 64, 0},
      {{'a', 0, 'b'}, 64, 2},
      {{'a', 0, 0, 0}, 64, 3},
      {std::vector<unsigned char>(1000, 0), 64, 65},
      {std::vector<unsigned char>(64, 0), 64, 64},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bytes = {1, 7, 0, 0, 0, 0, 0, 0, 0, 0};
    bytes.insert(bytes.end(), c.body.begin(), c.body.end());
    EXPECT_EQ(KesSharedMessage::CountTextsIn(bytes.data(), bytes.size(), c.limit), c.count)
        << c.body.size();
    // Past the limit the count is capped at limit + 1, so only counts within the limit can match a
    // full FromBytes decode.
    if (c.count <= c.limit) {
      KesSharedMessage decoded;
      decoded.FromBytes(bytes.data(), bytes.size());
      EXPECT_EQ(static_cast<size_t>(decoded.CountOfTexts()), c.count);
    }
  }
}

}  // namespace
}  // namespace kes
