#pragma once
// The slash commands whose whole answer is a text: the fixed texts, "/diff" and "/agents".
#include <cstddef>
#include <string>
#include <string_view>

namespace qh::tui {

extern const std::string_view HELP_TEXT;
extern const std::string_view MODELS_TEXT;
extern const std::string_view VERSION_TEXT;

// The answers of "/diff" and "/agents"; `args` is the text after the command word.
std::string diff_text(const std::string& args);
std::string agents_text();

// Cuts `text` to at most DIFF_MAX_BYTES on a character boundary and notes the full length.
inline constexpr std::size_t DIFF_MAX_BYTES = 8000;
std::string cut_diff(const std::string& text);

}  // namespace qh::tui
