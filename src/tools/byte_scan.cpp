/*
 * Byte-level scanners for the search tools: counting one byte value, finding the first byte at or
 * above 0x80, checking UTF-8 well-formedness, measuring an unfinished UTF-8 tail, and finding an
 * ASCII needle regardless of letter case. Each scanner walks whole 16-byte blocks with SSE2 when
 * it is compiled in, then finishes the remainder one byte at a time. scan_utf8 calls
 * find_non_ascii to skip ASCII runs. AsciiFoldFinder picks two rare needle bytes at construction;
 * find filters candidate starts on them and confirms each one with matches_at.
 */
#include "tools/byte_scan.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qh::tools {

namespace {

// One entry per byte value.
using ByteTable = std::array<unsigned char, UCHAR_MAX + 1>;

// Maps 'A'..'Z' to 'a'..'z' and leaves every other byte value unchanged, so folded haystack bytes
// can be compared against a lower-case needle.
constexpr ByteTable make_fold_table() {
  ByteTable t{};
  for (std::size_t i = 0; i < t.size(); ++i)
    t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  return t;
}
constexpr auto FOLD = make_fold_table();

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

// Rough frequency of a (case-folded) byte in source text; higher is more common. Picking the two
// rarest needle bytes keeps the filter from stopping on every other byte.
int byte_rank(unsigned char c) {
  static constexpr std::string_view BY_COMMONNESS[] = {
      " ",       "e",       "t\n",      "rinsao", "_lcd\t",  "(),;*=.", "upmf",
      "0-g>hb/", "1x{}v\"", "y2w#&<k[", "]:!8346", "579'+|q", "\\jz%?@~`$^"};
  // Each group scores 10 less than the one before it: ' ' scores 200, 'e' 190, "t\n" 180. A byte
  // found in no group scores 10 if it is 0x80 or above and 20 otherwise, so it counts as rarer
  // than every listed byte.
  int rank = 0;
  for (std::string_view group : BY_COMMONNESS) {
    if (group.find(static_cast<char>(c)) != std::string_view::npos) return 200 - rank;
    rank += 10;
  }
  return c >= 0x80 ? 10 : 20;
}

#if defined(__SSE2__)
inline __m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

}  // namespace

std::size_t count_byte(std::string_view s, char b) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::size_t count = 0;
#if defined(__SSE2__)
  const __m128i target = _mm_set1_epi8(b);
  const __m128i zero = _mm_setzero_si128();
  // The outer loop exists only to cap each pass at 255 blocks; leftover bytes fall through to the
  // scalar loop below.
  while (n - i >= 16) {
    // Byte lanes count up to 255 before they are summed.
    std::size_t blocks = std::min<std::size_t>((n - i) / 16, 255);
    __m128i acc = zero;
    for (std::size_t k = 0; k < blocks; ++k, i += 16)
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(load16(p + i), target));
    // Summing absolute differences against zero adds up each 8-byte half into a 16-bit total;
    // words 0 and 4 hold the two halves. For example, 300 blocks take a pass of 255 and then a
    // pass of 45.
    __m128i sums = _mm_sad_epu8(acc, zero);
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < n; ++i) count += p[i] == b;
  return count;
}

std::size_t find_non_ascii(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // Checks 64 bytes per step by OR-ing four blocks together. On a hit it only breaks out, and the
  // 16-byte loop below pins down the exact byte.
  while (n - i >= 64) {
    __m128i a = load16(p + i), b = load16(p + i + 16), c = load16(p + i + 32), d = load16(p + i + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
    i += 64;
  }
  while (n - i >= 16) {
    int mask = _mm_movemask_epi8(load16(p + i));
    // The movemask bit of each lane is the top bit of its byte, so the lowest set bit is the first
    // byte at or above 0x80.
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#else
  while (n - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Breaks instead of returning; the byte loop below finds which of the eight bytes is the first
    // one at or above 0x80.
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
#endif
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return i;
  return n;
}

Utf8Scan scan_utf8(std::string_view s) {
  Utf8Scan out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = find_non_ascii(s);
  auto cont = [&](std::size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      // After an ASCII byte, jumps straight to the next non-ASCII byte so that long ASCII runs are
      // vectorised. find_non_ascii returns an offset relative to i.
      if (n - i >= 16) i += find_non_ascii(s.substr(i));
      continue;
    }
    // C0 and C1 are left out because they could only start overlong encodings; they land in the
    // final else and are rejected.
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return {false, out.has_ascii_folding};
      if (c == 0xC4 && p[i + 1] == 0xB0) out.has_ascii_folding = true;  // U+0130
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // The second-byte bounds follow the UTF-8 rules: E0 needs at least A0 (no overlong form) and
      // ED at most 9F (no surrogates). In the 4-byte branch below, F0 needs at least 90 and F4 at
      // most 8F (nothing past U+10FFFF).
      if (i + 1 >= n) return {false, out.has_ascii_folding};
      unsigned char c1 = p[i + 1];
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
      unsigned char hi = c == 0xED ? 0x9F : 0xBF;
      if (c1 < lo || c1 > hi || !cont(i + 2)) return {false, out.has_ascii_folding};
      if (c == 0xE2 && c1 == 0x84 && p[i + 2] == 0xAA) out.has_ascii_folding = true;  // U+212A
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (i + 1 >= n) return {false, out.has_ascii_folding};
      unsigned char c1 = p[i + 1];
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
      if (c1 < lo || c1 > hi || !cont(i + 2) || !cont(i + 3)) return {false, out.has_ascii_folding};
      i += 4;
    } else {
      // On failure the fold flag reports only what was seen before the bad byte.
      return {false, out.has_ascii_folding};
    }
  }
  return out;
}

std::size_t utf8_unfinished_tail(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Walks back over at most three continuation bytes to the lead byte. For "a\xE2\x82" the lead is
  // found at back 2 and needs 3 bytes, so 2 is returned. For a complete "\xE2\x82\xAC" it is found
  // at back 3, so 0 is returned. An ASCII last byte also gives 0.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const unsigned char c = p[n - back];
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back for its lead
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return len > back ? back : 0;
  }
  return 0;
}

