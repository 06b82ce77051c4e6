/*
 * Builds the default system prompt from a fixed template filled with the working directory, a
 * one-line git summary and the current command time-out, then appends instruction files. The
 * user's AGENTS.md in the configuration directory comes first, then AGENTS.md and CLAUDE.md at the
 * repository top level, or at the current directory outside a repository. Each file is cut near
 * 8000 bytes by truncate_instructions. Git runs as a child process up to three times, and any
 * failure only leaves out its own part.
 */
#include <string>
#include <vector>

#include "config/config.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"

namespace qh::config {

namespace {

constexpr std::size_t GIT_STATUS_MAX_LINES = 10;
constexpr std::size_t MAX_INSTRUCTION_BYTES = 8000;
constexpr const char* INSTRUCTION_FILE_NAMES[] = {"AGENTS.md", "CLAUDE.md"};

// Fills the three "{}" of the template in order.
std::string fill_template(const std::string& cwd, const std::string& git_line, std::uint64_t timeout) {
  // git_line carries its own trailing newline, so the newline added after it leaves a blank line
  // before the rules whether or not a branch was found.
  return "You are QuillHarbour, a friendly coding assistant. Be concise, use emojis, celebrate wins.\n"
         "\n"
         "Working directory: " + cwd + "\n" +
         git_line + "\n"
         "## Rules\n"
         "- ALWAYS use tools \u2014 don't just describe what to do. Read files before editing.\n"
         "- Use edit_file for changes (not write_file). Use grep_search/find_files to explore.\n"
         "- run_command has a " + std::to_string(timeout) + "s timeout. Use MCP tools (e.g. context7) for library docs.\n"
         "- IMPORTANT: Before creating or modifying files, ALWAYS create a todo list first using "
         "todo_update(action:\"add\") for each step. Mark tasks as started (action:\"start\") when you begin, and "
         "done (action:\"done\") when complete. This keeps the user informed of progress.\n"
         "- Ask before ambiguous or destructive actions. Summarize when done.";
}

// Standard output of a git command that exited with status 0, decoded lossily.
std::optional<std::string> git_output(std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  auto r = core::run_captured(args);
  // A failure to run git and a non-zero exit are both treated as no output.
  if (!r || !r->status.success()) return std::nullopt;
  return core::lossy_utf8(r->out);
}

std::string git_line() {
  auto branch = git_output({"branch", "--show-current"});
  // When the branch query fails, the prompt gets no Git line at all.
  if (!branch) return "";
  std::string b(core::trim(*branch));
  std::optional<std::string> status;
  if (auto out = git_output({"status", "--porcelain", "--short"})) {
    auto lines = core::split_lines(*out);
    if (lines.empty()) {
      status = "clean";
    } else {
      std::string joined;
      // With 13 status lines, the first ten are joined with ", " and " (+3 more)" is appended.
      for (std::size_t i = 0; i < lines.size() && i < GIT_STATUS_MAX_LINES; ++i) {
        if (i) joined += ", ";
        joined += lines[i];
      }
      if (lines.size() > GIT_STATUS_MAX_LINES)
        joined += " (+" + std::to_string(lines.size() - GIT_STATUS_MAX_LINES) + " more)";
      status = std::move(joined);
    }
  }
  // When the status query fails, only the branch is shown.
  return status ? "Git: " + b + " | " + *status + "\n" : "Git: " + b + "\n";
}

// The whole file as UTF-8 text when it is readable and not blank.
std::optional<std::string> instruction_text(const std::filesystem::path& p) {
  auto bytes = core::read_text_file(p);
  // A file of only whitespace counts as absent, so it adds no empty section.
  if (!bytes || core::trim(*bytes).empty()) return std::nullopt;
  return std::move(bytes).value();
}

}  // namespace

std::string truncate_instructions(const std::string& text) {
  // Text within the limit is returned unchanged; for example, a 12000-byte file is cut by
  // cut_at_boundary and ends with "...\n(truncated, 12000 bytes total)".
  if (text.size() <= MAX_INSTRUCTION_BYTES) return text;
  std::string_view cut = core::cut_at_boundary(text, MAX_INSTRUCTION_BYTES);
  return std::string(cut) + "...\n(truncated, " + std::to_string(text.size()) + " bytes total)";
}

std::string default_system_prompt() {
  std::filesystem::path cwd = core::current_dir();
  // An empty path from current_dir is shown as ".".
  std::string cwd_text = cwd.empty() ? "." : core::path_text(cwd);
  // The time-out is the process-wide value at the moment of the call, not the one in any Config
  // being built.
  std::string prompt = fill_template(cwd_text, git_line(), command_timeout_secs());

  std::vector<std::string> sections;
  auto user_file = config_dir() / "AGENTS.md";
  if (auto t = instruction_text(user_file))
    sections.push_back("### User Instructions (" + core::path_text(user_file) + ")\n" + truncate_instructions(*t));

  std::filesystem::path root;
  // The repository top level is preferred; a failed or blank rev-parse falls back to the current
  // directory, and an empty root skips the project files.
  if (auto top = git_output({"rev-parse", "--show-toplevel"}); top && !core::trim(*top).empty())
    root = std::string(core::trim(*top));
  else
    root = cwd;
  if (!root.empty()) {
    for (const char* name : INSTRUCTION_FILE_NAMES) {
      auto p = root / name;
      if (auto t = instruction_text(p))
        sections.push_back(std::string("### ") + name + " (" + core::path_text(p) + ")\n" + truncate_instructions(*t));
    }
  }
  if (!sections.empty()) {
    prompt += "\n\n## Project Instructions\n";
    // Sections are separated by a blank line under one heading, and the heading is left out when
    // no file was added.
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (i) prompt += "\n\n";
      prompt += sections[i];
    }
  }
  return prompt;
}

}  // namespace qh::config
