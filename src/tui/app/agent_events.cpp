/*
 * Applies what the worker reports to the interface state. std::visit sends each AgentEvent
 * alternative to its overload in Apply. Each overload either pushes a chat message or updates
 * status fields, and returns whether it added a message. apply_pending_events drains the channel
 * before applying anything, so the scroll reset happens once per batch. take_done_signal handles
 * the separate done channel and ends the busy state through App::signal_taken.
 */
#include "tui/app/agent_events.h"

#include <string>
#include <string_view>
#include <vector>

#include "tui/view/tool_lines.h"

namespace qh::tui {
namespace {

using agent::AgentEvent;

struct Apply {
  App& app;

  bool operator()(const AgentEvent::Text& e) const {
    app.push(ChatMessageKind::Assistant, e.text);
    return true;
  }
  bool operator()(const AgentEvent::ToolCall& e) const {
    app.push(ChatMessageKind::ToolCall, tool_call_line(e.name, e.args));
    return true;
  }
  bool operator()(const AgentEvent::ToolResult& e) const {
    app.push(ChatMessageKind::ToolResult, tool_result_line(e.name, e.result, e.duration_ms));
    return true;
  }
  bool operator()(const AgentEvent::ModelSelected& e) const {
    app.status = e.name;
    return false;
  }
  bool operator()(const AgentEvent::TokenUsage& e) const {
    app.total_input_tokens += e.prompt_tokens;
    app.total_output_tokens += e.output_tokens;
    app.total_thinking_tokens += e.thinking_tokens;
    app.context_tokens = e.total_tokens;
    // Input and output totals accumulate across events, but Ctx shows only the latest
    // total_tokens. Totals of 1200 then 1500 show Ctx:1500.
    app.token_text = "In:" + std::to_string(app.total_input_tokens) + " Out:" +
                     std::to_string(app.total_output_tokens) + " Ctx:" + std::to_string(e.total_tokens);
    return false;
  }
  bool operator()(const AgentEvent::Status& e) const {
    std::string_view text = e.text;
    // The 5 passed to substr is the length of both "RATE:" and "WARN:", so only the text after the
    // prefix is kept.
    if (text.starts_with("RATE:")) {
      app.rate_text = std::string(text.substr(5));
      return false;
    }
    if (text.starts_with("WARN:")) {
      app.push(ChatMessageKind::Error, std::string(text.substr(5)));
      return true;
    }
    app.push(ChatMessageKind::Status, e.text);
    return true;
  }
  bool operator()(const AgentEvent::TodoUpdate& e) const {
    app.notice = e.status_line;
    app.task_text = e.task_list;
    return false;
  }
};

}  // namespace

bool apply_agent_event(App& app, const AgentEvent& event) { return std::visit(Apply{app}, event.value); }

std::size_t apply_pending_events(App& app) {
  if (!app.event_rx) return 0;
  std::vector<AgentEvent> pending;
  while (auto event = app.event_rx->try_recv()) pending.push_back(std::move(*event));
  bool added = false;
  // The call comes before `||` so that every event is still applied after one has added a message;
  // reversed, short-circuiting would skip the rest.
  for (const auto& event : pending) added = apply_agent_event(app, event) || added;
  if (added) app.scroll = 0;
  return pending.size();
}

bool take_done_signal(App& app) {
  if (!app.done_rx) return false;
  if (app.done_rx->try_recv()) {
    app.signal_taken();
    return true;
  }
  // The worker ended at start-up (no key) with one signal for all: the texts it never took will
  // not be answered, so nothing keeps the interface busy.
  if (app.busy_text && *app.busy_text > app.signals_taken && app.done_rx->senders_gone()) {
    // Counting every sent text as answered keeps later signal_taken counts in step with
    // texts_sent.
    app.signals_taken = app.texts_sent;
    app.end_busy();
    return true;
  }
  return false;
}

}  // namespace qh::tui
