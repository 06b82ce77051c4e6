/*
 * Runs a model-supplied command through sh -c and returns a result object with success, exit code,
 * stdout and stderr. The command is first checked by substring against the fixed blocked patterns,
 * then spawned with no input and both outputs piped. It is waited on with a timeout, an output cap
 * and an optional stop check.
 */
#include "tools/shell.h"

#include <cstdint>

#include "config/config.h"
#include "core/process.h"
#include "tools/conventions.h"
#include "tools/git.h"
#include "tools/tools.h"

namespace qh::tools {

std::optional<std::string_view> blocked_command_pattern(std::string_view command) {
  for (std::string_view pattern : BLOCKED_COMMAND_PATTERNS)
    if (command.find(pattern) != std::string_view::npos) return pattern;
  return std::nullopt;
}

ToolResultValue run_command(const nlohmann::json& args) { return run_command(args, {}); }

ToolResultValue run_command(const nlohmann::json& args, const core::StopCheck& stop) {
  auto command = text_arg(args, "command");
  if (!command) return missing_arg("command");
  // The check runs before anything is spawned, so a refused command never starts; "sudo rm -rf x"
  // is refused because it contains "sudo rm".
  if (auto pattern = blocked_command_pattern(*command))
    return error_result("Blocked dangerous command: " + std::string(*pattern));

  // A "timeout" count in the arguments overrides the configured default.
  std::uint64_t timeout = count_arg(args, "timeout").value_or(config::command_timeout_secs());

  core::SpawnOptions options;
  options.argv = {"sh", "-c", *command};
  options.in = core::Stdio::Null;
  options.out = core::Stdio::Pipe;
  options.err = core::Stdio::Pipe;
  // The command gets its own group only when a stop check exists, so that a stop kills what the
  // command started as well.
  options.kill_whole_group = static_cast<bool>(stop);
  // Whatever ends the session ends the command too, with all it started.
  options.listed_in = &core::running_commands();
  auto child = core::Child::spawn(options);
  if (!child) return error_result("Failed to run command: " + child.error());

  auto captured = core::wait_with_timeout(*child, timeout, MAX_CAPTURED_BYTES, stop);
  if (!captured) return error_result(captured.error());

  const core::ExitStatus& status = captured->status;
  ToolResultValue result = ToolResultValue::object();
  result["success"] = !captured->stopped && status.success();
  // Null when the command was stopped or did not exit normally, for example when a signal ended
  // it.
  result["exit_code"] = status.exited() && !captured->stopped ? nlohmann::json(status.code()) : nlohmann::json(nullptr);
  result["stdout"] = command_output_text(captured->out);
  result["stderr"] = command_output_text(captured->err);
  return result;
}

}  // namespace qh::tools
