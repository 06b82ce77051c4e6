#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qh::core {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Text, LossyUtf8ReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xF0\x9F\x98", "a" + R},                      // truncated at the end: one subpart
      {"\xF0\x9F\x98z", R + "z"},                      // truncated in the middle
      {"\xC0\x80", R + R},                             // overlong lead byte is never valid
      {"\xE0\x80\x80", R + R + R},                     // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},                     // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},             // above U+10FFFF
      {"\xF5\x80", R + R},                             // impossible lead byte
      {"\x80\xBF", R + R},                             // lone continuation bytes
      {"\xE2\x82" "a\xE2\x82\xAC", R + "a\xE2\x82\xAC"},  // incomplete then complete
      {"\xFF", R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.want) << "input bytes: " << c.in.size();
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
  }
}

TEST(Text, StreamingValidatorAgreesWithWholeTextValidation) {
  const std::vector<std::string> inputs = {
      "", "plain", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC0\x80", "\xE0\x80\x80", "\xE0\xA0\x80",
      "\xED\xA0\x80", "\xED\x9F\xBF", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF4\x8F\xBF\xBF",
      "\xF5\x80", "\x80", "a\xF0\x9F\x98", "\xE2\x82" "a", "\xFF"};
  for (const auto& in : inputs) {
    Utf8Validator v;
    bool ok = true;
    for (unsigned char c : in) ok = ok && v.feed(c);
    EXPECT_EQ(ok && v.complete(), is_valid_utf8(in)) << "input bytes: " << in.size();
  }
  // A sequence cut short is not wrong yet, only incomplete; reset forgets it.
  Utf8Validator v;
  EXPECT_TRUE(v.feed(0xE2));
  EXPECT_TRUE(v.feed(0x82));
  EXPECT_FALSE(v.complete());
  v.reset();
  EXPECT_TRUE(v.complete());
  EXPECT_TRUE(v.feed('a'));
}

// ASCII is passed in blocks of eight bytes: a fault must be found whichever byte of a block, or of
// the short tail after the last block, it falls on.
TEST(Text, ValidationFindsFaultsAtEveryOffset) {
  struct Case {
    std::string seq;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}, {"\x80", false}, {"\xC0\x80", false},
      {"\xE2\x82", false}, {"\xED\xA0\x80", false}, {"\xFF", false},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string in = std::string(before, 'a') + c.seq + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(in), c.valid) << "before " << before << ", after " << after << ", seq bytes " << c.seq.size();
      }
    }
  }
}

