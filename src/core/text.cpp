/*
 * Handles UTF-8 text: validation, lossy repair, decoding and encoding single characters, cutting
 * at character boundaries, trimming and splitting on Unicode white space, lowercasing, and display
 * width by grapheme cluster. Most decoding goes through next_unit, which reads one well-formed
 * character or one maximal invalid subpart, using utf8_lead for the allowed range of the second
 * byte. Invalid input therefore always advances by at least one byte, and these functions treat
 * bad bytes alike. Case and width data come from utf8proc, together with the Cased and
 * case-ignorable lists held here.
 */
#include "core/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>

namespace qh::core {
namespace {

// U+FFFD stands in for each invalid subpart.
constexpr char32_t REPLACEMENT = 0xFFFD;

// Continuation bytes have the pattern 10xxxxxx, that is 0x80 to 0xBF.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// One decoding step: either a valid character or one maximal invalid subpart (the longest prefix
// of a well-formed sequence that cannot be completed, or one lone byte).
struct Unit {
  // Bytes consumed, never zero for pos inside the string, so every loop over units advances.
  std::size_t len;
  char32_t cp;  // REPLACEMENT when !valid
  bool valid;
};

// What the first byte of a sequence says: its length, the payload bits it carries and the range
// allowed for the second byte. Absent for a byte no sequence starts with.
struct Utf8Lead {
  std::size_t len;
  // The lead byte's payload: the whole byte for ASCII, otherwise its low 5, 4 or 3 bits.
  char32_t bits;
  // Allowed range of the second byte only; later bytes accept any continuation byte.
  unsigned char lo, hi;
};

std::optional<Utf8Lead> utf8_lead(unsigned char b0) {
  if (b0 < 0x80) return Utf8Lead{1, b0, 0x80, 0xBF};
  // C0 and C1 could only start overlong two-byte forms, so the range starts at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) return Utf8Lead{2, static_cast<char32_t>(b0 & 0x1F), 0x80, 0xBF};
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // No overlong forms after E0, no surrogates after ED.
    return Utf8Lead{3, static_cast<char32_t>(b0 & 0x0F), static_cast<unsigned char>(b0 == 0xE0 ? 0xA0 : 0x80),
                    static_cast<unsigned char>(b0 == 0xED ? 0x9F : 0xBF)};
  }
  // Example: after F4 the second byte must be 80 to 8F, so F4 8F BF BF (U+10FFFF) is the highest
  // sequence accepted.
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // No overlong forms after F0, nothing above U+10FFFF after F4.
    return Utf8Lead{4, static_cast<char32_t>(b0 & 0x07), static_cast<unsigned char>(b0 == 0xF0 ? 0x90 : 0x80),
                    static_cast<unsigned char>(b0 == 0xF4 ? 0x8F : 0xBF)};
  }
  // Continuation bytes 80 to BF, C0, C1 and F5 to FF start no sequence.
  return std::nullopt;
}

}  // namespace

// Validates a stream one byte at a time. need_ counts the continuation bytes still due and lo_/hi_
// bound the next one. It returns false at the first byte that cannot follow; true in the middle of
// a sequence does not mean the input is complete.
bool Utf8Validator::feed(unsigned char b) {
  if (need_ == 0) {
    const auto lead = utf8_lead(b);
    if (!lead) return false;
    need_ = lead->len - 1;
    lo_ = lead->lo;
    hi_ = lead->hi;
    return true;
  }
  if (b < lo_ || b > hi_) return false;
  --need_;
  // Only the byte right after the lead has a narrowed range.
  lo_ = 0x80;
  hi_ = 0xBF;
  return true;
}

