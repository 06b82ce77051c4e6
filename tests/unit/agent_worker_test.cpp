// The command strings, the budget lines and undo, on a state built for the test.
#include "agent/worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/agent_harness.h"
#include "support/temp_dir.h"

namespace qh::agent {
namespace {

using gemini::Model;

// Command texts match whole and case-sensitively, so a leading or trailing space, other capitals,
// an unknown name or a bare "/plan" all fall through to Prompt. Only "/_context " works as a
// prefix: anything after its space, even another command, still selects Context, while "/_context"
// without the space is a prompt.
TEST(AgentWorker, ParseAgentCommand) {
  struct Case {
    std::string text;
    AgentCommand command;
  };
  const std::vector<Case> cases = {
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
      {"/_context ", AgentCommand::Context},
      {"/_context ran ls", AgentCommand::Context},
      {"/_context /clear", AgentCommand::Context},
      // Texts that only resemble commands are prompts.
      {"/clear ", AgentCommand::Prompt},
      {" /clear", AgentCommand::Prompt},
      {"/Clear", AgentCommand::Prompt},
      {"/_TODO", AgentCommand::Prompt},
      {"/_context", AgentCommand::Prompt},
      {"/_contextx", AgentCommand::Prompt},
      {"/_override_medium", AgentCommand::Prompt},
      {"/_whatever", AgentCommand::Prompt},
      {"/plan", AgentCommand::Prompt},
      {"", AgentCommand::Prompt},
      {"hello", AgentCommand::Prompt},
  };
  // The failing text is printed between quotes so cases that differ only by white space can be
  // told apart.
  for (const auto& c : cases) EXPECT_EQ(parse_agent_command(c.text), c.command) << "'" << c.text << "'";
}

// Every model starts with its full daily allowance of 25 Pro, 250 Flash and 1000 Flash-Lite
// requests; the warnings depend on the sums across the two Pro and the two Flash models.
TEST(AgentWorker, RateLineAndBudgetWarnings) {
  test::TestAgent agent;
  auto& state = agent.state;
  // The newer models come before the bar and the 2.5 models after it, each with the requests it
  // has left today.
  EXPECT_EQ(rate_status_line(state), "3Pro:25 3F:250 3L:1000 | Pro:25 F:250 L:1000");
  EXPECT_EQ(budget_warning(state), std::nullopt);

  // Sets a model to exactly `left` remaining requests: the day log is emptied, then refilled with
  // requests_per_day minus left entries at the fake clock's current time, e.g. left 3 of 25 adds
  // 22 entries.
  auto use = [&](Model m, std::uint32_t left) {
    auto& limiter = state.client.limiter(m);
    limiter.day_requests.clear();
    for (std::uint32_t i = left; i < limiter.requests_per_day; ++i) limiter.day_requests.push_back(agent.clock.now());
  };
  use(Model::Gemini31Pro, 3);
  use(Model::Gemini25Pro, 3);
  EXPECT_EQ(budget_warning(state), std::nullopt);  // six left
  // Dropping 2.5 Pro to two makes five Pro requests in all, the first total here that raises the
  // low-budget warning.
  use(Model::Gemini25Pro, 2);
  EXPECT_EQ(budget_warning(state), "Low Pro budget: 5 requests left. Use /fast to save Pro for complex tasks.");
  EXPECT_EQ(rate_status_line(state), "3Pro:3 3F:250 3L:1000 | Pro:2 F:250 L:1000");
  use(Model::Gemini31Pro, 0);
  use(Model::Gemini25Pro, 0);
  use(Model::Gemini3Flash, 7);
  use(Model::Gemini25Flash, 1);
  // With both Pro models at zero the text reports the Flash sum instead, 7 + 1 = 8.
  EXPECT_EQ(budget_warning(state), "Pro models exhausted. 8 Flash requests remaining.");
  use(Model::Gemini3Flash, 0);
  use(Model::Gemini25Flash, 0);
  // Flash-Lite was never drawn down, so it is named as the remaining choice and its counters stay
  // at 1000.
  EXPECT_EQ(budget_warning(state), "All Pro and Flash models exhausted for today. Only Flash-Lite available.");
  EXPECT_EQ(rate_status_line(state), "3Pro:0 3F:0 3L:1000 | Pro:0 F:0 L:1000");

  // A sliding day: the entries age out after 86400 seconds and the budget comes back.
  agent.clock.advance(std::chrono::seconds(86400));
  // Every entry was stamped at one instant, so a single full-day advance clears them all and the
  // line matches the fresh state again.
  EXPECT_EQ(rate_status_line(state), "3Pro:25 3F:250 3L:1000 | Pro:25 F:250 L:1000");
  EXPECT_EQ(budget_warning(state), std::nullopt);
}

// Every command before "/_todo" changes only the worker state; an empty event list after each
// group shows none of them reports back over the channel.
TEST(AgentWorker, StateCommandsSendNoEvents) {
  test::TestAgent agent;
  auto& state = agent.state;
  state.conversation.push_back(gemini::Content::user({gemini::Part::make_text("hi")}));
  state.last_total_tokens = 500;
  state.tasks.push_back({1, "a task", tools::TaskStatus::Pending});
  state.next_task_id = 2;
  state.last_turn_snapshots = std::vector<FileSnapshot>{{"/nowhere", std::nullopt}};

  // "/plan_on" sent twice leaves planning on, so these commands set a value rather than toggle it.
  for (const char* text : {"/plan_on", "/plan_on", "/_search_on", "/_override_smart", "/clear"})
    handle_agent_command(state, text, agent.tx);
  EXPECT_TRUE(agent.events().empty());
  EXPECT_TRUE(state.conversation.empty());
  EXPECT_EQ(state.last_total_tokens, 0u);
  EXPECT_TRUE(state.planning);
  EXPECT_TRUE(state.search_enabled);
  EXPECT_EQ(state.model_override, ModelOverride::Smart);
  EXPECT_EQ(state.tasks.size(), 1u);  // "/clear" keeps the tasks and the undo batch
  EXPECT_EQ(state.next_task_id, 2u);
  EXPECT_TRUE(state.last_turn_snapshots.has_value());

  // The conversation is empty after "/clear" here, and "/_compact" on it still sends nothing.
  for (const char* text : {"/plan_off", "/plan_off", "/_search_off", "/_override_fast", "/_compact"})
    handle_agent_command(state, text, agent.tx);
  EXPECT_TRUE(agent.events().empty());
  EXPECT_FALSE(state.planning);
  EXPECT_FALSE(state.search_enabled);
  EXPECT_EQ(state.model_override, ModelOverride::Fast);

  // Whatever follows "/_context " becomes one user message with the "[System context] " prefix,
  // appended in order; an empty rest and backticks pass through unchanged.
  handle_agent_command(state, "/_context ", agent.tx);
  handle_agent_command(state, "/_context ran `ls`: ok", agent.tx);
  EXPECT_TRUE(agent.events().empty());
  ASSERT_EQ(state.conversation.size(), 2u);
  EXPECT_EQ(state.conversation[0], gemini::Content::user({gemini::Part::make_text("[System context] ")}));
  EXPECT_EQ(state.conversation[1], gemini::Content::user({gemini::Part::make_text("[System context] ran `ls`: ok")}));

  handle_agent_command(state, "/_todo", agent.tx);
  auto events = agent.events();
  ASSERT_EQ(events.size(), 1u);
  // The listing is compared with render_task_list on the same tasks, so this test does not pin its
  // layout.
  EXPECT_EQ(events[0], AgentEvent(AgentEvent::Text{tools::render_task_list(state.tasks)}));
  state.tasks.clear();
  handle_agent_command(state, "/_todo", agent.tx);
  // An empty task list is answered with a fixed explanation instead of an empty listing.
  EXPECT_EQ(agent.events(), std::vector<AgentEvent>{AgentEvent::Text{
                                "No tasks. The agent will add tasks when working on complex requests."}});
}

TEST(AgentWorker, CompactCommandCompactsAtAnyLength) {
  test::TestAgent agent;
  for (int i = 0; i < 9; ++i)
    agent.state.conversation.push_back(gemini::Content::user({gemini::Part::make_text("message " + std::to_string(i))}));
  agent.state.last_total_tokens = 10;  // far below the threshold: the command does not look at it
  handle_agent_command(agent.state, "/_compact", agent.tx);
  EXPECT_TRUE(agent.events().empty());
  // Nine messages become eight: message 0 stays first, messages 1 and 2 are folded into one
  // summary with a bullet per message, and messages 3 to 8 follow unchanged.
  ASSERT_EQ(agent.state.conversation.size(), 8u);
  EXPECT_EQ(agent.state.conversation[1].parts[0].text,
            "[Previous conversation compacted. Topics discussed:\n- message 1\n- message 2\nContinue from the recent "
            "context below.]");
  EXPECT_EQ(agent.state.conversation[2].parts[0].text, "message 3");
}

// Each snapshot with bytes is written back and each without bytes, a file the turn created, is
// removed; a path already absent still counts as reverted.
TEST(AgentWorker, UndoRestoresBytesAndRemovesCreatedFiles) {
  test::TempDir dir;
  test::TestAgent agent;
  auto& state = agent.state;

  // A fresh state has no batch, which is reported as a Status rather than Text.
  handle_agent_command(state, "/_undo", agent.tx);
  EXPECT_EQ(agent.events(), std::vector<AgentEvent>{AgentEvent::Status{"Nothing to undo."}});

  // The length argument keeps the embedded NUL together with the CR and 0xFE bytes, so the check
  // demands a byte-exact restore.
  const std::string old_bytes("line\r\n\0\xfe end", 12);
  auto edited = dir.write("edited.bin", "new content");
  auto created = dir.write("created.txt", "made by the turn");
  auto never_made = dir.path() / "never.txt";
  state.last_turn_snapshots = std::vector<FileSnapshot>{{created, std::nullopt}, {edited, old_bytes}, {never_made, std::nullopt}};

  handle_agent_command(state, "/_undo", agent.tx);
  // The report lists every path in snapshot order, one per line behind "  - ".
  EXPECT_EQ(agent.events(), std::vector<AgentEvent>{AgentEvent::Text{
                                "Reverted 3 file(s):\n  - " + created.string() + "\n  - " + edited.string() +
                                "\n  - " + never_made.string()}});
  EXPECT_FALSE(std::filesystem::exists(created));
  EXPECT_FALSE(std::filesystem::exists(never_made));
  EXPECT_EQ(test::read_file(edited), old_bytes);

  // A successful undo consumes the batch, so repeating it finds nothing.
  handle_agent_command(state, "/_undo", agent.tx);
  EXPECT_EQ(agent.events(), std::vector<AgentEvent>{AgentEvent::Status{"Nothing to undo."}});

  // An empty batch is reported the same way as no batch at all.
  state.last_turn_snapshots = std::vector<FileSnapshot>{};
  handle_agent_command(state, "/_undo", agent.tx);
  EXPECT_EQ(agent.events(), std::vector<AgentEvent>{AgentEvent::Status{"Nothing to undo."}});
}

// Snapshots are applied in order and the first error ends the undo: only that failure is reported,
// later entries stay as they are, and the batch is dropped anyway.
TEST(AgentWorker, UndoStopsAtTheFirstFailure) {
  test::TempDir dir;
  test::TestAgent agent;
  auto gone = dir.path() / "removed-dir" / "a.txt";  // its folder no longer exists
  auto b = dir.write("b.txt", "b after");
  auto c = dir.write("c.txt", "c after");
  agent.state.last_turn_snapshots =
      std::vector<FileSnapshot>{{gone, "a before"}, {b, "b before"}, {c, std::nullopt}};
  handle_agent_command(agent.state, "/_undo", agent.tx);
  // The message carries the system's error text followed by its number, here ENOENT as "(os error
  // 2)", because the parent folder is missing.
  EXPECT_EQ(agent.events(),
            std::vector<AgentEvent>{AgentEvent::Status{"Failed to restore " + gone.string() +
                                                       ": No such file or directory (os error 2)"}});
  EXPECT_EQ(test::read_file(b), "b after");
  EXPECT_TRUE(std::filesystem::exists(c));
  handle_agent_command(agent.state, "/_undo", agent.tx);  // the batch is gone all the same
  EXPECT_EQ(agent.events(), std::vector<AgentEvent>{AgentEvent::Status{"Nothing to undo."}});
}

TEST(AgentWorker, UndoReportsAFailedRemoval) {
  test::TempDir dir;
  test::TestAgent agent;
  auto restored = dir.write("first.txt", "after");
  // The turn created a file there, and something later put a folder in its place.
  auto created = dir.path() / "new";
  dir.write("new/inner.txt", "x");
  auto last = dir.write("last.txt", "after");
  agent.state.last_turn_snapshots =
      std::vector<FileSnapshot>{{restored, "before"}, {created, std::nullopt}, {last, "before"}};
  handle_agent_command(agent.state, "/_undo", agent.tx);
  // Removing a path that is now a non-empty folder fails with EISDIR, "(os error 21)", and the
  // undo stops before reaching last.txt.
  EXPECT_EQ(agent.events(), std::vector<AgentEvent>{AgentEvent::Status{"Failed to remove " + created.string() +
                                                                       ": Is a directory (os error 21)"}});
  EXPECT_EQ(test::read_file(restored), "before");  // restored before the failure, not reported
  EXPECT_TRUE(std::filesystem::exists(created / "inner.txt"));
  EXPECT_EQ(test::read_file(last), "after");
}

}  // namespace
}  // namespace qh::agent