TEST(Text, AsciiLowerFoldsOnlyAToZ) {
  EXPECT_EQ(ascii_lower("Content-TYPE \xC3\x89[@Z]"), "content-type \xC3\x89[@z]");
  EXPECT_TRUE(ascii_iequals("User-Agent", "user-AGENT"));
  EXPECT_FALSE(ascii_iequals("User-Agent", "User-Agen"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // no folding beyond ASCII
}

TEST(Text, DecodeAndAppendRoundTrip) {
  for (char32_t cp : {U'\0', U'A', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    std::string s;
    append_utf8(s, cp);
    char32_t got = 0;
    EXPECT_EQ(decode_char(s, 0, got), s.size());
    EXPECT_EQ(got, cp);
    EXPECT_TRUE(is_valid_utf8(s));
  }
  std::string s;
  append_utf8(s, 0xD800);  // not a scalar value
  EXPECT_EQ(s, R);
}

TEST(Text, CutsFallOnCharacterBoundaries) {
  const std::string s = "ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a b é € 😀 (1+1+2+3+4 bytes)
  struct Case {
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, ""},           {2, "ab"},
      {3, "ab"},         {4, "ab\xC3\xA9"},
      {6, "ab\xC3\xA9"}, {7, "ab\xC3\xA9\xE2\x82\xAC"},
      {10, "ab\xC3\xA9\xE2\x82\xAC"}, {11, s}, {100, s},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_at_boundary(s, c.max), c.want) << c.max;
  const std::vector<Case> tails = {
      {0, ""}, {3, ""}, {4, "\xF0\x9F\x98\x80"}, {6, "\xF0\x9F\x98\x80"},
      {7, "\xE2\x82\xAC\xF0\x9F\x98\x80"}, {9, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {10, "b\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}, {11, s}, {100, s},
  };
  for (const auto& c : tails) EXPECT_EQ(tail_at_boundary(s, c.max), c.want) << c.max;

  EXPECT_EQ(char_count(s), 5u);
  EXPECT_EQ(take_chars(s, 0), "");
  EXPECT_EQ(take_chars(s, 3), "ab\xC3\xA9");
  EXPECT_EQ(take_chars(s, 5), s);
  EXPECT_EQ(take_chars(s, 9), s);
  // Invalid bytes count as the characters lossy decoding makes of them.
  EXPECT_EQ(char_count("\xC0\x80z"), 3u);
}

TEST(Text, WhiteSpaceIsTheUnicodeProperty) {
  const std::vector<char32_t> white = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,
                                       0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Not White_Space although often treated as blank: separators, zero-width and BOM characters.
  const std::vector<char32_t> not_white = {0x08, 0x1C, 0x1F, 0x21, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 'a'};
  for (char32_t c : not_white) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);

  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", zwsp = "\xE2\x80\x8B";
  EXPECT_EQ(trim(" \t" + nbsp + "a b" + ideo + "\n"), "a b");
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
  EXPECT_EQ(trim(zwsp + "a" + zwsp), zwsp + "a" + zwsp);
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim_end("a\xE3\x80"), "a\xE3\x80");  // an incomplete sequence is not white space

  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_whitespace("  a.txt  b.txt "), (V{"a.txt", "b.txt"}));
  EXPECT_EQ(split_whitespace("x" + ideo + "y\u2028z"), (V{"x", "y", "z"}));
  EXPECT_EQ(split_whitespace(" \t "), V{});
  EXPECT_EQ(split_whitespace(""), V{});
}

TEST(Text, SplitLines) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string in;
    V want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"a\r", {"a\r"}},
      {"a\r\r\nb", {"a\r", "b"}},
      {"x\n\ny", {"x", "", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(Text, ToLowerUsesFullUnicodeCasing) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"Hello WORLD 123", "hello world 123"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                         // ÉTÉ -> été
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},           // ПРИ -> при
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                             // İ -> i + U+0307
      {"\xE2\x85\xA0", "\xE2\x85\xB0"},                                    // Roman numeral Ⅰ -> ⅰ
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                                    // fullwidth Ａ -> ａ
      {"\xC3\x9F", "\xC3\x9F"},                                            // ß stays
      // Final sigma: ΟΔΟΣ -> οδος with ς at the end of the word only.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                            // ΣΑ: not final
      {"\xCE\xA3", "\xCF\x83"},                                            // alone: no cased before
      {"\xCE\x91\xCE\xA3 \xCE\x91", "\xCE\xB1\xCF\x82 \xCE\xB1"},          // ΑΣ Α: ends the word
      {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},          // apostrophe is skipped
      {"\xCE\x91'\xCE\xA3.", "\xCE\xB1'\xCF\x82."},                        // skipped before too
      {"1\xCE\xA3", "1\xCF\x83"},                                          // a digit is not cased
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.want) << c.in;
}

TEST(Text, DisplayWidthCountsColumns) {
  struct Case {
    std::string in;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"\xE4\xB8\xAD\xE6\x96\x87", 4},                                   // 中文
      {"\xEF\xBC\xA1", 2},                                               // fullwidth Ａ
      {"e\xCC\x81", 1},                                                  // e + combining acute
      {"\xF0\x9F\x98\x80", 2},                                           // 😀
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2},                           // 👍 + skin tone
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 2},  // family ZWJ
      {"\xE2\x9D\xA4", 1},                                               // ❤ text presentation
      {"\xE2\x9D\xA4\xEF\xB8\x8F", 2},                                   // ❤️ emoji presentation
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 2},                           // flag: two indicators
      {"\xE1\x84\x80\xE1\x85\xA1", 2},                                   // Hangul jamo L+V
      {"a\tb", 2},                                                       // controls take nothing
      {"\xFF", 1},                                                       // invalid byte as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qh::core
