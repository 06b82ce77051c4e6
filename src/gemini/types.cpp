/*
 * Builds and reads the parts and contents of a conversation exchanged with generateContent. The
 * make_ factories set a Part's kind together with the one field that kind uses. to_json writes
 * only that kind's keys, plus thoughtSignature when one is set, and Content::to_json wraps the
 * parts with an optional role. Reading goes the other way: read_content walks a parsed core::json
 * Document. For each part, read_part first picks the variant by checking shapes in a fixed order,
 * then copies that variant's fields and any string thoughtSignature.
 */
#include "gemini/types.h"

#include <optional>
#include <string_view>

namespace qh::gemini {

using core::json::Document;
using core::json::Node;
using core::json::Presence;

Part Part::make_text(std::string text) {
  Part p;
  p.kind = Kind::Text;
  p.text = std::move(text);
  return p;
}

Part Part::make_function_call(std::string name, nlohmann::json args) {
  Part p;
  p.kind = Kind::FunctionCall;
  p.function_call = {std::move(name), std::move(args)};
  return p;
}

Part Part::make_function_response(std::string name, nlohmann::json response) {
  Part p;
  p.kind = Kind::FunctionResponse;
  p.function_response = {std::move(name), std::move(response)};
  return p;
}

Part Part::make_inline_data(std::string mime_type, std::string data) {
  Part p;
  p.kind = Kind::InlineData;
  p.inline_data = {std::move(mime_type), std::move(data)};
  return p;
}

// A Thought part writes both thought and text; every other kind writes a single key, such as
// inlineData with its mimeType and data.
nlohmann::json Part::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  switch (kind) {
    case Kind::Text:
      j["text"] = text;
      break;
    case Kind::FunctionCall:
      j["functionCall"] = {{"name", function_call.name}, {"args", function_call.args}};
      break;
    case Kind::FunctionResponse:
      j["functionResponse"] = {{"name", function_response.name}, {"response", function_response.response}};
      break;
    case Kind::InlineData:
      j["inlineData"] = {{"mimeType", inline_data.mime_type}, {"data", inline_data.data}};
      break;
    case Kind::Thought:
      j["thought"] = thought;
      j["text"] = text;
      break;
  }
  if (thought_signature) j["thoughtSignature"] = *thought_signature;
  return j;
}

Content Content::user(std::vector<Part> parts) {
  Content c;
  c.role = "user";
  c.parts = std::move(parts);
  return c;
}

nlohmann::json Content::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& p : parts) arr.push_back(p.to_json());
  j["parts"] = std::move(arr);
  // Without a role the object holds only parts.
  if (role) j["role"] = *role;
  return j;
}

namespace {

using core::json::any_value;
using core::json::fits;
using core::json::is_bool;
using core::json::is_string;

// These are the shape checks for the nested objects: name must be a string, while args and
// response accept any JSON value.
bool is_function_call(const Node& n) {
  return fits(n, {{"name", Presence::Required, is_string}, {"args", Presence::Required, any_value}});
}
bool is_function_response(const Node& n) {
  return fits(n, {{"name", Presence::Required, is_string}, {"response", Presence::Required, any_value}});
}
bool is_inline_data(const Node& n) {
  return fits(n, {{"mimeType", Presence::Required, is_string}, {"data", Presence::Required, is_string}});
}

// Which variant a part reads as: the first, in declared order, that accepts the object. Each is
// checked on the parsed value rather than tried, so a refused variant costs no failed read.
std::optional<Part::Kind> part_kind(const Node& node) {
  if (node.kind != Node::Kind::Object) return std::nullopt;
  if (fits(node, {{"text", Presence::Required, is_string}})) return Part::Kind::Text;
  if (fits(node, {{"functionCall", Presence::Required, is_function_call}})) return Part::Kind::FunctionCall;
  if (fits(node, {{"functionResponse", Presence::Required, is_function_response}}))
    return Part::Kind::FunctionResponse;
  if (fits(node, {{"inlineData", Presence::Required, is_inline_data}})) return Part::Kind::InlineData;
  if (fits(node, {{"thought", Presence::Required, is_bool}, {"text", Presence::Required, is_string}}))
    return Part::Kind::Thought;
  return std::nullopt;
}

Part read_part(const Document& doc, const Node& node) {
  const std::optional<Part::Kind> kind = part_kind(node);
  if (!kind) doc.fail_after(node, "data did not match any variant of untagged enum Part");

  // The variant's shape is checked, so its fields are there, once, with the right types.
  const auto field = [](const Node& record, std::string_view key, std::size_t index) -> const Node& {
    // The index given with each key is its position in the matching fits list; for example, args
    // is 1 after name at 0.
    return *core::json::member(record, key, index);
  };
  Part p;
  p.kind = *kind;
  switch (*kind) {
    case Part::Kind::Text:
      p.text = field(node, "text", 0).text;
      break;
    case Part::Kind::FunctionCall: {
      const Node& call = field(node, "functionCall", 0);
      // args is taken whole as a JSON value through doc.value, because its shape was never
      // checked.
      p.function_call = {field(call, "name", 0).text, doc.value(field(call, "args", 1))};
      break;
    }
    case Part::Kind::FunctionResponse: {
      const Node& response = field(node, "functionResponse", 0);
      p.function_response = {field(response, "name", 0).text, doc.value(field(response, "response", 1))};
      break;
    }
    case Part::Kind::InlineData: {
      const Node& data = field(node, "inlineData", 0);
      p.inline_data = {field(data, "mimeType", 0).text, field(data, "data", 1).text};
      break;
    }
    case Part::Kind::Thought:
      // thought at index 0 and text at index 1 follow the order that part_kind checked them in.
      p.thought = field(node, "thought", 0).boolean;
      p.text = field(node, "text", 1).text;
      break;
  }

  // The signature rides along with any variant; anything but a string is not a signature.
  for (std::size_t i = 0; i < node.keys.size(); ++i) {
    // The loop does not stop at the first match, so if thoughtSignature appears twice as a string,
    // the later one is kept.
    if (node.keys[i] == "thoughtSignature" && node.items[i].kind == Node::Kind::String) {
      p.thought_signature = node.items[i].text;
    }
  }
  return p;
}

}  // namespace

Content read_content(const Document& doc, const Node& node) {
  Content c;
  // Each callback fills c in place as record reaches that key.
  doc.record(node, "struct Content",
             {{"role", Presence::Optional, [&](const Node& n) { c.role = doc.string(n); }},
              {"parts", Presence::Required, [&](const Node& n) {
                 // Room is reserved only when parts is an array, because only then is items its
                 // element list.
                 if (n.kind == Node::Kind::Array) c.parts.reserve(n.items.size());
                 // The parts keep the order of the array.
                 doc.sequence(n, [&](const Node& item) { c.parts.push_back(read_part(doc, item)); });
               }}});
  return c;
}

}  // namespace qh::gemini
