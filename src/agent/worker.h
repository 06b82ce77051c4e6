#pragma once
// The agent worker thread: start-up, the command loop, undo and the budget lines.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/state.h"
#include "core/process.h"
#include "gemini/client.h"

namespace qh::agent {

// What a received text asks for; every text that is none of the commands is a prompt.
enum class AgentCommand {
  Clear,
  Todo,
  Undo,
  PlanOn,
  PlanOff,
  Compact,
  SearchOn,
  SearchOff,
  OverrideFast,
  OverrideSmart,
  Context,  // "/_context " + note
  Prompt,
};

inline constexpr std::string_view CONTEXT_COMMAND_PREFIX = "/_context ";

struct AgentCommandText {
  std::string_view text;
  AgentCommand command;
};

// The whole-text commands, in order of precedence. The interface sends these texts.
inline constexpr AgentCommandText AGENT_COMMAND_TEXTS[] = {
    {"/clear", AgentCommand::Clear},
    {"/_todo", AgentCommand::Todo},
    {"/_undo", AgentCommand::Undo},
    {"/plan_on", AgentCommand::PlanOn},
    {"/plan_off", AgentCommand::PlanOff},
    {"/_compact", AgentCommand::Compact},
    {"/_search_on", AgentCommand::SearchOn},
    {"/_search_off", AgentCommand::SearchOff},
    {"/_override_fast", AgentCommand::OverrideFast},
    {"/_override_smart", AgentCommand::OverrideSmart},
};

// The text that asks for one of the whole-text commands; any other command does not compile.
consteval std::string_view agent_command_text(AgentCommand command) {
  for (const auto& row : AGENT_COMMAND_TEXTS)
    if (row.command == command) return row.text;
  throw "not a whole-text command";
}

// Exact, case-sensitive byte comparison; "/_context " is matched on its first ten bytes.
AgentCommand parse_agent_command(std::string_view text);

// Seams for tests; the product leaves the first four empty (the real clock, real sleeps,
// McpClient::start, config::api_key).
struct WorkerOptions {
  core::MonotonicClock clock;
  SleepFn sleep;
  std::function<core::Result<mcp::McpClientPtr>(const mcp::McpServerConfig&)> start_server;
  std::function<std::optional<std::string>()> api_key;
  // The MCP servers started here, for run() to stop once it returns, even while the worker is
  // still blocked on one of them.
  std::shared_ptr<core::ChildGroup> servers;
  // True once the session has ended (a quit, a signal, the terminal's end): the turn in flight
  // stops at its next step and the worker ends without taking another text. Empty: never.
  std::function<bool()> session_ended;
};

// The thread body: returns when the command channel is closed or the session has ended, or at
// start-up without an API key or when start-up fails (reported as a "WARN:" status, with a done
// signal for every text that will never be answered).
void agent_worker(EventSender events, DoneSender done, CommandReceiver commands, WorkerOptions options = {});

// One pass of the command loop for one text (the done signal is the caller's).
void handle_agent_command(AgentState& state, const std::string& text, const EventSender& events);

// "/_undo": restores the last finished turn's batch and reports it.
void undo_last_turn(AgentState& state, const EventSender& events);

// "3Pro:{} 3F:{} 3L:{} | Pro:{} F:{} L:{}": requests left today per model.
std::string rate_status_line(AgentState& state);

// A warning when the Pro budget runs low or the Pro (and Flash) models are used up.
std::optional<std::string> budget_warning(AgentState& state);

}  // namespace qh::agent
