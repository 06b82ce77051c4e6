#include "tui/commands/clipboard.h"

#include "core/process.h"

namespace qh::tui {

core::Result<void> copy_to_clipboard(const std::string& text) {
  for (const auto& tool : CLIPBOARD_TOOLS) {
    core::SpawnOptions options;
    options.argv.emplace_back(tool.program);
    for (auto a : tool.args) options.argv.emplace_back(a);
    options.in = core::Stdio::Pipe;
    options.out = core::Stdio::Null;
    options.err = core::Stdio::Null;
    auto child = core::Child::spawn(options);
    if (!child) continue;
    // On a failed write the child is killed and reaped when it goes out of scope.
    if (!child->write_stdin(text)) continue;
    child->close_stdin();
    auto status = child->wait();
    // A program that ran but failed (xclip without a display exits 1) copied nothing.
    if (status && status->success()) return {};
  }
  return core::fail("No clipboard tool found. Install xclip, xsel, or wl-copy.");
}

}  // namespace qh::tui
