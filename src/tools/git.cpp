/*
 * Runs the git program for the git tools and shapes what it returns. Each tool turns its JSON
 * arguments into one argument list, refuses remote or branch texts that git would read as options,
 * and hands the list to run_git. run_git starts git with no shell, input from the null device and
 * both outputs piped, then waits under the configured command time-out. The exit status decides
 * between a success and a failure result, and both output streams pass through
 * command_output_text.
 */
#include "tools/git.h"

#include <cstdint>
#include <optional>

#include "config/config.h"
#include "core/process.h"
#include "core/running_groups.h"
#include "core/text.h"
#include "tools/conventions.h"

namespace qh::tools {

std::string command_output_text(std::string_view bytes) {
  // Decoding comes first, so trimming and cutting work on valid UTF-8 text. Trimming before
  // truncate_output keeps leading or trailing white space from using up the cut.
  std::string text = core::lossy_utf8(bytes);
  return truncate_output(core::trim(text));
}

ToolResultValue run_git(const std::vector<std::string>& args) {
  core::SpawnOptions options;
  // One slot for "git" plus one for each argument.
  options.argv.reserve(args.size() + 1);
  options.argv.push_back("git");
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // git never reads the session's input, so any prompt it makes sees end of input.
  options.in = core::Stdio::Null;
  options.out = core::Stdio::Pipe;
  options.err = core::Stdio::Pipe;
  // Whatever ends the session ends git too, with the hooks and helpers it started.
  options.listed_in = &core::running_commands();

  auto child = core::Child::spawn(options);
  if (!child) return error_result("Failed to run git: " + child.error());

  // Both the time-out and the byte cap per stream apply here, so an endless or very chatty git
  // cannot hold the call or fill the memory.
  auto captured = core::wait_with_timeout(*child, config::command_timeout_secs(), MAX_CAPTURED_BYTES);
  // A time-out or failed wait gives an error result with no "success" field.
  if (!captured) return error_result(captured.error());

  ToolResultValue result = ToolResultValue::object();
  if (captured->status.success()) {
    // git often writes its only message to standard error; on success it is dropped.
    result["success"] = true;
    result["output"] = command_output_text(captured->out);
  } else {
    result["success"] = false;
    // On failure both streams are kept, because git's reason for failing is usually on standard
    // error.
    result["error"] = command_output_text(captured->err);
    result["output"] = command_output_text(captured->out);
  }
  return result;
}

namespace {

// git push and git pull accept options that run arbitrary programs (--receive-pack, --exec,
// --upload-pack); a remote or branch text must never be taken as one.
std::optional<ToolResultValue> refuse_option(std::string_view what, const std::string& value) {
  // Only the first byte is checked. For example, "--upload-pack=x" is refused, while an empty text
  // passes.
  if (!value.empty() && value.front() == '-')
    return error_result("Invalid " + std::string(what) + " '" + value +
                        "': it must not begin with '-'");
  return std::nullopt;
}

}  // namespace

// The arguments are ignored.
ToolResultValue git_status(const nlohmann::json&) { return run_git({"status", "--short"}); }

ToolResultValue git_diff(const nlohmann::json& args) {
  // "staged" selects the index against HEAD instead of the work tree against the index.
  if (flag_arg(args, "staged")) return run_git({"diff", "--cached"});
  return run_git({"diff"});
}

ToolResultValue git_log(const nlohmann::json& args) {
  // When "count" is absent, 10 is used. A count of 5 becomes the single argument "-5".
  std::uint64_t count = count_arg(args, "count").value_or(10);
  return run_git({"log", "--oneline", "-" + std::to_string(count)});
}

ToolResultValue git_add(const nlohmann::json& args) {
  auto files = text_arg(args, "files");
  if (!files) return missing_arg("files");
  if (auto refused = refuse_nul_path(*files)) return *refused;
  std::vector<std::string> argv{"add"};
  // Paths are split on white space, so a name with a space becomes two arguments. Each word goes
  // to git as its own argument, with no shell.
  for (std::string_view word : core::split_whitespace(*files)) argv.emplace_back(word);
  return run_git(argv);
}

ToolResultValue git_commit(const nlohmann::json& args) {
  auto message = text_arg(args, "message");
  if (!message) return missing_arg("message");
  // The staging result is not reported: the commit's own result says what happened.
  if (flag_arg(args, "add_all")) (void)run_git({"add", "-A"});
  return run_git({"commit", "-m", *message});
}

ToolResultValue git_branch(const nlohmann::json& args) {
  // With a name, the branch is created and switched to in one step. Without one, local and
  // remote-tracking branches are listed.
  if (auto name = text_arg(args, "name")) return run_git({"checkout", "-b", *name});
  return run_git({"branch", "-a"});
}

ToolResultValue git_checkout(const nlohmann::json& args) {
  auto branch = text_arg(args, "branch");
  if (!branch) return missing_arg("branch");
  return run_git({"checkout", *branch});
}

ToolResultValue git_push(const nlohmann::json& args) {
  // When no remote is given, "origin" is used, and it passes the same option check.
  std::string remote = text_arg(args, "remote").value_or("origin");
  if (auto refused = refuse_option("remote", remote)) return *refused;
  std::vector<std::string> argv{"push", remote};
  if (auto branch = text_arg(args, "branch")) {
    // The branch is checked only when it is given. Without it, git pushes by its own configured
    // default.
    if (auto refused = refuse_option("branch", *branch)) return *refused;
    argv.push_back(*branch);
  }
  return run_git(argv);
}

ToolResultValue git_pull(const nlohmann::json& args) {
  std::string remote = text_arg(args, "remote").value_or("origin");
  if (auto refused = refuse_option("remote", remote)) return *refused;
  // The remote is the only argument, so git pulls whatever it is configured to pull for the
  // current branch.
  return run_git({"pull", remote});
}

}  // namespace qh::tools
