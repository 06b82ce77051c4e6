#pragma once
// MCP tools in a turn: the system-prompt section, the declarations for the model and routing a
// call to its server. The client list is the worker's AgentState.mcp_clients.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gemini/request.h"
#include "mcp/client.h"

namespace qh::mcp {

// Every MCP tool is offered to the model as "mcp_{server}_{tool}".
inline constexpr std::string_view MCP_TOOL_PREFIX = "mcp_";
extern const std::string_view MCP_ADVICE_TEXT;

std::string mcp_servers_prompt(const std::vector<McpClientPtr>& clients);
std::vector<gemini::FunctionDeclaration> mcp_tool_declarations(const std::vector<McpClientPtr>& clients);
// The client and the server-side tool name for an "mcp_{server}_{tool}" name.
std::optional<std::pair<McpClient*, std::string>> find_mcp_server(
    const std::vector<McpClientPtr>& clients, const std::string& name);

// A copy of a tool's input schema reduced to what the model's function declarations accept:
// unknown keywords and keywords of a kind the API does not take dropped, local references
// inlined, choices and formats only where the API takes them, and objects without properties
// below the top level declared as text. Never throws, whatever the schema holds.
nlohmann::json model_schema(const nlohmann::json& schema);
// The model's arguments for a tool as its server expects them: every value model_schema declared
// as text in place of an object (in properties, items, anyOf branches, at any depth) is parsed
// back into an object; text that is not a JSON object stays text.
nlohmann::json server_arguments(const nlohmann::json& schema, const nlohmann::json& args);

}  // namespace qh::mcp
