#pragma once
// Running the git program for the git tools: one argument list, no shell, bounded by the
// process-wide command time-out.
#include <string>
#include <string_view>
#include <vector>

#include "tools/tools.h"

namespace qh::tools {

// Runs `git` with the arguments in order, standard input from the null device.
// Exit code 0: {"success": true, "output"}. Any other end, a signal included:
// {"success": false, "error": standard error, "output": standard output}.
// git cannot be started: {"error": "Failed to run git: {}"}; a time-out or failed wait:
// {"error": message}.
ToolResultValue run_git(const std::vector<std::string>& args);

// A captured stream as it goes into a result: decoded lossily as UTF-8, trimmed of White_Space
// at both ends, then cut by truncate_output.
std::string command_output_text(std::string_view bytes);

}  // namespace qh::tools
