#include "core/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace qh::core::json {
namespace {

constexpr int kMaxDepth = 128;

// A syntax error at a byte offset; turned into a message with a position by Document::parse.
struct SyntaxError {
  const char* message;
  std::size_t offset;
};

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads a number lexeme (already checked for syntax) as a double. Returns false when the value
// is too large for a double; a value too small becomes zero.
bool lexeme_to_double(std::string_view lex, double& out) {
  auto r = std::from_chars(lex.data(), lex.data() + lex.size(), out);
  if (r.ec == std::errc()) return true;
  // Out of range: tell overflow from underflow by the decimal magnitude.
  bool negative = !lex.empty() && lex[0] == '-';
  std::size_t i = negative ? 1 : 0;
  long long magnitude = 0;
  bool seen_nonzero = false;
  for (; i < lex.size() && is_digit(lex[i]); ++i) {
    if (lex[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++magnitude;
  }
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
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (lex[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  if (seen_nonzero && magnitude + exponent > 0) return false;
  out = negative ? -0.0 : 0.0;
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Node parse_document() {
    Node root;
    parse_value(root);
    skip_space();
    if (i_ < s_.size()) peek_error("trailing characters");
    return root;
  }

 private:
  [[noreturn]] void error(const char* message) { throw SyntaxError{message, i_}; }
  // Errors found by looking at the next byte count that byte as read.
  [[noreturn]] void peek_error(const char* message) {
    throw SyntaxError{message, std::min(i_ + 1, s_.size())};
  }

  void skip_space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }

  void parse_value(Node& out) {
    skip_space();
    if (i_ == s_.size()) peek_error("EOF while parsing a value");
    out.begin = i_;
    char c = s_[i_];
    switch (c) {
      case 'n':
        ++i_;
        parse_ident("ull");
        out.kind = Node::Kind::Null;
        break;
      case 't':
        ++i_;
        parse_ident("rue");
        out.kind = Node::Kind::Bool;
        out.boolean = true;
        break;
      case 'f':
        ++i_;
        parse_ident("alse");
        out.kind = Node::Kind::Bool;
        out.boolean = false;
        break;
      case '"':
        ++i_;
        out.kind = Node::Kind::String;
        parse_string(out.text);
        break;
      case '[':
        enter();
        parse_array(out);
        ++depth_left_;
        break;
      case '{':
        enter();
        parse_object(out);
        ++depth_left_;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          parse_number(out);
        } else {
          peek_error("expected value");
        }
    }
    out.end = i_;
  }

  void enter() {
    if (--depth_left_ == 0) peek_error("recursion limit exceeded");
    ++i_;
  }

  void parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ == s_.size()) error("EOF while parsing a value");
      if (s_[i_++] != expected) error("expected ident");
    }
  }

  void parse_number(Node& out) {
    std::size_t start = i_;
    bool is_float = false;
    if (s_[i_] == '-') ++i_;
    if (i_ == s_.size()) error("EOF while parsing a value");
    char first = s_[i_++];
    if (first == '0') {
      if (i_ < s_.size() && is_digit(s_[i_])) peek_error("invalid number");
    } else if (is_digit(first)) {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
      error("invalid number");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      std::size_t digits = i_;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      if (i_ == digits) peek_error(i_ < s_.size() ? "invalid number" : "EOF while parsing a value");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ == s_.size()) error("EOF while parsing a value");
      if (!is_digit(s_[i_++])) error("invalid number");
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    out.kind = Node::Kind::Number;
    out.text.assign(s_.substr(start, i_ - start));
    // Integers beyond 64 bits read as floats, so they too must fit a double.
    if (is_float || out.text.size() > 19) {
      double d;
      if (!lexeme_to_double(out.text, d) || std::isinf(d)) error("number out of range");
    }
  }

  void parse_string(std::string& out) {
    for (;;) {
      std::size_t chunk = i_;
      while (i_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      out.append(s_.data() + chunk, i_ - chunk);
      if (i_ == s_.size()) error("EOF while parsing a string");
      char c = s_[i_++];
      if (c == '"') {
        if (!valid_utf8(out)) error("invalid unicode code point");
        return;
      }
      if (c != '\\') error("control character (\\u0000-\\u001F) found while parsing a string");
      parse_escape(out);
    }
  }

  void parse_escape(std::string& out) {
    if (i_ == s_.size()) error("EOF while parsing a string");
    switch (s_[i_++]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': parse_unicode_escape(out); break;
      default: error("invalid escape");
    }
  }

  std::uint32_t hex4() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      error("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) ok = false;
      v = v * 16 + static_cast<std::uint32_t>(d < 0 ? 0 : d);
    }
    i_ += 4;
    if (!ok) error("invalid escape");
    return v;
  }

