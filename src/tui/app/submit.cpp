#include "tui/app/submit.h"

#include <string_view>

#include "core/text.h"
#include "tui/app/attachments.h"
#include "tui/app/command_actions.h"
#include "tui/app/shell_escape.h"
#include "tui/commands/commands.h"

namespace qh::tui {

std::optional<std::string> last_retry_prompt(const std::vector<std::string>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (!it->starts_with('/')) return *it;
  }
  return std::nullopt;
}

void App::submit_input() {
  const std::string line(core::trim(input));
  if (line.empty()) return;  // blanks stay in the input, nothing is recorded
  history.push_back(line);
  history_pos.reset();

  if (line.starts_with('/')) {
    carry_out_command(*this, line, handle_slash_command(line));
  } else if (line.starts_with('!')) {
    run_shell_escape(*this, line);
  } else {
    push(ChatMessageKind::User, line);
    send_to_agent(line);
  }

  input.clear();
  cursor = 0;
  scroll = 0;
}

void App::send_to_agent(const std::string& text) {
  if (command_tx && command_tx->send(expand_attachments(text))) {
    busy = true;
    status = "Connecting...";
    return;
  }
  push(ChatMessageKind::Error, AGENT_NOT_RUNNING);
}

}  // namespace qh::tui
