/*
 * Runs one user prompt to its end. It appends the prompt to the conversation, then loops in
 * rounds: pick a model, build the system text and tool list, send the request with retry or
 * fallback, record usage and the kept reply, and answer the reply's calls through
 * handle_tool_calls. Rounds end when a reply has no calls or the round limit is reached.
 * AgentState carries the shared memory: the one-shot model override, files_changed, the undo
 * snapshots and last_total_tokens, which decides compaction before the next request.
 */
#include "agent/turn.h"

#include <algorithm>
#include <chrono>
#include <variant>

#include "agent/compaction.h"
#include "agent/review.h"
#include "agent/tool_calls.h"
#include "core/text.h"
#include "mcp/tools.h"
#include "tools/registry.h"
#include "tools/todo.h"

namespace qh::agent {

using gemini::Model;

const std::string_view PLANNING_MODE_PROMPT =
    "You are in PLANNING MODE. Your job is to deeply analyze the task and create a thorough implementation plan.\n"
    "\n"
    "## How to plan\n"
    "1. READ relevant files first \u2014 understand the codebase before planning\n"
    "2. Use grep_search and find_files to explore the project structure\n"
    "3. Identify ALL files that need creation or modification\n"
    "4. Break the work into small, concrete steps (each step = one logical change)\n"
    "5. Consider edge cases, error handling, and testing needs\n"
    "6. DO NOT make any changes \u2014 only read files and output a plan\n"
    "\n"
    "## After analyzing, output your plan in this format:\n"
    "\n"
    "### Analysis\n"
    "[What the task requires and key observations from reading the code]\n"
    "\n"
    "### Architecture decisions\n"
    "[Any design choices, trade-offs, or alternatives considered]\n"
    "\n"
    "### Implementation steps\n"
    "1. [Concrete step] \u2192 [file(s) affected]\n"
    "2. [Concrete step] \u2192 [file(s) affected]\n"
    "...\n"
    "\n"
    "### Testing plan\n"
    "- [What tests to add/modify]\n"
    "- [How to verify the changes work]\n"
    "\n"
    "### Risks & edge cases\n"
    "- [Things that could go wrong]\n"
    "\n"
    "### Complexity: [Low/Medium/High]\n"
    "[Brief justification]\n"
    "\n"
    "## IMPORTANT: After outputting your plan, use the todo_update tool to create a task list from your steps!\n"
    "Call todo_update with action \"add\" for each implementation step. This way when the user exits planning "
    "mode, the task list will guide the implementation.";

namespace {

// Plain substring match, so a needle also counts inside a longer word: "all" occurs in "fallback"
// and "install".
template <typename List>
bool any_occurs(std::string_view text, const List& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

std::string display(Model m) { return std::string(gemini::display_name(m)); }

// The normal end: hand over the undo batch, then review when the turn changed files.
void finish_turn(AgentState& state, const std::string& prompt, const EventSender& events) {
  // A turn that snapshotted nothing keeps the previous undo batch in place.
  if (!state.turn_snapshots.empty()) {
    state.last_turn_snapshots = std::move(state.turn_snapshots);
    // A moved-from vector is in an unspecified state; clearing it leaves an empty batch for the
    // next turn.
    state.turn_snapshots.clear();
  }
  // Planning turns never review, even if files_changed was set.
  if (!state.planning && state.files_changed) review_changes(state, prompt, events);
}

}  // namespace

// For example, a failing Gemini25Pro gives Gemini3Flash through Gemini25FlashLite. A failing
// Gemini25FlashLite, the last entry, gives an empty span, so choose_model finds nothing and the
// turn fails. The complex order is used even when the failing model came from the default order.
std::span<const Model> fallback_chain(Model failing) {
  const auto& order = CANDIDATE_ORDER_COMPLEX;
  auto it = std::find(order.begin(), order.end(), failing);
  if (it == order.end()) return {};
  return {it + 1, order.end()};
}

// The override beats planning, and planning beats the text tests. Keywords are matched on the
// lowercased text, but length and line count use the original. For example, a 301-byte prompt,
// "create ... entire", or six lines each make a prompt complex.
bool is_complex_request(std::string_view prompt, ModelOverride model_override, bool planning) {
  if (model_override == ModelOverride::Fast) return false;
  if (model_override == ModelOverride::Smart) return true;
  if (planning) return true;
  const std::string lower = core::to_lower(prompt);
  if (any_occurs(lower, COMPLEX_KEYWORDS)) return true;
  const bool verb = any_occurs(lower, TASK_VERBS);
  const bool scope = any_occurs(lower, SCOPE_WORDS);
  if (prompt.size() > 300) return true;
  if (scope && verb) return true;
  return core::split_lines(prompt).size() > 5;
}

// Only checks for room and reserves nothing; the request itself is what uses the budget.
std::optional<Model> choose_model(gemini::GeminiClient& client, std::span<const Model> order) {
  for (Model m : order)
    if (client.limiter(m).has_room()) return m;
  return std::nullopt;
}

std::string build_turn_system_prompt(const AgentState& state) {
  std::string text;
  if (state.planning) {
    // The planning instructions come first, then a blank line, then the configured prompt.
    text = std::string(PLANNING_MODE_PROMPT) + "\n\n" + state.config.system_prompt;
  } else {
    text = state.config.system_prompt;
  }
  if (!state.tasks.empty()) text += tools::task_list_section(state.tasks);
  if (!state.mcp_clients.empty()) text += mcp::mcp_servers_prompt(state.mcp_clients);
  return text;
}

std::optional<gemini::FunctionDeclaration> PlanningToolFilter::next() {
  // pos_ moves past skipped declarations too. MCP and unknown names have no descriptor, so they
  // are dropped. The referenced vector must outlive the filter.
  while (pos_ < declarations_.size()) {
    const auto& decl = declarations_[pos_++];
    const tools::ToolDescriptor* tool = tools::find_tool(decl.name);
    if (tool && tool->read_only) return decl;
  }
  return std::nullopt;
}

std::vector<gemini::Tool> build_turn_tools(const AgentState& state) {
  std::vector<gemini::Tool> tools = tools::tool_declarations();
  if (state.planning) {
    // Each tool keeps its google_search setting but only its read-only declarations. The search
    // and MCP tools added below are not narrowed.
    for (auto& tool : tools) {
      gemini::Tool narrowed;
      narrowed.google_search = tool.google_search;
      PlanningToolFilter filter(tool.function_declarations);
      while (auto decl = filter.next()) narrowed.function_declarations.push_back(std::move(*decl));
      tool = std::move(narrowed);
    }
  }
  if (state.search_enabled) {
    gemini::Tool search;
    search.google_search = nlohmann::json::object();
    tools.push_back(std::move(search));
  }
  auto mcp_declarations = mcp::mcp_tool_declarations(state.mcp_clients);
  if (!mcp_declarations.empty()) {
    gemini::Tool mcp_tool;
    mcp_tool.function_declarations = std::move(mcp_declarations);
    tools.push_back(std::move(mcp_tool));
  }
  return tools;
}

ApiErrorKind classify_api_error(const gemini::RequestFailure& failure) {
  using gemini::FailureSource;
  // For example, status 503 is Rate, 500 is Network and 404 is Other.
  switch (failure.source) {
    case FailureSource::Status:
    case FailureSource::ApiError: {
      const auto listed = [&](const auto& statuses) {
        return std::find(statuses.begin(), statuses.end(), failure.status) != statuses.end();
      };
      if (listed(RATE_STATUSES)) return ApiErrorKind::Rate;
      if (listed(NETWORK_STATUSES)) return ApiErrorKind::Network;
      return ApiErrorKind::Other;
    }
    case FailureSource::Transfer:
      return ApiErrorKind::Network;
    case FailureSource::Local:
    case FailureSource::Unreadable:
      return ApiErrorKind::Other;
  }
  // Reached only for a source value outside the listed enumerators.
  return ApiErrorKind::Other;
}

core::Result<void> run_agent_turn(AgentState& state, const std::string& prompt, EventSender events) {
  // A turn that failed returned before finish_turn, so its snapshots are dropped here.
  state.turn_snapshots.clear();
  state.conversation.push_back(gemini::Content::user({gemini::Part::make_text(prompt)}));
  // Complexity is decided before the override is reset, so /fast or /smart affects this turn only.
  const bool complex = is_complex_request(prompt, state.model_override, state.planning);
  const std::uint32_t round_limit = state.planning ? MAX_PLANNING_ROUNDS : MAX_ROUNDS;
  state.model_override = ModelOverride::Auto;
  state.files_changed = false;
  std::uint32_t round = 0;

  for (;;) {
    if (state.session_ended()) return core::fail(std::string(gemini::ABANDONED_REQUEST));
    // The token count is that of the previous reply, so compaction runs before the request that
    // would grow it further.
    if (state.last_total_tokens > state.config.auto_compact_threshold) {
      emit_status(events, "Compacting conversation to save tokens...");
      compact_conversation(state);
    }

    // Only the first round of a complex turn tries Pro models first. Later rounds, which mostly
    // answer tool results, start from the Flash models.
    std::span<const Model> order =
        complex && round == 0 ? std::span<const Model>(CANDIDATE_ORDER_COMPLEX) : CANDIDATE_ORDER_DEFAULT;
    auto chosen = choose_model(state.client, order);
    if (!chosen) return core::fail("All models exhausted for today. Try again tomorrow, or check /status for limits");
    Model model = *chosen;
    emit(events, AgentEvent::ModelSelected{display(model)});
    const std::string system = build_turn_system_prompt(state);
    emit_status(events, "Thinking...");
    ++round;
    // Each round, and each fallback model, gets one network retry.
    bool network_retried = false;
    const std::vector<gemini::Tool> tools = build_turn_tools(state);

    gemini::GenerateResponse reply;
    for (;;) {
      // The request is rebuilt on each attempt because the model may have changed after a
      // fallback.
      auto request = gemini::GenerateRequest::make(system, state.conversation, tools, model,
                                                   state.config.max_tokens_per_response, state.config.temperature);
      auto outcome = state.client.attempt(model, request);
      if (auto* response = std::get_if<gemini::GenerateResponse>(&outcome)) {
        reply = std::move(*response);
        break;
      }
      const auto& failure = std::get<gemini::RequestFailure>(outcome);
      const std::string& error = failure.text;
      if (state.session_ended()) return core::fail(error);  // no retry, no fallback
      switch (classify_api_error(failure)) {
        case ApiErrorKind::Rate: {
          // The fallback starts after the model that failed, not after the first model of the
          // round's order.
          auto next = choose_model(state.client, fallback_chain(model));
          if (!next)
            return core::fail(error +
                              ". All models exhausted \u2014 try again in a few minutes, or use /fast to conserve Pro "
                              "budget");
          emit_status(events, display(model) + " unavailable, trying " + display(*next) + "...");
          emit(events, AgentEvent::ModelSelected{display(*next)});
          model = *next;
          network_retried = false;
          break;
        }
        case ApiErrorKind::Network:
          if (network_retried) return core::fail(error + ". Check your network connection and try again");
          emit_status(events, "Network error, retrying...");
          // The wait goes through state.sleep, so an injected function replaces it in tests.
          state.sleep(std::chrono::seconds(NETWORK_RETRY_DELAY_SECS));
          network_retried = true;
          break;
        case ApiErrorKind::Other:
          return core::fail(error);
      }
    }

    if (const auto& usage = reply.usage_metadata) {
      emit(events, AgentEvent::TokenUsage{usage->prompt_token_count, usage->candidates_token_count,
                                          usage->total_token_count, usage->thoughts_token_count});
      state.last_total_tokens = usage->total_token_count;
    }
    auto [texts, calls] = gemini::extract_texts_and_calls(reply.candidates);
    // The model's reply is stored before its calls are answered, so the tool answers appended
    // below follow the message whose calls they answer.
    if (auto kept = gemini::reply_to_keep(reply.candidates)) state.conversation.push_back(std::move(*kept));
    for (auto& text : texts)
      if (!core::trim(text).empty()) emit(events, AgentEvent::Text{std::move(text)});

    if (calls.empty()) break;
    state.conversation.push_back(gemini::Content::user(handle_tool_calls(state, calls, events)));
    // With MAX_ROUNDS at 15, the calls of the fifteenth round still run and are answered, but no
    // further request is sent. The conversation then ends with tool answers.
    if (round == round_limit) break;
  }

  // The review would run git and send a request.
  if (state.session_ended()) return core::fail(std::string(gemini::ABANDONED_REQUEST));
  finish_turn(state, prompt, events);
  return {};
}

}  // namespace qh::agent