  void parse_unicode_escape(std::string& out) {
    std::uint32_t n = hex4();
    if (n >= 0xDC00 && n <= 0xDFFF) error("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      push_utf8(out, n);
      return;
    }
    for (char expected : {'\\', 'u'}) {
      if (i_ == s_.size()) error("EOF while parsing a string");
      if (s_[i_++] != expected) error("unexpected end of hex escape");
    }
    std::uint32_t n2 = hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
    push_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  void parse_array(Node& out) {
    out.kind = Node::Kind::Array;
    bool first = true;
    for (;;) {
      skip_space();
      if (i_ == s_.size()) peek_error("EOF while parsing a list");
      if (s_[i_] == ']') {
        ++i_;
        return;
      }
      if (!first) {
        if (s_[i_] != ',') peek_error("expected `,` or `]`");
        ++i_;
        skip_space();
        if (i_ < s_.size() && s_[i_] == ']') peek_error("trailing comma");
      }
      first = false;
      out.items.emplace_back();
      parse_value(out.items.back());
    }
  }

  void parse_object(Node& out) {
    out.kind = Node::Kind::Object;
    bool first = true;
    for (;;) {
      skip_space();
      if (i_ == s_.size()) peek_error("EOF while parsing an object");
      if (s_[i_] == '}') {
        ++i_;
        return;
      }
      if (!first) {
        if (s_[i_] != ',') peek_error("expected `,` or `}`");
        ++i_;
        skip_space();
        if (i_ == s_.size()) peek_error("EOF while parsing a value");
      }
      first = false;
      if (s_[i_] == '}') peek_error("trailing comma");
      if (s_[i_] != '"') peek_error("key must be a string");
      ++i_;
      out.keys.emplace_back();
      parse_string(out.keys.back());
      skip_space();
      if (i_ == s_.size()) peek_error("EOF while parsing an object");
      if (s_[i_] != ':') peek_error("expected `:`");
      ++i_;
      out.items.emplace_back();
      parse_value(out.items.back());
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_left_ = kMaxDepth;
};

// How a number lexeme reads: an unsigned or negative integer when it fits 64 bits, else a double.
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

Number classify(const std::string& lex) {
  Number n{Number::Kind::Float};
  bool integer = lex.find_first_of(".eE") == std::string::npos;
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
        n.i = mag == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(mag);
        return n;
      }
    }
  }
  lexeme_to_double(lex, n.f);  // range was checked while parsing
  return n;
}

// Shortest round-trip digits, written plainly for moderate exponents and as "1e300" otherwise.
std::string format_float(double v) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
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

// A string the way a debug print shows it: quoted, with quotes, backslashes and controls escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string unexpected(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::String: return "string " + quoted(node.text);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
    case Node::Kind::Number: break;
  }
  Number n = classify(node.text);
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: break;
  }
  return "floating point `" + format_float(n.f) + "`";
}

float narrow(double d) {
  // Rounds to nearest like the hardware would, but without the undefined out-of-range cast.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // FLT_MAX + half ulp
  if (std::fabs(d) >= kOverflow) return std::copysign(std::numeric_limits<float>::infinity(), d);
  if (std::fabs(d) > std::numeric_limits<float>::max())
    return std::copysign(std::numeric_limits<float>::max(), d);
  return static_cast<float>(d);
}

}  // namespace

Result<Document> Document::parse(std::string_view text) {
  Document doc;
  doc.text_.assign(text);
  try {
    doc.root_ = Parser(doc.text_).parse_document();
  } catch (const SyntaxError& e) {
    return fail(e.message + doc.position(e.offset));
  }
  return doc;
}

