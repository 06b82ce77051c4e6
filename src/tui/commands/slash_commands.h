#pragma once
// The slash commands offered by the command popup and Tab completion, in the order they list them.
// Aliases are accepted when a command runs but are never offered.
#include <array>
#include <string_view>
#include <utility>

namespace qh::tui {

struct SlashCommand {
  std::string_view name;
  std::string_view description;
};

inline constexpr std::array<SlashCommand, 25> SLASH_COMMANDS{{
    {"/help", "Show available commands"},
    {"/clear", "Clear conversation and screen"},
    {"/quit", "Exit QuillHarbour"},
    {"/fast", "Use Flash models for next message (saves Pro budget)"},
    {"/smart", "Use Pro models for next message (best quality)"},
    {"/plan", "Toggle planning mode (read-only, uses Pro model)"},
    {"/tokens", "Show detailed token usage and rate limits"},
    {"/status", "Show rate limits and token usage"},
    {"/config", "Show/set config: /config set <key> <value>"},
    {"/undo", "Undo the last batch of file changes"},
    {"/save", "Save conversation to file: /save [filename]"},
    {"/compact", "Manually compact conversation to save tokens"},
    {"/model", "Show available models and current selection"},
    {"/mcp", "List configured MCP servers"},
    {"/mcp-add", "Add an MCP server: /mcp-add <name> <command> [args...]"},
    {"/mcp-rm", "Remove an MCP server: /mcp-rm <name>"},
    {"/search", "Toggle Google Search grounding (web-aware responses)"},
    {"/version", "Show version information"},
    {"/retry", "Retry the last message"},
    {"/todo", "Show current task list"},
    {"/resume", "Resume last session or list recent: /resume [id]"},
    {"/copy", "Copy last response to clipboard"},
    {"/diff", "Show git diff (unstaged changes)"},
    {"/new", "Start a new conversation (saves current session)"},
    {"/agents", "Show loaded AGENTS.md / CLAUDE.md instruction files"},
}};

}  // namespace qh::tui
