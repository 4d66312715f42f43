/*
 * Pins down KesString's observable contract with GoogleTest: null-pointer handling, copy and move
 * semantics, bounds behaviour of indexing, editing and extraction, and the rules of replace,
 * split, trim and case mapping. It also covers ordinal comparison, UTF-8 and locale (ANSI)
 * conversions, and number formatting and scanning. Strings are built from UTF-16 literals and
 * checked with operator== against char16_t literals, so most expectations also exercise that
 * comparison. Table-driven tests stream their inputs with << so a failing row identifies itself.
 */
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "KesBuffer.h"
#include "KesString.h"
#include "KesUnicode.h"

namespace kes {
namespace {

// A null const char16_t* counts as empty text wherever it is accepted as content. Construction
// gives an empty string, assignment clears the previous contents, and Append leaves the string
// untouched. The casts pick the char16_t overloads over the char ones.
TEST(KesStringTest, NullPointersGiveEmptyAndAppendNothing) {
  KesString s(static_cast<const char16_t*>(nullptr));
  EXPECT_TRUE(s.IsEmpty());
  s = u"abc";
  s = static_cast<const char16_t*>(nullptr);
  EXPECT_TRUE(s.IsEmpty());
  s = u"abc";
  s.Append(static_cast<const char16_t*>(nullptr));
  EXPECT_EQ(s, u"abc");
  // The narrow constructor with an explicit encoding follows the same null rule.
  EXPECT_TRUE(KesString(static_cast<const char*>(nullptr), KesStringEncodingUTF8).IsEmpty());
}

TEST(KesStringTest, CopiesAreIndependentAndMovesEmptyTheSource) {
  KesString a(u"hello");
  KesString b(a);
  b.AppendChar(u'!');
  EXPECT_EQ(a, u"hello");
  EXPECT_EQ(b, u"hello!");
  KesString c(std::move(b));
  EXPECT_EQ(c, u"hello!");
  EXPECT_EQ(b.GetLength(), 0);  // NOLINT: moved-from state is specified
  b = std::move(c);
  EXPECT_EQ(b, u"hello!");
}

// An index equal to the length is allowed and yields the terminator, as with a C string. For "ab",
// the indexes -1 and 3 must throw with kKesErrorInvalidArgument rather than return a value.
TEST(KesStringTest, GetAtYieldsNulAtLengthAndThrowsBeyond) {
  const KesString s(u"ab");
  EXPECT_EQ(s.GetAt(1), u'b');
  EXPECT_EQ(s.GetAt(2), u'\0');
  for (int bad : {-1, 3}) {
    try {
      s.GetAt(bad);
      FAIL() << bad;
    } catch (const KesStringException& e) {
      EXPECT_EQ(e.Code(), kKesErrorInvalidArgument);
    }
  }
}

// Unlike content parameters, a null pointer given to a comparison is an error: Compare,
// CompareNoCase, == and the reversed != all throw with kKesErrorFailure. The unary + turns each
// capture-less lambda into a plain function pointer, so the braced list has a single element type.
TEST(KesStringTest, NullInComparisonsIsAFailure) {
  const KesString s(u"a");
  const char16_t* null = nullptr;
  for (auto call : {+[](const KesString&x, const char16_t*p) { (void)x.Compare(p); },
                    +[](const KesString&x, const char16_t*p) { (void)x.CompareNoCase(p); },
                    +[](const KesString&x, const char16_t*p) { (void)(x == p); },
                    +[](const KesString&x, const char16_t*p) { (void)(p != x); }}) {
    try {
      call(s, null);
      FAIL();
    } catch (const KesStringException& e) {
      EXPECT_EQ(e.Code(), kKesErrorFailure);
    }
  }
}

// CopyTo's size counts the terminator, so "abc" needs 4 slots. Too small a size returns -1 and
// writes nothing (out[0] keeps 'x'). Enough room returns the length without the NUL.
TEST(KesStringTest, CopyToNeedsRoomForTheNul) {
  const KesString s(u"abc");
  char16_t out[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(s.CopyTo(out, 3), -1);
  EXPECT_EQ(out[0], u'x');
  EXPECT_EQ(s.CopyTo(out, 4), 3);
  EXPECT_EQ(std::u16string(out), u"abc");
}

TEST(KesStringTest, EditingClampsIndexes) {
  struct Case {
    const char16_t* start;
    int index;
    int count;
    const char16_t* afterDelete;
  };
  // The rows trace the clamping. Index -3 becomes 0 and deletes "ab". Count 100 from index 4 stops
  // at the end. Index 6 (equal to the length) or a negative count deletes nothing. Delete returns
  // the new length.
  const Case cases[] = {
      {u"abcdef", 1, 2, u"adef"},   {u"abcdef", -3, 2, u"cdef"},   {u"abcdef", 4, 100, u"abcd"},
      {u"abcdef", 6, 1, u"abcdef"}, {u"abcdef", 2, -1, u"abcdef"},
  };
  for (const Case& c : cases) {
    KesString s(c.start);
    EXPECT_EQ(s.Delete(c.index, c.count), static_cast<int>(std::u16string(c.afterDelete).size()));
    EXPECT_EQ(s, c.afterDelete) << c.index << "," << c.count;
  }

  KesString s(u"ac");
  // Insert clamps the same way: -5 inserts at the front, 99 at the end, and empty text changes
  // nothing. Each call returns the resulting length.
  EXPECT_EQ(s.Insert(1, u"b"), 3);
  EXPECT_EQ(s.Insert(-5, u"<"), 4);
  EXPECT_EQ(s.Insert(99, u">"), 5);
  EXPECT_EQ(s.Insert(2, u""), 5);
  EXPECT_EQ(s, u"<abc>");
  // Text taken from the string itself stays valid while it grows.
  s.Append(s.GetString());
  // After the Append, "<abc>" has doubled to 10 units; inserting the string into itself at 0
  // doubles it again to 20.
  s.Insert(0, s.GetString());
  EXPECT_EQ(s, u"<abc><abc><abc><abc>");
}

TEST(KesStringTest, ReplaceIsLeftToRightAndNonOverlapping) {
  struct Case {
    const char16_t* text;
    const char16_t* from;
    const char16_t* to;
    int count;
    const char16_t* result;
  };
  // Matches are found left to right and the scan resumes after each replacement. So "aaaa" yields
  // two matches, while "aaa" yields one and keeps a trailing 'a'. An empty pattern replaces
  // nothing. The return value is the number of replacements.
  const Case cases[] = {
      {u"aaaa", u"aa", u"b", 2, u"bb"}, {u"aaa", u"aa", u"b", 1, u"ba"},
      {u"abc", u"", u"x", 0, u"abc"},   {u"a.b.c", u".", u"::", 2, u"a::b::c"},
      {u"abc", u"abc", u"", 1, u""},    {u"abc", u"x", u"y", 0, u"abc"},
  };
  for (const Case& c : cases) {
    KesString s(c.text);
    EXPECT_EQ(s.Replace(KesString(c.from), KesString(c.to)), c.count);
    EXPECT_EQ(s, c.result);
  }
  KesString s(u"a-b-c");
  EXPECT_EQ(s.Replace(u'-', u'+'), 2);
  // Replacing a character with itself reports 0, not the two occurrences.
  EXPECT_EQ(s.Replace(u'+', u'+'), 0);
  EXPECT_EQ(s, u"a+b+c");
}

TEST(KesStringTest, TrimCaseAndReverse) {
  // Trim removes ASCII whitespace and the ideographic space U+3000 at both ends but keeps inner
  // spaces. In the case rows, Ä and the Greek capitals map both ways, while ß stays as it is under
  // MakeUpper. Each case starts from a fresh copy of mixed.
  KesString s(u" \t\r\n x y \u3000");
  EXPECT_EQ(s.Trim(), u"x y");
  KesString mixed(u"ÄbC Straße ΣΑ");
  EXPECT_EQ(KesString(mixed).MakeLower(), u"äbc straße σα");
  EXPECT_EQ(KesString(mixed).MakeUpper(), u"ÄBC STRAßE ΣΑ");
  EXPECT_EQ(KesString(u"abc").MakeReverse(), u"cba");
}

TEST(KesStringTest, SearchingAndExtracting) {
  const KesString s(u"hello world");
  // A start equal to the length (11) is valid, and an empty needle matches there. A start of 12, a
  // negative start and a null needle all return -1 instead of throwing.
  EXPECT_EQ(s.Find(u"o"), 4);
  EXPECT_EQ(s.Find(u"o", 5), 7);
  EXPECT_EQ(s.Find(u"", 11), 11);
  EXPECT_EQ(s.Find(u"o", 12), -1);
  EXPECT_EQ(s.Find(u"o", -1), -1);
  EXPECT_EQ(s.Find(nullptr), -1);
  EXPECT_EQ(s.Find(u"xyz"), -1);
  EXPECT_EQ(s.FindOneOf(u"wr"), 6);
  EXPECT_EQ(s.FindOneOf(u"#"), -1);
  EXPECT_EQ(s.ReverseFind(u'o'), 7);
  EXPECT_EQ(s.ReverseFind(u'#'), -1);

  struct Case {
    int first;
    int count;
    const char16_t* mid;
  };
  // Mid clamps like Delete: a first of -2 becomes 0 with the count kept, giving "he". A start at
  // or past the length, or a negative count, gives empty text.
  const Case cases[] = {{0, 5, u"hello"}, {-2, 2, u"he"}, {6, 100, u"world"},
                        {11, 1, u""},     {20, 1, u""},   {3, -1, u""}};
  for (const Case& c : cases) {
    EXPECT_EQ(s.Mid(c.first, c.count), c.mid) << c.first << "," << c.count;
  }
  EXPECT_EQ(s.Mid(6), u"world");
  EXPECT_EQ(s.Left(5), u"hello");
  EXPECT_EQ(s.Left(-1), u"");
  // Left and Right clamp their count: a negative count gives empty text, and more than the length
  // gives the whole string.
  EXPECT_EQ(s.Left(50), s);
  EXPECT_EQ(s.Right(5), u"world");
  EXPECT_EQ(s.Right(-1), u"");
  EXPECT_EQ(s.Right(50), s);
}

TEST(KesStringTest, SplitNeverProducesEmptyTokens) {
  struct Case {
    const char16_t* text;
    const char16_t* delimiters;
    std::u16string joined;  // tokens joined by '|'
  };
  // Runs of delimiters, leading or trailing delimiters and an empty input never produce empty
  // tokens. The delimiters argument is a set of single characters, so ",;" splits on either one.
  const Case cases[] = {
      {u"a,,b,", u",", u"a|b"}, {u",;a;,b", u",;", u"a|b"}, {u"", u",", u""},
      {u",,,", u",", u""},      {u"one", u",", u"one"},
  };
  for (const Case& c : cases) {
    const KesArray<KesString> tokens = KesString(c.text).Split(c.delimiters);
    std::u16string joined;
    for (int i = 0; i < tokens.GetCount(); ++i) {
      joined += (i ? u"|" : u"") + tokens[i].Str();
    }
    EXPECT_EQ(joined, c.joined);
  }
}

// Compare returns exactly -1, 0 or 1, and a proper prefix sorts before the longer string.
TEST(KesStringTest, CompareOrdersCodeUnitsUnsigned) {
  EXPECT_EQ(KesString(u"abc").Compare(u"abd"), -1);
  EXPECT_EQ(KesString(u"abc").Compare(u"abc"), 0);
  EXPECT_EQ(KesString(u"abc").Compare(u"ab"), 1);
  EXPECT_EQ(KesString(u"ab").Compare(u"abc"), -1);
  EXPECT_EQ(KesString(u"\uFFFF").Compare(u"a"), 1);  // unsigned, not signed
  EXPECT_TRUE(KesString(u"a") < KesString(u"b"));
  EXPECT_TRUE(KesString(u"b") > KesString(u"a"));
  EXPECT_EQ(KesString(u"HeLLo").CompareNoCase(u"hello"), 0);
  // CompareNoCase folds non-ASCII letters too. For "ÄB" against "äa", the first units are equal
  // after folding and 'b' > 'a', so the result is positive.
  EXPECT_LT(KesString(u"apple").CompareNoCase(u"BANANA"), 0);
  EXPECT_GT(KesString(u"ÄB").CompareNoCase(u"äa"), 0);
  EXPECT_EQ(KesString(u"a") + KesString(u"b"), u"ab");
  EXPECT_TRUE(u"x" == KesString(u"x"));
  EXPECT_TRUE(KesString(u"x") != KesString(u"y"));
}

TEST(KesStringTest, Utf8LengthsBuffersAndCopies) {
  KesString abc(u"abc");
  // UTF8Length includes the terminating NUL: "abc" gives 4, and 中 (3 UTF-8 bytes) also gives 4. An
  // empty string gives 0, not 1.
  EXPECT_EQ(abc.UTF8Length(), 4);
  EXPECT_EQ(KesString().UTF8Length(), 0);
  EXPECT_EQ(KesString().UTF8Buffer(true).Size(), 0u);
  EXPECT_EQ(KesString(u"中").UTF8Length(), 4);
  // When UTF8Buffer's flag is true the NUL is left out of the reported size; when false it is a
  // counted byte.
  const KesBuffer withNul = abc.UTF8Buffer(false);
  ASSERT_EQ(withNul.Size(), 4u);
  EXPECT_EQ(withNul[3], 0);
  const KesBuffer without = abc.UTF8Buffer(true);
  ASSERT_EQ(without.Size(), 3u);
  EXPECT_EQ(std::memcmp(without.GetCharBuffer(), "abc", 4), 0);  // the NUL is still there

  char out[8];
  std::memset(out, 'x', sizeof out);
  // UTF8CopyTo follows CopyTo's room rule: 3 bytes can't hold "abc" plus its NUL, so the call
  // returns -1 and writes nothing. With 8 bytes it returns 4, counting the NUL, and zero-fills the
  // rest, as the 8-byte comparison shows.
  EXPECT_EQ(abc.UTF8CopyTo(out, 3), -1);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(abc.UTF8CopyTo(out, 8), 4);
  EXPECT_EQ(std::string(out, 8), std::string("abc\0\0\0\0\0", 8));

  EXPECT_STREQ(abc.UTF8String(), "abc");
  EXPECT_STREQ(KesString().UTF8String(), "");
}

TEST(KesStringTest, StandardStringConversionsRoundTrip) {
  struct Case {
    std::string utf8;
    std::u16string text;
  } cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"\xE4\xB8\xAD\xE6\x96\x87 caf\xC3\xA9", u"中文 café"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KesString::FromUtf8(c.utf8).Str(), c.text) << c.utf8;
    EXPECT_EQ(KesString(c.text.c_str()).ToUtf8(), c.utf8) << c.utf8;
  }
  // Malformed input (the lone 0xFF) converts the same way through the static FromUtf8 and through
  // the member FromUTF8 with an explicit length.
  EXPECT_EQ(KesString::FromUtf8("ok\xFF").ToUtf8(), KesString().FromUTF8("ok\xFF", 3).ToUtf8());
}

TEST(KesStringTest, FromUtf8AndFromAnsiTreatEmptyInputDifferently) {
  KesString s(u"old");
  // For FromUTF8 a length of 0 means empty input and clears the string, but for FromAnsi it keeps
  // the previous contents. A length of -1 means NUL-terminated for both, and an empty
  // NUL-terminated ANSI input also keeps the contents.
  s.FromUTF8("new", 0);
  EXPECT_TRUE(s.IsEmpty());
  s = u"old";
  s.FromAnsi("new", 0);
  EXPECT_EQ(s, u"old");
  s.FromAnsi("", -1);
  EXPECT_EQ(s, u"old");
  s.FromAnsi("new", -1);
  EXPECT_EQ(s, u"new");
  // Conversion stops at the first NUL the input produces.
  s.FromUTF8("ab\0cd", 5);
  EXPECT_EQ(s, u"ab");
  s.FromUTF8("\xE4\xB8\xAD\xE6\x96\x87", -1);
  EXPECT_EQ(s, u"中文");
  EXPECT_EQ(stringWithUTF8("\xC3\xA9"), u"é");
  // Assigning a narrow literal decodes it as UTF-8, like stringWithUTF8 just above.
  s = "utf8 \xC3\xA9";
  EXPECT_EQ(s, u"utf8 é");
  KesBuffer bytes("xy", 2);
  EXPECT_EQ(KesString().FromUTF8(bytes), u"xy");
}

TEST(KesStringTest, AnsiFollowsTheLocaleCharacterSet) {
  // The tests run in the C locale, whose narrow set is ASCII: characters outside it
  // become '?' on the way out and U+FFFD on the way in.
  KesString s(u"a中b");
  // Under a UTF-8 locale, 中 passes through as its three bytes instead of being replaced.
  if (unicode::ansiIsUtf8()) {
    EXPECT_STREQ(s.AnsiString(),
                 "a\xE4\xB8\xAD"
                 "b");
  } else {
    EXPECT_STREQ(s.AnsiString(), "a?b");
    // AnsiLength counts the NUL: "a?b" plus its terminator is 4.
    EXPECT_EQ(s.AnsiLength(), 4);
    EXPECT_EQ(stringWithAnsi("x\xFFy"), u"x\uFFFDy");
  }
  EXPECT_EQ(stringWithAnsi("plain"), u"plain");
  char out[8];
  // Like UTF8CopyTo, and unlike CopyTo, AnsiCopyTo's result counts the NUL: "ok" gives 3.
  EXPECT_EQ(KesString(u"ok").AnsiCopyTo(out, 8), 3);
  EXPECT_STREQ(out, "ok");
}

TEST(KesStringTest, NumbersToText) {
  struct Case {
    KesString text;
    const char16_t* expected;
  };
  // The unsigned formatters print the value read as the signed type of the same width: 4294967295
  // gives -1, and 2147483648 gives INT32_MIN. Values inside the signed range print unchanged.
  const Case cases[] = {
      {KesString().FromInt32(-42), u"-42"},
      {KesString().FromUInt32(4294967295u), u"-1"},
      {KesString().FromUInt32(2147483648u), u"-2147483648"},
      {KesString().FromInt64(INT64_MIN), u"-9223372036854775808"},
      {KesString().FromUInt64(UINT64_MAX), u"-1"},
      {KesString().FromUInt64(1234567890123ull), u"1234567890123"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(KesStringTest, ScanOneNumber) {
  struct Case {
    const char16_t* text;
    int base;
    bool ok;
    int64_t value;
  };
  // ScanInt32 skips leading whitespace, accepts a sign and stops at the first unusable character.
  // It succeeds once at least one digit was read. Base 0 detects 0x (hex) and a leading 0 (octal,
  // so 017 is 15); "0xZ" reads only the 0. Out-of-range input saturates at INT32_MAX or INT32_MIN
  // rather than failing.
  const Case cases[] = {
      {u"  42abc", 10, true, 42},
      {u"   ", 10, false, 0},
      {u"", 10, false, 0},
      {u"abc", 10, false, 0},
      {u"-17", 10, true, -17},
      {u"+5", 10, true, 5},
      {u"0x1F", 0, true, 31},
      {u"0x1F", 16, true, 31},
      {u"0xZ", 0, true, 0},
      {u"017", 0, true, 15},
      {u"ff", 16, true, 255},
      {u"99999999999", 10, true, INT32_MAX},
      {u"-99999999999", 10, true, INT32_MIN},
      {u"-", 10, false, 0},
  };
  for (const Case& c : cases) {
    // The 12345 sentinel shows that a failed scan leaves the output untouched.
    int32_t value = 12345;
    EXPECT_EQ(KesString(c.text).ScanInt32(value, c.base), c.ok) << KesString(c.text).UTF8String();
    EXPECT_EQ(value, c.ok ? c.value : 12345);
  }
  uint32_t u = 0;
  // ScanUInt32 accepts "-1" as the wrapped value 4294967295 and saturates overflow at its maximum;
  // ScanUInt64 saturates at UINT64_MAX the same way.
  EXPECT_TRUE(KesString(u"-1").ScanUInt32(u));
  EXPECT_EQ(u, 4294967295u);
  EXPECT_TRUE(KesString(u"99999999999").ScanUInt32(u));
  EXPECT_EQ(u, 4294967295u);
  int64_t i64 = 0;
  EXPECT_TRUE(KesString(u"-9223372036854775808").ScanInt64(i64));
  EXPECT_EQ(i64, INT64_MIN);
  uint64_t u64 = 0;
  EXPECT_TRUE(KesString(u"18446744073709551615").ScanUInt64(u64));
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_TRUE(KesString(u"99999999999999999999").ScanUInt64(u64));
  EXPECT_EQ(u64, UINT64_MAX);
}

TEST(KesStringTest, ScanSeveralNumbers) {
  uint32_t values[4] = {};
  // The count caps how many values are stored: with 2, the "3" is never read and values[2] stays
  // 0. A count of 0 stores nothing.
  EXPECT_EQ(KesString(u"1, 2;3").ScanArrayUInt32(values, 2), 2);
  EXPECT_EQ(values[0], 1u);
  EXPECT_EQ(values[1], 2u);
  EXPECT_EQ(values[2], 0u);
  EXPECT_EQ(KesString(u"1, 2;3").ScanArrayUInt32(values, 0), 0);
  EXPECT_EQ(KesString(u"  ").ScanArrayUInt32(values, 4), 0);
  int32_t signedValues[4] = {};
  // Non-numeric text between numbers is skipped, but a '-' directly before digits is kept as the
  // sign.
  EXPECT_EQ(KesString(u"x-5 y 7z").ScanArrayInt32(signedValues, 4), 2);
  EXPECT_EQ(signedValues[0], -5);
  EXPECT_EQ(signedValues[1], 7);
}

// ObjString gives the text, and CopyObj gives a new heap object that the caller owns, here freed
// by the unique_ptr.
TEST(KesStringTest, ObjectFace) {
  const KesString s(u"me");
  EXPECT_EQ(s.ObjString(), u"me");
  std::unique_ptr<KesObject> copy(s.CopyObj());
  EXPECT_EQ(copy->ObjString(), u"me");
}

}  // namespace
}  // namespace kes
