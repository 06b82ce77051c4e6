#pragma once
// The list of MCP servers the user configured (mcp_servers.json in the config folder).
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/result.h"

namespace qh::mcp {

struct McpServerConfig {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

struct McpConfig {
  std::vector<McpServerConfig> servers;
  // A missing, unreadable or invalid file gives an empty list, silently.
  static McpConfig load();                                  // never fails
  // The file as it stands. Failure: it is missing, unreadable, not UTF-8 or invalid.
  static core::Result<McpConfig> read_file();
  // Failure: "Failed to create config dir: {}" or "Write error: {}". The file is replaced
  // atomically, so an interrupted save leaves the previous list in place.
  static core::Result<void> save(const McpConfig& config);
  // Replaces every entry of the same name; the new entry goes to the end.
  static void add_server(McpConfig& config, McpServerConfig entry);
  // True when at least one entry was removed.
  static bool remove_server(McpConfig& config, const std::string& name);
  // The file text written by save(): two-blank indented JSON without a final line break.
  static std::string to_file_text(const McpConfig& config);
};

std::filesystem::path mcp_config_path();

}  // namespace qh::mcp
