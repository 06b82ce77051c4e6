#pragma once
// UTF-8 text helpers. Characters are Unicode scalar values; every cut falls on a character boundary.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qh::core {

bool is_valid_utf8(std::string_view bytes);

// UTF-8 validation over a stream of bytes fed one at a time, so a long text need not be kept
// whole to be judged.
class Utf8Validator {
 public:
  // False at the first byte that cannot continue valid UTF-8.
  bool feed(unsigned char b);
  // No sequence is left unfinished.
  bool complete() const { return need_ == 0; }
  void reset() { need_ = 0; }

 private:
  std::size_t need_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xBF;
};

// Decodes bytes as UTF-8 and replaces each invalid sequence (maximal subpart) by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Decodes the character that starts at `pos` of valid UTF-8; returns its length in bytes.
std::size_t decode_char(std::string_view s, std::size_t pos, char32_t& cp);
void append_utf8(std::string& out, char32_t cp);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes);
// The longest suffix of at most `max_bytes` bytes that starts on a character boundary.
std::string_view tail_at_boundary(std::string_view s, std::size_t max_bytes);

// Number of characters, and the prefix holding the first `n` characters.
std::size_t char_count(std::string_view s);
std::string_view take_chars(std::string_view s, std::size_t n);

// Unicode White_Space property.
bool is_white_space(char32_t c);
std::string_view trim(std::string_view s);        // White_Space at both ends
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Runs of characters between White_Space, empty runs dropped.
std::vector<std::string_view> split_whitespace(std::string_view s);

// Every occurrence of `what` (not empty) replaced by `with`; the search goes on after each
// replacement, so a `with` that holds `what` is not searched again.
void replace_all(std::string& text, std::string_view what, std::string_view with);

// Lines: "\n" ends a line, a "\r" right before it is dropped, a final "\n" adds no empty line.
std::vector<std::string_view> split_lines(std::string_view s);

// ASCII letters A-Z folded to a-z, every other byte kept (protocol names, header names, extensions).
char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Full Unicode lower-casing (special casings such as final sigma and U+0130 included).
std::string to_lower(std::string_view s);

// Terminal columns of the text by the East Asian width rules (wide characters and emoji take two).
std::size_t display_width(std::string_view s);

// The grapheme cluster that starts at `pos` (pos < s.size()): its length in bytes and its columns
// (0 to 2) as display_width counts them. An invalid sequence counts as one U+FFFD.
struct Grapheme {
  std::size_t len;
  int width;
};
Grapheme next_grapheme(std::string_view s, std::size_t pos);

}  // namespace qh::core
