#pragma once
// JSON-RPC records: the request's wire text and the strict reading of one line of server output
// as a response, keeping the parsed document so that callers can read parts of the result record
// by record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/result.h"

namespace qh::mcp {

struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  std::optional<std::uint64_t> id;  // absent in a notification
  std::string method;
  std::optional<nlohmann::json> params;

  static JsonRpcRequest make(std::optional<std::uint64_t> id, std::string method,
                             std::optional<nlohmann::json> params);
  // The compact wire text, keys in the order jsonrpc, id, method, params; no final "\n".
  // Failure: the JSON writer's message.
  core::Result<std::string> to_json() const;
};

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
};

struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<std::uint64_t> id;
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> error;

  // Reads one line of server output as a response record. Failure: the JSON reader's message.
  static core::Result<JsonRpcResponse> parse(std::string_view line);
};

struct ParsedResponse {
  core::json::Document doc;
  JsonRpcResponse response;
  bool has_method = false;  // a request or notification from the server, not an answer
};

core::Result<ParsedResponse> parse_response_line(std::string_view line);

}  // namespace qh::mcp
