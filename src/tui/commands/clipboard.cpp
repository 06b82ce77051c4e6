#include "tui/commands/clipboard.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "core/os_error.h"
#include "core/process.h"
#include "core/running_groups.h"
#include "core/text.h"

namespace qh::tui {

namespace {

struct ClipboardTool {
  std::string_view program;
  std::vector<std::string_view> args;
};

// Tried in this order.
const ClipboardTool CLIPBOARD_TOOLS[] = {
    {"xclip", {"-selection", "clipboard"}},
    {"xsel", {"--clipboard", "--input"}},
    {"wl-copy", {}},
};

// The first non-blank line of a program's error output, if any.
std::optional<std::string> first_line(const std::string& bytes) {
  const std::string text = core::lossy_utf8(bytes);
  for (std::string_view line : core::split_lines(text)) {
    if (!core::trim(line).empty()) return std::string(core::cut_at_boundary(core::trim(line), 200));
  }
  return std::nullopt;
}

std::string status_text(const core::ExitStatus& status) {
  if (status.exited()) return "exited with status " + std::to_string(status.code());
  return "ended by a signal";
}

// Nothing when the program is not installed; else why it did not copy the text, or an empty text
// when it did.
std::optional<std::string> copy_with(const ClipboardTool& tool, const std::string& text) {
  core::SpawnOptions options;
  options.argv.emplace_back(tool.program);
  for (auto a : tool.args) options.argv.emplace_back(a);
  options.in = core::Stdio::Pipe;
  options.out = core::Stdio::Null;
  options.err = core::Stdio::Pipe;
  // A terminating signal stops it with the commands, so a program that hangs cannot hold up leaving.
  options.listed_in = &core::running_commands();
  auto child = core::Child::spawn(options);
  if (!child) {
    if (child.error() == core::os_error_text(ENOENT)) return std::nullopt;
    return child.error();
  }
  const auto timeout = std::chrono::seconds(CLIPBOARD_TIMEOUT_SECS);
  auto wrote = child->write_stdin(text, std::chrono::steady_clock::now() + timeout);
  child->close_stdin();
  const std::string timed_out = "Command timed out after " + std::to_string(CLIPBOARD_TIMEOUT_SECS) + "s";
  if (!wrote && wrote.error() == core::os_error_text(ETIMEDOUT)) {
    child->stop_group();
    return timed_out;
  }
  // What it leaves running to serve the selection may hold its error output open: only what is
  // there at its exit is taken.
  auto run = core::wait_with_timeout(*child, CLIPBOARD_TIMEOUT_SECS, 4096, {}, core::AfterExit::TakeReady);
  if (!run) return run.error();
  if (wrote && run->status.success()) return std::string();
  // A program that ran but failed (xclip without a display exits 1) copied nothing, and so did one
  // that stopped reading. Its own word or status says why: a write that failed because it had
  // already ended (a broken pipe) says nothing of its own, so it is the reason only for a program
  // that claims success.
  if (auto line = first_line(run->err)) return *line;
  if (!run->status.success()) return status_text(run->status);
  return wrote.error();
}

}  // namespace

core::Result<void> copy_to_clipboard(const std::string& text) {
  std::string failures;
  for (const auto& tool : CLIPBOARD_TOOLS) {
    auto why = copy_with(tool, text);
    if (!why) continue;
    if (why->empty()) return {};
    if (!failures.empty()) failures += "; ";
    failures += std::string(tool.program) + ": " + *why;
  }
  if (failures.empty()) return core::fail("No clipboard tool found. Install xclip, xsel, or wl-copy.");
  return core::fail(failures);
}

}  // namespace qh::tui
