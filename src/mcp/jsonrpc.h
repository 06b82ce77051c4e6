#pragma once
// Reading one line of server output as a JSON-RPC response, keeping the parsed document so that
// callers can read parts of the result record by record.
#include <string_view>

#include "core/json_reader.h"
#include "core/result.h"
#include "mcp/client.h"

namespace qh::mcp {

struct ParsedResponse {
  core::json::Document doc;
  JsonRpcResponse response;
  bool has_method = false;  // a request or notification from the server, not an answer
};

core::Result<ParsedResponse> parse_response_line(std::string_view line);

// The node of a member of a record given as an object (last occurrence of `key`) or as an array
// of fields (element `index`); nullptr when absent.
const core::json::Node* record_member(const core::json::Node& node, std::string_view key, std::size_t index);

}  // namespace qh::mcp