namespace {

// Requires pos < s.size(). Example: E2 82 at the end of input gives len 2, invalid, so the whole
// cut-off prefix becomes one U+FFFD rather than one per byte.
Unit next_unit(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto lead = utf8_lead(byte(pos));
  if (!lead) return {1, REPLACEMENT, false};
  char32_t cp = lead->bits;
  for (std::size_t i = 1; i < lead->len; ++i) {
    if (pos + i >= s.size()) return {i, REPLACEMENT, false};
    const unsigned char b = byte(pos + i);
    // E0 80 fails here at i == 1 with len 1, so the 80 is then read as a unit of its own.
    const bool ok = i == 1 ? (b >= lead->lo && b <= lead->hi) : is_continuation(b);
    if (!ok) return {i, REPLACEMENT, false};
    // Adds six payload bits per continuation byte: for E2 82 AC, ((2<<6)|2)<<6|0x2C = 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {lead->len, cp, true};
}

struct Range {
  char32_t lo, hi;
};

// Characters with the Cased property that are neither Lu, Ll nor Lt (Other_Lowercase and
// Other_Uppercase).
constexpr Range OTHER_CASED[] = {
    {0xAA, 0xAA},       {0xBA, 0xBA},       {0x2B0, 0x2B8},     {0x2C0, 0x2C1},
    {0x2E0, 0x2E4},     {0x345, 0x345},     {0x37A, 0x37A},     {0x1D2C, 0x1D6A},
    {0x1D78, 0x1D78},   {0x1D9B, 0x1DBF},   {0x2071, 0x2071},   {0x207F, 0x207F},
    {0x2090, 0x209C},   {0x2160, 0x217F},   {0x24B6, 0x24E9},   {0x2C7C, 0x2C7D},
    {0xA69C, 0xA69D},   {0xA770, 0xA770},   {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},
    {0xAB69, 0xAB69},   {0x10780, 0x10780}, {0x10783, 0x10785}, {0x10787, 0x107B0},
    {0x107B2, 0x107BA}, {0x1E030, 0x1E06D}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169},
    {0x1F170, 0x1F189},
};

// Needs the ranges sorted by lo and disjoint. upper_bound finds the first range starting after c,
// and c is inside the one before it if it does not pass that range's hi. Example: 0x2B5 stops at
// {0x2C0, 0x2C1}; the previous range is {0x2B0, 0x2B8}, which holds it.
bool in_ranges(char32_t c, const Range* begin, const Range* end) {
  const Range* it = std::upper_bound(begin, end, c, [](char32_t v, const Range& r) { return v < r.lo; });
  return it != begin && c <= std::prev(it)->hi;
}

utf8proc_category_t category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

// A character counts as cased when it is in Lu, Ll or Lt, or appears in OTHER_CASED.
bool is_cased(char32_t c) {
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      return in_ranges(c, std::begin(OTHER_CASED), std::end(OTHER_CASED));
  }
}

// The set skipped by the final-sigma rule: the listed punctuation, plus nonspacing and enclosing
// marks, format characters, modifier letters and modifier symbols.
bool is_case_ignorable(char32_t c) {
  switch (c) {
    // Word_Break MidLetter, MidNumLet and Single_Quote.
    case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x55F: case 0x5F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52:
    case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      break;
  }
  switch (category(c)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return false;
  }
}

// Holds one entry per unit, with an invalid subpart becoming one U+FFFD, so these indices are not
// byte offsets.
std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const Unit u = next_unit(s, pos);
    out.push_back(u.cp);
    pos += u.len;
  }
  return out;
}

// Final sigma: preceded by a cased letter and not followed by one, case-ignorable characters
// being skipped on both sides.
bool ends_word(const std::vector<char32_t>& cps, std::size_t i) {
  // Example: in "ΟΔΟΣ" the last Σ has a cased Ο before it and nothing after it, so it lowers to ς;
  // in "ΣΑ" nothing cased precedes it, so it lowers to σ.
  auto before = i;
  while (before > 0 && is_case_ignorable(cps[before - 1])) --before;
  if (before == 0 || !is_cased(cps[before - 1])) return false;
  auto after = i + 1;
  while (after < cps.size() && is_case_ignorable(cps[after])) ++after;
  return after == cps.size() || !is_cased(cps[after]);
}

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

}  // namespace

// Stops at the first invalid unit, including a sequence cut off by the end of input; the empty
// string is valid.
bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Most text is ASCII: pass it eight bytes at a time.
    while (bytes.size() - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + pos, 8);
      // A high bit set in any of the eight bytes means a non-ASCII byte; memcpy avoids an
      // unaligned load.
      if (word & 0x8080808080808080ull) break;
      pos += 8;
    }
    if (pos == bytes.size()) break;
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Unit u = next_unit(bytes, pos);
    if (!u.valid) return false;
    pos += u.len;
  }
  return true;
}

// Returns valid input unchanged and turns each maximal invalid subpart into one U+FFFD: C3 28
// becomes EF BF BD followed by '('.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Copy the valid run in one go; most input is valid.
    std::size_t start = pos;
    // Read below only when the inner loop stopped on an invalid unit, which then holds that unit's
    // length.
    Unit u{0, 0, true};
    while (pos < bytes.size()) {
      u = next_unit(bytes, pos);
      if (!u.valid) break;
      pos += u.len;
    }
    out.append(bytes.substr(start, pos - start));
    if (pos < bytes.size()) {
      append_utf8(out, REPLACEMENT);
      pos += u.len;
    }
  }
  return out;
}

// Returns the bytes consumed; for an invalid subpart cp is U+FFFD and the length may be shorter
// than a whole character.
std::size_t decode_char(std::string_view s, std::size_t pos, char32_t& cp) {
  const Unit u = next_unit(s, pos);
  cp = u.cp;
  return u.len;
}

