/*
 * Carries out a submitted input line. submit_input trims and records the line, then routes it by
 * its first character: "/" goes through handle_slash_command to carry_out_command, "!" to the
 * shell escape, and anything else is echoed and passed to send_to_agent, which appends attachment
 * blocks before handing the text to the worker. CarryOut is the visitor over the command action's
 * variant: actions that carry data get their own overload, while the argumentless ones arrive as
 * one A::Plain value handled by a switch. After every non-blank submission the input is emptied
 * and the chat returns to its end, whatever the route.
 */
#include "tui/app/submit.h"

#include <string_view>

#include "agent/worker.h"
#include "core/text.h"
#include "tui/app/attachments.h"
#include "tui/app/shell_escape.h"
#include "tui/commands/clipboard.h"
#include "tui/commands/export.h"
#include "tui/commands/sessions.h"

namespace qh::tui {

namespace {

// Shown when send_to_worker reports that the text could not be handed over.
constexpr const char* AGENT_NOT_RUNNING = "Agent is not running. Check GEMINI_API_KEY and restart.";

using A = CommandAction;
using agent::AgentCommand;
using agent::agent_command_text;

// Worker commands are fire-and-forget: a worker that has gone is noticed when a prompt is sent.
void send_command(App& app, std::string_view text) { (void)app.send_to_worker(std::string(text)); }

// Flips a mode flag, says so, then tells the worker.
void toggle(App& app, bool& flag, const char* on_text, const char* off_text, std::string_view on_command,
            std::string_view off_command) {
  flag = !flag;
  app.push(ChatMessageKind::Status, flag ? on_text : off_text);
  send_command(app, flag ? on_command : off_command);
}

bool is_config_command(const std::string& line) {
  return core::to_lower(std::string_view(line).substr(0, line.find(' '))) == "/config";
}

void start_new_session(App& app) {
  // The chat is only emptied once it is safely on disk.
  if (auto saved = save_chat_session(app); !saved) {
    app.push(ChatMessageKind::Error, "Save failed: " + saved.error());
    return;
  }
  app.messages.clear();
  app.total_input_tokens = 0;
  app.total_output_tokens = 0;
  app.total_thinking_tokens = 0;
  app.context_tokens = 0;
  app.scroll = 0;
  send_command(app, agent_command_text(AgentCommand::Clear));
  app.push(ChatMessageKind::Status, "New session started. Previous session saved.");
}

// Holds references only; it lives for the single visit call, while app and line outlive it.
struct CarryOut {
  App& app;
  const std::string& line;

  void operator()(const A::Output& a) const {
    app.push(ChatMessageKind::User, line);
    app.push(ChatMessageKind::Assistant, a.text);
    // "/config set" may have rewritten config.json under the drawing code's cache.
    if (is_config_command(line)) ++app.config_generation;
  }

  void operator()(const A::ModelOverride& a) const {
    // Only the exact word "fast" selects OverrideFast; any other word sends OverrideSmart.
    const bool fast = a.word == "fast";
    send_command(app, fast ? agent_command_text(AgentCommand::OverrideFast)
                           : agent_command_text(AgentCommand::OverrideSmart));
    app.push(ChatMessageKind::Status, std::string("Next message will use ") + (fast ? "Flash/Lite" : "Pro") + " models");
  }

  void operator()(const A::Save& a) const {
    app.push(ChatMessageKind::User, line);
    auto path = save_conversation_markdown(app.messages, a.name);
    if (path) {
      app.push(ChatMessageKind::Assistant, "Conversation saved to " + *path);
    } else {
      app.push(ChatMessageKind::Error, "Save failed: " + path.error());
    }
  }

  void operator()(const A::Resume& a) const { app.resume_session(a.id); }