std::string Document::position(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

void Document::fail_after(const Node& node, const std::string& message) const {
  throw Error(message + position(node.end));
}

namespace {
// Containers are refused before they are read, scalars after.
[[noreturn]] void type_error(const Document& doc, const Node& node, std::string_view what) {
  std::string message = "invalid type: " + unexpected(node) + ", expected " + std::string(what);
  bool container = node.kind == Node::Kind::Array || node.kind == Node::Kind::Object;
  throw Error(message + doc.position(container ? node.begin : node.end));
}

// A non-negative integer without fraction or exponent; `what` names the caller's type.
std::uint64_t read_unsigned(const Document& doc, const Node& node, std::string_view what) {
  if (node.kind != Node::Kind::Number) type_error(doc, node, what);
  Number n = classify(node.text);
  if (n.kind == Number::Kind::Signed)
    doc.fail_after(node, "invalid value: " + unexpected(node) + ", expected " + std::string(what));
  if (n.kind != Number::Kind::Unsigned) type_error(doc, node, what);
  return n.u;
}
}  // namespace

void Document::record(const Node& node, std::string_view expecting,
                      std::initializer_list<Field> fields) const {
  if (node.kind == Node::Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (std::size_t k = 0; k < node.keys.size(); ++k) {
      const Node& value = node.items[k];
      std::size_t f = 0;
      for (const Field& field : fields) {
        if (field.name == node.keys[k]) break;
        ++f;
      }
      if (f == fields.size()) continue;  // unknown keys are skipped
      const Field& field = fields.begin()[f];
      if (seen[f]) {
        // Point just after the repeated key: back over the colon and white space before the value.
        std::size_t key_end = value.begin;
        while (key_end > 0 && text_[key_end - 1] != ':') --key_end;
        if (key_end > 0) --key_end;
        while (key_end > 0 && is_space(text_[key_end - 1])) --key_end;
        throw Error("duplicate field `" + std::string(field.name) + "`" + position(key_end));
      }
      seen[f] = true;
      if (field.presence == Presence::Optional && value.kind == Node::Kind::Null) continue;
      field.read(value);
    }
    std::size_t f = 0;
    for (const Field& field : fields) {
      if (!seen[f++] && field.presence == Presence::Required)
        fail_after(node, "missing field `" + std::string(field.name) + "`");
    }
    return;
  }
  if (node.kind == Node::Kind::Array) {
    // A short array may leave out only trailing defaulted fields.
    std::size_t needed = 0, f = 0;
    for (const Field& field : fields) {
      ++f;
      if (field.presence != Presence::Defaulted) needed = f;
    }
    f = 0;
    for (const Field& field : fields) {
      if (f < node.items.size()) {
        const Node& value = node.items[f];
        if (!(field.presence == Presence::Optional && value.kind == Node::Kind::Null)) field.read(value);
      } else if (field.presence != Presence::Defaulted) {
        fail_after(node, "invalid length " + std::to_string(f) + ", expected " + std::string(expecting) +
                             " with " + std::to_string(needed) + (needed == 1 ? " element" : " elements"));
      }
      ++f;
    }
    if (node.items.size() > fields.size())
      throw Error("trailing characters" + position(node.items[fields.size()].begin + 1));
    return;
  }
  type_error(*this, node, expecting);
}

std::string Document::string(const Node& node) const {
  if (node.kind != Node::Kind::String) type_error(*this, node, "a string");
  return node.text;
}

bool Document::boolean(const Node& node) const {
  if (node.kind != Node::Kind::Bool) type_error(*this, node, "a boolean");
  return node.boolean;
}

std::uint32_t Document::u32(const Node& node) const {
  std::uint64_t v = read_unsigned(*this, node, "u32");
  if (v > std::numeric_limits<std::uint32_t>::max())
    fail_after(node, "invalid value: " + unexpected(node) + ", expected u32");
  return static_cast<std::uint32_t>(v);
}

std::uint64_t Document::u64(const Node& node) const { return read_unsigned(*this, node, "u64"); }

float Document::f32(const Node& node) const {
  if (node.kind != Node::Kind::Number) type_error(*this, node, "f32");
  Number n = classify(node.text);
  switch (n.kind) {
    case Number::Kind::Unsigned: return static_cast<float>(n.u);
    case Number::Kind::Signed: return static_cast<float>(n.i);
    case Number::Kind::Float: break;
  }
  return narrow(n.f);
}

double Document::f64(const Node& node) const {
  if (node.kind != Node::Kind::Number) type_error(*this, node, "f64");
  Number n = classify(node.text);
  switch (n.kind) {
    case Number::Kind::Unsigned: return static_cast<double>(n.u);
    case Number::Kind::Signed: return static_cast<double>(n.i);
    case Number::Kind::Float: break;
  }
  return n.f;
}

nlohmann::json Document::value(const Node& node) const {
  switch (node.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return node.boolean;
    case Node::Kind::String: return node.text;
    case Node::Kind::Number: {
      Number n = classify(node.text);
      if (n.kind == Number::Kind::Unsigned) return n.u;
      if (n.kind == Number::Kind::Signed) return n.i;
      return n.f;
    }
    case Node::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Node& item : node.items) out.push_back(value(item));
      return out;
    }
    case Node::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (std::size_t k = 0; k < node.keys.size(); ++k) out[node.keys[k]] = value(node.items[k]);
      return out;
    }
  }
  return nullptr;
}

void Document::sequence(const Node& node, const std::function<void(const Node&)>& each) const {
  if (node.kind != Node::Kind::Array) type_error(*this, node, "a sequence");
  for (const Node& item : node.items) each(item);
}

void Document::map(const Node& node,
                   const std::function<void(const std::string&, const Node&)>& each) const {
  if (node.kind != Node::Kind::Object) type_error(*this, node, "a map");
  for (std::size_t k = 0; k < node.keys.size(); ++k) each(node.keys[k], node.items[k]);
}

}  // namespace qh::core::json
