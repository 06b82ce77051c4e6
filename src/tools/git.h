#pragma once
// Running the git program for the git tools: one argument list, no shell, bounded by the
// process-wide command time-out.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tools.h"

namespace qh::tools {

// Runs `git` with the arguments in order, standard input from the null device.
// Exit code 0: {"success": true, "output"}. Any other end, a signal included:
// {"success": false, "error": standard error, "output": standard output}.
// git cannot be started: {"error": "Failed to run git: {}"}; a time-out or failed wait:
// {"error": message}. git is listed in core::running_commands() while it runs; once that is
// stopped, git is refused with "Failed to run git: Operation canceled (os error 125)".
ToolResultValue run_git(const std::vector<std::string>& args);

// Bytes kept of each output stream of a command (the rest is read and counted, not kept): far
// more than the 10000-byte cut of the results, so only output that begins with about a megabyte
// of white space could come out differently, while `yes` cannot fill the memory.
inline constexpr std::size_t MAX_CAPTURED_BYTES = 1 << 20;

// A captured stream as it goes into a result: decoded lossily as UTF-8, trimmed of White_Space
// at both ends, then cut by truncate_output.
std::string command_output_text(std::string_view bytes);

}  // namespace qh::tools
