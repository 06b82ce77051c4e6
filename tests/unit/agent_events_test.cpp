/*
 * Checks how the interface turns agent events into chat lines and App fields, and how it tracks
 * whether the agent is busy. apply_agent_event applies one event to the App and reports whether it
 * added a chat line. apply_pending_events drains the harness's events channel through it, in
 * order. take_done_signal consumes one done signal per call and ends the busy state only for the
 * text that started it. Texts go out through submit or send_to_agent, and cancel clears busy at
 * once. A signal that arrives later for an earlier or cancelled text must not end a newer prompt's
 * busy state.
 */
#include "tui/app/agent_events.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/app_harness.h"

namespace qh::tui {
namespace {

using agent::AgentEvent;
using agent::DoneSignal;
using nlohmann::json;

// Each case starts from a fresh App whose rate_text is "old", so a case that leaves the budget
// line alone must still read "old" afterwards; status defaults to "Ready" and the notice and task
// texts to empty.
TEST(AgentEvents, ApplicationTable) {
  struct Case {
    const char* name;
    AgentEvent event;
    std::optional<ChatMessage> added;
    std::string status = "Ready";
    std::optional<std::string> rate_text = std::nullopt;  // none: the budget line is left as it was
    std::string notice = "", task_text = "";
  };
  const std::vector<Case> cases = {
      {"text", AgentEvent::Text{"  reply\n"}, ChatMessage{ChatMessageKind::Assistant, "  reply\n"}},
      {"tool call, empty object", AgentEvent::ToolCall{"git_status", json::object()},
       ChatMessage{ChatMessageKind::ToolCall, "git_status()"}},
      {"tool call, one entry", AgentEvent::ToolCall{"read_file", json{{"path", "a.txt"}}},
       ChatMessage{ChatMessageKind::ToolCall, "read_file(path=a.txt)"}},
      {"tool call, array", AgentEvent::ToolCall{"x", json::array({1, "b"})},
       ChatMessage{ChatMessageKind::ToolCall, "x([1,\"b\"])"}},
      {"tool call, null", AgentEvent::ToolCall{"x", nullptr}, ChatMessage{ChatMessageKind::ToolCall, "x(null)"}},
      {"tool result with duration", AgentEvent::ToolResult{"edit_file", json{{"path", "a"}}, 12},
       ChatMessage{ChatMessageKind::ToolResult, "[edit_file] a (12ms)"}},
      {"tool result refused by the gate", AgentEvent::ToolResult{"run_command", json{{"error", "Blocked"}}, 0},
       ChatMessage{ChatMessageKind::ToolResult, "[run_command] Error: Blocked"}},
      {"model selected", AgentEvent::ModelSelected{"Gemini 2.5 Flash"}, std::nullopt, "Gemini 2.5 Flash"},
      {"RATE: sets the budget line", AgentEvent::Status{"RATE: Pro 10/100"}, std::nullopt, "Ready", " Pro 10/100"},
      {"RATE: alone empties it", AgentEvent::Status{"RATE:"}, std::nullopt, "Ready", ""},
      {"RATE without colon is a status line", AgentEvent::Status{"RATE"}, ChatMessage{ChatMessageKind::Status, "RATE"}},
      {"lower-case prefix is a status line", AgentEvent::Status{"rate: x"},
       ChatMessage{ChatMessageKind::Status, "rate: x"}},
      {"WARN: becomes an error line, blank kept", AgentEvent::Status{"WARN: low budget"},
       ChatMessage{ChatMessageKind::Error, " low budget"}},
      {"WARN:x", AgentEvent::Status{"WARN:x"}, ChatMessage{ChatMessageKind::Error, "x"}},
      {"plain status", AgentEvent::Status{"Compacting..."}, ChatMessage{ChatMessageKind::Status, "Compacting..."}},
      {"todo update", AgentEvent::TodoUpdate{"1/3 done", "[x] a\n[ ] b"}, std::nullopt, "Ready", std::nullopt, "1/3 done",
       "[x] a\n[ ] b"},
  };
  for (const auto& c : cases) {
    App app;
    app.rate_text = "old";
    bool added = apply_agent_event(app, c.event);
    // The return value must be true exactly when the case expects a chat line.
    EXPECT_EQ(added, c.added.has_value()) << c.name;
    if (c.added) {
      ASSERT_EQ(app.messages.size(), 1u) << c.name;
      EXPECT_EQ(app.messages[0], *c.added) << c.name;
    } else {
      EXPECT_TRUE(app.messages.empty()) << c.name;
    }
    EXPECT_EQ(app.status, c.status) << c.name;
    EXPECT_EQ(app.rate_text, c.rate_text.value_or("old")) << c.name;
    EXPECT_EQ(app.notice, c.notice) << c.name;
    EXPECT_EQ(app.task_text, c.task_text) << c.name;
    // Only token reports write token_text, so no case here may touch it.
    EXPECT_EQ(app.token_text, "") << c.name;
  }
}

// Input and output add up, 100 + 4000000000 = 4000000100 and 20 + 5 = 25, thinking 10 + 0 = 10,
// while the context count takes the latest report, 4000000025, replacing the earlier 130.
TEST(AgentEvents, TokenReportsAddTotalsAndReplaceTheContext) {
  App app;
  apply_agent_event(app, AgentEvent::TokenUsage{100, 20, 130, 10});
  apply_agent_event(app, AgentEvent::TokenUsage{4000000000u, 5, 4000000025u, 0});
  EXPECT_EQ(app.total_input_tokens, 4000000100u);  // 64-bit sums do not wrap at 32 bits
  EXPECT_EQ(app.total_output_tokens, 25u);
  EXPECT_EQ(app.total_thinking_tokens, 10u);
  EXPECT_EQ(app.context_tokens, 4000000025u);
  EXPECT_EQ(app.token_text, "In:4000000100 Out:25 Ctx:4000000025");
  EXPECT_TRUE(app.messages.empty());
}

// apply_pending_events returns how many events it applied and resets scroll to 0 only when at
// least one of them added a chat line.
TEST(AgentEvents, PendingEventsAreAppliedInOrderAndJumpToTheNewestLine) {
  test::AppHarness w;
  w.app.scroll = 9;
  w.events->send(AgentEvent::TokenUsage{1, 2, 3, 0});
  w.events->send(AgentEvent::ModelSelected{"M"});
  EXPECT_EQ(apply_pending_events(w.app), 2u);
  EXPECT_EQ(w.app.scroll, 9);  // no chat line: the view stays

  w.events->send(AgentEvent::Text{"one"});
  // A "RATE:" status sets the budget line without a chat line, so the two texts become messages 0
  // and 1.
  w.events->send(AgentEvent::Status{"RATE:r"});
  w.events->send(AgentEvent::Text{"two"});
  EXPECT_EQ(apply_pending_events(w.app), 3u);
  EXPECT_EQ(w.app.scroll, 0);
  ASSERT_EQ(w.app.messages.size(), 2u);
  EXPECT_EQ(w.app.messages[0].text, "one");
  EXPECT_EQ(w.app.messages[1].text, "two");
  // The channel is drained, so a further call applies nothing.
  EXPECT_EQ(apply_pending_events(w.app), 0u);
}

// Missing channels behave like empty ones: nothing is applied, no signal is taken, and busy stays
// as it was rather than being cleared.
TEST(AgentEvents, ClosedOrMissingChannelsAreEmpty) {
  test::AppHarness w;
  w.app.busy = true;
  w.events.reset();
  w.done.reset();
  EXPECT_EQ(apply_pending_events(w.app), 0u);
  EXPECT_FALSE(take_done_signal(w.app));
  EXPECT_TRUE(w.app.busy);

  App bare;
  EXPECT_EQ(apply_pending_events(bare), 0u);
  EXPECT_FALSE(take_done_signal(bare));
}

// Each call consumes at most one signal, so two queued signals need two calls; the first clears
// busy and sets the status back to "Ready".
TEST(AgentEvents, OneDoneSignalPerCallEndsTheBusyCycle) {
  test::AppHarness w;
  w.app.busy = true;
  w.app.status = "M";
  w.done->send(DoneSignal{});
  w.done->send(DoneSignal{});
  EXPECT_TRUE(take_done_signal(w.app));
  EXPECT_FALSE(w.app.busy);
  EXPECT_EQ(w.app.status, "Ready");
  w.app.busy = true;
  EXPECT_TRUE(take_done_signal(w.app));  // the second one waited for the next pass
  EXPECT_FALSE(w.app.busy);
  EXPECT_FALSE(take_done_signal(w.app));
}

// The worker answers every text with one done signal, in order; only the signal of the text that
// made the interface busy ends the busy state.
TEST(AgentEvents, DoneSignalEndsOnlyTheBusyStateOfTheTextItAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // submitted in one pass, before any signal
    std::vector<bool> busy_after;    // after each done signal, one per text sent
  };
  const std::vector<Case> cases = {
      {"a command, then a prompt", {"/fast", "hello"}, {true, false}},
      {"a shell escape's note, then a prompt", {"!true", "hello"}, {true, false}},
      {"a prompt, then a command", {"hello", "/plan"}, {false, false}},
      {"/todo, then a command", {"/todo", "/search"}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::AppHarness w;
    for (const auto& line : c.lines) w.submit(line);
    // sent() lists the texts the worker received; one signal is expected per text.
    const auto sent = w.sent();
    ASSERT_EQ(sent.size(), c.busy_after.size());
    EXPECT_TRUE(w.app.busy);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      w.done->send(DoneSignal{});
      ASSERT_TRUE(take_done_signal(w.app));
      EXPECT_EQ(w.app.busy, c.busy_after[i]) << "after the signal of " << sent[i];
      EXPECT_EQ(w.app.status, c.busy_after[i] ? "Connecting..." : "Ready");
    }
  }

