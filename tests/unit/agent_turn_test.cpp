// The pure decisions of a turn: complexity, error classes, fallback chains, prompts and tools.
#include "agent/turn.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/agent_harness.h"

namespace qh::agent {
namespace {

using gemini::Model;

// The cases show the order of rules: Smart always gives true and Fast always false, even in
// planning; with Auto, planning gives true, and otherwise a keyword, a length over 300 bytes or
// more than five lines does.
TEST(AgentTurn, IsComplexRequest) {
  struct Case {
    std::string prompt;
    ModelOverride override_;
    bool planning;
    bool complex;
  };
  // 300 bytes is not yet complex and 301 is; six lines are, while five lines with a trailing
  // newline, with or without carriage returns, are not. Keywords match as lowercased substrings,
  // "create" only with a scope word, and a scope word alone does nothing.
  const std::string plain300(300, 'x');
  const std::vector<Case> cases = {
      {"Explain the call flow", ModelOverride::Auto, false, true},  // "explain" + "all" inside "call"
      {"fix typo", ModelOverride::Auto, false, false},
      {"fix typo", ModelOverride::Smart, false, true},
      {"fix typo", ModelOverride::Auto, true, true},
      {"please refactor everything", ModelOverride::Fast, false, false},
      {"please refactor everything", ModelOverride::Fast, true, false},
      {"REFACTOR this", ModelOverride::Auto, false, true},
      {"\xC3\x96PTIMIZE", ModelOverride::Auto, false, false},  // "Ö" lowers to "ö", not "o"
      {"can you DEBUG it", ModelOverride::Auto, false, true},
      {"create a file", ModelOverride::Auto, false, false},      // verb without scope
      {"the entire module", ModelOverride::Auto, false, false},  // scope without verb
      {"create the entire module", ModelOverride::Auto, false, true},
      {plain300, ModelOverride::Auto, false, false},
      {plain300 + "x", ModelOverride::Auto, false, true},
      {"a\nb\nc\nd\ne\nf", ModelOverride::Auto, false, true},
      {"a\nb\nc\nd\ne\n", ModelOverride::Auto, false, false},
      {"a\r\nb\r\nc\r\nd\r\ne\r\n", ModelOverride::Auto, false, false},
      {"", ModelOverride::Auto, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_complex_request(c.prompt, c.override_, c.planning), c.complex)
        << "prompt: " << c.prompt.substr(0, 40) << " override " << static_cast<int>(c.override_);
}

// The kind follows the source and status code only: for Status and ApiError, 429 and 503 are rate
// problems, other 5xx codes network ones and the rest other; every Transfer failure counts as
// network, Unreadable and Local ones as other, so status 0 with "429" in the text stays Other.
TEST(AgentTurn, ClassifyApiErrorByWhatFailed) {
  using gemini::FailureSource;
  struct Case {
    FailureSource source;
    std::uint32_t status;
    std::string text;  // as the client words it: its digits and words decide nothing
    ApiErrorKind kind;
  };
  const std::vector<Case> cases = {
      {FailureSource::Status, 429, "API request failed: status code 429", ApiErrorKind::Rate},
      {FailureSource::Status, 503, "API request failed: status code 503", ApiErrorKind::Rate},
      {FailureSource::Status, 500, "API request failed: status code 500", ApiErrorKind::Network},
      {FailureSource::Status, 502, "API request failed: status code 502", ApiErrorKind::Network},
      {FailureSource::Status, 504, "API request failed: status code 504", ApiErrorKind::Network},
      {FailureSource::Status, 400, "API request failed: status code 400", ApiErrorKind::Other},
      {FailureSource::Status, 404, "API request failed: status code 404", ApiErrorKind::Other},
      {FailureSource::ApiError, 429, "API error: slow down", ApiErrorKind::Rate},
      {FailureSource::ApiError, 503, "API error: The model is overloaded", ApiErrorKind::Rate},
      {FailureSource::ApiError, 500, "API error: Internal error", ApiErrorKind::Network},
      {FailureSource::ApiError, 0, "API error: Resource has been exhausted (e.g. check quota), rate 429", ApiErrorKind::Other},
      {FailureSource::ApiError, 0, "API error: model under high demand", ApiErrorKind::Other},
      {FailureSource::Transfer, 0,
       "API request failed: Connection Failed: Failed to connect to 127.0.0.1 port 4290 after 0 ms: Couldn't connect to "
       "server",
       ApiErrorKind::Network},
      {FailureSource::Transfer, 0, "API request failed: Dns Failed: Could not resolve host: example.invalid",
       ApiErrorKind::Network},
      {FailureSource::Transfer, 0, "Failed to parse response: timed out reading response", ApiErrorKind::Network},
      {FailureSource::Unreadable, 0,
       "Failed to parse response: Failed to read JSON: invalid type: null, expected struct GenerateResponse at line 1 "
       "column 4",
       ApiErrorKind::Other},
      {FailureSource::Unreadable, 0, "Failed to parse response: Failed to read JSON: expected value at line 1 column 500",
       ApiErrorKind::Other},
      {FailureSource::Local, 0, "Gemini 3.1 Pro daily limit exhausted", ApiErrorKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_api_error({c.source, c.status, c.text}), c.kind) << c.text;
}

// Each chain is the models after the given one in the complex order Gemini31Pro, Gemini25Pro,
// Gemini3Flash, Gemini25Flash, Gemini31FlashLite, Gemini25FlashLite, so the last has nothing to
// fall back to.
TEST(AgentTurn, FallbackChainsFollowTheComplexOrder) {
  // The chain is copied into a vector so it compares with EXPECT_EQ.
  auto chain = [](Model m) {
    auto s = fallback_chain(m);
    return std::vector<Model>(s.begin(), s.end());
  };
  using M = Model;
  EXPECT_EQ(chain(M::Gemini31Pro),
            (std::vector<M>{M::Gemini25Pro, M::Gemini3Flash, M::Gemini25Flash, M::Gemini31FlashLite,
                            M::Gemini25FlashLite}));
  EXPECT_EQ(chain(M::Gemini3Flash), (std::vector<M>{M::Gemini25Flash, M::Gemini31FlashLite, M::Gemini25FlashLite}));
  EXPECT_EQ(chain(M::Gemini31FlashLite), (std::vector<M>{M::Gemini25FlashLite}));
  EXPECT_EQ(chain(M::Gemini25Pro),
            (std::vector<M>{M::Gemini3Flash, M::Gemini25Flash, M::Gemini31FlashLite, M::Gemini25FlashLite}));
  EXPECT_EQ(chain(M::Gemini25Flash), (std::vector<M>{M::Gemini31FlashLite, M::Gemini25FlashLite}));
  EXPECT_TRUE(chain(Model::Gemini25FlashLite).empty());
}

// choose_model returns the first candidate in the given order with room in both its minute and day
// limits, or nothing when none has.
TEST(AgentTurn, ChooseModelSkipsFullLimiters) {
  test::TestAgent agent;
  auto& client = agent.state.client;
  EXPECT_EQ(choose_model(client, CANDIDATE_ORDER_COMPLEX), Model::Gemini31Pro);
  agent.fill_minute(Model::Gemini31Pro);
  agent.fill_day(Model::Gemini25Pro);
  // Gemini31Pro is full for the minute and Gemini25Pro for the day, so the third in the complex
  // order is chosen.
  EXPECT_EQ(choose_model(client, CANDIDATE_ORDER_COMPLEX), Model::Gemini3Flash);
  // A minute later the Pro model has room again; the day limit of 2.5 Pro still holds.
  agent.clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(choose_model(client, CANDIDATE_ORDER_COMPLEX), Model::Gemini31Pro);
  for (const auto& row : gemini::MODEL_TABLE) agent.fill_day(row.model);
  // With every model's day full, even the default order has no candidate.
  EXPECT_EQ(choose_model(client, CANDIDATE_ORDER_DEFAULT), std::nullopt);
}

TEST(AgentTurn, PlanningPromptText) {
  const std::string_view text = PLANNING_MODE_PROMPT;
  EXPECT_TRUE(text.starts_with("You are in PLANNING MODE."));
  EXPECT_TRUE(text.ends_with("will guide the implementation."));
  // The rules and the plan's sections, in this order; the plan ends in a task list.
  std::size_t at = 0;
  for (std::string_view piece :
       {"## How to plan\n", "6. DO NOT make any changes \u2014 only read files and output a plan\n",
        "### Analysis\n", "### Architecture decisions\n", "### Implementation steps\n",
        "1. [Concrete step] \u2192 [file(s) affected]\n", "### Testing plan\n", "### Risks & edge cases\n",
        "### Complexity: [Low/Medium/High]\n",
        "## IMPORTANT: After outputting your plan, use the todo_update tool to create a task list from your "
        "steps!\nCall todo_update with action \"add\" for each implementation step."}) {
    // Each search starts where the previous piece ended, so the pieces must appear in this order
    // without overlapping.
    const std::size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string_view::npos) << piece;
    at = found + piece.size();
  }
}

// The harness gives "SYSTEM PROMPT" as the base; planning puts PLANNING_MODE_PROMPT and a blank
// line in front of it, and a task list appends task_list_section, where an in-progress task shows
// as "[>] #1".
TEST(AgentTurn, SystemPromptPieces) {
  test::TestAgent agent;
  auto& state = agent.state;
  EXPECT_EQ(build_turn_system_prompt(state), "SYSTEM PROMPT");
  state.planning = true;
  EXPECT_EQ(build_turn_system_prompt(state), std::string(PLANNING_MODE_PROMPT) + "\n\nSYSTEM PROMPT");
  state.planning = false;
  state.tasks.push_back({1, "write tests", tools::TaskStatus::InProgress});
  EXPECT_EQ(build_turn_system_prompt(state), "SYSTEM PROMPT" + tools::task_list_section(state.tasks));
  EXPECT_NE(build_turn_system_prompt(state).find("[>] #1: write tests"), std::string::npos);
}

// Flattens the declaration names of all tools, in order.
std::vector<std::string> declared_names(const std::vector<gemini::Tool>& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools)
    for (const auto& decl : tool.function_declarations) names.push_back(decl.name);
  return names;
}

TEST(AgentTurn, ToolsOfARequest) {
  test::TestAgent agent;
  auto& state = agent.state;
  auto normal = build_turn_tools(state);
  ASSERT_EQ(normal.size(), 1u);
  EXPECT_EQ(normal[0].function_declarations.size(), 19u);

  state.planning = true;
  state.search_enabled = true;
  auto planning = build_turn_tools(state);
  ASSERT_EQ(planning.size(), 2u);
  EXPECT_EQ(declared_names(planning),
            (std::vector<std::string>{"read_file", "list_directory", "grep_search", "find_files", "git_status",
                                      "git_diff", "git_log", "read_image", "web_fetch", "todo_update"}));
  EXPECT_TRUE(planning[1].function_declarations.empty());
  EXPECT_EQ(planning[1].to_json(), nlohmann::json::parse(R"({"googleSearch":{}})"));
}

}  // namespace
}  // namespace qh::agent
