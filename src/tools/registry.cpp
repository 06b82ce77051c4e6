/*
 * Holds the table of tools the agent can call and derives two things from it: the function
 * declarations sent to the Gemini API, and the dispatch of a call by name. Each row carries a
 * name, a description, parameters, the function that runs it, an optional guarded variant, and
 * read or write markings. find_tool searches the table by exact name. execute_tool routes a call
 * to the guarded or plain function and turns any exception into a failed result.
 */
#include "tools/registry.h"

#include <string>
#include <utility>

#include "core/text.h"
#include "tools/conventions.h"
#include "tools/todo.h"

namespace qh::tools {
namespace {

// Marks a required parameter. Parameters that omit it take the field's default.
constexpr bool REQ = true;

}  // namespace

// A function-local static is initialized once, safely across threads. Pointers into it, such as
// those find_tool returns, stay valid for the life of the program.
std::span<const ToolDescriptor> tool_descriptors() {
  // Built on first use, so callers during start-up find it complete.
  static const ToolDescriptor TOOLS[] = {
      {.name = "read_file",
       .description = "Read the contents of a file at the given path",
       .params = {{"path", "string", "Path to the file to read", REQ}},
       .run = &read_file,
       .read_only = true},
      {.name = "write_file",
       .description = "Write content to a file (creates if needed)",
       .params = {{"path", "string", "Path to write to", REQ}, {"content", "string", "Content to write", REQ}},
       .run = &write_file,
       .run_guarded = &write_file_after_guard,
       .writes = ToolWrites::PathArg},
      {.name = "edit_file",
       .description = "Replace old_string with new_string in a file. Set replace_all:true for global replace",
       .params = {{"path", "string", "Path to the file", REQ},
                  {"old_string", "string", "Exact string to find", REQ},
                  {"new_string", "string", "Replacement string", REQ},
                  {"replace_all", "boolean", "Replace all occurrences (default false)"}},
       .run = &edit_file,
       .run_guarded = &edit_file_after_guard,
       .writes = ToolWrites::PathArg},
      {.name = "list_directory",
       .description = "List files and directories at the given path",
       .params = {{"path", "string", "Directory path"}},
       .run = &list_directory,
       .read_only = true},
      {.name = "grep_search",
       .description = "Search for a text pattern in files recursively",
       .params = {{"pattern", "string", "Text pattern (case-insensitive)", REQ},
                  {"path", "string", "Directory to search in"},
                  {"include", "string", "File extension filter, e.g. '*.rs'"}},
       .run = &grep_search,
       .read_only = true},
      {.name = "find_files",
       .description = "Find files matching a name pattern",
       .params = {{"pattern", "string", "Filename pattern, e.g. '*.rs'", REQ},
                  {"path", "string", "Directory to search in"}},
       .run = &find_files,
       .read_only = true},
      {.name = "git_status",
       .description = "Show git status (modified, staged, untracked files)",
       .params = {},
       .run = &git_status,
       .read_only = true},
      {.name = "git_diff",
       .description = "Show git diff of changes",
       .params = {{"staged", "boolean", "Show staged changes"}},
       .run = &git_diff,
       .read_only = true},
      {.name = "git_log",
       .description = "Show recent git commit history",
       .params = {{"count", "integer", "Number of commits (default: 10)"}},
       .run = &git_log,
       .read_only = true},
      {.name = "git_commit",
       .description = "Create a git commit with the given message",
       .params = {{"message", "string", "Commit message", REQ},
                  {"add_all", "boolean", "Stage all changes before commit"}},
       .run = &git_commit},
      {.name = "git_add",
       .description = "Stage files for commit",
       .params = {{"files", "string", "Files to stage (space-separated)", REQ}},
       .run = &git_add},
      {.name = "git_branch",
       .description = "List branches or create a new branch",
       .params = {{"name", "string", "New branch name (omit to list)"}},
       .run = &git_branch},
      {.name = "git_checkout",
       .description = "Switch to a different branch",
       .params = {{"branch", "string", "Branch to switch to", REQ}},
       .run = &git_checkout},
      {.name = "git_push",
       .description = "Push commits to remote repository",
       .params = {{"remote", "string", "Remote (default: origin)"}, {"branch", "string", "Branch to push"}},
       .run = &git_push},
      {.name = "git_pull",
       .description = "Pull latest changes from remote",
       .params = {{"remote", "string", "Remote (default: origin)"}},
       .run = &git_pull},
      {.name = "run_command",
       .description = "Run a shell command. Times out after configured timeout (default 60s).",
       .params = {{"command", "string", "Shell command to execute", REQ},
                  {"timeout", "integer", "Timeout in seconds (default: 60)"}},
       .run = &run_command,
       .writes = ToolWrites::ShellCommand},
      {.name = "read_image",
       .description = "Read an image file (PNG, JPEG, GIF, WebP, BMP) as base64",
       .params = {{"path", "string", "Path to the image file", REQ}},
       .run = &read_image,
       .read_only = true},
      {.name = "web_fetch",
       .description = "Fetch a URL and return text content (HTML stripped to plain text)",
       .params = {{"url", "string", "URL to fetch (http:// or https://)", REQ}},
       .run = &web_fetch,
       .read_only = true},
      // No function: it works on the agent's task list and the turn runs it.
      {.name = TODO_UPDATE_TOOL,
       .description = "Track tasks: add/start/done/remove/list. Persists across tool calls.",
       .params = {{"action", "string", "Action: add, start, done, remove, list", REQ},
                  {"text", "string", "Task description (for 'add')"},
                  {"id", "integer", "Task ID (for start/done/remove)"}},
       .read_only = true},
  };
  // The array converts to a span over all of its rows, in table order, which is also the order of
  // the declarations.
  return TOOLS;
}

namespace {

// Builds the JSON-schema object for one tool: an "object" whose properties map each parameter name
// to its type and description.
gemini::FunctionDeclaration declare(const ToolDescriptor& tool) {
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (const ToolParam& p : tool.params) {
    // Properties are keyed by name, so a repeated parameter name would keep only its last row.
    properties[std::string(p.name)] = {{"type", p.type}, {"description", p.description}};
    // The required names follow the order of the parameter list.
    if (p.required) required.push_back(nlohmann::json(p.name));
  }
  nlohmann::json parameters = {{"type", "object"}, {"properties", std::move(properties)}};
  // An empty "required" array is left out altogether.
  if (!required.empty()) parameters["required"] = std::move(required);
  return gemini::FunctionDeclaration{std::string(tool.name), std::string(tool.description), std::move(parameters)};
}

}  // namespace

// A linear search where the first row with that exact name wins. An unknown name gives nullptr.
const ToolDescriptor* find_tool(std::string_view name) {
  for (const ToolDescriptor& tool : tool_descriptors())
    if (tool.name == name) return &tool;
  return nullptr;
}

std::vector<gemini::Tool> tool_declarations() {
  gemini::Tool tool;
  // Every row is declared, including the task-list tool that has no function. The model is offered
  // it, but execute_tool answers "Unknown tool" for it, so the caller must take that name before
  // dispatching.
  for (const ToolDescriptor& row : tool_descriptors()) tool.function_declarations.push_back(declare(row));
  std::vector<gemini::Tool> tools;
  tools.push_back(std::move(tool));
  return tools;
}

// With no guard, the plain function of the tool always runs.
nlohmann::json execute_tool(std::string_view name, const nlohmann::json& args) { return execute_tool(name, args, {}); }

nlohmann::json execute_tool(std::string_view name, const nlohmann::json& args, const AfterGuard& after_guard) {
  const ToolDescriptor* tool = find_tool(name);
  // The name is decoded lossily, so the error message is valid text even for a name that is not
  // UTF-8.
  if (!tool || !tool->run) return error_result("Unknown tool: " + core::lossy_utf8(name));
  // A tool whose data outgrows the memory (or any other exception, from the search pool
  // included) fails this call only; it must never end the host process.
  try {
    // The guarded path needs both a guard and a tool that has a guarded function. Otherwise a
    // given guard is not used, and the plain function runs.
    if (after_guard && tool->run_guarded) return tool->run_guarded(args, after_guard);
    return tool->run(args);
  } catch (...) {
    // The result names the tool rather than the exception, since catch(...) has no message to
    // give.
    return failed_call_result(tool->name);
  }
}

}  // namespace qh::tools