  // A prompt's signal, then a new prompt before the signal of a command sent after the first.
  test::AppHarness w;
  w.app.send_to_agent("first");
  w.submit("/fast");
  w.done->send(DoneSignal{});
  take_done_signal(w.app);
  EXPECT_FALSE(w.app.busy);
  // The new prompt starts a busy cycle while the signal of "/fast" is still owed, so that signal
  // must be skipped.
  w.app.send_to_agent("second");
  w.done->send(DoneSignal{});  // the command's
  take_done_signal(w.app);
  EXPECT_TRUE(w.app.busy);
  w.done->send(DoneSignal{});
  take_done_signal(w.app);
  EXPECT_FALSE(w.app.busy);
}

TEST(AgentEvents, WorkerEndedWithTextsUnansweredLeavesTheInterfaceIdle) {
  // Without a key the worker answers the texts queued during its start-up with one signal.
  test::AppHarness w;
  w.submit("/fast");
  w.submit("hello");
  w.done->send(DoneSignal{});
  EXPECT_TRUE(take_done_signal(w.app));
  EXPECT_TRUE(w.app.busy);  // the worker may still be running
  // Dropping the done channel stands for the ended worker: the next take reports true and returns
  // the interface to idle although a signal is still owed, and the one after finds nothing.
  w.done.reset();
  EXPECT_TRUE(take_done_signal(w.app));
  EXPECT_FALSE(w.app.busy);
  EXPECT_EQ(w.app.status, "Ready");
  EXPECT_FALSE(take_done_signal(w.app));
}

// Cancel clears busy at once and adds a "Cancelled." line, but the first turn's signal still
// arrives later and must not end the second prompt's busy state.
TEST(AgentEvents, CancelledTurnsDoneSignalLeavesTheNextPromptBusy) {
  test::AppHarness w;
  w.app.send_to_agent("first");
  EXPECT_TRUE(w.app.busy);
  w.app.cancel();
  EXPECT_FALSE(w.app.busy);
  EXPECT_EQ(w.app.status, "Ready");
  ASSERT_EQ(w.app.messages.size(), 1u);
  EXPECT_EQ(w.app.messages[0], (ChatMessage{ChatMessageKind::Status, "Cancelled."}));
  w.app.send_to_agent("second");
  EXPECT_EQ(w.app.status, "Connecting...");
  w.done->send(DoneSignal{});  // the first turn's
  EXPECT_TRUE(take_done_signal(w.app));
  EXPECT_TRUE(w.app.busy);
  EXPECT_EQ(w.app.status, "Connecting...");
  w.done->send(DoneSignal{});  // the second's
  EXPECT_TRUE(take_done_signal(w.app));
  EXPECT_FALSE(w.app.busy);
  EXPECT_EQ(w.app.status, "Ready");
  // Both texts reached the worker; cancel does not withdraw the first.
  EXPECT_EQ(w.sent(), (std::vector<std::string>{"first", "second"}));
}

// Cancel with no turn running still adds the line, and the view keeps its scroll position.
TEST(AgentEvents, CancelWhileIdleStillSaysCancelled) {
  App app;
  app.scroll = 4;
  app.cancel();
  ASSERT_EQ(app.messages.size(), 1u);
  EXPECT_EQ(app.messages[0].text, "Cancelled.");
  EXPECT_EQ(app.scroll, 4);  // the view does not move
}

}  // namespace
}  // namespace qh::tui
