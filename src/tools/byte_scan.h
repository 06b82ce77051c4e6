#pragma once
// Byte scanning for the search tools: whole buffers at a time, vectorised where the CPU allows.
#include <cstddef>
#include <string>
#include <string_view>

namespace qh::tools {

// Number of bytes equal to `b`.
std::size_t count_byte(std::string_view s, char b);

// Index of the first byte >= 0x80, or s.size().
std::size_t find_non_ascii(std::string_view s);
inline bool ascii_only(std::string_view s) { return find_non_ascii(s) == s.size(); }

struct Utf8Scan {
  bool valid = true;
  // U+0130 or U+212A: the only characters outside ASCII whose lower case holds ASCII letters
  // ("i\u0307" and "k"), so an ASCII-only fold would miss them.
  bool has_ascii_folding = false;
};
Utf8Scan scan_utf8(std::string_view s);

// Bytes at the end of `s` that begin a UTF-8 sequence the text does not finish (0 to 3), so a
// stream can be judged in chunks: scan the rest now and carry these into the next chunk.
std::size_t utf8_unfinished_tail(std::string_view s);

// Finds an ASCII needle in bytes, ignoring ASCII letter case. The needle is given in lower case.
// Bytes >= 0x80 match only themselves, so a needle without them never matches inside a multi-byte
// character. Filters on two rare bytes of the needle, then checks the whole needle.
class AsciiFoldFinder {
 public:
  explicit AsciiFoldFinder(std::string lower_needle);
  // Position of the first match starting at or after `from`, or npos.
  std::size_t find(std::string_view hay, std::size_t from = 0) const;
  std::size_t size() const { return needle_.size(); }

 private:
  bool matches_at(const char* p) const;

  std::string needle_;
  std::size_t i1_ = 0, i2_ = 0;  // offsets of the two filter bytes
  bool letter1_ = false, letter2_ = false;
};

}  // namespace qh::tools
