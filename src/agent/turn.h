#pragma once
// One user turn: model choice, rounds of requests and tool calls, retries and fallbacks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state.h"
#include "core/result.h"
#include "gemini/client.h"
#include "gemini/model.h"
#include "gemini/request.h"

namespace qh::agent {

inline constexpr std::uint32_t MAX_ROUNDS = 15;
inline constexpr std::uint32_t MAX_PLANNING_ROUNDS = 8;
inline constexpr long NETWORK_RETRY_DELAY_SECS = 2;

inline constexpr auto COMPLEX_KEYWORDS = std::to_array<std::string_view>({
    "refactor", "architect", "design pattern", "debug",   "fix bug",
    "optimize", "performance", "security",     "migrate", "redesign"});
inline constexpr auto TASK_VERBS = std::to_array<std::string_view>({
    "implement", "create", "build", "analyze", "explain", "review", "why"});
inline constexpr auto SCOPE_WORDS = std::to_array<std::string_view>({
    "multiple", "across", "entire", "full", "complete", "all", "complex", "system", "integration"});

// Pro models first for complex requests; the tail of this order is also the fallback chain.
inline constexpr auto CANDIDATE_ORDER_COMPLEX = std::to_array<gemini::Model>({
    gemini::Model::Gemini31Pro,   gemini::Model::Gemini25Pro,       gemini::Model::Gemini3Flash,
    gemini::Model::Gemini25Flash, gemini::Model::Gemini31FlashLite, gemini::Model::Gemini25FlashLite});
inline constexpr auto CANDIDATE_ORDER_DEFAULT = std::to_array<gemini::Model>({
    gemini::Model::Gemini3Flash,      gemini::Model::Gemini25Flash, gemini::Model::Gemini31FlashLite,
    gemini::Model::Gemini25FlashLite, gemini::Model::Gemini31Pro,   gemini::Model::Gemini25Pro});

// Statuses the service answers with when it is busy or over a limit (another model may serve), and
// when it failed in passing (the same model may serve a moment later).
inline constexpr auto RATE_STATUSES = std::to_array<std::uint32_t>({429, 503});
inline constexpr auto NETWORK_STATUSES = std::to_array<std::uint32_t>({500, 502, 504});

extern const std::string_view PLANNING_MODE_PROMPT;

// The models tried after a rate-type failure of `failing`: what follows it in the complex order.
std::span<const gemini::Model> fallback_chain(gemini::Model failing);

bool is_complex_request(std::string_view prompt, ModelOverride model_override, bool planning);

// The first model of `order` whose limiter has room (each limiter prunes first).
std::optional<gemini::Model> choose_model(gemini::GeminiClient& client, std::span<const gemini::Model> order);

std::string build_turn_system_prompt(const AgentState& state);
std::vector<gemini::Tool> build_turn_tools(const AgentState& state);

enum class ApiErrorKind { Rate, Network, Other };
// By what failed: a status (that of the answer, or the code of an "error" object) by the tables
// above; a broken transfer is Network; anything else, an unreadable reply included, is Other.
ApiErrorKind classify_api_error(const gemini::RequestFailure& failure);

// Yields, one by one, copies of the declarations that planning mode offers (the read-only built-in
// tools), in declaration order.
class PlanningToolFilter {
 public:
  explicit PlanningToolFilter(const std::vector<gemini::FunctionDeclaration>& declarations)
      : declarations_(declarations) {}
  std::optional<gemini::FunctionDeclaration> next();

 private:
  const std::vector<gemini::FunctionDeclaration>& declarations_;
  std::size_t pos_ = 0;
};

// Runs one prompt to its end. Failure: the message the worker shows as "Error: {}". Once the
// session has ended (AgentState::session_ended) the turn stops at its next step: no further
// request, tool call or review.
core::Result<void> run_agent_turn(AgentState& state, const std::string& prompt, EventSender events);

}  // namespace qh::agent
