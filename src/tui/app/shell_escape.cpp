#include "tui/app/shell_escape.h"

#include <utility>

#include "agent/worker.h"
#include "core/json_field.h"
#include "core/text.h"
#include "tools/shell.h"
#include "tui/app/app.h"

namespace qh::tui {
namespace {

// A trimmed text field, or empty when absent or not a text.
std::string trimmed_field(const nlohmann::json& result, const char* key) {
  const std::string* text = core::json_text_field(result, key);
  return text ? std::string(core::trim(*text)) : std::string();
}

}  // namespace

std::string shell_output_text(const nlohmann::json& result) {
  if (!result.is_object()) return {};
  if (const auto ok = result.find("success"); ok != result.end() && *ok == true) return trimmed_field(result, "stdout");
  if (const auto error = result.find("error"); error != result.end() && error->is_string())
    return "Error: " + error->get<std::string>();
  std::string out = trimmed_field(result, "stdout");
  const std::string err = trimmed_field(result, "stderr");
  if (!err.empty()) out += "\n" + err;
  return out;
}

void run_shell_escape(App& app, std::string_view line) {
  const std::string command(core::trim(line.substr(line.starts_with('!') ? 1 : 0)));
  if (command.empty()) {
    app.push(ChatMessageKind::Status, "Usage: !<command> (e.g. !ls -la)");
    return;
  }
  app.push(ChatMessageKind::User, "!" + command);
  const nlohmann::json args{{"command", command}};
  bool cancelled = false;
  nlohmann::json result;
  if (ShellWatcher* watcher = app.shell_watcher) {
    // Shown with the input emptied and the chat at its end, as submitting leaves them; with a
    // busy-style header while it runs. Enter is reached only while idle, so idle it is after.
    app.editor.clear();
    app.scroll = 0;
    const std::string status = std::exchange(app.status, std::string(SHELL_STATUS));
    app.busy = true;
    watcher->started(app);
    result = tools::run_command(args, [&] { return cancelled = watcher->stop_requested(app); });
    app.busy = false;
    app.status = status;
  } else {
    result = tools::run_command(args);
  }
  const std::string output = shell_output_text(result);
  if (!output.empty()) app.push(ChatMessageKind::ToolResult, output);
  if (cancelled) app.push(ChatMessageKind::Status, "Cancelled.");
  (void)app.send_to_worker(std::string(agent::CONTEXT_COMMAND_PREFIX) + "User ran shell command: `" + command +
                           "`. Output was included in the conversation.");
}

}  // namespace qh::tui
