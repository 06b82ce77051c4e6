/*
 * Runs the text after a leading "!" as a shell command through the run_command tool. It echoes the
 * command as a user line, turns the JSON result into chat text, and tells the worker over
 * command_tx that the command ran.
 */
#include "tui/shell_escape.h"

#include "core/text.h"
#include "tools/tools.h"
#include "tui/app.h"

namespace qh::tui {
namespace {

// A trimmed text field, or empty when absent or not a text.
std::string trimmed_field(const nlohmann::json& result, const char* key) {
  const auto it = result.find(key);
  // A missing key or a non-string value gives an empty string.
  if (it == result.end() || !it->is_string()) return {};
  return std::string(core::trim(it->get_ref<const std::string&>()));
}

}  // namespace

std::string shell_output_text(const nlohmann::json& result) {
  if (!result.is_object()) return {};
  // On success only stdout is shown; stderr is dropped.
  if (const auto ok = result.find("success"); ok != result.end() && *ok == true) return trimmed_field(result, "stdout");
  if (const auto error = result.find("error"); error != result.end() && error->is_string())
    return "Error: " + error->get<std::string>();
  // With stdout "x" and stderr "warn" this gives "x\nwarn"; with both empty it is empty and no
  // chat line is added.
  std::string out = trimmed_field(result, "stdout");
  const std::string err = trimmed_field(result, "stderr");
  if (!err.empty()) out += "\n" + err;
  return out;
}

void run_shell_escape(App& app, std::string_view line) {
  // One leading "!" is removed before trimming, so "!  ls" runs "ls".
  const std::string command(core::trim(line.substr(line.starts_with('!') ? 1 : 0)));
  if (command.empty()) {
    app.push(ChatMessageKind::Status, "Usage: !<command> (e.g. !ls -la)");
    return;
  }
  app.push(ChatMessageKind::User, "!" + command);
  const std::string output = shell_output_text(tools::run_command(nlohmann::json{{"command", command}}));
  if (!output.empty()) app.push(ChatMessageKind::ToolResult, output);
  if (app.command_tx) {
    (void)app.command_tx->send("/_context User ran shell command: `" + command +
                               "`. Output was included in the conversation.");
  }
}

}  // namespace qh::tui
