#pragma once
// The built-in tools, one descriptor each, and the one entry point that runs a tool by name.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gemini/request.h"
#include "tools/file_ops.h"
#include "tools/tools.h"

namespace qh::tools {

// What running a tool may change: decides the undo snapshots, the safety gate and the review at
// the end of a turn.
enum class ToolWrites : std::uint8_t {
  Nothing,
  // The file named by args["path"], through the write guard: snapshotted before the write, and
  // refused under the protected prefixes.
  PathArg,
  // Whatever the shell command in args["command"] does: reviewed, checked against the dangerous
  // command patterns, nothing to snapshot.
  ShellCommand,
};

struct ToolParam {
  std::string_view name;
  std::string_view type;
  std::string_view description;
  bool required = false;
};

using ToolFn = ToolResultValue (*)(const nlohmann::json& args);
using GuardedToolFn = ToolResultValue (*)(const nlohmann::json& args, const AfterGuard& after_guard);

// Everything about one built-in tool. Adding a tool is one row in registry.cpp plus its function.
struct ToolDescriptor {
  std::string_view name;
  std::string_view description;
  std::vector<ToolParam> params;  // declaration order; "required" follows it
  ToolFn run = nullptr;           // null: the agent runs it on its own state (todo_update)
  GuardedToolFn run_guarded = nullptr;  // the PathArg writers: `run` with an after-guard hook
  bool read_only = false;               // offered in planning mode
  ToolWrites writes = ToolWrites::Nothing;
};

// Every built-in tool, in the order the model is offered them.
std::span<const ToolDescriptor> tool_descriptors();

// The built-in tool of exactly that name, or null.
const ToolDescriptor* find_tool(std::string_view name);

// Runs the tool of exactly that name; {"error": "Unknown tool: {}"} for any other name.
nlohmann::json execute_tool(std::string_view name, const nlohmann::json& args);

// The same, with `after_guard` handed to write_file and edit_file (see file_ops.h).
nlohmann::json execute_tool(std::string_view name, const nlohmann::json& args, const AfterGuard& after_guard);

// The built-in declarations, in their fixed order, as one Tool.
std::vector<qh::gemini::Tool> tool_declarations();

}  // namespace qh::tools
