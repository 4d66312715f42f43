/*
 * Tests TavLayout's measuring and layout codes, plus TavNullableValue equality. The main test
 * crosses every mix of lead, trail and size values on each axis and compares the result with a
 * table; odd parent sizes are used so the centring truncation shows.
 */
#include <gtest/gtest.h>

#include "TavLayout.h"

namespace tav {
namespace {

// Parent 101 x 201 at (10, 20): odd sizes so that centring truncates each half.
constexpr TavRect kParent{10, 20, 111, 221};

// One row per mix of set values on one axis, with the begin and end it must give when resolved.
struct Axis {
  const char* name;
  bool lead, trail, size;
  // False when this mix cannot be measured; begin and end are then unused.
  bool resolved;
  // For example W alone: 10 + 101 / 2 - 31 / 2 = 10 + 50 - 15 = 45, end 45 + 31 = 76.
  int begin, end;
};

// L = 5, R = 7, W = 31.
constexpr Axis kHorizontal[] = {
    {"none", false, false, false, false, 0, 0}, {"L", true, false, false, false, 0, 0},
    {"R", false, true, false, false, 0, 0},     {"W", false, false, true, true, 45, 76},
    {"LR", true, true, false, true, 15, 104},   {"LW", true, false, true, true, 15, 46},
    {"RW", false, true, true, true, 73, 104},   {"LRW", true, true, true, true, 15, 46},
};
// T = 3, B = 9, H = 41.
constexpr Axis kVertical[] = {
    {"none", false, false, false, false, 0, 0}, {"T", true, false, false, false, 0, 0},
    {"B", false, true, false, false, 0, 0},     {"H", false, false, true, true, 100, 141},
    {"TB", true, true, false, true, 23, 212},   {"TH", true, false, true, true, 23, 64},
    {"BH", false, true, true, true, 171, 212},  {"TBH", true, true, true, true, 23, 64},
};

// 8 x 8 mixes. With a size present the lead wins over the trail, so LRW gives the same result as
// LW.
TEST(TavLayoutTest, EveryCombinationOfValuesMeasuresAsTheRulesSay) {
  for (const Axis& h : kHorizontal) {
    for (const Axis& v : kVertical) {
      TavLayout layout;
      if (h.lead)
        layout.L = 5u;
      if (h.trail)
        layout.R = 7u;
      if (h.size)
        layout.W = 31u;
      if (v.lead)
        layout.T = 3u;
      if (v.trail)
        layout.B = 9u;
      if (v.size)
        layout.H = 41u;
      // An unresolved axis on either side makes the whole rectangle zero, as Measure requires.
      const TavRect expected =
          h.resolved && v.resolved ? TavRect{h.begin, v.begin, h.end, v.end} : TavRect{};
      // The row names are printed, so a failure shows which mix broke.
      EXPECT_EQ(layout.Measure(kParent), expected) << h.name << " + " << v.name;
    }
  }
}

TEST(TavLayoutTest, CentringTruncatesEachHalfSeparately) {
  TavLayout layout;
  layout.W = 3u;
  layout.H = 4u;
  // Parent width 5: 5 / 2 - 3 / 2 = 1; height 7: 7 / 2 - 4 / 2 = 1.
  EXPECT_EQ(layout.Measure({0, 0, 5, 7}), (TavRect{1, 1, 4, 5}));
}

TEST(TavLayoutTest, CodesPairLettersWithNumbers) {
  const unsigned int values[] = {1, 2, 3, 4, 5, 6};
  struct Case {
    const char16_t* code;
    size_t count;
    TavLayout expected;
  };
  // Builds the expected layout from letter and value pairs, independently of FromCode.
  auto make = [](std::initializer_list<std::pair<char, unsigned int>> parts) {
    TavLayout l;
    for (auto [letter, value] : parts) {
      switch (letter) {
        case 'l':
          l.L = value;
          break;
        case 'r':
          l.R = value;
          break;
        case 'w':
          l.W = value;
          break;
        case 't':
          l.T = value;
          break;
        case 'b':
          l.B = value;
          break;
        case 'h':
          l.H = value;
          break;
      }
    }
    return l;
  };
  const Case cases[] = {
      {u"ltwh", 4, make({{'l', 1}, {'t', 2}, {'w', 3}, {'h', 4}})},
      {u"rbwh", 4, make({{'r', 1}, {'b', 2}, {'w', 3}, {'h', 4}})},
      {u"wh", 6, make({{'w', 1}, {'h', 2}})},      // extra numbers are ignored
      {u"ltrbwh", 2, make({{'l', 1}, {'t', 2}})},  // the shorter list ends the pairing
      {u"lxtwh", 5, make({{'l', 1}, {'t', 3}, {'w', 4}, {'h', 5}})},  // x eats its number
      {u"LTWH", 4, TavLayout()},                                      // lower case only
  };
  for (const Case& c : cases) {
    // The code is narrowed to char only for the failure message.
    EXPECT_EQ(TavLayout::FromCode(c.code, values, c.count), c.expected)
        << std::string(c.code, c.code + std::char_traits<char16_t>::length(c.code));
  }
}

TEST(TavLayoutTest, OnlyLeftAndTopGiveAnEmptyRectangle) {
  const unsigned int values[] = {4, 6};
  // Neither W nor R is set, and neither H nor B, so neither axis resolves.
  EXPECT_TRUE(TavLayout::FromCode(u"lt", values, 2).Measure({0, 0, 100, 100}).IsZero());
}

TEST(TavNullableValueTest, EqualityAndNull) {
  TavNullableValue<int> a;
  TavNullableValue<int> b;
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(!a);
  a = 0;
  // A set zero is not equal to null; the value does not decide nullness.
  EXPECT_FALSE(a == b);
  b = 0;
  EXPECT_TRUE(a == b);
  a.SetNull();
  EXPECT_FALSE(a.HasValue());
  EXPECT_TRUE(TavNullableValue<int>::sNullValue == TavNullableValue<int>::NullValue());
}

}  // namespace
}  // namespace tav
