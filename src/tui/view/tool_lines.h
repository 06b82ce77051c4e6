#pragma once
// The one-line chat texts of a tool call and of its result. Pure functions of JSON values; lengths
// count characters and cuts keep whole characters.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qh::tui {

// A value text longer than this is cut to MAX - 3 characters and "...".
inline constexpr std::size_t TOOL_ARG_MAX_CHARS = 60;

// "key=value": a string value as is, anything else as compact JSON.
std::string format_tool_arg(std::string_view key, const nlohmann::json& value);

// "name(args)": an object's items through format_tool_arg, in key order, joined by ", "; any
// other value as compact JSON.
std::string tool_call_line(std::string_view name, const nlohmann::json& args);

// The summary of one result; never fails, every missing or ill-typed value has a fallback.
std::string summarize_tool_result(std::string_view name, const nlohmann::json& result);

// The summary, then " ({}ms)" unless the duration is 0 (a call refused before it ran).
std::string tool_result_line(std::string_view name, const nlohmann::json& result, std::uint64_t duration_ms);

}  // namespace qh::tui
