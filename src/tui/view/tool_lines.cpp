/*
 * Turns tool calls and tool results into the one-line texts shown in the chat. tool_call_line
 * renders the call as name(key=value, ...), with each argument cut to TOOL_ARG_MAX_CHARS
 * characters. tool_result_line picks a summary by the tool's name and appends the duration. The
 * summaries read result fields through helpers that fall back to a default when a field is missing
 * or has another type, so an odd result still gives a line. An "error" string in the result takes
 * precedence over each tool's own summary.
 */
#include "tui/view/tool_lines.h"

#include <limits>
#include <optional>

#include "core/json_field.h"
#include "core/text.h"
#include "tools/conventions.h"

namespace qh::tui {
namespace {

using nlohmann::json;

// Model and tool texts may carry invalid UTF-8; the line shows U+FFFD rather than failing.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Counts characters, not bytes. A longer text keeps max_chars - 3 characters and gains "...", so a
// 150-character text with max_chars 100 becomes 97 characters and "...". max_chars is expected to
// be at least 3.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
  if (core::char_count(text) <= max_chars) return std::string(text);
  return std::string(core::take_chars(text, max_chars - 3)) + "...";
}

using core::json_field;

// The field's text, or `fallback` when core::json_text_field finds none.
std::string string_or(const json& result, const char* key, std::string_view fallback) {
  const std::string* v = core::json_text_field(result, key);
  return v ? *v : std::string(fallback);
}

// An unsigned value above INT64_MAX and any non-integer give none, which run_command shows as -1.
// Unsigned values are tested first because is_number_integer is also true for them.
std::optional<std::int64_t> as_signed(const json& result, const char* key) {
  const json* v = json_field(result, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// Only a JSON true counts; the string "true" or the number 1 does not.
bool is_true(const json& result, const char* key) {
  const json* v = json_field(result, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::size_t array_size(const json& result, const char* key) {
  const json* v = json_field(result, key);
  return v && v->is_array() ? v->size() : 0;
}

// When count_arg gives none, the text is "0".
std::string unsigned_text(const json& result, const char* key) {
  return std::to_string(tools::count_arg(result, key).value_or(0));
}

bool is_git_tool(std::string_view name) {
  return name == "git_status" || name == "git_diff" || name == "git_log" || name == "git_commit" ||
         name == "git_push" || name == "git_pull";
}

}  // namespace

// Strings appear without quotes; any other value appears as compact JSON.
std::string format_tool_arg(std::string_view key, const json& value) {
  std::string text = value.is_string() ? value.get<std::string>() : compact(value);
  return std::string(key) + "=" + cut_chars(text, TOOL_ARG_MAX_CHARS);
}

// Keys come in nlohmann::json's object order, sorted by name: {"path":"a.txt"} for read_file gives
// "read_file(path=a.txt)". Arguments that are not an object are shown whole and not cut.
std::string tool_call_line(std::string_view name, const json& args) {
  std::string inner;
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      if (!inner.empty()) inner += ", ";
      inner += format_tool_arg(it.key(), it.value());
    }
  } else {
    inner = compact(args);
  }
  return std::string(name) + "(" + inner + ")";
}

std::string summarize_tool_result(std::string_view name, const json& result) {
  const std::string n(name);
  if (const json* err = json_field(result, "error"); err && err->is_string()) {
    return "[" + n + "] Error: " + err->get<std::string>();
  }
  if (name == "read_file") {
    std::string path = string_or(result, "path", "?");
    if (is_true(result, "truncated")) return "[read_file] " + path + " (" + unsigned_text(result, "total_bytes") + " bytes, truncated)";
    return "[read_file] " + path;
  }
  if (name == "write_file") {
    return "[write_file] " + string_or(result, "path", "?") + " (" + unsigned_text(result, "bytes_written") + " bytes)";
  }
  if (name == "edit_file") return "[edit_file] " + string_or(result, "path", "?");
  if (name == "list_directory") {
    return "[ls] " + string_or(result, "path", ".") + " (" + std::to_string(array_size(result, "entries")) + " entries)";
  }
  if (name == "find_files") return "[find] " + std::to_string(array_size(result, "files")) + " files found";
  if (name == "grep_search") return "[grep] " + unsigned_text(result, "total_matches") + " matches found";
  if (is_git_tool(name)) return "[" + n + "] " + cut_chars(string_or(result, "output", ""), 100);
  if (name == "run_command") {
    // A missing or non-integer exit code shows as -1. The short form needs "success" to be exactly
    // true; anything else shows the first 80 characters of stderr.
    std::string code = std::to_string(as_signed(result, "exit_code").value_or(-1));
    if (is_true(result, "success")) return "[cmd] Exit code: " + code;
    return "[cmd] Failed (" + code + "): " + cut_chars(string_or(result, "stderr", ""), 80);
  }
  if (name == "web_fetch") {
    std::string url = string_or(result, "url", "?");
    return is_true(result, "truncated") ? "[web] " + url + " (truncated)" : "[web] " + url;
  }
  if (name == "read_image") {
    return "[image] " + string_or(result, "path", "?") + " (" + unsigned_text(result, "size_bytes") + " bytes)";
  }
  if (name == "todo_update") {
    if (auto id = tools::count_arg(result, "id")) return "[todo] #" + std::to_string(*id) + " " + string_or(result, "action", "updated");
    return "[todo] Updated";
  }
  return "[" + n + "] Done";
}

// A duration of 0 adds nothing to the line.
std::string tool_result_line(std::string_view name, const json& result, std::uint64_t duration_ms) {
  std::string line = summarize_tool_result(name, result);
  if (duration_ms != 0) line += " (" + std::to_string(duration_ms) + "ms)";
  return line;
}

}  // namespace qh::tui
