#pragma once
// "/config": the settings summary and "/config set <key> <value>".
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qh::config {
struct Config;
}

namespace qh::tui {

// The answer of "/config" for the text after the command word. "/config set" loads config.json,
// changes one field and saves the whole record.
std::string config_command(const std::string& args);

// Value parsers: failure "Invalid number".
// One optional "+" and ASCII digits whose value fits the type.
core::Result<std::uint32_t> parse_u32(std::string_view text);
core::Result<std::uint64_t> parse_u64(std::string_view text);
// A decimal number with optional sign, fraction and exponent, or "inf", "infinity", "nan" in any
// case, rounded to the nearest float (too large: infinity).
core::Result<float> parse_f32(std::string_view text);

// The number setters: each stores the clamped value and returns the confirmation; a failed parse
// (or a temperature that is not a number) gives "Invalid number" and changes nothing.
core::Result<std::string> config_set_temperature(const core::Result<float>& value, config::Config& config);
core::Result<std::string> config_set_max_tokens(const core::Result<std::uint32_t>& value, config::Config& config);
core::Result<std::string> config_set_compact_threshold(const core::Result<std::uint32_t>& value,
                                                       config::Config& config);
// Also sets the process-wide command time-out at once.
core::Result<std::string> config_set_command_timeout(const core::Result<std::uint64_t>& value,
                                                     config::Config& config);

// The temperature as shown: the shortest decimal that reads back as the same float, no exponent,
// whole numbers without a fraction ("0.7", "2").
std::string temperature_text(float t);

}  // namespace qh::tui
