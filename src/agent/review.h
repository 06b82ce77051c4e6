#pragma once
// After a turn that changed files, a Flash-Lite model looks over the work.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/state.h"

namespace qh::agent {

extern const std::string_view REVIEW_SYSTEM_PROMPT;
inline constexpr std::size_t REVIEW_DIFF_MAX_BYTES = 3000;
inline constexpr std::uint32_t REVIEW_MAX_TOKENS = 768;
inline constexpr float REVIEW_TEMPERATURE = 0.3f;

// The diff section around a diff text (cut to REVIEW_DIFF_MAX_BYTES); empty for an empty diff.
std::string review_diff_section(std::string_view diff);

// The review request text for the turn's prompt and a diff section.
std::string review_prompt(std::string_view prompt, std::string_view diff_section);

// Never fails the turn; every outcome is reported as a status event.
void review_changes(AgentState& state, const std::string& prompt, const EventSender& events);

}  // namespace qh::agent
