/*
 * Builds the answers of the slash commands that reply with text only: the fixed help, models and
 * version texts, the output of git diff, and the list of instruction files found. diff_text runs
 * git with the user's words as extra arguments and passes its output through cut_diff, which
 * bounds its length. agents_text checks one file in the user config folder and two in the current
 * folder through loaded_line. Every function returns a finished string, and failures become text
 * in that string rather than errors.
 */
#include "tui/commands/text_commands.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/config.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"

namespace qh::tui {

namespace fs = std::filesystem;

// Written by hand rather than built from the command table, so a command added to the table must
// also be added here to appear in /help; aliases are not listed.
const std::string_view HELP_TEXT =
    "📖 Available Commands\n"
    "\n"
    "✨ Basics\n"
    "  /help       Show this help\n"
    "  /clear      Clear conversation\n"
    "  /quit       Exit QuillHarbour\n"
    "\n"
    "🎯 Model Control\n"
    "  /fast       Use Flash (saves Pro budget)\n"
    "  /smart      Use Pro (best quality)\n"
    "  /plan       Toggle planning mode\n"
    "  /model      Show available models\n"
    "\n"
    "📊 Status & Tokens\n"
    "  /tokens     Token usage dashboard\n"
    "  /status     Rate limits & usage\n"
    "  /compact    Compact conversation\n"
    "\n"
    "🔧 Tools\n"
    "  /undo       Revert last file changes\n"
    "  /diff       Show git diff\n"
    "  /save       Save conversation to file\n"
    "  /copy       Copy last response to clipboard\n"
    "  /todo       Show task list\n"
    "  /retry      Retry last message\n"
    "  /resume     Resume previous session\n"
    "  /new        Start new conversation\n"
    "  /search     Toggle web search grounding\n"
    "  /config     Show/edit configuration\n"
    "\n"
    "🔌 MCP Servers\n"
    "  /mcp        List MCP servers\n"
    "  /mcp-add    Add MCP server\n"
    "  /mcp-rm     Remove MCP server\n"
    "\n"
    "⌨️  Keybindings\n"
    "  Ctrl+C     Cancel/Quit\n"
    "  Ctrl+D     Quit (on empty input)\n"
    "  Ctrl+L     Clear screen\n"
    "  Ctrl+A/E   Jump to start/end of line\n"
    "  Ctrl+T     Toggle task list popup\n"
    "  Ctrl+P     Command palette\n"
    "  Ctrl+R     Search history (reverse)\n"
    "  Ctrl+U/K   Delete before/after cursor\n"
    "  Ctrl+W     Delete word backward\n"
    "  Up/Down    History / Navigate commands\n"
    "  PgUp/PgDn  Scroll output\n"
    "  Tab        Select command from popup\n"
    "  Esc        Stop agent / Dismiss popup\n"
    "  \\ + Enter  Multi-line input\n"
    "\n"
    "💻 Shell Mode\n"
    "  !<command>  Run shell command directly (e.g. !ls -la)\n"
    "\n"
    "💡 Tip: Type / to see command suggestions!";

const std::string_view MODELS_TEXT =
    "Available models (Gemini Free Tier):\n"
    "\n"
    "Gemini 3.1 Pro        - 5 RPM,  25 RPD  (complex tasks)\n"
    "Gemini 3 Flash        - 10 RPM, 250 RPD (general tasks)\n"
    "Gemini 3.1 Flash-Lite - 15 RPM, 1000 RPD (simple tasks)\n"
    "Gemini 2.5 Pro        - 5 RPM,  25 RPD  (fallback complex)\n"
    "Gemini 2.5 Flash      - 10 RPM, 250 RPD (fallback general)\n"
    "Gemini 2.5 Flash-Lite - 15 RPM, 1000 RPD (fallback simple)\n"
    "\n"
    "Gemini 3 models preferred. Falls back to 2.5 when rate-limited.\n"
    "Each model has independent limits, doubling effective daily quota.";

const std::string_view VERSION_TEXT = "QuillHarbour v0.12.4\nA lightweight coding assistant for constrained devices";

// Text within the limit comes back whole; longer text is cut at a character boundary at or below
// DIFF_MAX_BYTES and followed by the full size, so a 12000-byte diff keeps at most 8000 bytes,
// then "(truncated, 12000 bytes total)".
std::string cut_diff(const std::string& text) {
  if (text.size() <= DIFF_MAX_BYTES) return text;
  return std::string(core::cut_at_boundary(text, DIFF_MAX_BYTES)) + "...\n\n(truncated, " +
         std::to_string(text.size()) + " bytes total)";
}

std::string diff_text(const std::string& args) {
  // Each word of the arguments becomes its own argument to git, after "git diff".
  std::vector<std::string> argv{"git", "diff"};
  for (auto w : core::split_whitespace(args)) argv.emplace_back(w);
  // No time-out: the user asked for this diff and waits for it.
  auto run = core::run_captured(argv);
  if (!run) return "Failed to run git diff: " + run.error();
  // Both streams are turned into valid UTF-8 before anything is shown or measured.
  const std::string out = core::lossy_utf8(run->out);
  const std::string err = core::lossy_utf8(run->err);
  // The exit status is not read: any standard output is shown as the diff, and the error text is
  // shown only when standard output is empty.
  if (out.empty() && err.empty()) return "No unstaged changes.";
  if (out.empty()) return "git diff error: " + std::string(core::trim(err));
  return cut_diff(out);
}

namespace {

// Something exists at the path (following links): its "[loaded]" line, else nothing.
std::optional<std::string> loaded_line(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  // Status follows links, so a link whose target is missing counts as absent, as does any error
  // while reading the status.
  if (ec || !fs::exists(st)) return std::nullopt;
  // The size the file system reports, a folder's included; 0 only when this second look fails.
  const auto stamp = core::file_stamp(path);
  const std::uint64_t size = stamp ? stamp->size : 0;
  return "  [loaded] " + core::path_text(path) + " (" + std::to_string(size) + " bytes)\n";
}

}  // namespace

// The user-level file is listed whether or not it exists; the project files appear only when
// present.
std::string agents_text() {
  std::string text = "AGENTS.md / CLAUDE.md instruction files:\n\n";
  const fs::path user = config::config_dir() / "AGENTS.md";
  if (auto line = loaded_line(user)) {
    text += *line;
  } else {
    text += "  [not found] " + core::path_text(user) + " (create for user-level instructions)\n";
  }
  const fs::path cwd = core::current_dir();
  for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
    // An empty current folder leaves the bare names, which the file system resolves against the
    // process's working folder; AGENTS.md is checked before CLAUDE.md, so when both exist their
    // lines come in that order.
    if (auto line = loaded_line(cwd.empty() ? fs::path(name) : cwd / name)) text += *line;
  }
  text +=
      "\nThese files are automatically injected into the AI's system prompt.\n"
      "Create AGENTS.md in your project root for project-specific instructions.";
  return text;
}

}  // namespace qh::tui
