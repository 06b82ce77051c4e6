#pragma once
// How every built-in tool reads its arguments, turns path arguments into paths, guards writes and
// cuts command output.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "tools/write_target.h"

namespace qh::tools {

inline constexpr std::size_t MAX_TOOL_OUTPUT_BYTES = 10000;

// A text argument: present only when args is an object and the value is a JSON string.
std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key);
// A count: a non-negative JSON integer without fraction or exponent; anything else is absent.
std::optional<std::uint64_t> count_arg(const nlohmann::json& args, std::string_view key);
// A flag: set only by the literal true.
bool flag_arg(const nlohmann::json& args, std::string_view key);

// {"error": message}
nlohmann::json error_result(std::string message);
// {"error": "Missing '{key}' argument"}
nlohmann::json missing_arg(std::string_view key);

// Inside a catch block: the call of `tool` ended by the exception being handled, as a result
// {"error": "Failed to run {tool}: {cause}"}, the cause "out of memory" for std::bad_alloc.
nlohmann::json failed_call_result(std::string_view tool);

// The refusal of a path argument holding a NUL byte: every system call would end the path there,
// so the file reached would not be the one judged. Checked before anything else uses the path.
std::optional<nlohmann::json> refuse_nul_path(std::string_view text);

// Absolute texts unchanged; others joined to the current directory without normalising.
std::filesystem::path resolve_path(std::string_view text);

// System folders no file tool writes below; the safety gate refuses them too.
inline constexpr auto PROTECTED_PATH_PREFIXES = std::to_array<std::string_view>({
    "/etc/", "/boot/", "/usr/", "/bin/", "/sbin/", "/lib/", "/proc/", "/sys/", "/dev/"});

// Whether a file tool may write to `path`: the failure is the refusal message, the value the place
// the write must go (through WriteTarget, so the file written is the one judged). The path is judged
// where a write really lands: links followed component by component as the kernel follows them. A
// path that cannot be followed (a loop, a folder that cannot be searched) is refused. Under
// Links::Refuse a link anywhere on the path is refused too.
core::Result<WriteTarget> guard_write(const std::filesystem::path& path,
                                      WriteTarget::Links links = WriteTarget::Links::Follow);

// At most MAX_TOOL_OUTPUT_BYTES bytes cut on a character boundary, then "...(truncated)".
std::string truncate_output(std::string_view text);

}  // namespace qh::tools
