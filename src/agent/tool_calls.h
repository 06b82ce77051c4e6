#pragma once
// The function calls of one round: safety gate, undo snapshots, dispatch, events and the parts
// that go back to the model.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/state.h"
#include "config/config.h"
#include "gemini/types.h"
#include "tools/write_target.h"

namespace qh::agent {

inline constexpr auto SAFETY_COMMAND_PATTERNS = std::to_array<std::string_view>({
    "rm -rf",    "rm -r /",      "sudo rm",  "dd if=",  "dd of=",  "mkfs",    "format",
    "shutdown",  "reboot",       "init 0",   "init 6",  "chmod 777", "chmod -R 777",
    "chown -R",  "> /dev/",      "> /etc",   "> /sys",  "> /proc", "> /boot"});

inline constexpr std::string_view SAFETY_REFUSAL =
    "This operation was blocked by safety checks. The action could be destructive.";

inline constexpr auto TRUNCATED_RESULT_KEYS = std::to_array<std::string_view>({"content", "matches", "output", "stdout"});
inline constexpr std::size_t MAX_RESULT_TEXT_BYTES = 8000;
inline constexpr std::size_t MAX_RESULT_FIELD_BYTES = 4000;

// Runs the calls of one round in order; returns the round's response parts in call order. Once the
// session has ended, no further call runs.
std::vector<gemini::Part> handle_tool_calls(AgentState& state, const std::vector<gemini::FunctionCall>& calls,
                                            const EventSender& events);

// The refusal result when the gate (only applied while safety_enabled is set) refuses the call.
std::optional<nlohmann::json> apply_safety_gate(const config::Config& config, std::string_view name,
                                                const nlohmann::json& args);

// Records the file named by args["path"] before the turn's first write to it, when the write guard
// allows writing there.
void snapshot_for_undo(AgentState& state, const nlohmann::json& args);

// The same for a write the guard has allowed: `path` as the tool shows it, `target` where the
// write goes. Read through `target`, never by name again.
void snapshot_target(AgentState& state, const std::filesystem::path& path, const tools::WriteTarget& target);

// The copy of a result that goes to the model: large results are shortened.
nlohmann::json truncate_tool_result(const nlohmann::json& result);

}  // namespace qh::agent
