// Failed requests: the one network retry, the fallback chains and the texts of an exhausted turn.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/turn.h"
#include "support/agent_harness.h"
#include "support/agent_scenario.h"

namespace qh::agent {
namespace {

using gemini::Model;
using nlohmann::json;
using Strings = std::vector<std::string>;

struct Case {
  std::string name;
  std::string prompt;
  std::vector<Model> full;   // limiters without room for the whole turn
  std::vector<json> script;  // a status number, or a reply body served with 200
  Strings events;
  Strings models;
  std::optional<std::string> error;
  std::size_t sleeps;
};

const std::string kExhausted =
    ". All models exhausted \u2014 try again in a few minutes, or use /fast to conserve Pro budget";

TEST(AgentFallback, RetriesAndFallbacks) {
  const json ok = test::text_reply("ok");
  const json call = test::reply_of({test::call_part("todo_update", {{"action", "list"}})});
  const std::vector<Model> all_but_last = {Model::Gemini31Pro,        Model::Gemini3Flash, Model::Gemini31FlashLite,
                                           Model::Gemini25Pro,        Model::Gemini25Flash};
  const std::vector<Case> cases = {
      {"rate on 3 Flash skips the full 2.5 Flash",
       "hi",
       {Model::Gemini25Flash},
       {429, ok},
       {"ModelSelected: Gemini 3 Flash", "Status: Thinking...",
        "Status: Gemini 3 Flash unavailable, trying Gemini 3.1 Flash-Lite...", "ModelSelected: Gemini 3.1 Flash-Lite",
        "Text: ok"},
       {"gemini-3-flash-preview", "gemini-3.1-flash-lite-preview"},
       std::nullopt,
       0},
      {"a complex turn walks the Pro chain",
       "refactor the parser",
       {},
       {429, 503, ok},
       {"ModelSelected: Gemini 3.1 Pro", "Status: Thinking...",
        "Status: Gemini 3.1 Pro unavailable, trying Gemini 2.5 Pro...", "ModelSelected: Gemini 2.5 Pro",
        "Status: Gemini 2.5 Pro unavailable, trying Gemini 3 Flash...", "ModelSelected: Gemini 3 Flash", "Text: ok"},
       {"gemini-3.1-pro-preview", "gemini-2.5-pro", "gemini-3-flash-preview"},
       std::nullopt,
       0},
      {"a rate error on 2.5 Flash-Lite ends the turn at once",
       "hi",
       all_but_last,
       {429},
       {"ModelSelected: Gemini 2.5 Flash-Lite", "Status: Thinking..."},
       {"gemini-2.5-flash-lite"},
       "API request failed: status code 429" + kExhausted,
       0},
      {"no model of the chain has room",
       "hi",
       {Model::Gemini25Flash, Model::Gemini31FlashLite, Model::Gemini25FlashLite},
       {json({{"error", {{"message", "model under high demand"}}}})},
       {"ModelSelected: Gemini 3 Flash", "Status: Thinking..."},
       {"gemini-3-flash-preview"},
       "API error: model under high demand" + kExhausted,
       0},
      {"every limiter full: no event, no request",
       "hi",
       {Model::Gemini31Pro, Model::Gemini3Flash, Model::Gemini31FlashLite, Model::Gemini25Pro, Model::Gemini25Flash,
        Model::Gemini25FlashLite},
       {},
       {},
       {},
       "All models exhausted for today. Try again tomorrow, or check /status for limits",
       0},
      {"one network retry",
       "hi",
       {},
       {500, ok},
       {"ModelSelected: Gemini 3 Flash", "Status: Thinking...", "Status: Network error, retrying...", "Text: ok"},
       {"gemini-3-flash-preview", "gemini-3-flash-preview"},
       std::nullopt,
       1},
      {"a second network error fails",
       "hi",
       {},
       {500, 502},
       {"ModelSelected: Gemini 3 Flash", "Status: Thinking...", "Status: Network error, retrying..."},
       {"gemini-3-flash-preview", "gemini-3-flash-preview"},
       "API request failed: status code 502. Check your network connection and try again",
       1},
      {"a fallback allows a new retry",
       "hi",
       {},
       {500, 429, 504, ok},
       {"ModelSelected: Gemini 3 Flash", "Status: Thinking...", "Status: Network error, retrying...",
        "Status: Gemini 3 Flash unavailable, trying Gemini 2.5 Flash...", "ModelSelected: Gemini 2.5 Flash",
        "Status: Network error, retrying...", "Text: ok"},
       {"gemini-3-flash-preview", "gemini-3-flash-preview", "gemini-2.5-flash", "gemini-2.5-flash"},
       std::nullopt,
       2},
      {"each round has its own retry",
       "hi",
       {},
       {500, call, 500, ok},
       {"ModelSelected: Gemini 3 Flash", "Status: Thinking...", "Status: Network error, retrying...",
        "ToolCall: todo_update {\"action\":\"list\"}",
        "ToolResult: todo_update {\"tasks\":\"No tasks. The agent will add tasks when working on complex requests.\"}",
        "ModelSelected: Gemini 3 Flash", "Status: Thinking...", "Status: Network error, retrying...", "Text: ok"},
       {"gemini-3-flash-preview", "gemini-3-flash-preview", "gemini-3-flash-preview", "gemini-3-flash-preview"},
       std::nullopt,
       2},
      {"any other failure ends the turn unchanged",
       "hi",
       {},
       {400},
       {"ModelSelected: Gemini 3 Flash", "Status: Thinking..."},
       {"gemini-3-flash-preview"},
       "API request failed: status code 400",
       0},
      {"an API error without a marker",
       "hi",
       {},
       {json({{"error", {{"status", "INVALID_ARGUMENT"}}}})},
       {"ModelSelected: Gemini 3 Flash", "Status: Thinking..."},
       {"gemini-3-flash-preview"},
       "API error: INVALID_ARGUMENT",
       0},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedGemini gemini;
    test::TestAgent agent;
    for (Model m : c.full) agent.fill_day(m);
    for (const auto& step : c.script) {
      if (step.is_number())
        gemini.status(step.get<int>());
      else
        gemini.reply(step);
    }

    auto outcome = run_agent_turn(agent.state, c.prompt, agent.tx);
    EXPECT_EQ(test::describe(agent.events()), c.events);
    EXPECT_EQ(gemini.models(), c.models);
    EXPECT_EQ(agent.sleeps->size(), c.sleeps);
    for (auto d : *agent.sleeps) EXPECT_EQ(d, std::chrono::seconds(2));
    if (c.error) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), *c.error);
      // A failure in the first request leaves the prompt as the last message.
      ASSERT_EQ(agent.state.conversation.size(), 1u);
      EXPECT_EQ(agent.state.conversation[0].parts[0].text, c.prompt);
    } else {
      EXPECT_TRUE(outcome.ok()) << outcome.error();
    }
  }
}

TEST(AgentFallback, OverrideIsSpentEvenByAFailedTurn) {
  test::ScriptedGemini gemini;
  test::TestAgent agent;
  agent.state.model_override = ModelOverride::Smart;
  gemini.status(400);
  ASSERT_FALSE(run_agent_turn(agent.state, "fix typo", agent.tx).ok());
  EXPECT_EQ(agent.state.model_override, ModelOverride::Auto);
  gemini.reply(test::text_reply("ok"));
  ASSERT_TRUE(run_agent_turn(agent.state, "fix typo", agent.tx).ok());
  EXPECT_EQ(gemini.models(), (Strings{"gemini-3.1-pro-preview", "gemini-3-flash-preview"}));
}

}  // namespace
}  // namespace qh::agent
