#include "gemini/types.h"

namespace qh::gemini {

using core::json::Document;
using core::json::Error;
using core::json::Field;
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
  if (role) j["role"] = *role;
  return j;
}

namespace {

// Tries one variant of a part against the buffered value: only objects, its own keys required,
// a repeated own key refuses the variant, other keys ignored.
bool try_variant(const Document& doc, const Node& node, std::initializer_list<Field> fields) {
  if (node.kind != Node::Kind::Object) return false;
  try {
    doc.record(node, "struct variant", fields);
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

Part read_part(const Document& doc, const Node& node) {
  Part p;
  auto str = [&](std::string& out) { return [&doc, &out](const Node& n) { out = doc.string(n); }; };
  auto val = [&](nlohmann::json& out) { return [&doc, &out](const Node& n) { out = doc.value(n); }; };

  bool ok = false;
  std::string t2;
  if (std::string t; try_variant(doc, node, {{"text", Presence::Required, str(t)}})) {
    p.kind = Part::Kind::Text;
    p.text = std::move(t);
    ok = true;
  } else if (FunctionCall fc; try_variant(doc, node, {{"functionCall", Presence::Required, [&](const Node& n) {
                                                          doc.record(n, "struct FunctionCall",
                                                                     {{"name", Presence::Required, str(fc.name)},
                                                                      {"args", Presence::Required, val(fc.args)}});
                                                        }}})) {
    p.kind = Part::Kind::FunctionCall;
    p.function_call = std::move(fc);
    ok = true;
  } else if (FunctionResponse fr; try_variant(doc, node, {{"functionResponse", Presence::Required, [&](const Node& n) {
                                                              doc.record(n, "struct FunctionResponse",
                                                                         {{"name", Presence::Required, str(fr.name)},
                                                                          {"response", Presence::Required, val(fr.response)}});
                                                            }}})) {
    p.kind = Part::Kind::FunctionResponse;
    p.function_response = std::move(fr);
    ok = true;
  } else if (InlineData d; try_variant(doc, node, {{"inlineData", Presence::Required, [&](const Node& n) {
                                                       doc.record(n, "struct InlineData",
                                                                  {{"mimeType", Presence::Required, str(d.mime_type)},
                                                                   {"data", Presence::Required, str(d.data)}});
                                                     }}})) {
    p.kind = Part::Kind::InlineData;
    p.inline_data = std::move(d);
    ok = true;
  } else if (bool th = false; try_variant(doc, node, {{"thought", Presence::Required, [&](const Node& n) { th = doc.boolean(n); }},
                                                      {"text", Presence::Required, str(t2)}})) {
    p.kind = Part::Kind::Thought;
    p.thought = th;
    p.text = std::move(t2);
    ok = true;
  }
  if (!ok) doc.fail_after(node, "data did not match any variant of untagged enum Part");

  // The signature rides along with any variant; anything but a string is not a signature.
  for (std::size_t i = 0; i < node.keys.size(); ++i) {
    if (node.keys[i] == "thoughtSignature" && node.items[i].kind == Node::Kind::String) {
      p.thought_signature = node.items[i].text;
    }
  }
  return p;
}

Content read_content(const Document& doc, const Node& node) {
  Content c;
  doc.record(node, "struct Content",
             {{"role", Presence::Optional, [&](const Node& n) { c.role = doc.string(n); }},
              {"parts", Presence::Required, [&](const Node& n) {
                 doc.sequence(n, [&](const Node& item) { c.parts.push_back(read_part(doc, item)); });
               }}});
  return c;
}

}  // namespace qh::gemini
