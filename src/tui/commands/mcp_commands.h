#pragma once
// "/mcp", "/mcp-add" and "/mcp-rm": the server list in mcp_servers.json.
#include <string>

namespace qh::tui {

std::string mcp_list_text();
// `args` is the text after the command word, untrimmed.
std::string mcp_add(const std::string& args);
std::string mcp_remove(const std::string& args);

}  // namespace qh::tui
