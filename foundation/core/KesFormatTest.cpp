/*
 * Checks that KesString's FormatString, Format and AppendFormat follow the Windows printf
 * conventions in both wide and narrow formats. Each test builds strings and compares them with
 * literal expected text, mostly through ToUtf8.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "KesString.h"

namespace kes {
namespace {

TEST(KesFormatTest, WideFormatsFollowTheWindowsConventions) {
  const char16_t* wide = u"wide";
  const char* narrow = "narrow";
  struct Case {
    KesString got;
    const char* expected;
  };
  // Rows show edge cases: "%hd" keeps the low 16 bits (70000 - 65536 = 4464), "%hhd" the low 8
  // bits (300 - 256 = 44), "%.0d" prints nothing for zero, and an unknown conversion or a trailing
  // "%" is copied as it stands.
  const Case cases[] = {
      {KesString::FormatString(u"%s|%S", wide, narrow), "wide|narrow"},
      {KesString::FormatString(u"%hs|%ls|%ws", narrow, wide, wide), "narrow|wide|wide"},
      {KesString::FormatString(u"%c%C%hc%lc", u'中', 'n', 'h', u'l'), "中nhl"},
      {KesString::FormatString(u"%s|%S", static_cast<const char16_t*>(nullptr),
                               static_cast<const char*>(nullptr)),
       "(null)|(null)"},
      {KesString::FormatString(u"%d %i %u", -5, 7, 4294967295u), "-5 7 4294967295"},
      {KesString::FormatString(u"%ld %lu", int32_t{-1}, uint32_t{3000000000u}), "-1 3000000000"},
      {KesString::FormatString(u"%I64d %I64u %lld", INT64_MIN, UINT64_MAX, int64_t{-2}),
       "-9223372036854775808 18446744073709551615 -2"},
      {KesString::FormatString(u"%I32d %zu %Iu", int32_t{9}, size_t{10}, size_t{11}), "9 10 11"},
      {KesString::FormatString(u"%hd %hu %hhd", 70000, 70000, 300), "4464 4464 44"},
      {KesString::FormatString(u"%x %X %o %#x %#X %#o", 255u, 255u, 8u, 255u, 255u, 8u),
       "ff FF 10 0xff 0XFF 010"},
      {KesString::FormatString(u"[%5d|%-5d|%05d|%+d|% d|%.3d|%.0d]", 42, 42, -42, 42, 42, 7, 0),
       "[   42|42   |-0042|+42| 42|007|]"},
      {KesString::FormatString(u"[%*d|%-*d|%.*d]", 4, 1, 4, 2, 3, 3), "[   1|2   |003]"},
      {KesString::FormatString(u"[%*d]", -4, 1), "[1   ]"},
      {KesString::FormatString(u"[%6s|%-6s|%.2s|%.2S]", u"ab", u"ab", u"abcdef", "abcdef"),
       "[    ab|ab    |ab|ab]"},
      {KesString::FormatString(u"%02X%02X", 0x0Au, 0xB0u), "0AB0"},
      {KesString::FormatString(u"%.2f %e %G %g", 3.14159, 12345.678, 0.0001, 100000.0),
       "3.14 1.234568e+04 0.0001 100000"},
      {KesString::FormatString(u"%8.3f|%-8.1f|", -2.5, 2.25), "  -2.500|2.2     |"},
      {KesString::FormatString(u"100%% %q"), "100% %q"},
      {KesString::FormatString(u"end%"), "end%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.ToUtf8(), c.expected);
  }
}

TEST(KesFormatTest, PointersPrintAtFullWidthInUpperCase) {
  const KesString s = KesString::FormatString(u"%p", reinterpret_cast<void*>(0xABCDEF));
  // On a 64-bit build the field is 16 hex digits, so ten zeros come before the six of ABCDEF.
  EXPECT_EQ(s.ToUtf8(), std::string(sizeof(void*) * 2 - 6, '0') + "ABCDEF");
}

TEST(KesFormatTest, NarrowFormatsDecodeWithTheirEncoding) {
  // In a narrow format "%s" takes narrow bytes decoded by the format's encoding, and "%S" takes
  // wide text.
  EXPECT_EQ(KesString::FormatString(KesStringEncodingUTF8, "%s=%S %d", "\xE4\xB8\xAD", u"文", 3),
            u"中=文 3");
  KesString s(u"keep");
  // An encoding value that is neither UTF-8 nor ANSI makes Format leave the existing value
  // untouched.
  s.Format(static_cast<KesStringEncoding>(7), "%d", 1);
  EXPECT_EQ(s, u"keep");
  s.Format(KesStringEncodingAnsi, "%s-%d", "ansi", 2);
  EXPECT_EQ(s, u"ansi-2");
  // 1 << 40 is 1099511627776, which needs the 64-bit argument.
  s.AppendFormat(KesStringEncodingUTF8, "+%I64d", int64_t{1} << 40);
  EXPECT_EQ(s, u"ansi-2+1099511627776");
  // Any encoding other than ANSI appends as UTF-8.
  s.AppendFormat(static_cast<KesStringEncoding>(9), " %s", "\xC3\xA9");
  EXPECT_EQ(s, u"ansi-2+1099511627776 é");
}

TEST(KesFormatTest, AppendFormatAddsToTheValue) {
  KesString s(u"a");
  s.AppendFormat(u"%d%s", 1, u"b");
  EXPECT_EQ(s, u"a1b");
  // The argument points into the buffer that Format replaces, so the text must be read before the
  // value is overwritten.
  s.Format(u"%s", s.GetString());  // the argument may be the string itself
  EXPECT_EQ(s, u"a1b");
}

TEST(KesFormatTest, LongOutputIsNotTruncated) {
  const std::u16string big(100000, u'x');
  const KesString s = KesString::FormatString(u"<%s>%1000d", big.c_str(), 1);
  // 100000 characters plus the two brackets make 100002, and the 1000-wide field adds 1000 more.
  EXPECT_EQ(s.GetLength(), 100002 + 1000);
  const KesString f = KesString::FormatString(u"%.300f", 1e300);
  // 1e300 has 301 integer digits, then the point and 300 decimals.
  EXPECT_EQ(f.GetLength(), 301 + 1 + 300);
}

}  // namespace
}  // namespace kes
