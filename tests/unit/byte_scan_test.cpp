/*
 * Checks the byte scanners against simple references: AsciiFoldFinder against a naive loop over
 * random haystacks, count_byte and find_non_ascii at block edges and on empty input, and scan_utf8
 * on hand-picked valid and invalid sequences.
 */
#include "tools/byte_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace qh::tools;

namespace {

// Lowers only A to Z, by adding 32, and leaves every other byte, including UTF-8 lead and
// continuation bytes, unchanged.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Reference search that folds each haystack byte and compares it with the needle as given, so
// needles must be lowercase; a start past the end returns npos.
std::size_t naive_find(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool ok = true;
    for (std::size_t j = 0; j < needle.size() && ok; ++j) ok = fold(hay[i + j]) == needle[j];
    if (ok) return i;
  }
  return std::string_view::npos;
}

}  // namespace

// Random haystacks over a small alphabet put matches at every offset, including the edges of the
// vector blocks and the scalar tail.
TEST(AsciiFoldFinder, AgreesWithANaiveSearch) {
  // A fixed seed keeps every failing haystack reproducible.
  std::mt19937 rng(1234);
  const std::string alphabet = "abAB_\n\xC3\xA9 zZ";
  const char* needles[] = {"a", "ab", "ba_", "zab", "_", "aaaa", "b\n", "ab_ab_ab_ab_ab_ab_a", "\xC3\xA9z"};
  for (int round = 0; round < 400; ++round) {
    std::string hay(rng() % 200, ' ');
    for (char& c : hay) c = alphabet[rng() % alphabet.size()];
    for (const char* n : needles) {
      AsciiFoldFinder finder(n);
      for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{17}, hay.size()}) {
        ASSERT_EQ(finder.find(hay, from), naive_find(hay, n, from)) << "needle " << n << " hay " << hay;
      }
    }
  }
  AsciiFoldFinder finder("abc");
  EXPECT_EQ(finder.find("xxABC", 10), std::string_view::npos);
  EXPECT_EQ(finder.find("ab"), std::string_view::npos);
  EXPECT_EQ(AsciiFoldFinder("").find("xyz", 2), 2u);
}

TEST(ByteScan, CountsAndFindsNonAscii) {
  std::string s(1000, 'a');
  for (std::size_t i = 3; i < s.size(); i += 7) s[i] = '\n';
  // Newlines sit at 3, 10, ... 997, which is (997 − 3) / 7 + 1 = 143.
  EXPECT_EQ(count_byte(s, '\n'), 143u);
  std::string many(70000, '\n');  // more than 255 blocks of 16
  EXPECT_EQ(count_byte(many, '\n'), 70000u);
  EXPECT_EQ(count_byte("", '\n'), 0u);

  // Without a byte above 0x7F the result is the length, not npos.
  EXPECT_EQ(find_non_ascii(s), s.size());
  // Offsets cover the first byte, both sides of the 16 and 64 byte edges, and the last byte.
  for (std::size_t at : {0u, 15u, 16u, 63u, 64u, 999u}) {
    std::string t = s;
    t[at] = '\x80';
    EXPECT_EQ(find_non_ascii(t), at);
  }
}

// has_ascii_folding is only checked for valid input; it is set for U+0130 and U+212A, which
// case-fold to or through ASCII letters, but not for other non-ASCII text.
TEST(ByteScan, Utf8Validity) {
  struct Case {
    std::string bytes;
    bool valid;
    bool folding;
  } cases[] = {
      {"plain ascii", true, false},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, false},
      {"\xC4\xB0stanbul", true, true},         // U+0130
      {"273 \xE2\x84\xAA", true, true},          // U+212A
      {"\xC3(", false, false},                 // bad continuation
      {"\xC0\xAF", false, false},              // overlong
      {"\xE0\x80\xAF", false, false},          // overlong
      {"\xED\xA0\x80", false, false},          // surrogate
      {"\xF4\x90\x80\x80", false, false},      // above U+10FFFF
      {"\xF0\x9F\x98", false, false},          // cut short
      {"\xFF", false, false},
      {std::string(100, 'a') + "\xE2\x82", false, false},
  };
  for (const auto& c : cases) {
    Utf8Scan scan = scan_utf8(c.bytes);
    EXPECT_EQ(scan.valid, c.valid) << c.bytes;
    if (c.valid) {
      EXPECT_EQ(scan.has_ascii_folding, c.folding) << c.bytes;
    }
  }
}
