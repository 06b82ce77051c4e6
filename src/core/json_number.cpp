/*
 * Reads syntax-checked JSON number lexemes as 64-bit integers or doubles, and writes doubles back
 * as text. classify_number tries a 64-bit integer for lexemes without '.', 'e' or 'E', and
 * otherwise falls back to lexeme_to_double. When from_chars reports a range failure,
 * lexeme_to_double estimates the decimal magnitude to return nothing on overflow and a signed zero
 * on underflow. format_float reshapes the shortest scientific digits into plain or exponent
 * notation.
 */
#include "core/json_number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace qh::core::json {

std::optional<double> lexeme_to_double(std::string_view lex) {
  double out = 0;
  auto r = std::from_chars(lex.data(), lex.data() + lex.size(), out);
  if (r.ec == std::errc()) return out;
  // Out of range: tell overflow from underflow by the decimal magnitude.
  bool negative = !lex.empty() && lex[0] == '-';
  std::size_t i = negative ? 1 : 0;
  long long magnitude = 0;
  bool seen_nonzero = false;
  // magnitude becomes the count of integer digits from the first nonzero one, so "00123" gives 3.
  for (; i < lex.size() && is_digit(lex[i]); ++i) {
    if (lex[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++magnitude;
  }
  // With no nonzero integer digit, each leading fractional zero lowers magnitude: "0.001" gives
  // -2.
  if (i < lex.size() && lex[i] == '.') {
    for (++i; i < lex.size() && is_digit(lex[i]); ++i) {
      if (seen_nonzero) continue;
      if (lex[i] != '0') seen_nonzero = true;
      else --magnitude;
    }
  }
  long long exponent = 0;
  if (i < lex.size() && (lex[i] == 'e' || lex[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < lex.size() && (lex[i] == '+' || lex[i] == '-')) exp_negative = lex[i++] == '-';
    for (; i < lex.size() && is_digit(lex[i]); ++i) {
      // Growth stops near a billion, so a huge exponent cannot overflow; it only needs to outweigh
      // the magnitude.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (lex[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  // "1e400" gives 1 + 400 > 0, so nothing is returned; "0.001e-400" gives -2 - 400, so the result
  // is zero.
  if (seen_nonzero && magnitude + exponent > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

Number classify_number(std::string_view lex) {
  Number n{Number::Kind::Float};
  bool integer = lex.find_first_of(".eE") == std::string_view::npos;
  if (integer) {
    bool negative = lex[0] == '-';
    const char* b = lex.data() + (negative ? 1 : 0);
    std::uint64_t mag = 0;
    auto r = std::from_chars(b, lex.data() + lex.size(), mag);
    if (r.ec == std::errc()) {
      if (!negative) {
        n.kind = Number::Kind::Unsigned;
        n.u = mag;
        return n;
      }
      // -0 and magnitudes beyond the signed range read as floats.
      if (mag != 0 && mag <= std::uint64_t{1} << 63) {
        n.kind = Number::Kind::Signed;
        // Negating 2^63 as a signed value would overflow, so the minimum is set directly.
        n.i = mag == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(mag);
        return n;
      }
    }
  }
  n.f = lexeme_to_double(lex).value_or(0.0);  // range was checked while parsing
  return n;
}

std::string format_float(double v) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // 150 comes out as "1.5e+02": digits "15", exp10 2, kk 3.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view ex = sci.substr(e + 1);
  if (ex[0] == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp10);
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // position of the decimal point relative to the first digit
  int k = kk - length;
  // "15" with kk 3 pads to "150.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

float narrow_to_float(double d) {
  // Rounds to nearest like the hardware would, but without the undefined out-of-range cast.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // FLT_MAX + half ulp
  if (std::fabs(d) >= kOverflow) return std::copysign(std::numeric_limits<float>::infinity(), d);
  if (std::fabs(d) > std::numeric_limits<float>::max())
    return std::copysign(std::numeric_limits<float>::max(), d);
  return static_cast<float>(d);
}

}  // namespace qh::core::json
