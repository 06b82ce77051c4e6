#pragma once
// The shell command tool's fixed refusals, and the run of a command that someone watches;
// run_command itself is declared in tools/tools.h.
#include <array>
#include <optional>
#include <string_view>

#include "core/process.h"
#include "tools/tools.h"

namespace qh::tools {

// Substrings that refuse a command outright, tested in this order, case-sensitive. Always on,
// whatever the agent's own safety setting.
inline constexpr auto BLOCKED_COMMAND_PATTERNS = std::to_array<std::string_view>({
    "rm -rf /", "rm -rf ~",       "mkfs",       "dd if=",     "dd of=",
    ":(){ :|:& };:", "chmod -R 777 /", "chown -R /", "sudo rm", "> /dev/sda",
    "> /dev/",  "> /etc/",        "> /boot/",
});

// The first pattern of BLOCKED_COMMAND_PATTERNS found in the command, if any.
std::optional<std::string_view> blocked_command_pattern(std::string_view command);

// Both run_command forms list the command's process group in core::running_commands() while the
// command runs; once that is stopped, a command is refused with "Failed to run command: Operation
// canceled (os error 125)".
//
// run_command that `stop` can end early: the command leads a process group of its own, and `stop`
// is asked at least every 100 ms while it runs. Once it answers true the whole group is killed
// and the result holds what the command wrote so far, with "success" false and "exit_code" null.
// An empty `stop` makes it run_command(args).
ToolResultValue run_command(const nlohmann::json& args, const core::StopCheck& stop);

}  // namespace qh::tools
