// JSON-RPC records: the request's wire text and the strict reading of responses.
#include "mcp/jsonrpc.h"

#include <charconv>
#include <exception>

namespace qh::mcp {

namespace json = core::json;

// The fields are moved in and jsonrpc keeps its default "2.0", so every request built here is
// written with that version.
JsonRpcRequest JsonRpcRequest::make(std::optional<std::uint64_t> id, std::string method,
                                    std::optional<nlohmann::json> params) {
  JsonRpcRequest r;
  r.id = id;
  r.method = std::move(method);
  r.params = std::move(params);
  return r;
}

core::Result<std::string> JsonRpcRequest::to_json() const {
  // Written by hand because the JSON value type sorts keys and the wire order is fixed.
  try {
    // jsonrpc and method go through the JSON writer so that quotes and control characters are
    // escaped; dump throws on invalid UTF-8, and the catch below turns that into a failure.
    std::string out = "{\"jsonrpc\":" + nlohmann::json(jsonrpc).dump();
    // The id is written as a plain unsigned decimal; without one the key is left out, and the text
    // is a notification.
    if (id) out += ",\"id\":" + std::to_string(*id);
    out += ",\"method\":" + nlohmann::json(method).dump();
    // params is written compactly as whatever JSON value it holds.
    if (params) out += ",\"params\":" + params->dump();
    out += "}";
    return out;
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
}

namespace {

// Only a Number node whose whole text reads as a signed 64-bit integer is accepted. For example
// "-32601" gives -32601, while "1.5" leaves trailing text and "9223372036854775808" is out of
// range; both throw with the node's position.
std::int64_t read_i64(const json::Document& doc, const json::Node& node) {
  std::int64_t v = 0;
  // "-0" reads as a float, as every other reader of integers here treats it.
  if (node.kind == json::Node::Kind::Number && node.text != "-0") {
    const std::string& s = node.text;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size()) return v;
  }
  throw json::Error("invalid value, expected i64" + doc.position(node.begin));
}

// code and message must be present and data is optional; any json::Error thrown here reaches the
// catch in parse_response_line.
JsonRpcError read_error(const json::Document& doc, const json::Node& node) {
  JsonRpcError e;
  doc.record(node, "struct JsonRpcError",
             {
                 {"code", json::Presence::Required, [&](const json::Node& n) { e.code = read_i64(doc, n); }},
                 {"message", json::Presence::Required, [&](const json::Node& n) { e.message = doc.string(n); }},
                 {"data", json::Presence::Optional, [&](const json::Node& n) { e.data = doc.value(n); }},
             });
  return e;
}

}  // namespace

core::Result<ParsedResponse> parse_response_line(std::string_view line) {
  auto doc = json::Document::parse(line);
  if (!doc) return core::fail(doc.error());
  // d and r refer into out, so the document the fields are read from is the same one handed back
  // to the caller.
  ParsedResponse out{std::move(doc).value(), {}, false};
  const json::Document& d = out.doc;
  JsonRpcResponse& r = out.response;
  // Only json::Error is turned into a failure here; a missing jsonrpc, or a field of the wrong
  // kind, ends up in this catch.
  try {
    d.record(d.root(), "struct JsonRpcResponse",
             {
                 {"jsonrpc", json::Presence::Required, [&](const json::Node& n) { r.jsonrpc = d.string(n); }},
                 {"id", json::Presence::Optional, [&](const json::Node& n) { r.id = d.u64(n); }},
                 {"result", json::Presence::Optional, [&](const json::Node& n) { r.result = d.value(n); }},
                 {"error", json::Presence::Optional, [&](const json::Node& n) { r.error = read_error(d, n); }},
             });
  } catch (const json::Error& e) {
    return core::fail(e.what());
  }
  // has_method looks only at the root object's keys, apart from what record read. A line that
  // names a method is a server request or notification, even though it also read as a response.
  if (d.root().kind == json::Node::Kind::Object) {
    for (const auto& k : d.root().keys) {
      if (k == "method") out.has_method = true;
    }
  }
  return out;
}

// Keeps only the response record and drops the document and has_method.
core::Result<JsonRpcResponse> JsonRpcResponse::parse(std::string_view line) {
  auto parsed = parse_response_line(line);
  if (!parsed) return core::fail(parsed.error());
  return std::move(parsed.value().response);
}

}  // namespace qh::mcp
