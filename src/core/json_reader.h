#pragma once
// Strict JSON reading for the system's records (config.json, mcp_servers.json, session files, the
// Gemini response, JSON-RPC answers). Unlike nlohmann's parser it keeps duplicate keys, number
// lexemes and byte positions, so records can refuse a repeated key and messages can name where
// reading stopped: "missing field `parts` at line 1 column 17".
//
// Record rules shared by every caller: unknown keys are skipped; a known key given twice fails
// ("duplicate field `{}`"); an Optional field takes null as absent; a Defaulted field refuses null;
// a record may also be given as a JSON array of its fields in declared order; any error fails the
// whole document.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace qh::core::json {

// A node's keys or children: consecutive values owned by the document that holds the node, so a
// node (and any copy of it) is valid as long as its document.
template <typename T>
class Run {
 public:
  Run() = default;
  Run(const T* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  const T* data_ = nullptr;
  std::size_t size_ = 0;
};

struct Node {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;        // String: the decoded value; Number: the lexeme as written
  Run<std::string> keys;   // Object: keys in document order, duplicates kept
  Run<Node> items;         // Array: elements; Object: values parallel to keys
  std::size_t begin = 0;   // byte offset of the first byte of the value
  std::size_t end = 0;     // byte offset just past the value
};

// Thrown by the decoding helpers; what() is the full message with " at line {} column {}".
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Presence {
  Required,   // missing -> "missing field `{}`"; null is a value of the field's type (usually refused)
  Optional,   // missing or null -> the read callback is not called
  Defaulted,  // missing -> not called (the target keeps its default); null is refused by the reader
};

struct Field {
  std::string_view name;
  Presence presence;
  std::function<void(const Node&)> read;  // stores the value; throws Error on a bad value
};

// A field as a check of the parsed value alone: `accepts` must accept exactly the values the
// field's read takes without throwing. Lets a caller that tries several record shapes pick one
// without a failed read (and its message) for each shape refused.
struct FieldCheck {
  std::string_view name;
  Presence presence;
  bool (*accepts)(const Node&);
};

// Whether record() with fields checked like these would read `node` without an error: the same
// object and array forms, repeated keys, missing fields and nulls. Never throws.
bool fits(const Node& node, std::initializer_list<FieldCheck> fields);

// A record's field without reading it: in an object the value of the last `key`, in an array the
// element at `index`; nullptr when there is none.
const Node* member(const Node& record, std::string_view key, std::size_t index);

// Checks for FieldCheck::accepts.
inline bool any_value(const Node&) { return true; }
inline bool is_string(const Node& n) { return n.kind == Node::Kind::String; }
inline bool is_bool(const Node& n) { return n.kind == Node::Kind::Bool; }

// Move-only: nodes refer to storage the document owns.
class Document {
 public:
  // Parses one JSON value followed by nothing but white space. Syntax errors and trailing
  // characters fail with the reader's message ("trailing characters at line 1 column 3").
  static Result<Document> parse(std::string_view text);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  const Node& root() const { return root_; }

  // Reads a record given as an object or as an array of its fields in declared order.
  // `expecting` names the record in type errors, e.g. "struct Content" gives
  // "invalid type: null, expected struct Content" and, for a short array,
  // "invalid length 1, expected struct Content with 2 elements".
  void record(const Node& node, std::string_view expecting, std::initializer_list<Field> fields) const;

  // Typed readers for field values; each throws Error with the position of `node` on a mismatch.
  std::string string(const Node& node) const;
  bool boolean(const Node& node) const;
  std::uint32_t u32(const Node& node) const;   // non-negative integer without fraction/exponent
  std::uint64_t u64(const Node& node) const;
  float f32(const Node& node) const;           // any JSON number, narrowed to the nearest float
  double f64(const Node& node) const;
  // Any JSON value as a generic value (strings kept as decoded UTF-8).
  nlohmann::json value(const Node& node) const;
  // Calls `each` for every element; throws for anything but an array ("expected a sequence").
  void sequence(const Node& node, const std::function<void(const Node&)>& each) const;
  // Calls `each(key, value)` for every member; throws for anything but an object ("expected a map").
  void map(const Node& node, const std::function<void(const std::string&, const Node&)>& each) const;

  // Fails with `message` positioned at the end of `node` (after it has been read).
  [[noreturn]] void fail_after(const Node& node, const std::string& message) const;
  // " at line {} column {}" for a byte offset.
  std::string position(std::size_t offset) const;

 private:
  Document();

  std::string text_;
  struct Store;                   // the nodes' keys and children
  std::unique_ptr<Store> store_;
  Node root_;
};

// Parses `text` and runs `decode` on the root, turning any Error into a failure message.
template <typename T>
Result<T> decode(std::string_view text, const std::function<T(const Document&, const Node&)>& decode) {
  auto doc = Document::parse(text);
  if (!doc) return fail(doc.error());
  try {
    return decode(*doc, doc->root());
  } catch (const Error& e) {
    return fail(e.what());
  }
}

}  // namespace qh::core::json
