#pragma once
// The JSON grammar's white space and digits, and number lexemes: read as values (integers when
// they fit 64 bits, doubles otherwise), and doubles written back as the reader's messages show
// them. Shared by the parser and the record reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qh::core::json {

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A lexeme already checked for syntax as a double; absent when it is too large for one. A value
// too small becomes zero.
std::optional<double> lexeme_to_double(std::string_view lex);

// How a number lexeme reads: an unsigned or negative integer when it fits 64 bits, else a double.
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

Number classify_number(std::string_view lex);

// Shortest round-trip digits, written plainly for moderate exponents and as "1e300" otherwise.
std::string format_float(double v);

// Rounds to the nearest float; beyond the float range, infinity or the largest float as rounding
// gives.
float narrow_to_float(double d);

}  // namespace qh::core::json
