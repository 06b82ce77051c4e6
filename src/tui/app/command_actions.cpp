/*
 * Turns the action a slash command returned into its effects: chat lines pushed onto the App,
 * command strings sent to the worker through command_tx, and interface flags such as should_quit,
 * busy, planning and web_search. carry_out_command visits the action's variant with one generic
 * lambda; an if-constexpr chain picks the branch for the alternative's type, and a type that no
 * branch names does nothing. Several branches push the submitted line as a User message before
 * their reply, so the chat reads as the command and then its answer. All shared state lives in the
 * App.
 */
#include "tui/app/command_actions.h"

#include <type_traits>

#include "core/text.h"
#include "session/session.h"
#include "tui/app/submit.h"
#include "tui/commands/clipboard.h"
#include "tui/commands/export.h"

namespace qh::tui {

namespace {

// Worker commands are fire-and-forget: a worker that has gone is noticed when a prompt is sent.
void send_command(App& app, const std::string& text) {
  // With no command channel nothing is sent, and the send's result is dropped either way.
  if (app.command_tx) (void)app.command_tx->send(text);
}

// Flips a mode flag, says so, then tells the worker.
void toggle(App& app, bool& flag, const char* on_text, const char* off_text, const char* on_command,
            const char* off_command) {
  // The flag is flipped first, so the text and the command both describe the new state: planning
  // false becomes true, shows "Planning mode ON ..." and sends "/plan_on".
  flag = !flag;
  app.push(ChatMessageKind::Status, flag ? on_text : off_text);
  send_command(app, flag ? on_command : off_command);
}

bool is_config_command(const std::string& line) {
  // Only the first space-separated word is compared, lowercased, so "/CONFIG set x" matches and
  // "/configure" does not; with no space, find gives npos and substr keeps the whole line.
  return core::to_lower(std::string_view(line).substr(0, line.find(' '))) == "/config";
}

void start_new_session(App& app) {
  // An empty chat skips the save, so the counters are reset without writing anything.
  if (!app.messages.empty()) {
    // The chat is only emptied once it is safely on disk.
    auto saved = session::save_session(session::Session::make(app.messages, app.history, app.total_input_tokens,
                                                                app.total_output_tokens, app.total_thinking_tokens));
    // Returning before the clears keeps the messages and token totals when saving fails.
    if (!saved) {
      app.push(ChatMessageKind::Error, "Save failed: " + saved.error());
      return;
    }
  }
  // app.history is left as it is, so Retry can still find earlier prompts after a new session.
  app.messages.clear();
  app.total_input_tokens = 0;
  app.total_output_tokens = 0;
  app.total_thinking_tokens = 0;
  app.context_tokens = 0;
  app.scroll = 0;
  send_command(app, "/clear");
  app.push(ChatMessageKind::Status, "New session started. Previous session saved.");
}

}  // namespace

void carry_out_command(App& app, const std::string& line, const CommandAction& action) {
  using A = CommandAction;
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        // Each branch is compiled only for its own alternative, so members such as a.text or
        // a.word exist where they are used.
        if constexpr (std::is_same_v<T, A::Output>) {
          app.push(ChatMessageKind::User, line);
          app.push(ChatMessageKind::Assistant, a.text);
          // "/config set" may have rewritten config.json under the drawing code's cache.
          if (is_config_command(line)) ++app.config_generation;
        } else if constexpr (std::is_same_v<T, A::Quit>) {
          app.should_quit = true;
        } else if constexpr (std::is_same_v<T, A::Clear>) {
          // Unlike New, this keeps the token totals and saves nothing first.
          app.messages.clear();
          send_command(app, "/clear");
        } else if constexpr (std::is_same_v<T, A::TogglePlan>) {
          toggle(app, app.planning, "Planning mode ON - Pro models prioritized, read-only tools",
                 "Planning mode OFF - normal operation resumed", "/plan_on", "/plan_off");
        } else if constexpr (std::is_same_v<T, A::Tokens>) {
          app.push(ChatMessageKind::User, line);
          app.push(ChatMessageKind::Assistant, app.token_report());
        } else if constexpr (std::is_same_v<T, A::ModelOverride>) {
          // The word is appended as it stands ("fast" gives "/_override_fast"); only the exact
          // word "fast" picks the Flash/Lite text.
          send_command(app, "/_override_" + a.word);
          app.push(ChatMessageKind::Status,
                   std::string("Next message will use ") + (a.word == "fast" ? "Flash/Lite" : "Pro") + " models");
        } else if constexpr (std::is_same_v<T, A::Undo>) {
          app.push(ChatMessageKind::User, line);
          send_command(app, "/_undo");
          // Set after the send, so the spinner shows until the worker's reply clears it.
          app.busy = true;
        } else if constexpr (std::is_same_v<T, A::Save>) {
          app.push(ChatMessageKind::User, line);
          auto path = save_conversation_markdown(app.messages, a.name);
          if (path) {
            app.push(ChatMessageKind::Assistant, "Conversation saved to " + *path);
          } else {
            app.push(ChatMessageKind::Error, "Save failed: " + path.error());
          }
        } else if constexpr (std::is_same_v<T, A::Retry>) {
          // The prompt is taken from history, not from the chat, and is not echoed again as a User
          // line.
          auto prompt = last_retry_prompt(app.history);
          if (!prompt) {
            app.push(ChatMessageKind::Status, "No previous message to retry.");
          } else {
            app.push(ChatMessageKind::Status, "Retrying last message...");
            app.send_to_agent(*prompt);
          }
        } else if constexpr (std::is_same_v<T, A::Compact>) {
          send_command(app, "/_compact");
          app.push(ChatMessageKind::Status, "Conversation compacted to save tokens.");
        } else if constexpr (std::is_same_v<T, A::Todo>) {
          send_command(app, "/_todo");
          app.busy = true;
        } else if constexpr (std::is_same_v<T, A::Resume>) {
          app.resume_session(a.id);
        } else if constexpr (std::is_same_v<T, A::New>) {
          start_new_session(app);
        } else if constexpr (std::is_same_v<T, A::ToggleSearch>) {
          toggle(app, app.web_search, "Google Search grounding ON - responses include web search results",
                 "Google Search grounding OFF", "/_search_on", "/_search_off");
        } else if constexpr (std::is_same_v<T, A::Copy>) {
          auto text = last_assistant_text(app.messages);
          if (!text) {
            app.push(ChatMessageKind::Status, "No assistant response to copy.");
          } else if (auto copied = copy_to_clipboard(*text); copied) {
            app.push(ChatMessageKind::Status, "Copied to clipboard!");
          } else {
            app.push(ChatMessageKind::Error, "Copy failed: " + copied.error());
          }
        }
      },
      action.value);
}

}  // namespace qh::tui