  void operator()(A::Plain a) const {
    switch (a) {
      case A::Quit:
        app.should_quit = true;
        return;
      case A::Clear:
        app.messages.clear();
        send_command(app, agent_command_text(AgentCommand::Clear));
        return;
      case A::TogglePlan:
        toggle(app, app.planning, "Planning mode ON - Pro models prioritized, read-only tools",
               "Planning mode OFF - normal operation resumed", agent_command_text(AgentCommand::PlanOn),
               agent_command_text(AgentCommand::PlanOff));
        return;
      case A::Tokens:
        app.push(ChatMessageKind::User, line);
        app.push(ChatMessageKind::Assistant, app.token_report());
        return;
      case A::Undo:
        app.push(ChatMessageKind::User, line);
        send_command(app, agent_command_text(AgentCommand::Undo));
        // This is the same call send_to_agent makes after a successful send, so the interface
        // treats the undo like a prompt in flight.
        app.await_last_sent();
        return;
      case A::Retry:
        // submit_input records the line before dispatch, so "/retry" itself is last in history and
        // is skipped: with ["fix bug", "/tokens", "/retry"] the prompt resent is "fix bug".
        if (auto prompt = last_retry_prompt(app.editor.history); !prompt) {
          app.push(ChatMessageKind::Status, "No previous message to retry.");
        } else {
          app.push(ChatMessageKind::Status, "Retrying last message...");
          app.send_to_agent(*prompt);
        }
        return;
      case A::Compact:
        send_command(app, agent_command_text(AgentCommand::Compact));
        app.push(ChatMessageKind::Status, "Conversation compacted to save tokens.");
        return;
      case A::Todo:
        send_command(app, agent_command_text(AgentCommand::Todo));
        app.await_last_sent();
        return;
      case A::New:
        start_new_session(app);
        return;
      case A::ToggleSearch:
        toggle(app, app.web_search, "Google Search grounding ON - responses include web search results",
               "Google Search grounding OFF", agent_command_text(AgentCommand::SearchOn),
               agent_command_text(AgentCommand::SearchOff));
        return;
      case A::Copy:
        if (auto text = last_assistant_text(app.messages); !text) {
          app.push(ChatMessageKind::Status, "No assistant response to copy.");
        } else if (auto copied = copy_to_clipboard(*text); copied) {
          app.push(ChatMessageKind::Status, "Copied to clipboard!");
        } else {
          app.push(ChatMessageKind::Error, "Copy failed: " + copied.error());
        }
        return;
    }
  }
};

}  // namespace

void carry_out_command(App& app, const std::string& line, const CommandAction& action) {
  std::visit(CarryOut{app, line}, action.value);
}

// Walks from the newest entry backwards and returns the first one that is not a slash command.
std::optional<std::string> last_retry_prompt(const std::vector<std::string>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (!it->starts_with('/')) return *it;
  }
  // An empty history, or one holding only slash commands, gives nullopt.
  return std::nullopt;
}

void App::submit_input() {
  const std::string line(core::trim(editor.input));
  if (line.empty()) return;  // blanks stay in the input, nothing is recorded
  // The trimmed line is recorded before dispatch, so every route (command, shell escape or prompt)
  // lands in history.
  editor.record(line);

  if (line.starts_with('/')) {
    carry_out_command(*this, line, handle_slash_command(line));
  } else if (line.starts_with('!')) {
    run_shell_escape(*this, line);
  } else {
    push(ChatMessageKind::User, line);
    send_to_agent(line);
  }

  // This runs after each handler, including the shell escape, which has already emptied the input
  // itself.
  editor.clear();
  scroll = 0;
}

void App::send_to_agent(const std::string& text) {
  // Attachments are expanded only for the worker; the chat keeps the text as typed. On failure the
  // status is left unchanged and only the error line is added.
  if (send_to_worker(expand_attachments(text))) {
    await_last_sent();
    status = "Connecting...";
    return;
  }
  push(ChatMessageKind::Error, AGENT_NOT_RUNNING);
}

}  // namespace qh::tui
