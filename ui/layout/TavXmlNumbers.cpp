/*
 * Parses XML attribute text into unsigned and signed ints, RGB colours and four-value stretching
 * margins. Each parser rests on parseDigits, which takes only decimal digits and fails as soon as
 * the running value passes its limit. Whole integers allow no spaces, and only the signed parser
 * allows a leading sign. Comma-separated parts are trimmed of spaces and tabs first. On failure
 * the int parsers return an empty value and the others return false without touching their output.
 */
#include "TavXmlNumbers.h"

#include <array>
#include <limits>

namespace tav {

namespace {

bool isDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

// Returns -1 for anything that is not a hex digit, which the caller treats as failure.
int hexValue(char16_t c) {
  if (isDigit(c)) {
    return c - u'0';
  }
  if (c >= u'a' && c <= u'f') {
    return c - u'a' + 10;
  }
  if (c >= u'A' && c <= u'F') {
    return c - u'A' + 10;
  }
  return -1;
}

// Digits from |first| to the end, at most |limit|.
bool parseDigits(const std::u16string& text, size_t first, uint64_t limit, uint64_t& out) {
  // Empty input fails, so an empty attribute or a lone sign never parses as 0.
  if (first >= text.size()) {
    return false;
  }
  uint64_t value = 0;
  for (size_t i = first; i < text.size(); ++i) {
    if (!isDigit(text[i])) {
      return false;
    }
    value = value * 10 + static_cast<uint64_t>(text[i] - u'0');
    // The check after each digit rejects an over-long number as soon as it passes the limit: for
    // an unsigned int, '4294967296' fails at its last digit.
    if (value > limit) {
      return false;
    }
  }
  out = value;
  return true;
}

// Splits on commas; false when there are not exactly |count| parts.
template <size_t N>
bool splitCommas(const std::u16string& text, std::array<std::u16string, N>& parts) {
  size_t part = 0;
  size_t start = 0;
  // The loop runs one past the end so the last part is cut too. '1,2,3' gives three parts, '1,2'
  // only two (false), an empty string one empty part, and one comma too many fails at once.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == u',') {
      if (part >= N) {
        return false;
      }
      parts[part++] = text.substr(start, i - start);
      start = i + 1;
    }
  }
  return part == N;
}

std::u16string trimmed(const std::u16string& s) {
  size_t b = 0;
  size_t e = s.size();
  // Only spaces and tabs are stripped, from both ends; inner characters are kept.
  while (b < e && (s[b] == u' ' || s[b] == u'\t')) {
    ++b;
  }
  while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t')) {
    --e;
  }
  return s.substr(b, e - b);
}

}  // namespace

TavNullableValue<unsigned int> tavParseXmlUInt(const kes::KesString& text) {
  uint64_t value = 0;
  if (!parseDigits(text.Str(), 0, std::numeric_limits<unsigned int>::max(), value)) {
    return {};
  }
  return static_cast<unsigned int>(value);
}

TavNullableValue<int> tavParseXmlInt(const kes::KesString& text) {
  const std::u16string& s = text.Str();
  const bool negative = !s.empty() && s[0] == u'-';
  const size_t first = (!s.empty() && (s[0] == u'-' || s[0] == u'+')) ? 1 : 0;
  // Negatives may reach 2^31, so '-2147483648' parses to INT_MIN, while '-2147483649' and
  // '2147483648' fail.
  const uint64_t limit = negative ? uint64_t{1} << 31 : std::numeric_limits<int>::max();
  uint64_t value = 0;
  if (!parseDigits(s, first, limit, value)) {
    return {};
  }
  // Negating through int64 keeps 2^31 from overflowing before the value is narrowed to int.
  return negative ? static_cast<int>(-static_cast<int64_t>(value)) : static_cast<int>(value);
}

bool tavParseXmlRgb(const kes::KesString& text, uint32_t& rgb) {
  std::u16string s = text.Str();
  // Searching from index 1 means a comma in first place does not count: ',FF8000' takes the hex
  // path with the comma dropped, while '255,128,0' splits into channels.
  const size_t comma = s.find(u',', 1);
  if (comma == std::u16string::npos) {
    if (!s.empty() && s[0] == u',') {
      s.erase(0, 1);
    }
    if (s.size() != 6) {
      return false;
    }
    uint32_t value = 0;
    for (char16_t c : s) {
      const int v = hexValue(c);
      if (v < 0) {
        return false;
      }
      // Six hex digits pack in reading order: 'FF8000' gives 0xFF8000.
      value = (value << 4) | static_cast<uint32_t>(v);
    }
    rgb = value;
    return true;
  }
  std::array<std::u16string, 3> parts;
  if (!splitCommas(s, parts)) {
    return false;
  }
  uint32_t value = 0;
  for (const std::u16string& part : parts) {
    uint64_t channel = 0;
    if (!parseDigits(trimmed(part), 0, 255, channel)) {
      return false;
    }
    // Channels pack in order, so '255, 128, 0' also gives 0xFF8000.
    value = (value << 8) | static_cast<uint32_t>(channel);
  }
  rgb = value;
  return true;
}

bool tavParseXmlStretching(const kes::KesString& text, TavImageStretching& out) {
  std::array<std::u16string, 4> parts;
  if (!splitCommas(text.Str(), parts)) {
    return false;
  }
  std::array<int, 4> values{};
  for (size_t i = 0; i < parts.size(); ++i) {
    uint64_t v = 0;
    // Each value may be at most kMaxLayoutValue; any failing part leaves |out| unchanged.
    if (!parseDigits(trimmed(parts[i]), 0, kMaxLayoutValue, v)) {
      return false;
    }
    values[i] = static_cast<int>(v);
  }
  out.left = values[0];
  out.top = values[1];
  out.right = values[2];
  out.bottom = values[3];
  return true;
}

}  // namespace tav
