/*
 * Checks KesBuffer's Base64 and hexadecimal conversions, its sizing and its copy rules, against
 * fixed values and against random round trips.
 */
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "KesBuffer.h"
#include "KesString.h"

namespace kes {
namespace {

TEST(KesBufferTest, Base64AndHexRoundTrip) {
  const unsigned char bytes[] = {1, 2, 3};
  KesBuffer b(bytes, 3);
  EXPECT_EQ(b.GetBase64(), u"AQID");
  EXPECT_EQ(b.GetHexString(), u"010203");
  // A space, a CR LF pair and stray '=', '-' and '*' must not change the result, because every
  // character outside the alphabet is skipped.
  for (const char16_t* text : {u"AQID", u"AQ ID\r\n", u"A=Q-I*D"}) {
    KesBuffer d;
    d.FromBase64(KesString(text));
    ASSERT_EQ(d.Size(), 3u) << std::u16string(text).size();
    EXPECT_EQ(std::memcmp(d.GetByteBuffer(), bytes, 3), 0);
  }
  KesBuffer h;
  h.FromHex(KesString(u"010203"));
  ASSERT_EQ(h.Size(), 3u);
  EXPECT_EQ(std::memcmp(h.GetByteBuffer(), bytes, 3), 0);

  // The fixed seed keeps the random bytes the same on every run. Sizes 0 to 39 cover each
  // remainder of division by three many times, so every padding branch runs in both directions.
  std::mt19937 rng(3);
  for (unsigned size = 0; size < 40; ++size) {
    KesBuffer r(size);
    for (unsigned i = 0; i < size; ++i) {
      r.GetByteBuffer()[i] = static_cast<unsigned char>(rng());
    }
    KesBuffer back;
    back.FromBase64(r.GetBase64());
    ASSERT_EQ(back.Size(), size);
    EXPECT_EQ(std::memcmp(back.GetByteBuffer(), r.GetByteBuffer(), size), 0);
    back.FromHex(r.GetHexString());
    ASSERT_EQ(back.Size(), size);
    EXPECT_EQ(std::memcmp(back.GetByteBuffer(), r.GetByteBuffer(), size), 0);
  }
}

TEST(KesBufferTest, Base64PaddingAndDecodingEdges) {
  struct Case {
    const char* bytes;
    const char16_t* base64;
  };
  // These cover no bytes, one and two leftover bytes, a full group, and a second group that ends
  // with one leftover byte.
  const Case cases[] = {
      {"", u""}, {"f", u"Zg=="}, {"fo", u"Zm8="}, {"foo", u"Zm9v"}, {"foob", u"Zm9vYg=="}};
  for (const Case& c : cases) {
    KesBuffer b;
    b.AssignString(c.bytes, true);
    EXPECT_EQ(b.GetBase64(), c.base64);
  }
  KesBuffer d;
  KesString withNul(u"Zm9v");
  withNul.AppendChar(u'\0');
  withNul.Append(u"Yg==");
  d.FromBase64(withNul);  // decoding stops at the NUL
  EXPECT_EQ(d.Size(), 3u);
  // Unpadded text still decodes: the two trailing characters give the fourth byte.
  d.FromBase64(KesString(u"Zm9vYg"));
  EXPECT_EQ(d.Size(), 4u);
  d.FromHex(KesString(u"ABC"));  // the odd digit is ignored
  ASSERT_EQ(d.Size(), 1u);
  EXPECT_EQ(d[0], 0xAB);
}

TEST(KesBufferTest, AllocationSizesAndCopies) {
  KesBuffer b(4);
  EXPECT_EQ(b.Size(), 4u);
  EXPECT_EQ(b[0] | b[1] | b[2] | b[3], 0);
  b.GetByteBuffer()[0] = 9;
  unsigned char* data = b.GetByteBuffer();
  EXPECT_EQ(b.Allocate(4), data);  // same size: kept and zeroed
  EXPECT_EQ(b[0], 0);

  // A size that is equal or larger is refused, and the size stays as it was.
  EXPECT_FALSE(b.ShrinkTo(4));
  EXPECT_FALSE(b.ShrinkTo(9));
  EXPECT_EQ(b.Size(), 4u);
  EXPECT_TRUE(b.ShrinkTo(2));
  EXPECT_EQ(b.Size(), 2u);

  KesBuffer s;
  // Keeping the terminator makes "abc" four bytes long, with the last byte zero.
  s.AssignString("abc", false);
  EXPECT_EQ(s.Size(), 4u);
  EXPECT_EQ(s[3], 0);
  KesBuffer t(s);
  t.Append(s);
  EXPECT_EQ(t.Size(), 8u);
  EXPECT_EQ(std::memcmp(t.GetCharBuffer(), "abc\0abc\0", 8), 0);
  KesBuffer moved(std::move(t));
  EXPECT_EQ(t.Size(), 0u);  // NOLINT: moved-from state is specified
  EXPECT_EQ(t.GetByteBuffer(), nullptr);
  // Assigning a buffer to itself must keep its eight bytes.
  moved = moved;
  EXPECT_EQ(moved.Size(), 8u);
  moved.Swap(s);
  EXPECT_EQ(moved.Size(), 4u);
  EXPECT_EQ(s.Size(), 8u);
  s.Clear();
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(s.GetByteBuffer(), nullptr);
  EXPECT_EQ(KesBuffer(7).ObjString(), u"[KesBuffer: 7]");
}

TEST(KesBufferTest, CopyToIsCutAtTheEnd) {
  KesBuffer b("abcdef", 6);
  unsigned char out[8] = {};
  // From position 4, six bytes leave only two, so asking for ten copies two.
  EXPECT_EQ(b.CopyTo(out, 4, 10), 2);
  EXPECT_EQ(out[0], 'e');
  EXPECT_EQ(b.CopyTo(out, 6, 1), 0);
  EXPECT_EQ(b.CopyTo(out, 1, 3), 3);
  EXPECT_EQ(std::memcmp(out, "bcd", 3), 0);
}

}  // namespace
}  // namespace kes
