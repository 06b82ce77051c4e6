#pragma once
// The declarations offered to the model and the one entry point that runs a built-in tool by name.
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gemini/request.h"
#include "tools/file_ops.h"

namespace qh::tools {

// Runs the tool of exactly that name; {"error": "Unknown tool: {}"} for any other name.
nlohmann::json execute_tool(std::string_view name, const nlohmann::json& args);

// The same, with `after_guard` handed to write_file and edit_file (see file_ops.h).
nlohmann::json execute_tool(std::string_view name, const nlohmann::json& args, const AfterGuard& after_guard);

// The 19 built-in declarations, in their fixed order, as one Tool.
std::vector<qh::gemini::Tool> tool_declarations();

}  // namespace qh::tools
