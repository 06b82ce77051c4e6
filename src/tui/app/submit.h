#pragma once
// Submitting the input line: App::submit_input and App::send_to_agent live in submit.cpp.
#include <optional>
#include <string>
#include <vector>

#include "tui/app/app.h"

namespace qh::tui {

inline constexpr const char* AGENT_NOT_RUNNING = "Agent is not running. Check GEMINI_API_KEY and restart.";

// The newest history entry that does not begin with "/" (shell escapes count as prompts).
std::optional<std::string> last_retry_prompt(const std::vector<std::string>& history);

}  // namespace qh::tui