void append_utf8(std::string& out, char32_t cp) {
  // Code points above U+10FFFF and surrogates have no UTF-8 form, so they are written as U+FFFD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Returns the longest prefix of at most max_bytes that does not split a character. Example: "aé"
// (61 C3 A9) cut at 2 finds that A9 is a continuation byte and steps back to C3. Its unit ends at
// byte 3, past the cut, so the result is "a".
std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // The cut may only move back into the character that straddles max_bytes, at most 3 bytes.
  if (is_continuation(static_cast<unsigned char>(s[max_bytes]))) {
    for (std::size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
      const std::size_t start = max_bytes - back;
      if (is_continuation(static_cast<unsigned char>(s[start]))) continue;
      // When the unit at start ends by max_bytes, as for stray continuation bytes after a broken
      // sequence, nothing straddles the cut and it stays where it is.
      if (start + next_unit(s, start).len > max_bytes) return s.substr(0, start);
      break;
    }
  }
  return s.substr(0, max_bytes);
}

// Moves the start forward past continuation bytes, so the tail may be shorter than max_bytes but
// never begins inside a character.
std::string_view tail_at_boundary(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t start = s.size() - max_bytes;
  while (start < s.size() && is_continuation(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

// Counts units, so each invalid subpart counts as one character.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); pos += next_unit(s, pos).len) ++n;
  return n;
}

// The prefix made of the first n units, or all of s when it has fewer.
std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (; n > 0 && pos < s.size(); --n) pos += next_unit(s, pos).len;
  return s.substr(0, pos);
}

// The Unicode White_Space characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Unit u = next_unit(s, pos);
    // An invalid unit counts as text, never as white space.
    if (!u.valid || !is_white_space(u.cp)) break;
    pos += u.len;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    // Trimming stops unless those bytes form exactly one valid unit ending at end; a stray
    // continuation byte, for example, stays.
    const Unit u = next_unit(s, start);
    if (!u.valid || start + u.len != end || !is_white_space(u.cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Words are maximal runs of units that are not white space, invalid bytes included; leading,
// trailing and repeated white space yield no empty words.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t pos = 0, word_start = 0;
  bool in_word = false;
  while (pos < s.size()) {
    const Unit u = next_unit(s, pos);
    const bool space = u.valid && is_white_space(u.cp);
    if (space && in_word) {
      words.push_back(s.substr(word_start, pos - word_start));
      in_word = false;
    } else if (!space && !in_word) {
      word_start = pos;
      in_word = true;
    }
    pos += u.len;
  }
  if (in_word) words.push_back(s.substr(word_start));
  return words;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains what is not
  // replaced again: "a" by "aa" in "aa" gives "aaaa".
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

// Splits on \n and drops one \r right before it. A final newline adds no empty line, and an empty
// input gives no lines. Example: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      break;
    }
    std::size_t end = nl;
    if (end > start && s[end - 1] == '\r') --end;
    lines.push_back(s.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Compares byte by byte, folding only A to Z; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Expects valid UTF-8; an invalid byte sequence comes out as U+FFFD.
std::string to_lower(std::string_view s) {
  // Decodes the whole string first, because the final-sigma rule looks at neighbours on both
  // sides.
  const std::vector<char32_t> cps = decode_all(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else if (c == 0x130) {  // capital I with dot above lowers to two characters
      out.push_back('i');
      append_utf8(out, 0x307);
    } else if (c == 0x3A3) {
      append_utf8(out, ends_word(cps, i) ? 0x3C2 : 0x3C3);
    } else {
      // Everything else maps one character to one character through utf8proc.
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

// Returns the byte length of the cluster at pos, at least 1 since the first unit is always taken,
// and its width clamped to 2. utf8proc_grapheme_break_stateful carries state from pair to pair, so
// sequences such as regional-indicator pairs stay in one cluster.
Grapheme next_grapheme(std::string_view s, std::size_t pos) {
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  // The widest character in the cluster (so combining marks, joiners and modifiers add nothing),
  // two for an emoji made wide by U+FE0F or for a flag of two regional indicators.
  int width = 0;
  std::size_t regional = 0;
  const std::size_t start = pos;
  while (pos < s.size()) {
    const Unit u = next_unit(s, pos);
    const auto c = static_cast<utf8proc_int32_t>(u.cp);
    if (pos > start && utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), c, &state)) break;
    pos += u.len;
    prev = u.cp;
    // A base of width 1 followed by U+FE0F is counted as 2 cells.
    if (u.cp == 0xFE0F && width == 1) width = 2;
    width = std::max(width, utf8proc_charwidth(c));
    if (is_regional_indicator(u.cp)) ++regional;
  }
  // Two regional indicators in one cluster form a flag, counted as 2 whatever their own widths.
  if (regional >= 2) width = 2;
  return {pos - start, std::min(width, 2)};
}

// Sums the cluster widths, so "e" followed by a combining acute accent counts as 1.
std::size_t display_width(std::string_view s) {
  std::size_t total = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const Grapheme g = next_grapheme(s, pos);
    total += static_cast<std::size_t>(g.width);
    pos += g.len;
  }
  return total;
}

}  // namespace qh::core
