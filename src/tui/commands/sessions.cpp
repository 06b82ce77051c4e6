// /resume: the list of recent sessions, and putting a saved chat back on screen.
#include <string>

#include "session/session.h"
#include "session/session_files.h"
#include "tui/app/app.h"

namespace qh::tui {

void App::resume_session(const std::optional<std::string>& id) {
  std::optional<session::Session> chosen;
  if (id) {
    chosen = session::load_session(*id);
    if (!chosen) {
      push(ChatMessageKind::Error, "Session '" + *id + "' not found.");
      return;
    }
  } else {
    auto files = session::JsonFiles::list(session::sessions_dir());
    if (!files) {
      push(ChatMessageKind::Status, "No saved sessions found.");
      return;
    }
    auto& entries = files->entries;
    if (entries.size() >= 2) session::sort_entries_by_name_desc(entries);
    if (entries.size() > session::RESUME_LIST_MAX) entries.resize(session::RESUME_LIST_MAX);
    // A file that fails to read is skipped; no older file takes its place.
    const auto rows = session::SessionSummaries::read(entries).rows;
    if (rows.empty()) {
      push(ChatMessageKind::Status, "No saved sessions found.");
      return;
    }
    if (rows.size() >= 2) {
      std::string text = "Recent sessions:\n\n";
      for (const auto& row : rows) {
        text += "  " + row.id + " | " + row.timestamp + " | " + row.cwd + " | " +
                std::to_string(row.message_count) + " msgs\n";
      }
      text += "\nUse /resume <id> to restore a session.";
      push(ChatMessageKind::Status, std::move(text));
      return;
    }
    // A file whose id differs from its name is not found by its id: nothing happens.
    chosen = session::load_session(rows.front().id);
    if (!chosen) return;
  }

  // Sessions are otherwise saved only on quit and by /new, so the chat on screen is saved first,
  // as /new does. The chosen session was read before, so this save's pruning cannot take it.
  if (!messages.empty()) {
    auto saved = session::save_session(session::Session::make(messages, history, total_input_tokens,
                                                              total_output_tokens, total_thinking_tokens));
    if (!saved) {
      push(ChatMessageKind::Error, "Save failed: " + saved.error());
      return;
    }
  }
  restore_session(*chosen);
}

void App::restore_session(const session::Session& session) {
  messages = session.messages;
  history = session.input_history;
  total_input_tokens = session.total_input_tokens;
  total_output_tokens = session.total_output_tokens;
  total_thinking_tokens = session.total_thinking_tokens;
  push(ChatMessageKind::Status, "Session " + session.id + " restored (" + std::to_string(session.messages.size()) +
                                    " messages). Note: AI context was not restored \xE2\x80\x94 it starts fresh.");
}

}  // namespace qh::tui
