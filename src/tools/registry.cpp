#include "tools/registry.h"

#include <array>
#include <initializer_list>
#include <string>
#include <utility>

#include "core/text.h"
#include "tools/conventions.h"
#include "tools/tools.h"

namespace qh::tools {
namespace {

struct Param {
  const char* name;
  const char* type;
  const char* description;
  bool required;
};

gemini::FunctionDeclaration declare(const char* name, const char* description,
                                    std::initializer_list<Param> params) {
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (const Param& p : params) {
    properties[p.name] = {{"type", p.type}, {"description", p.description}};
    if (p.required) required.push_back(p.name);
  }
  nlohmann::json parameters = {{"type", "object"}, {"properties", std::move(properties)}};
  // An empty "required" array is left out altogether.
  if (!required.empty()) parameters["required"] = std::move(required);
  return gemini::FunctionDeclaration{name, description, std::move(parameters)};
}

}  // namespace

std::vector<gemini::Tool> tool_declarations() {
  constexpr bool req = true;
  constexpr bool opt = false;
  gemini::Tool tool;
  tool.function_declarations = {
      declare("read_file", "Read the contents of a file at the given path",
              {{"path", "string", "Path to the file to read", req}}),
      declare("write_file", "Write content to a file (creates if needed)",
              {{"path", "string", "Path to write to", req},
               {"content", "string", "Content to write", req}}),
      declare("edit_file",
              "Replace old_string with new_string in a file. Set replace_all:true for global "
              "replace",
              {{"path", "string", "Path to the file", req},
               {"old_string", "string", "Exact string to find", req},
               {"new_string", "string", "Replacement string", req},
               {"replace_all", "boolean", "Replace all occurrences (default false)", opt}}),
      declare("list_directory", "List files and directories at the given path",
              {{"path", "string", "Directory path", opt}}),
      declare("grep_search", "Search for a text pattern in files recursively",
              {{"pattern", "string", "Text pattern (case-insensitive)", req},
               {"path", "string", "Directory to search in", opt},
               {"include", "string", "File extension filter, e.g. '*.rs'", opt}}),
      declare("find_files", "Find files matching a name pattern",
              {{"pattern", "string", "Filename pattern, e.g. '*.rs'", req},
               {"path", "string", "Directory to search in", opt}}),
      declare("git_status", "Show git status (modified, staged, untracked files)", {}),
      declare("git_diff", "Show git diff of changes",
              {{"staged", "boolean", "Show staged changes", opt}}),
      declare("git_log", "Show recent git commit history",
              {{"count", "integer", "Number of commits (default: 10)", opt}}),
      declare("git_commit", "Create a git commit with the given message",
              {{"message", "string", "Commit message", req},
               {"add_all", "boolean", "Stage all changes before commit", opt}}),
      declare("git_add", "Stage files for commit",
              {{"files", "string", "Files to stage (space-separated)", req}}),
      declare("git_branch", "List branches or create a new branch",
              {{"name", "string", "New branch name (omit to list)", opt}}),
      declare("git_checkout", "Switch to a different branch",
              {{"branch", "string", "Branch to switch to", req}}),
      declare("git_push", "Push commits to remote repository",
              {{"remote", "string", "Remote (default: origin)", opt},
               {"branch", "string", "Branch to push", opt}}),
      declare("git_pull", "Pull latest changes from remote",
              {{"remote", "string", "Remote (default: origin)", opt}}),
      declare("run_command",
              "Run a shell command. Times out after configured timeout (default 60s).",
              {{"command", "string", "Shell command to execute", req},
               {"timeout", "integer", "Timeout in seconds (default: 60)", opt}}),
      declare("read_image", "Read an image file (PNG, JPEG, GIF, WebP, BMP) as base64",
              {{"path", "string", "Path to the image file", req}}),
      declare("web_fetch", "Fetch a URL and return text content (HTML stripped to plain text)",
              {{"url", "string", "URL to fetch (http:// or https://)", req}}),
      declare("todo_update", "Track tasks: add/start/done/remove/list. Persists across tool calls.",
              {{"action", "string", "Action: add, start, done, remove, list", req},
               {"text", "string", "Task description (for 'add')", opt},
               {"id", "integer", "Task ID (for start/done/remove)", opt}}),
  };
  std::vector<gemini::Tool> tools;
  tools.push_back(std::move(tool));
  return tools;
}

namespace {

using ToolFn = ToolResultValue (*)(const nlohmann::json&);

// todo_update is not here: it works on the agent's state and is run by the turn.
constexpr std::array<std::pair<std::string_view, ToolFn>, 18> TOOLS = {{
    {"read_file", &read_file},
    {"write_file", &write_file},
    {"edit_file", &edit_file},
    {"list_directory", &list_directory},
    {"grep_search", &grep_search},
    {"find_files", &find_files},
    {"git_status", &git_status},
    {"git_diff", &git_diff},
    {"git_log", &git_log},
    {"git_add", &git_add},
    {"git_commit", &git_commit},
    {"git_branch", &git_branch},
    {"git_checkout", &git_checkout},
    {"git_push", &git_push},
    {"git_pull", &git_pull},
    {"run_command", &run_command},
    {"web_fetch", &web_fetch},
    {"read_image", &read_image},
}};

}  // namespace

nlohmann::json execute_tool(std::string_view name, const nlohmann::json& args) {
  for (const auto& [tool_name, fn] : TOOLS) {
    if (tool_name != name) continue;
    // A tool whose data outgrows the memory (or any other exception, from the search pool
    // included) fails this call only; it must never end the host process.
    try {
      return fn(args);
    } catch (...) {
      return failed_call_result(tool_name);
    }
  }
  return error_result("Unknown tool: " + core::lossy_utf8(name));
}

nlohmann::json execute_tool(std::string_view name, const nlohmann::json& args, const AfterGuard& after_guard) {
  const bool write = name == "write_file";
  if (!after_guard || (!write && name != "edit_file")) return execute_tool(name, args);
  try {
    return write ? write_file_after_guard(args, after_guard) : edit_file_after_guard(args, after_guard);
  } catch (...) {
    return failed_call_result(name);
  }
}

}  // namespace qh::tools
