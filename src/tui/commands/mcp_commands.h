#pragma once
// "/mcp", "/mcp-add" and "/mcp-rm": the server list in mcp_servers.json.
#include <string>

namespace qh::tui {

// The example server commands shown by "/mcp" with an empty list and by the "/mcp-add" usage.
inline constexpr const char* MCP_EXAMPLE_FILESYSTEM =
    "/mcp-add fs npx -y @modelcontextprotocol/server-filesystem /path/to/project";
inline constexpr const char* MCP_EXAMPLE_EVERYTHING =
    "/mcp-add everything npx -y @modelcontextprotocol/server-everything";

std::string mcp_list_text();
// `args` is the text after the command word, untrimmed.
std::string mcp_add(const std::string& args);
std::string mcp_remove(const std::string& args);

}  // namespace qh::tui
