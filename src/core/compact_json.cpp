/*
 * Serialises JSON without whitespace, as dump(-1) does, but prints floating-point numbers in their
 * shortest round-trip form through std::to_chars. Objects and arrays are walked recursively, so
 * every nested float gets the same treatment; keys, strings and other scalars go to dump with the
 * caller's invalid-UTF-8 handler.
 */
#include "core/compact_json.h"

#include <charconv>
#include <cmath>

namespace qh::core {

namespace {

template <typename Float>
std::string shortest(Float v) {
  // NaN and infinities are written as null, since JSON has no form for them.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  if (e == std::string::npos) {
    // A whole value such as 3 gets ".0" appended so it still reads as a float.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // to_chars pads exponents ("1e+20", "1e-05"); the shortest form has neither sign nor zeros.
  std::size_t digits = e + 1;
  // For example, "1e+20" becomes "1e20" and "1e-05" becomes "1e-5"; the loop always keeps at least
  // one exponent digit.
  if (s[digits] == '+') {
    s.erase(digits, 1);
  } else if (s[digits] == '-') {
    ++digits;
  }
  while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
  return s;
}

void write(std::string& out, const nlohmann::json& v, nlohmann::json::error_handler_t handler) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        out += nlohmann::json(key).dump(-1, ' ', false, handler);
        out += ':';
        write(out, member, handler);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        write(out, element, handler);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::number_float:
      // Every float is read as a double, so its text comes from the double's shortest form.
      out += shortest(v.get<double>());
      return;
    default:
      out += v.dump(-1, ' ', false, handler);
      return;
  }
}

}  // namespace

std::string shortest_number_text(float v) { return shortest(v); }
std::string shortest_number_text(double v) { return shortest(v); }

std::string compact_json(const nlohmann::json& value, nlohmann::json::error_handler_t on_invalid_utf8) {
  std::string out;
  write(out, value, on_invalid_utf8);
  return out;
}

}  // namespace qh::core
