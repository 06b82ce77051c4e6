#include "agent/tool_calls.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <new>
#include <string>

#include "core/compact_json.h"
#include "core/fs.h"
#include "core/json_field.h"
#include "core/text.h"
#include "mcp/tools.h"
#include "tools/conventions.h"
#include "tools/registry.h"
#include "tools/todo.h"

namespace qh::agent {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Compact JSON text, keys sorted; invalid UTF-8 cannot stop a turn, so it is replaced.
std::string compact(const json& value) { return core::compact_json(value, json::error_handler_t::replace); }

std::string cut_with_marker(std::string_view text, std::size_t max_bytes) {
  std::string out(core::cut_at_boundary(text, max_bytes));
  out += "...[truncated, " + std::to_string(text.size()) + " chars total]";
  return out;
}

bool refused_command(std::string_view c) {
  for (auto pattern : SAFETY_COMMAND_PATTERNS)
    if (contains(c, pattern)) return true;
  if (contains(c, "find ") && contains(c, "-delete")) return true;
  if ((contains(c, "curl ") || contains(c, "wget ")) &&
      (contains(c, "| sh") || contains(c, "| bash") || contains(c, "| zsh")))
    return true;
  return contains(c, "eval ") || contains(c, "exec ");
}

// What a built-in tool may change; MCP tools and unknown names count as changing nothing.
tools::ToolWrites writes(std::string_view name) {
  const tools::ToolDescriptor* tool = tools::find_tool(name);
  return tool ? tool->writes : tools::ToolWrites::Nothing;
}

json field_or_null(const json& object, const char* key) {
  const json* v = core::json_field(object, key);
  return v ? *v : json(nullptr);
}

json run_call(AgentState& state, const gemini::FunctionCall& call, const EventSender& events) {
  if (call.name == tools::TODO_UPDATE_TOOL) {
    json result = tools::apply_todo_update(state.tasks, state.next_task_id, call.args);
    if (!state.tasks.empty()) {
      emit(events, AgentEvent::TodoUpdate{tools::todo_status_line(state.tasks).value_or(""),
                                          tools::render_task_list(state.tasks)});
    }
    return result;
  }
  if (call.name.starts_with(mcp::MCP_TOOL_PREFIX)) {
    if (auto found = mcp::find_mcp_server(state.mcp_clients, call.name))
      return found->first->call_tool(found->second, call.args);
  }
  const bool writes_path = writes(call.name) == tools::ToolWrites::PathArg;
  if (state.run_tool) {
    if (writes_path) snapshot_for_undo(state, call.args);
    return state.run_tool(call.name, call.args);
  }
  if (!writes_path) return tools::execute_tool(call.name, call.args);
  // The snapshot is taken where the guard let the write go, once it has.
  return tools::execute_tool(call.name, call.args, [&](const tools::WriteTarget& target) {
    snapshot_target(state, tools::resolve_path(tools::text_arg(call.args, "path").value_or("")), target);
  });
}

void add_response_parts(std::vector<gemini::Part>& parts, const std::string& name, json model_copy) {
  if (name == "read_image" && model_copy.is_object()) {
    if (const json* inline_data = core::json_field(model_copy, "inline_data")) {
      const std::string* mime = core::json_text_field(*inline_data, "mime_type");
      const std::string* data = core::json_text_field(*inline_data, "data");
      if (mime && data) {
        json summary = {{"path", field_or_null(model_copy, "path")},
                        {"size_bytes", field_or_null(model_copy, "size_bytes")}};
        parts.push_back(gemini::Part::make_function_response(name, std::move(summary)));
        parts.push_back(gemini::Part::make_inline_data(*mime, *data));
        return;
      }
    }
  }
  parts.push_back(gemini::Part::make_function_response(name, std::move(model_copy)));
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The review looks at what a turn changed whenever a tool that writes ran.
bool writes_files(const std::string& name) { return writes(name) != tools::ToolWrites::Nothing; }

// The answer for a call whose handling threw: an error result in place of whatever parts it had
// added, and its ToolResult when its ToolCall was shown without one.
void answer_failed_call(AgentState& state, const gemini::FunctionCall& call, const EventSender& events,
                        bool owes_result, std::vector<gemini::Part>& parts, std::size_t parts_before,
                        const std::string& what, std::chrono::steady_clock::time_point start) {
  json error = {{"error", "Tool call failed: " + what}};
  // The tool may have written before it failed; the review must still look.
  if (writes_files(call.name)) state.files_changed = true;
  parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(parts_before), parts.end());
  if (owes_result) emit(events, AgentEvent::ToolResult{call.name, error, elapsed_ms(start)});
  parts.push_back(gemini::Part::make_function_response(call.name, std::move(error)));
}

}  // namespace

