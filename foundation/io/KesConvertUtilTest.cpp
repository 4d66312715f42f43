/*
 * Checks the form encoding in four ways: fixed pairs both ways, decoding of escapes that are not
 * well formed, a seeded random round trip over a small character pool, and the shape of generated
 * UUIDs.
 */
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "KesConvertUtil.h"
#include "KesStringUtil.h"

namespace kes {
namespace {

using convertUtil::urlDecode;
using convertUtil::urlEncode;

TEST(ConvertUtilTest, UrlEncodingFollowsTheFormRules) {
  struct Case {
    const char16_t* text;
    const char16_t* encoded;
  };
  const Case cases[] = {
      {u"a b", u"a+b"},
      {u"&", u"%26"},
      {u"桌", u"%E6%A1%8C"},
      {u"AZaz09-_.~", u"AZaz09-_.~"},
      {u"+%/?=#", u"%2B%25%2F%3F%3D%23"},
      {u"😀", u"%F0%9F%98%80"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(urlEncode(KesString(c.text)), c.encoded);
    // Each expected encoding is also decoded, so every pair must round-trip in both directions.
    EXPECT_EQ(urlDecode(KesString(c.encoded)), c.text);
  }
}

TEST(ConvertUtilTest, UrlDecodingPassesWhatIsNotAnEscape) {
  struct Case {
    const char16_t* encoded;
    const char16_t* text;
  };
  const Case cases[] = {
      {u"%e6%a1%8c", u"桌"},  // lower-case digits
      {u"100%", u"100%"},     // "%" at the end
      {u"%4", u"%4"},         // one digit only
      {u"%zz%41", u"%zzA"},   // not hexadecimal, then a good escape
      {u"%%41", u"%A"},       {u"a+b%20c", u"a b c"},
      {u"%E6%A1", u"\uFFFD"},  // a cut UTF-8 sequence
      {u"ab%00cd", u"ab"},     // the text ends at a decoded NUL
      {u"桌+", u"桌 "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(urlDecode(KesString(c.encoded)), c.text);
  }
}

TEST(ConvertUtilTest, EncodeThenDecodeGivesTheText) {
  // The fixed seed makes the 200 generated texts the same on every run.
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::u16string text;
    for (int i = 0; i < 20; ++i) {
      const char16_t pool[] = u" +%&=azAZ09~.桌面版é\t";
      // Subtracting one leaves out the pool's terminating NUL: the array has 19 elements, so
      // indexes run from 0 to 17.
      text.push_back(pool[rng() % (sizeof(pool) / sizeof(pool[0]) - 1)]);
    }
    const KesString original(text.c_str());
    const KesString encoded = urlEncode(original);
    for (char16_t ch : encoded.Str()) {
      // Plain ASCII with no raw space is expected, because a space becomes "+" and every byte
      // outside the passing set becomes an escape.
      ASSERT_LT(ch, 0x80);
      ASSERT_NE(ch, u' ');
    }
    EXPECT_EQ(urlDecode(encoded), original);
  }
}

TEST(StringUtilTest, UuidsAreRandomVersionFour) {
  KesString previous;
  for (int i = 0; i < 100; ++i) {
    const KesString uuid = stringUtil::UuidString();
    ASSERT_EQ(uuid.GetLength(), 36);
    for (int at = 0; at < 36; ++at) {
      const char16_t ch = uuid.GetAt(at);
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        ASSERT_EQ(ch, u'-');
      } else {
        ASSERT_TRUE((ch >= u'0' && ch <= u'9') || (ch >= u'a' && ch <= u'f')) << at;
      }
    }
    // Position 14 holds the version digit, and position 19 holds the variant, whose top bits allow
    // only 8, 9, a or b.
    EXPECT_EQ(uuid.GetAt(14), u'4');
    const char16_t variant = uuid.GetAt(19);
    EXPECT_TRUE(variant == u'8' || variant == u'9' || variant == u'a' || variant == u'b');
    // Only consecutive results are compared, so this catches an immediate repeat, not every
    // duplicate.
    EXPECT_NE(uuid, previous);
    previous = uuid;
  }
}

}  // namespace
}  // namespace kes
