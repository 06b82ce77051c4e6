#include "agent/worker.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "agent/compaction.h"
#include "agent/turn.h"
#include "config/api_key.h"
#include "config/config.h"
#include "core/fs.h"
#include "core/text.h"
#include "gemini/model.h"
#include "mcp/client.h"
#include "tools/conventions.h"
#include "tools/todo.h"

namespace qh::agent {

namespace {

constexpr std::string_view MISSING_KEY_ERROR = "GEMINI_API_KEY not set";

void run_prompt(AgentState& state, const std::string& text, const EventSender& events) {
  core::Result<void> outcome;
  try {
    outcome = run_agent_turn(state, text, events);
  } catch (const std::exception& e) {
    outcome = core::fail(e.what());
  } catch (...) {
    outcome = core::fail("unknown failure");
  }
  if (!outcome.ok()) emit_status(events, "Error: " + outcome.error());
  emit_status(events, "RATE:" + rate_status_line(state));
  if (auto warning = budget_warning(state)) emit_status(events, "WARN:" + *warning);
}

// Inside a catch block: the failure that escaped a command as its "Error: {}" line. Reporting may
// itself fail (memory may still be short); the worker goes on either way.
void report_escaped_failure(const EventSender& events) noexcept {
  try {
    std::string cause = "unknown failure";
    try {
      throw;
    } catch (const std::exception& e) {
      cause = e.what();
    } catch (...) {
    }
    emit_status(events, "Error: " + cause);
  } catch (...) {
  }
}

std::uint32_t left(AgentState& state, gemini::Model m) { return state.client.limiter(m).remaining_today(); }

// Start-up until the command loop; nullopt on the missing-key path (already reported).
std::optional<AgentState> start_up(const EventSender& events, const DoneSender& done, WorkerOptions& options) {
  // Taken before any server starts, so none of them inherits it; judged where the key is read.
  const std::optional<std::string> key = options.api_key ? options.api_key() : config::api_key();

  std::vector<mcp::McpClientPtr> clients;
  std::vector<std::string> warnings;
  for (const auto& entry : mcp::McpConfig::load().servers) {
    auto started = options.start_server ? options.start_server(entry) : mcp::McpClient::start(entry, options.servers);
    if (started.ok())
      clients.push_back(std::move(started).value());
    else
      warnings.push_back("MCP server '" + entry.name + "' failed to start: " + started.error());
  }

  config::Config config = config::Config::load();
  config::set_command_timeout_secs(config::clamp_command_timeout(config.command_timeout));

  if (!key || !core::is_valid_utf8(*key)) {
    clients.clear();  // stops the servers before anything is reported
    emit_status(events, "WARN:Error: " + std::string(MISSING_KEY_ERROR) +
                            ". Set it with: export GEMINI_API_KEY=your_key");
    (void)done.send(DoneSignal{});
    return std::nullopt;
  }

  std::optional<AgentState> state;
  state.emplace(*key, std::move(config), std::move(clients), std::move(warnings),
                std::move(options.clock), std::move(options.sleep));
  state->client.abandon = std::move(options.session_ended);
  auto pending = std::move(state->mcp_warnings);
  state->mcp_warnings.clear();
  for (auto& warning : pending) emit_status(events, std::move(warning));
  return state;
}

// Start-up threw: every server started so far is already stopped. Report it, answer every text
// that was queued meanwhile (nothing will serve it) and refuse later ones, then end.
void end_after_failed_start(const EventSender& events, const DoneSender& done, CommandReceiver& commands,
                            const std::string& what) {
  emit_status(events, "WARN:Error: " + what);
  const std::size_t unanswered = commands.close().size();
  for (std::size_t i = 0; i < std::max<std::size_t>(unanswered, 1); ++i) (void)done.send(DoneSignal{});
}

}  // namespace

AgentCommand parse_agent_command(std::string_view text) {
  for (const auto& row : AGENT_COMMAND_TEXTS)
    if (text == row.text) return row.command;
  if (text.starts_with(CONTEXT_COMMAND_PREFIX)) return AgentCommand::Context;
  return AgentCommand::Prompt;
}

std::string rate_status_line(AgentState& state) {
  using gemini::Model;
  auto n = [&](Model m) { return std::to_string(left(state, m)); };
  return "3Pro:" + n(Model::Gemini31Pro) + " 3F:" + n(Model::Gemini3Flash) + " 3L:" + n(Model::Gemini31FlashLite) +
         " | Pro:" + n(Model::Gemini25Pro) + " F:" + n(Model::Gemini25Flash) + " L:" + n(Model::Gemini25FlashLite);
}

std::optional<std::string> budget_warning(AgentState& state) {
  using gemini::Model;
  const std::uint64_t pro = std::uint64_t{left(state, Model::Gemini31Pro)} + left(state, Model::Gemini25Pro);
  const std::uint64_t flash = std::uint64_t{left(state, Model::Gemini3Flash)} + left(state, Model::Gemini25Flash);
  if (pro >= 1 && pro <= 5)
    return "Low Pro budget: " + std::to_string(pro) + " requests left. Use /fast to save Pro for complex tasks.";
  if (pro == 0 && flash > 0) return "Pro models exhausted. " + std::to_string(flash) + " Flash requests remaining.";
  if (pro == 0) return "All Pro and Flash models exhausted for today. Only Flash-Lite available.";
  return std::nullopt;
}

void undo_last_turn(AgentState& state, const EventSender& events) {
  std::optional<std::vector<FileSnapshot>> batch = std::move(state.last_turn_snapshots);
  state.last_turn_snapshots.reset();
  if (!batch || batch->empty()) {
    emit_status(events, "Nothing to undo.");
    return;
  }
  std::string lines, skipped;
  std::size_t reverted = 0, refused = 0;
  for (const auto& snapshot : *batch) {
    const std::string shown = core::path_text(snapshot.path);
    // Back to the very place the write went, through the write guard and following no link: a
    // link put on the way since would lead the restore anywhere.
    auto target = tools::guard_write(snapshot.target.empty() ? snapshot.path : snapshot.target,
                                     tools::WriteTarget::Links::Refuse);
    if (!target) {
      skipped += "\n  - " + shown + ": " + target.error();
      ++refused;
      continue;
    }
    if (!snapshot.content) {
      if (auto removed = target->remove(); !removed) {
        emit_status(events, "Failed to remove " + shown + ": " + removed.error());
        return;
      }
    } else if (auto written = target->write(*snapshot.content); !written) {
      emit_status(events, "Failed to restore " + shown + ": " + written.error());
      return;
    }
    lines += "\n  - " + shown;
    ++reverted;
  }
  std::string text = "Reverted " + std::to_string(reverted) + " file(s):" + lines;
  if (refused > 0) text += "\nSkipped " + std::to_string(refused) + " file(s):" + skipped;
  emit(events, AgentEvent::Text{std::move(text)});
}

void handle_agent_command(AgentState& state, const std::string& text, const EventSender& events) {
  switch (parse_agent_command(text)) {
    case AgentCommand::Clear:
      state.conversation.clear();
      state.last_total_tokens = 0;
      break;
    case AgentCommand::Todo:
      emit(events, AgentEvent::Text{tools::render_task_list(state.tasks)});
      break;
    case AgentCommand::Undo:
      undo_last_turn(state, events);
      break;
    case AgentCommand::PlanOn:
      state.planning = true;
      break;
    case AgentCommand::PlanOff:
      state.planning = false;
      break;
    case AgentCommand::Compact:
      compact_conversation(state);
      break;
    case AgentCommand::SearchOn:
      state.search_enabled = true;
      break;
    case AgentCommand::SearchOff:
      state.search_enabled = false;
      break;
    case AgentCommand::OverrideFast:
      state.model_override = ModelOverride::Fast;
      break;
    case AgentCommand::OverrideSmart:
      state.model_override = ModelOverride::Smart;
      break;
    case AgentCommand::Context:
      state.conversation.push_back(gemini::Content::user(
          {gemini::Part::make_text("[System context] " + text.substr(CONTEXT_COMMAND_PREFIX.size()))}));
      break;
    case AgentCommand::Prompt:
      run_prompt(state, text, events);
      break;
  }
}

void agent_worker(EventSender events, DoneSender done, CommandReceiver commands, WorkerOptions options) {
  // Nothing may escape the thread: an escaped exception would abort the host process.
  try {
    std::optional<AgentState> state;
    try {
      state = start_up(events, done, options);
    } catch (const std::exception& e) {
      end_after_failed_start(events, done, commands, e.what());
      return;
    } catch (...) {
      end_after_failed_start(events, done, commands, "unknown failure");
      return;
    }
    if (!state) return;
    // Texts still queued when the session ended are not served: nobody waits for them any more.
    while (!state->session_ended()) {
      auto text = commands.recv();
      if (!text || state->session_ended()) break;
      try {
        handle_agent_command(*state, *text, events);
      } catch (...) {
        report_escaped_failure(events);
      }
      // The interface waits for this signal; it is sent whatever happened above.
      try {
        (void)done.send(DoneSignal{});
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

}  // namespace qh::agent
