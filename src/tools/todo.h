#pragma once
// The model's task list: the todo_update actions and the three texts made from the list. The list
// itself lives in the agent's state; these functions only read or change what they are given.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tools.h"

namespace qh::tools {

enum class TaskStatus : std::uint8_t { Pending = 0, InProgress = 1, Done = 2 };

struct Task {
  std::uint32_t id = 0;
  std::string text;
  TaskStatus status = TaskStatus::Pending;
};

// The tool the agent runs itself, on the task list in its state.
inline constexpr std::string_view TODO_UPDATE_TOOL = "todo_update";

// Marks per status, indexed by the status value: for the system prompt, and for the user.
inline constexpr auto TASK_MARKERS = std::to_array<std::string_view>({"[ ]", "[>]", "[x]"});
inline constexpr auto TASK_ICONS = std::to_array<std::string_view>({"\u2B1C", "\U0001F7E8", "\u2705"});
static_assert(TASK_MARKERS.size() == static_cast<std::size_t>(TaskStatus::Done) + 1);
static_assert(TASK_ICONS.size() == TASK_MARKERS.size());

// Runs one todo_update call ("add", "start", "done", "remove", "list") on the list. Failures are
// {"error": ...} results and leave the list and the next id unchanged.
ToolResultValue apply_todo_update(std::vector<Task>& tasks, std::uint32_t& next_task_id,
                                  const nlohmann::json& args);

// The user's view: one icon line per task, an empty line, then the counts per status.
std::string render_task_list(const std::vector<Task>& tasks);

// "[done/total] text of the current task"; none for an empty list.
std::optional<std::string> todo_status_line(const std::vector<Task>& tasks);

// The system prompt section listing the tasks with their markers.
std::string task_list_section(const std::vector<Task>& tasks);

}  // namespace qh::tools
