#pragma once
// MCP servers: the server list file, the JSON-RPC exchange over a child's standard streams,
// start-up and shutdown, and the tools offered to the model.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/result.h"
#include "gemini/request.h"

namespace qh::mcp {

struct McpServerConfig {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

struct McpConfig {
  std::vector<McpServerConfig> servers;
  static McpConfig load();                                  // never fails
  static core::Result<void> save(const McpConfig& config);
  static void add_server(McpConfig& config, McpServerConfig entry);
  static bool remove_server(McpConfig& config, const std::string& name);
};

std::filesystem::path mcp_config_path();

struct McpTool {
  std::string name;
  std::optional<std::string> description;
  std::optional<nlohmann::json> input_schema;  // "inputSchema"
};

class McpClient;
using McpClientPtr = std::unique_ptr<McpClient>;

// Agent-facing operations (the client list is the worker's AgentState.mcp_clients).
std::string mcp_servers_prompt(const std::vector<McpClientPtr>& clients);
std::vector<gemini::FunctionDeclaration> mcp_tool_declarations(const std::vector<McpClientPtr>& clients);
// The client and the server-side tool name for an "mcp_{server}_{tool}" name.
std::optional<std::pair<McpClient*, std::string>> find_mcp_server(
    const std::vector<McpClientPtr>& clients, const std::string& name);

// McpClient itself (start, request, notify, call_tool, name, tools, drop) is declared by the MCP
// implementation in this header: start(entry) -> Result<McpClientPtr>, call_tool(tool, args) -> json.

}  // namespace qh::mcp
