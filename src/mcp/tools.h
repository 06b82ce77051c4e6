#pragma once
// MCP tools in a turn: the system-prompt section, the declarations for the model and routing a
// call to its server. The client list is the worker's AgentState.mcp_clients.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gemini/request.h"
#include "mcp/client.h"

namespace qh::mcp {

// Every MCP tool is offered to the model as "mcp_{server}_{tool}". The service takes only names of
// [A-Za-z_][A-Za-z0-9_.:-]* of at most 64 bytes; a tool whose name it would refuse is declared
// under one it takes, distinct from every other declared name, and find_mcp_server routes that
// name back to the tool.
inline constexpr std::string_view MCP_TOOL_PREFIX = "mcp_";
inline constexpr std::size_t MAX_FUNCTION_NAME_BYTES = 64;
extern const std::string_view MCP_ADVICE_TEXT;

std::string mcp_servers_prompt(const std::vector<McpClientPtr>& clients);
std::vector<gemini::FunctionDeclaration> mcp_tool_declarations(const std::vector<McpClientPtr>& clients);
// The client and the server-side tool name for an "mcp_{server}_{tool}" name.
std::optional<std::pair<McpClient*, std::string>> find_mcp_server(
    const std::vector<McpClientPtr>& clients, const std::string& name);

// A copy of a tool's input schema reduced to what the model's function declarations accept:
// unknown keywords and keywords of a kind the API does not take dropped, local references
// inlined, choices and formats only where the API takes them, types only those the API knows,
// an item schema on every array and only there, and below the top level objects without
// properties, arrays without an item schema and values of an unknown type declared as text.
// Never throws, whatever the schema holds.
nlohmann::json model_schema(const nlohmann::json& schema);
// The model's arguments for a tool as its server expects them: every value model_schema declared
// as text (in properties, items, anyOf branches, at any depth) is parsed back into the object,
// array or value it stands for; text that does not read as that stays text, and a value the model
// gave in the server's own form passes unchanged.
nlohmann::json server_arguments(const nlohmann::json& schema, const nlohmann::json& args);

}  // namespace qh::mcp