std::optional<json> apply_safety_gate(const config::Config& config, std::string_view name, const json& args) {
  if (!config.safety_enabled) return std::nullopt;
  bool refused = false;
  const tools::ToolWrites what = writes(name);
  if (what == tools::ToolWrites::ShellCommand) {
    if (const std::string* c = core::json_text_field(args, "command")) refused = refused_command(*c);
  } else if (what == tools::ToolWrites::PathArg) {
    if (const std::string* p = core::json_text_field(args, "path")) {
      const std::string& path = *p;
      refused = std::any_of(tools::PROTECTED_PATH_PREFIXES.begin(), tools::PROTECTED_PATH_PREFIXES.end(),
                            [&](std::string_view prefix) { return path.starts_with(prefix); });
    }
  }
  if (!refused) return std::nullopt;
  return json{{"error", SAFETY_REFUSAL}};
}

void snapshot_for_undo(AgentState& state, const json& args) {
  const std::string* text = core::json_text_field(args, "path");
  if (!text) return;
  const std::string& path_arg = *text;
  // The tool refuses such a path; the kernel would read another file up to the NUL.
  if (path_arg.find('\0') != std::string::npos) return;
  const fs::path path = tools::resolve_path(path_arg);
  // A write the guard refuses changes nothing, and undo must never write where it refused.
  if (auto target = tools::guard_write(path)) snapshot_target(state, path, *target);
}

void snapshot_target(AgentState& state, const fs::path& path, const tools::WriteTarget& target) {
  const fs::path place(target.text());
  // The first snapshot of the place wins, whatever spelling reached it ("./a", a link to it).
  for (const auto& s : state.turn_snapshots)
    if (s.target == place) return;
  if (target.missing()) {
    state.turn_snapshots.push_back({path, std::nullopt, place});
    return;
  }
  // Only a regular file is read: a FIFO would hold the turn and a device such as /dev/zero would
  // never end. Anything else counts as unreadable, and undo must never touch an unreadable file.
  auto opened = target.open_file(O_RDONLY);
  if (!opened.ok()) return;
  try {
    auto bytes = core::read_to_end(opened->get());
    if (!bytes.ok()) return;
    state.turn_snapshots.push_back({path, std::move(bytes).value(), place});
  } catch (const std::bad_alloc&) {
    // Too large to keep: no snapshot, like an unreadable file.
  }
}

json truncate_tool_result(const json& result) {
  std::string whole = compact(result);
  if (whole.size() <= MAX_RESULT_TEXT_BYTES) return result;
  if (!result.is_object()) return json(cut_with_marker(whole, MAX_RESULT_TEXT_BYTES));
  json copy = result;
  for (auto key : TRUNCATED_RESULT_KEYS) {
    auto it = copy.find(key);
    if (it == copy.end()) continue;
    std::string field = compact(*it);
    if (field.size() > MAX_RESULT_FIELD_BYTES) *it = cut_with_marker(field, MAX_RESULT_FIELD_BYTES);
  }
  return copy;
}

std::vector<gemini::Part> handle_tool_calls(AgentState& state, const std::vector<gemini::FunctionCall>& calls,
                                            const EventSender& events) {
  std::vector<gemini::Part> parts;
  for (const auto& call : calls) {
    // Nobody is left to see the rest, and the turn sends no further request.
    if (state.session_ended()) break;
    // The model's message is already in the conversation and the service refuses one whose calls
    // go unanswered, so a call that throws still gets its result, here and on the screen.
    bool announced = false;
    bool reported = false;
    const std::size_t parts_before = parts.size();
    auto start = std::chrono::steady_clock::now();
    try {
      emit(events, AgentEvent::ToolCall{call.name, call.args});
      announced = true;

      if (auto refusal = apply_safety_gate(state.config, call.name, call.args)) {
        reported = true;
        emit(events, AgentEvent::ToolResult{call.name, *refusal, 0});
        parts.push_back(gemini::Part::make_function_response(call.name, std::move(*refusal)));
        continue;
      }

      start = std::chrono::steady_clock::now();
      json result = run_call(state, call, events);
      const auto duration_ms = elapsed_ms(start);

      if (writes_files(call.name)) state.files_changed = true;

      json model_copy = truncate_tool_result(result);
      reported = true;
      emit(events, AgentEvent::ToolResult{call.name, std::move(result), duration_ms});
      add_response_parts(parts, call.name, std::move(model_copy));
    } catch (const std::exception& e) {
      answer_failed_call(state, call, events, announced && !reported, parts, parts_before, e.what(), start);
    } catch (...) {
      answer_failed_call(state, call, events, announced && !reported, parts, parts_before, "unknown failure", start);
    }
  }
  return parts;
}

}  // namespace qh::agent
