// Reading records and typed values out of a parsed document, with the reader's messages.
#include "core/json_reader.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/json_number.h"

namespace qh::core::json {
namespace {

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

// Describes a node the way the messages name what they found. Numbers are classified again from
// their lexeme, so `-3` reads as "integer `-3`" and a fraction or exponent reads as "floating
// point" with the value format_float gives.
std::string unexpected(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::String: return "string " + quoted(node.text);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
    case Node::Kind::Number: break;
  }
  Number n = classify_number(node.text);
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: break;
  }
  return "floating point `" + format_float(n.f) + "`";
}

}  // namespace

void Document::fail_after(const Node& node, const std::string& message) const {
  // The position is the offset just past the node, so the message points after the value that was
  // refused.
  throw Error(message + position(node.end));
}

namespace {
// Containers are refused before they are read, scalars after.
[[noreturn]] void type_error(const Document& doc, const Node& node, std::string_view what) {
  std::string message = "invalid type: " + unexpected(node) + ", expected " + std::string(what);
  // For example, a map given where "u32" is expected gives "invalid type: map, expected u32" at
  // the `{`, while a string gives the same form at the byte after its closing quote.
  bool container = node.kind == Node::Kind::Array || node.kind == Node::Kind::Object;
  throw Error(message + doc.position(container ? node.begin : node.end));
}

// A non-negative integer without fraction or exponent; `what` names the caller's type.
std::uint64_t read_unsigned(const Document& doc, const Node& node, std::string_view what) {
  if (node.kind != Node::Kind::Number) type_error(doc, node, what);
  Number n = classify_number(node.text);
  // A negative integer is a value of the right type but out of range, so "-1" gives "invalid
  // value: integer `-1`, expected u32". A float falls through to a type error instead.
  if (n.kind == Number::Kind::Signed)
    doc.fail_after(node, "invalid value: " + unexpected(node) + ", expected " + std::string(what));
  if (n.kind != Number::Kind::Unsigned) type_error(doc, node, what);
  return n.u;
}
}  // namespace

void Document::record(const Node& node, std::string_view expecting,
                      std::initializer_list<Field> fields) const {
  if (node.kind == Node::Kind::Object) {
    // Records have a handful of fields: their bits fit one word, so reading allocates nothing.
    std::uint64_t seen_bits = 0;
    // The vector is sized only when there are more than 64 fields; below index 64 the bits of
    // seen_bits are used and the vector stays empty.
    std::vector<bool> seen_more(fields.size() > 64 ? fields.size() : 0);
    const auto seen = [&](std::size_t f) { return f < 64 ? (seen_bits >> f & 1) != 0 : bool(seen_more[f]); };
    const auto mark = [&](std::size_t f) {
      if (f < 64) {
        seen_bits |= std::uint64_t{1} << f;
      } else {
        seen_more[f] = true;
      }
    };
    for (std::size_t k = 0; k < node.keys.size(); ++k) {
      const Node& value = node.items[k];
      // f becomes the field's index in declaration order, or fields.size() when no name matches
      // the key.
      std::size_t f = 0;
      for (const Field& field : fields) {
        if (field.name == node.keys[k]) break;
        ++f;
      }
      if (f == fields.size()) continue;  // unknown keys are skipped
      const Field& field = fields.begin()[f];
      // The repeat is caught before its value is read, so a second occurrence fails whatever it
      // holds. Because mark runs before the null check, a null followed by a value is also a
      // duplicate.
      if (seen(f)) {
        // Point just after the repeated key: back over the colon and white space before the value.
        std::size_t key_end = value.begin;
        while (key_end > 0 && text_[key_end - 1] != ':') --key_end;
        if (key_end > 0) --key_end;
        while (key_end > 0 && is_space(text_[key_end - 1])) --key_end;
        throw Error("duplicate field `" + std::string(field.name) + "`" + position(key_end));
      }
      mark(f);
      // Only Optional treats null as absent. A null for a Required or Defaulted field goes to
      // read, which decides whether to refuse it.
      if (field.presence == Presence::Optional && value.kind == Node::Kind::Null) continue;
      field.read(value);
    }
    // Missing fields are checked only after every present value has been read, so a bad value is
    // reported before a missing field.
    std::size_t f = 0;
    for (const Field& field : fields) {
      if (!seen(f++) && field.presence == Presence::Required)
        fail_after(node, "missing field `" + std::string(field.name) + "`");
    }
    return;
  }
  if (node.kind == Node::Kind::Array) {
    // A short array may leave out only trailing defaulted fields.
    std::size_t needed = 0, f = 0;
    // needed is the 1-based position of the last field that is not Defaulted. With Required,
    // Defaulted, Required, Defaulted it is 3.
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
        // The length reported is f, the first absent field that is not Defaulted. With Required,
        // Required, the array [x] gives "invalid length 1 … with 2 elements".
        fail_after(node, "invalid length " + std::to_string(f) + ", expected " + std::string(expecting) +
                             " with " + std::to_string(needed) + (needed == 1 ? " element" : " elements"));
      }
      ++f;
    }
    // Extra elements are refused only after every field has been read, so a bad field value is
    // reported first. The position is one byte past the start of the first extra element.
    if (node.items.size() > fields.size())
      throw Error("trailing characters" + position(node.items[fields.size()].begin + 1));
    return;
  }
  type_error(*this, node, expecting);
}

