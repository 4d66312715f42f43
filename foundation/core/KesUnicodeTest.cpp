/*
 * Tests the UTF-8 converters on every BMP character, on random supplementary characters, on
 * malformed bytes and on lone surrogates, and checks case mapping and white space.
 */
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "KesUnicode.h"

namespace kes::unicode {
namespace {

// Returns the decoding as a value so that expectations can compare it directly.
std::u16string decode(std::string_view bytes) {
  std::u16string out;
  utf8ToUtf16(bytes, out);
  return out;
}

TEST(KesUnicodeTest, EveryBmpCodePointRoundTrips) {
  std::u16string all;
  // Starts at 1 because a NUL would end decoding, and skips D800..DFFF because those units are not
  // characters on their own.
  for (uint32_t c = 1; c <= 0xFFFF; ++c) {
    if (c < 0xD800 || c > 0xDFFF) {
      all.push_back(static_cast<char16_t>(c));
    }
  }
  const std::string utf8 = utf16ToUtf8(all);
  EXPECT_EQ(utf8.size(), utf8Length(all));
  EXPECT_EQ(decode(utf8), all);
}

TEST(KesUnicodeTest, RandomSurrogatePairsRoundTrip) {
  // Fixed seed, so every run checks the same 20000 code points from U+10000 to U+10FFFF.
  std::mt19937 rng(7);
  std::u16string text;
  for (int i = 0; i < 20000; ++i) {
    const uint32_t cp = 0x10000 + rng() % 0x100000;
    text.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
    text.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    // About one pair in three is followed by 'a', which mixes one- and four-byte sequences at
    // shifting offsets into the eight-byte fast path.
    if (rng() % 3 == 0) {
      text.push_back(u'a');
    }
  }
  const std::string utf8 = utf16ToUtf8(text);
  EXPECT_EQ(utf8.size(), utf8Length(text));
  EXPECT_EQ(decode(utf8), text);
}

TEST(KesUnicodeTest, MalformedUtf8BecomesOneReplacementPerMaximalSubpart) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string text;
  };
  // For "above U+10FFFF", F4 allows only 80..8F next, so F4 alone is one subpart and 90, 80, 80
  // are each stray continuation bytes: four replacements. In the fast-path case the first eight
  // bytes hold the NUL, so that block goes byte by byte and stops there.
  const Case cases[] = {
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated at end", "a\xE4\xB8", u"a\uFFFD"},
      {"truncated before ASCII", "\xE4\xB8z", u"\uFFFDz"},
      {"lone continuation", "\x80x", u"\uFFFDx"},
      {"invalid lead", "\xFF\xFE", u"\uFFFD\uFFFD"},
      {"truncated four-byte", "\xF0\x9F\x98", u"\uFFFD"},
      {"valid four-byte", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"stops at NUL", std::string("ab\0cd", 5), u"ab"},
      {"NUL inside the fast path", std::string("abcdefg\0hijklmnop", 17), u"abcdefg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.bytes), c.text) << c.name;
  }
}

TEST(KesUnicodeTest, LoneSurrogatesEncodeAsReplacement) {
  const std::u16string text{u'a', char16_t(0xD800), u'b', char16_t(0xDC00)};
  EXPECT_EQ(utf16ToUtf8(text),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(utf8Length(text), 8u);
}

TEST(KesUnicodeTest, CaseAndSpaceFollowUnicode) {
  EXPECT_EQ(toLower(u'A'), u'a');
  EXPECT_EQ(toUpper(u'z'), u'Z');
  EXPECT_EQ(toLower(u'Ä'), u'ä');
  EXPECT_EQ(toUpper(u'ж'), u'Ж');
  // A character without case maps to itself.
  EXPECT_EQ(toLower(u'中'), u'中');
  EXPECT_TRUE(isSpace(u' '));
  EXPECT_TRUE(isSpace(u'\t'));
  // U+3000 is white space only through the C.UTF-8 tables, not the ASCII test.
  EXPECT_TRUE(isSpace(u'\u3000'));
  EXPECT_FALSE(isSpace(u'x'));
}

}  // namespace
}  // namespace kes::unicode
