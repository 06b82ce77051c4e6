#pragma once
// The shell command tool's fixed refusals; run_command itself is declared in tools/tools.h.
#include <array>
#include <optional>
#include <string_view>

namespace qh::tools {

// Substrings that refuse a command outright, tested in this order, case-sensitive. Always on,
// whatever the agent's own safety setting.
inline constexpr std::array<std::string_view, 13> BLOCKED_COMMAND_PATTERNS = {
    "rm -rf /", "rm -rf ~",       "mkfs",       "dd if=",     "dd of=",
    ":(){ :|:& };:", "chmod -R 777 /", "chown -R /", "sudo rm", "> /dev/sda",
    "> /dev/",  "> /etc/",        "> /boot/",
};

// The first pattern of BLOCKED_COMMAND_PATTERNS found in the command, if any.
std::optional<std::string_view> blocked_command_pattern(std::string_view command);

}  // namespace qh::tools
