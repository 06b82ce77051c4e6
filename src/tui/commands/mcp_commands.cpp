/*
 * Reads and edits the MCP server list. "/mcp" lists servers from McpConfig::load. "/mcp-add" and
 * "/mcp-rm" read the file with read_file, change the list through add_server or remove_server,
 * then save through save_list. save_list keeps a copy of a file that exists but did not load
 * before overwriting it. Every result is returned as message text, and the confirmations say an
 * added server is only available after a restart.
 */
#include "tui/commands/mcp_commands.h"

#include <utility>
#include <vector>

#include "core/text.h"
#include "mcp/server_list.h"
#include "tui/commands/settings_backup.h"

namespace qh::tui {

namespace {

// Saves the list, first keeping a copy of a file that exists but did not load.
std::string save_list(const mcp::McpConfig& list, bool loaded, const std::string& confirmation) {
  // The copy comes first because saving over an unloadable file would lose its contents; when the
  // copy fails, nothing is saved.
  auto copy = keep_unloadable_copy(mcp::mcp_config_path(), loaded);
  if (!copy) return "Failed to save config: " + copy.error();
  auto saved = mcp::McpConfig::save(list);
  if (!saved) return "Failed to save config: " + saved.error();
  return confirmation + backup_note(*copy);
}

}  // namespace

std::string mcp_list_text() {
  const mcp::McpConfig list = mcp::McpConfig::load();
  if (list.servers.empty()) {
    return std::string("No MCP servers configured.\nUse /mcp-add <name> <command> [args...] to add one.\n\nExamples:\n") +
           MCP_EXAMPLE_FILESYSTEM + "\n" + MCP_EXAMPLE_EVERYTHING;
  }
  std::string text = "Configured MCP servers:\n\n";
  for (const auto& s : list.servers) {
    // A server with no arguments still gets a trailing blank after its command.
    text += "  " + s.name + " - " + s.command + " ";
    for (std::size_t i = 0; i < s.args.size(); ++i) {
      if (i > 0) text += " ";
      text += s.args[i];
    }
    text += "\n";
  }
  return text;
}

std::string mcp_add(const std::string& args) {
  // At most three parts at single blanks; the third keeps its blanks.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() < 2) {
    const auto blank = args.find(' ', start);
    if (blank == std::string::npos) break;
    parts.push_back(args.substr(start, blank - start));
    start = blank + 1;
  }
  parts.push_back(args.substr(start));
  // Only a text with no blank at all has fewer than two parts.
  if (parts.size() < 2) return std::string("Usage: /mcp-add <name> <command> [args...]\nExample: ") + MCP_EXAMPLE_FILESYSTEM;

  mcp::McpServerConfig entry;
  entry.name = parts[0];
  entry.command = parts[1];
  if (parts.size() == 3) {
    for (auto w : core::split_whitespace(parts[2])) entry.args.emplace_back(w);
  }
  auto file = mcp::McpConfig::read_file();
  // With an unreadable file the list starts empty, so saving keeps only the new entry, and the
  // copy taken in save_list holds the old contents.
  mcp::McpConfig list = file ? std::move(file).value() : mcp::McpConfig{};
  const std::string name = entry.name;
  mcp::McpConfig::add_server(list, std::move(entry));
  return save_list(list, file.ok(), "MCP server '" + name + "' added. It will be available on next restart.");
}

std::string mcp_remove(const std::string& args) {
  // Unlike mcp_add, the name here is trimmed before use.
  const std::string name(core::trim(args));
  if (name.empty()) return "Usage: /mcp-rm <name>";
  auto file = mcp::McpConfig::read_file();
  mcp::McpConfig list = file ? std::move(file).value() : mcp::McpConfig{};
  // An unknown name returns before anything is written.
  if (!mcp::McpConfig::remove_server(list, name)) return "MCP server '" + name + "' not found.";
  return save_list(list, file.ok(), "MCP server '" + name + "' removed.");
}

}  // namespace qh::tui
