#pragma once
// The whole state of the terminal interface. Built by run(), owned by the interface thread and
// never shared with the worker: the two meet only through the three channels held here.
//
// Where the code that works on it lives: the main loop, worker events, submitting and the shell
// escape in app/; the line editor, the key table, pastes and completion in input/; drawing (which
// only reads App) in view/; the slash commands, sessions and the reports in commands/. Each member
// function below names its file.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/state.h"
#include "core/channel.h"
#include "core/clock.h"
#include "session/chat_message.h"
#include "tui/input/line_editor.h"

namespace qh::session {
struct Session;
}

namespace qh::tui {

class ShellWatcher;

using session::ChatMessage;
using session::ChatMessageKind;

// Lines moved by one wheel step or one PageUp/PageDown.
inline constexpr std::uint16_t SCROLL_STEP = 3;

struct App {
  // With no channels (tests): sends fail as they would with the worker gone.
  explicit App(core::MonotonicClock clock = nullptr);
  App(core::Sender<std::string> command_tx, core::Receiver<agent::AgentEvent> event_rx,
      core::Receiver<agent::DoneSignal> done_rx, core::MonotonicClock clock = nullptr);

  std::optional<core::Sender<std::string>> command_tx;
  std::optional<core::Receiver<agent::AgentEvent>> event_rx;
  std::optional<core::Receiver<agent::DoneSignal>> done_rx;

  std::vector<ChatMessage> messages;
  std::uint16_t scroll = 0;
  std::string status = "Ready";
  bool busy = false;
  // The worker answers every text with one done signal, in order: counting both lets a signal end
  // only the busy state of the text it answers. `busy_text` is the number of that text (texts are
  // numbered from 1 as sent); none when nothing sent is awaited (idle, or cancelled).
  std::uint64_t texts_sent = 0;
  std::uint64_t signals_taken = 0;
  std::optional<std::uint64_t> busy_text;
  bool planning = false;
  bool web_search = false;
  bool should_quit = false;

  // The input line with its history and reverse search.
  LineEditor editor;

  std::vector<std::pair<std::string, std::string>> command_matches;
  std::optional<std::size_t> command_selected;
  std::vector<std::string> file_matches;
  std::optional<std::size_t> file_selected;
  std::vector<std::string> file_cache;
  std::chrono::steady_clock::time_point file_cache_time;

  std::string token_text;
  std::string rate_text;
  std::string notice;
  std::string task_text;
  bool show_tasks = false;

  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t total_thinking_tokens = 0;
  std::uint32_t context_tokens = 0;

  // Bumped whenever the interface writes config.json, so drawing drops what it cached from it.
  std::uint64_t config_generation = 0;

  core::MonotonicClock clock;
  std::chrono::steady_clock::time_point now() const;  // app/app.cpp

  // Shows and watches a running shell escape; set by the main loop, none in tests of App alone.
  ShellWatcher* shell_watcher = nullptr;

  void push(ChatMessageKind kind, std::string text) { messages.push_back(ChatMessage{kind, std::move(text)}); }

  // app/app.cpp. Esc, or Ctrl+C while busy: idle at once; the worker is not told.
  void cancel();

  // app/app.cpp. Sends a text on the command channel; false when there is none or the worker is
  // gone. Every text reaches the worker through here, so that it is counted.
  bool send_to_worker(std::string text);
  // Busy until the done signal of the text sent last.
  void await_last_sent();
  // One done signal taken: idle again when it answers the awaited text.
  void signal_taken();
  // Idle, awaiting nothing.
  void end_busy();

  // app/submit.cpp: submitting (Enter with no popup taking it).
  void submit_input();
  void send_to_agent(const std::string& text);

  // input/completion.cpp: the completion popups.
  void update_completions();
  void accept_command_completion();
  void accept_file_completion();

  // commands/export.cpp: the text of "/tokens".
  std::string token_report() const;

  // commands/sessions.cpp: "/resume".
  void resume_session(const std::optional<std::string>& id);
  void restore_session(const session::Session& session);
};

}  // namespace qh::tui
