#pragma once
// Submitting the input line: App::submit_input and App::send_to_agent, and carrying out what a
// slash command returned (chat lines, worker commands and interface state).
#include <optional>
#include <string>
#include <vector>

#include "tui/app/app.h"
#include "tui/commands/slash_commands.h"

namespace qh::tui {

inline constexpr const char* AGENT_NOT_RUNNING = "Agent is not running. Check GEMINI_API_KEY and restart.";

// `line` is the submitted line, trimmed; commands that echo themselves show it as a User line.
void carry_out_command(App& app, const std::string& line, const CommandAction& action);

// The newest history entry that does not begin with "/" (shell escapes count as prompts).
std::optional<std::string> last_retry_prompt(const std::vector<std::string>& history);

}  // namespace qh::tui