// Keys are scanned from the end, so the last of repeated keys is found, as in value(). index is
// used only for arrays.
const Node* member(const Node& record, std::string_view key, std::size_t index) {
  if (record.kind == Node::Kind::Object) {
    for (std::size_t i = record.keys.size(); i-- > 0;) {
      if (record.keys[i] == key) return &record.items[i];
    }
    return nullptr;
  }
  if (record.kind == Node::Kind::Array && index < record.items.size()) return &record.items[index];
  return nullptr;
}

// Mirrors record() without reading values. In an object each field scans every key, and a second
// match refuses the node. Unknown keys are never looked at, so their repeats pass.
bool fits(const Node& node, std::initializer_list<FieldCheck> fields) {
  const auto accepted = [](const FieldCheck& field, const Node& value) {
    return (field.presence == Presence::Optional && value.kind == Node::Kind::Null) || field.accepts(value);
  };
  if (node.kind == Node::Kind::Object) {
    for (const FieldCheck& field : fields) {
      const Node* value = nullptr;
      for (std::size_t k = 0; k < node.keys.size(); ++k) {
        if (node.keys[k] != field.name) continue;
        if (value) return false;  // repeated
        value = &node.items[k];
      }
      // A present value must be accepted. An absent one refuses the node only when the field is
      // Required.
      if (value ? !accepted(field, *value) : field.presence == Presence::Required) return false;
    }
    return true;
  }
  if (node.kind == Node::Kind::Array) {
    // Longer arrays are refused at once, where record() would read the fields first and then fail.
    if (node.items.size() > fields.size()) return false;
    std::size_t f = 0;
    for (const FieldCheck& field : fields) {
      if (f < node.items.size()) {
        if (!accepted(field, node.items[f])) return false;
      } else if (field.presence != Presence::Defaulted) {
        return false;
      }
      ++f;
    }
    return true;
  }
  return false;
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
  // For example, 4294967296 gives "invalid value: integer `4294967296`, expected u32" after the
  // value.
  if (v > std::numeric_limits<std::uint32_t>::max())
    fail_after(node, "invalid value: " + unexpected(node) + ", expected u32");
  return static_cast<std::uint32_t>(v);
}

std::uint64_t Document::u64(const Node& node) const { return read_unsigned(*this, node, "u64"); }

float Document::f32(const Node& node) const {
  if (node.kind != Node::Kind::Number) type_error(*this, node, "f32");
  Number n = classify_number(node.text);
  switch (n.kind) {
    // Integers convert directly and round to the nearest float, so 16777217 becomes 16777216.
    case Number::Kind::Unsigned: return static_cast<float>(n.u);
    case Number::Kind::Signed: return static_cast<float>(n.i);
    case Number::Kind::Float: break;
  }
  return narrow_to_float(n.f);
}

double Document::f64(const Node& node) const {
  if (node.kind != Node::Kind::Number) type_error(*this, node, "f64");
  Number n = classify_number(node.text);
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
      Number n = classify_number(node.text);
      // Integers keep their signed or unsigned kind, so the generic value holds an integer rather
      // than a double.
      if (n.kind == Number::Kind::Unsigned) return n.u;
      if (n.kind == Number::Kind::Signed) return n.i;
      return n.f;
    }
    case Node::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      items.reserve(node.items.size());
      for (const Node& item : node.items) items.push_back(value(item));
      return out;
    }
    case Node::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      for (std::size_t k = 0; k < node.keys.size(); ++k) {
        // The last of repeated keys wins; try_emplace leaves the value alone when the key is there.
        nlohmann::json v = value(node.items[k]);
        auto [at, added] = members.try_emplace(node.keys[k], std::move(v));
        if (!added) at->second = std::move(v);
      }
      return out;
    }
  }
  // Reached only for a kind outside the enumerators.
  return nullptr;
}

void Document::sequence(const Node& node, const std::function<void(const Node&)>& each) const {
  if (node.kind != Node::Kind::Array) type_error(*this, node, "a sequence");
  // Elements go to `each` in document order. An Error thrown by `each` passes through unchanged.
  for (const Node& item : node.items) each(item);
}

void Document::map(const Node& node,
                   const std::function<void(const std::string&, const Node&)>& each) const {
  if (node.kind != Node::Kind::Object) type_error(*this, node, "a map");
  // Unlike value(), repeated keys reach `each` once per occurrence, in document order.
  for (std::size_t k = 0; k < node.keys.size(); ++k) each(node.keys[k], node.items[k]);
}

}  // namespace qh::core::json
