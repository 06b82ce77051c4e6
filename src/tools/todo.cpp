#include "tools/todo.h"

#include <algorithm>

#include "tools/conventions.h"

namespace qh::tools {
namespace {

// Pending, InProgress and Done are 0, 1 and 2, the indices into TASK_MARKERS, TASK_ICONS and the
// status counts.
std::size_t status_index(TaskStatus status) { return static_cast<std::size_t>(status); }

// For example, mark "[x]" with task 3 "write tests" gives "[x] #3: write tests\n".
std::string task_line(std::string_view mark, const Task& task) {
  std::string line(mark);
  line += " #";
  line += std::to_string(task.id);
  line += ": ";
  line += task.text;
  line += '\n';
  return line;
}

ToolResultValue done_result(std::uint32_t id, std::string_view action) {
  return {{"ok", true}, {"id", id}, {"action", action}};
}

ToolResultValue not_found(std::uint32_t id) {
  return error_result("Task #" + std::to_string(id) + " not found");
}

// The id argument reduced to 32 bits, as ids are compared and reported.
std::optional<std::uint32_t> id_arg(const nlohmann::json& args) {
  auto id = count_arg(args, "id");
  if (!id) return std::nullopt;
  // Only the low 32 bits are kept, so 4294967301 (2^32 + 5) becomes id 5.
  return static_cast<std::uint32_t>(*id);
}

// Shared by "start" and "done"; `action` only names the action in the missing-id message. Only the
// first task with that id changes.
ToolResultValue set_status(std::vector<Task>& tasks, const nlohmann::json& args,
                           const std::string& action, TaskStatus status, std::string_view done) {
  auto id = id_arg(args);
  if (!id) return error_result("Missing 'id' for " + action + " action");
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == *id; });
  if (it == tasks.end()) return not_found(*id);
  it->status = status;
  return done_result(*id, done);
}

}  // namespace

ToolResultValue apply_todo_update(std::vector<Task>& tasks, std::uint32_t& next_task_id,
                                  const nlohmann::json& args) {
  // A missing action becomes empty and ends in the unknown-action error.
  std::string action = text_arg(args, "action").value_or("");
  if (action == "add") {
    auto text = text_arg(args, "text");
    if (!text) return error_result("Missing 'text' for add action");
    // The new task takes the counter's current value and the counter moves one past it; a counter
    // at 4 gives task #4 and leaves 5.
    std::uint32_t id = next_task_id++;
    tasks.push_back(Task{id, std::move(*text), TaskStatus::Pending});
    return done_result(id, "added");
  }
  if (action == "start") return set_status(tasks, args, action, TaskStatus::InProgress, "started");
  if (action == "done") return set_status(tasks, args, action, TaskStatus::Done, "completed");
  if (action == "remove") {
    auto id = id_arg(args);
    if (!id) return error_result("Missing 'id' for remove action");
    // Every task with that id is removed; a count of zero means none existed.
    auto removed = std::erase_if(tasks, [&](const Task& t) { return t.id == *id; });
    if (removed == 0) return not_found(*id);
    return done_result(*id, "removed");
  }
  // An empty list is not an error here: the reply holds the "No tasks." text.
  if (action == "list") return {{"tasks", render_task_list(tasks)}};
  return error_result("Unknown action '" + action + "'. Use: add, start, done, remove, list");
}

std::string render_task_list(const std::vector<Task>& tasks) {
  if (tasks.empty()) return "No tasks. The agent will add tasks when working on complex requests.";
  std::string out;
  std::array<std::size_t, TASK_MARKERS.size()> counts{};
  for (const Task& task : tasks) {
    out += task_line(TASK_ICONS[status_index(task.status)], task);
    ++counts[status_index(task.status)];
  }
  // The three counts are, in order, Pending, InProgress and Done. For example, one pending and two
  // done gives "1 pending, 0 in progress, 2 done".
  out += "\n" + std::to_string(counts[0]) + " pending, " + std::to_string(counts[1]) +
         " in progress, " + std::to_string(counts[2]) + " done";
  return out;
}

std::optional<std::string> todo_status_line(const std::vector<Task>& tasks) {
  if (tasks.empty()) return std::nullopt;
  std::size_t done = std::count_if(tasks.begin(), tasks.end(),
                                   [](const Task& t) { return t.status == TaskStatus::Done; });
  std::string prefix = "[" + std::to_string(done) + "/" + std::to_string(tasks.size()) + "] ";
  auto first_with = [&](TaskStatus status) {
    return std::find_if(tasks.begin(), tasks.end(),
                        [&](const Task& t) { return t.status == status; });
  };
  // The current task is the first one in progress, otherwise the first pending one. With two of
  // three done and "deploy" pending, the line is "[2/3] deploy".
  auto current = first_with(TaskStatus::InProgress);
  if (current == tasks.end()) current = first_with(TaskStatus::Pending);
  if (current != tasks.end()) return prefix + current->text;
  return prefix + "All tasks done!";
}

// Unlike render_task_list, an empty list still yields the heading and the instruction line.
std::string task_list_section(const std::vector<Task>& tasks) {
  std::string out = "\n## Current Task List\n";
  for (const Task& task : tasks) out += task_line(TASK_MARKERS[status_index(task.status)], task);
  out += "\nUpdate task status as you make progress. Mark tasks [x] when done.\n";
  return out;
}

}  // namespace qh::tools
