// The strict JSON parser behind Document::parse: one value, duplicate keys kept, number lexemes
// kept as written, byte positions on every node.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/json_number.h"
#include "core/json_reader.h"
#include "core/text.h"

namespace qh::core::json {

// Values kept in blocks and destroyed with the document. Consecutive values stay together, so a
// node's keys or children are one Run; a tree of many small containers then costs a few large
// allocations instead of two per container.
template <typename T>
class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (const Block& b : blocks_) {
      std::destroy_n(b.data, b.used);
      ::operator delete(b.data);
    }
  }

  // Moves the values out of `from` (left empty) into the pool. A long run keeps the vector's own
  // storage instead: its values are not moved again, and its spare room was never written to.
  Run<T> keep(std::vector<T>& from) {
    const std::size_t n = from.size();
    if (n == 0) return {};
    if (n >= kAdoptFrom) {
      adopted_.emplace_back().swap(from);
      return {adopted_.back().data(), n};
    }
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < n) {
      // The rest of the current block is left unused (and untouched).
      const std::size_t capacity = std::max(n, next_capacity_);
      next_capacity_ = std::min(next_capacity_ * 2, kMaxBlock);
      blocks_.push_back({static_cast<T*>(::operator new(capacity * sizeof(T))), 0, capacity});
    }
    Block& b = blocks_.back();
    T* at = b.data + b.used;
    std::uninitialized_move(from.begin(), from.end(), at);
    b.used += n;
    from.clear();
    return {at, n};
  }

 private:
  static constexpr std::size_t kAdoptFrom = 256;
  static constexpr std::size_t kMaxBlock = 8192;  // values per block
  struct Block {
    T* data;
    std::size_t used;
    std::size_t capacity;
  };
  std::vector<Block> blocks_;
  std::vector<std::vector<T>> adopted_;
  std::size_t next_capacity_ = 64;
};

struct Document::Store {
  Pool<Node> nodes;
  Pool<std::string> keys;
};

Document::Document() : store_(std::make_unique<Store>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

namespace {

constexpr int kMaxDepth = 128;
constexpr std::uint64_t kOnes = 0x0101010101010101ull;

// A syntax error at a byte offset; turned into a message with a position by Document::parse.
struct SyntaxError {
  const char* message;
  std::size_t offset;
};

class Parser {
 public:
  Parser(std::string_view s, Pool<Node>& nodes, Pool<std::string>& keys)
      : s_(s), nodes_(nodes), keys_(keys) {}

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
      const auto d = lexeme_to_double(out.text);
      if (!d || std::isinf(*d)) error("number out of range");
    }
  }

  // The high bit of each of the eight bytes of `word` that is above 0x7F.
  static std::uint64_t high_bytes(std::uint64_t word) { return word & (kOnes * 0x80); }
  // The high bit of each byte of `word` that ends a plain run: a quote, a backslash or a control
  // byte. Borrows may flag bytes after the first such byte too, never one before it.
  static std::uint64_t run_ends(std::uint64_t word) {
    const auto zero_bytes = [](std::uint64_t v) { return high_bytes((v - kOnes) & ~v); };
    const std::uint64_t below_space = high_bytes((word - kOnes * 0x20) & ~word);
    return zero_bytes(word ^ (kOnes * '"')) | zero_bytes(word ^ (kOnes * '\\')) | below_space;
  }

  // Moves over the plain bytes of a string up to the next quote, backslash or control byte (or
  // the end), eight at a time; notes bytes above 0x7F, which the caller checks as UTF-8.
  void skip_plain(bool& non_ascii) {
    while (s_.size() - i_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s_.data() + i_, 8);
      const std::uint64_t ends = run_ends(word);
      if (ends == 0) {
        non_ascii |= high_bytes(word) != 0;
        i_ += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        // The lowest flagged byte is the first in the text.
        const auto plain = static_cast<unsigned>(std::countr_zero(ends)) / 8;
        non_ascii |= (high_bytes(word) & ((std::uint64_t{1} << (8 * plain)) - 1)) != 0;
        i_ += plain;
        return;
      }
      break;
    }
    for (; i_ < s_.size(); ++i_) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) return;
      non_ascii |= c >= 0x80;
    }
  }

  void parse_string(std::string& out) {
    bool non_ascii = false;
    for (;;) {
      std::size_t chunk = i_;
      skip_plain(non_ascii);
      out.append(s_.data() + chunk, i_ - chunk);
      if (i_ == s_.size()) error("EOF while parsing a string");
      char c = s_[i_++];
      if (c == '"') {
        // Escapes always give whole valid characters, so only raw bytes above 0x7F can be wrong.
        if (non_ascii && !is_valid_utf8(out)) error("invalid unicode code point");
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
      append_utf8(out, n);
      return;
    }
    for (char expected : {'\\', 'u'}) {
      if (i_ == s_.size()) error("EOF while parsing a string");
      if (s_[i_++] != expected) error("unexpected end of hex escape");
    }
    std::uint32_t n2 = hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
    append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  // A container's children are gathered in the level below it, which no other open container
  // uses; on closing they move to the document's store (see Document::Store).
  struct Level {
    std::vector<Node> nodes;
    std::vector<std::string> keys;
  };

  // The level of the children of the container being read. Only held across no nested read: a
  // deeper level may be added and move the others.
  Level& level() {
    const auto depth = static_cast<std::size_t>(kMaxDepth - depth_left_);
    if (levels_.size() <= depth) levels_.resize(depth + 1);
    return levels_[depth];
  }

  void close_container(Node& out) {
    Level& children = level();
    out.items = nodes_.keep(children.nodes);
    if (out.kind == Node::Kind::Object) out.keys = keys_.keep(children.keys);
  }

  void parse_child() {
    Node child;
    parse_value(child);
    level().nodes.push_back(std::move(child));
  }

  void parse_array(Node& out) {
    out.kind = Node::Kind::Array;
    bool first = true;
    for (;;) {
      skip_space();
      if (i_ == s_.size()) peek_error("EOF while parsing a list");
      if (s_[i_] == ']') {
        ++i_;
        close_container(out);
        return;
      }
      if (!first) {
        if (s_[i_] != ',') peek_error("expected `,` or `]`");
        ++i_;
        skip_space();
        if (i_ < s_.size() && s_[i_] == ']') peek_error("trailing comma");
      }
      first = false;
      parse_child();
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
        close_container(out);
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
      parse_string(level().keys.emplace_back());
      skip_space();
      if (i_ == s_.size()) peek_error("EOF while parsing an object");
      if (s_[i_] != ':') peek_error("expected `:`");
      ++i_;
      parse_child();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_left_ = kMaxDepth;
  Pool<Node>& nodes_;
  Pool<std::string>& keys_;
  std::vector<Level> levels_;
};

}  // namespace

Result<Document> Document::parse(std::string_view text) {
  Document doc;
  doc.text_.assign(text);
  try {
    doc.root_ = Parser(doc.text_, doc.store_->nodes, doc.store_->keys).parse_document();
  } catch (const SyntaxError& e) {
    return fail(e.message + doc.position(e.offset));
  }
  return doc;
}

// Positions are wanted only for the one error that ends a read, so lines are counted then.
std::string Document::position(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  // A line feed belongs to the line it ends.
  const std::string_view before(text_.data(), offset);
  const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t last_feed = before.rfind('\n');
  const std::size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

}  // namespace qh::core::json