AsciiFoldFinder::AsciiFoldFinder(std::string lower_needle) : needle_(std::move(lower_needle)) {
  const std::size_t m = needle_.size();
  // An empty needle keeps both filter offsets at 0; find returns before reading them.
  if (m == 0) return;
  // The rarest byte, then the rarest other one (the same offset for one-byte needles).
  auto rank_at = [&](std::size_t k) { return byte_rank(static_cast<unsigned char>(needle_[k])); };
  i1_ = 0;
  for (std::size_t k = 1; k < m; ++k)
    if (rank_at(k) < rank_at(i1_)) i1_ = k;
  i2_ = i1_;
  for (std::size_t k = 0; k < m; ++k) {
    if (k == i1_) continue;
    // For a one-byte needle the loop body never runs past the skip, so i2_ stays equal to i1_ and
    // both filters test the same byte.
    if (i2_ == i1_ || rank_at(k) < rank_at(i2_)) i2_ = k;
  }
  letter1_ = is_lower_letter(needle_[i1_]);
  letter2_ = is_lower_letter(needle_[i2_]);
}

bool AsciiFoldFinder::matches_at(const char* p) const {
  for (std::size_t j = 0; j < needle_.size(); ++j)
    if (FOLD[static_cast<unsigned char>(p[j])] != static_cast<unsigned char>(needle_[j])) return false;
  return true;
}

std::size_t AsciiFoldFinder::find(std::string_view hay, std::size_t from) const {
  const std::size_t m = needle_.size();
  const std::size_t n = hay.size();
  // The check is written as n - from < m rather than from + m > n so that a large `from` cannot
  // overflow.
  if (from > n || n - from < m) return std::string_view::npos;
  if (m == 0) return from;
  const char* h = hay.data();
  const std::size_t last = n - m;  // the last possible start
  std::size_t pos = from;
#if defined(__SSE2__)
  const __m128i c1 = _mm_set1_epi8(needle_[i1_]);
  const __m128i c2 = _mm_set1_epi8(needle_[i2_]);
  // OR-ing 0x20 folds exactly the two cases of a letter onto its lower case.
  const __m128i f1 = _mm_set1_epi8(letter1_ ? 0x20 : 0);
  // For a non-letter filter byte the OR is zero, so it is compared exactly.
  const __m128i f2 = _mm_set1_epi8(letter2_ ? 0x20 : 0);
  // Sixteen starts at once; every load stays inside the haystack since pos + 15 <= last.
  while (pos <= last && last - pos >= 15) {
    __m128i a = _mm_cmpeq_epi8(_mm_or_si128(load16(h + pos + i1_), f1), c1);
    __m128i b = _mm_cmpeq_epi8(_mm_or_si128(load16(h + pos + i2_), f2), c2);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(a, b)));
    // Candidates are taken lowest bit first, i.e. earliest start first. Clearing the lowest set
    // bit moves on after a filter hit that matches_at rejects.
    while (mask != 0) {
      std::size_t at = pos + static_cast<std::size_t>(__builtin_ctz(mask));
      if (matches_at(h + at)) return at;
      mask &= mask - 1;
    }
    pos += 16;
  }
#endif
  const unsigned char b1 = static_cast<unsigned char>(needle_[i1_]);
  // The scalar tail filters on the first rare byte alone before the full comparison.
  for (; pos <= last; ++pos)
    if (FOLD[static_cast<unsigned char>(h[pos + i1_])] == b1 && matches_at(h + pos)) return pos;
  return std::string_view::npos;
}

}  // namespace qh::tools
