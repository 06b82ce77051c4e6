// Whole turns against a scripted Gemini endpoint: events in order and the request bodies sent.
#include "agent/turn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/worker.h"
#include "support/agent_harness.h"
#include "support/agent_scenario.h"
#include "support/temp_dir.h"
#include "tools/registry.h"
#include "tools/todo.h"

namespace qh::agent {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Builds the JSON form of a user message with one text part, the shape each prompt takes in a
// request's contents.
json user_text(const std::string& text) { return {{"role", "user"}, {"parts", json::array({{{"text", text}}})}}; }

// Collects the built-in tool declarations in registry order, as the request body's "tools" array
// is expected to list them.
json builtin_tools_json() {
  json tools = json::array();
  for (const auto& t : tools::tool_declarations()) tools.push_back(t.to_json());
  return tools;
}

// A reply of one text part: the events emitted, the exact request body, and the state left after
// the turn.
TEST(AgentTurnScenario, PlainTextReply) {
  test::ScriptedGemini gemini;
  test::TestAgent agent;
  // The four usage numbers come back as the TokenUsage event. The third one, 20, becomes
  // last_total_tokens.
  gemini.reply(test::reply_of({test::text_part("Hello there")}, test::usage(10, 5, 20, 3)));

  auto outcome = run_agent_turn(agent.state, "hi", agent.tx);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(agent.events(), (std::vector<AgentEvent>{AgentEvent::ModelSelected{"Gemini 3 Flash"},
                                                     AgentEvent::Status{"Thinking..."},
                                                     AgentEvent::TokenUsage{10, 5, 20, 3},
                                                     AgentEvent::Text{"Hello there"}}));
  EXPECT_EQ(gemini.models(), Strings{"gemini-3-flash-preview"});
  // The body exactly: keys sorted at every depth, the float widened, the thinking budget of the model.
  EXPECT_EQ(gemini.raw_bodies().at(0),
            R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":4096,)"
            R"("temperature":0.699999988079071,"thinkingConfig":{"thinkingBudget":1024}},)"
            R"("system_instruction":{"parts":[{"text":"SYSTEM PROMPT"}]},"tools":)" +
                builtin_tools_json().dump() + "}");
  // The conversation holds the prompt and the model's reply.
  ASSERT_EQ(agent.state.conversation.size(), 2u);
  EXPECT_EQ(agent.state.conversation[1].role, "model");
  EXPECT_EQ(agent.state.last_total_tokens, 20u);
  // The one request was recorded in the Gemini 3 Flash day window.
  EXPECT_EQ(agent.state.client.limiter(gemini::Model::Gemini3Flash).day_requests.size(), 1u);
  // A turn that calls no tool leaves no undo batch.
  EXPECT_FALSE(agent.state.last_turn_snapshots.has_value());
}

// A text part and three calls in one reply. Each call runs in order, an unknown tool gets an error
// result, and a second round is requested.
TEST(AgentTurnScenario, SeveralCallsInOneRound) {
  test::TempDir dir;
  auto file = dir.write("a.txt", "alpha\n");
  test::ScriptedGemini gemini;
  test::TestAgent agent;
  const json read_args = {{"path", file.string()}};
  const json reply1 = test::reply_of({test::text_part("Looking."), test::call_part("read_file", read_args),
                                      test::call_part("todo_update", {{"action", "add"}, {"text", "step one"}}),
                                      test::call_part("no_such_tool", json::object())});
  gemini.reply(reply1);
  gemini.reply(test::text_reply("All done."));

  auto outcome = run_agent_turn(agent.state, "read it", agent.tx);
  ASSERT_TRUE(outcome.ok()) << outcome.error();

  const json read_result = tools::execute_tool("read_file", read_args);
  // The first task added gets id 1.
  const json todo_result = {{"action", "added"}, {"id", 1}, {"ok", true}};
  const json unknown_result = {{"error", "Unknown tool: no_such_tool"}};
  auto events = agent.events();
  EXPECT_EQ(test::describe(events),
            (Strings{"ModelSelected: Gemini 3 Flash", "Status: Thinking...", "Text: Looking.",
                     "ToolCall: read_file " + read_args.dump(), "ToolResult: read_file " + read_result.dump(),
                     "ToolCall: todo_update {\"action\":\"add\",\"text\":\"step one\"}", "TodoUpdate: [0/1] step one",
                     "ToolResult: todo_update " + todo_result.dump(), "ToolCall: no_such_tool {}",
                     "ToolResult: no_such_tool " + unknown_result.dump(), "ModelSelected: Gemini 3 Flash",
                     "Status: Thinking...", "Text: All done."}));
  ASSERT_EQ(events.size(), 13u);
  EXPECT_EQ(events[6], AgentEvent(AgentEvent::TodoUpdate{"[0/1] step one", tools::render_task_list(agent.state.tasks)}));

  // The second request carries the reply as it came and one user message of responses in call order.
  auto bodies = gemini.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The reply is sent back as received, text part included. It is followed by one user message
  // with the three responses in call order, the unknown tool's error among them.
  const json expected_contents = json::array(
      {user_text("read it"), reply1["candidates"][0]["content"],
       {{"role", "user"},
        {"parts", json::array({{{"functionResponse", {{"name", "read_file"}, {"response", read_result}}}},
                               {{"functionResponse", {{"name", "todo_update"}, {"response", todo_result}}}},
                               {{"functionResponse", {{"name", "no_such_tool"}, {"response", unknown_result}}}}})}}});
  EXPECT_EQ(bodies[1]["contents"], expected_contents);
  // The task list now stands in the system prompt.
  EXPECT_EQ(bodies[1]["system_instruction"]["parts"][0]["text"],
            "SYSTEM PROMPT\n## Current Task List\n[ ] #1: step one\n\nUpdate task status as you make progress. Mark "
            "tasks [x] when done.\n");
  // None of these tools writes files.
  EXPECT_FALSE(agent.state.files_changed);
}

// A thoughtSignature on a call part goes back with the call, in the same part, when the model
// message is resent.
TEST(AgentTurnScenario, ThoughtSignatureGoesBackWithTheCall) {
  test::ScriptedGemini gemini;
  test::TestAgent agent;
  json signed_call = test::call_part("todo_update", {{"action", "list"}});
  // An opaque value. The test only checks that it comes back unchanged.
  signed_call["thoughtSignature"] = "c2lnbmVkLWJ5LW1vZGVs";
  gemini.reply(test::reply_of({signed_call}));
  gemini.reply(test::text_reply("ok"));
  ASSERT_TRUE(run_agent_turn(agent.state, "go", agent.tx).ok());
  auto bodies = gemini.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // contents[1] is the model message, between the prompt and the responses.
  EXPECT_EQ(bodies[1]["contents"][1],
            json({{"role", "model"},
                  {"parts", json::array({{{"functionCall", {{"name", "todo_update"}, {"args", {{"action", "list"}}}}},
                                          {"thoughtSignature", "c2lnbmVkLWJ5LW1vZGVs"}}})}}));
}

// A model that calls a tool in every reply: the turn stops after 15 rounds normally and 8 in
// planning mode, with no message to the user.
TEST(AgentTurnScenario, RoundLimits) {
  struct Case {
    bool planning;
    std::size_t rounds;
  };
  for (const Case c : {Case{false, 15}, Case{true, 8}}) {
    SCOPED_TRACE(c.planning ? "planning" : "normal");
    test::ScriptedGemini gemini;
    test::TestAgent agent;
    agent.state.planning = c.planning;
    // Sixteen replies, one more than the larger limit, so the script does not run out before the
    // limit ends the turn.
    for (int i = 0; i < 16; ++i) gemini.reply(test::reply_of({test::call_part("todo_update", {{"action", "list"}})}));

    ASSERT_TRUE(run_agent_turn(agent.state, "list", agent.tx).ok());
    EXPECT_EQ(gemini.bodies().size(), c.rounds);
    // The conversation ends with responses the model has not seen; nothing tells the user.
    const auto& last = agent.state.conversation.back();
    EXPECT_EQ(last.role, "user");
    ASSERT_EQ(last.parts.size(), 1u);
    EXPECT_EQ(last.parts[0].kind, gemini::Part::Kind::FunctionResponse);
    // The prompt plus two messages per round: 1 + 2*15 = 31 normally, 1 + 2*8 = 17 in planning.
    EXPECT_EQ(agent.state.conversation.size(), 1 + 2 * c.rounds);
    auto events = test::describe(agent.events());
    // The last event is the final call's result. No text or status follows it.
    EXPECT_EQ(events.back(), "ToolResult: todo_update {\"tasks\":\"No tasks. The agent will add tasks when working on "
                             "complex requests.\"}");

    auto models = gemini.models();
    if (c.planning) {
      // Planning makes the first round complex; later rounds start from the fast models.
      EXPECT_EQ(models[0], "gemini-3.1-pro-preview");
      EXPECT_EQ(models[1], "gemini-3-flash-preview");
      for (const auto& body : gemini.bodies()) {
        // Planning requests declare only these ten tools. write_file, edit_file and run_command,
        // used in other tests, are not among them.
        EXPECT_EQ(test::declared_names(body),
                  (Strings{"read_file", "list_directory", "grep_search", "find_files", "git_status", "git_diff",
                           "git_log", "read_image", "web_fetch", "todo_update"}));
        EXPECT_TRUE(body["system_instruction"]["parts"][0]["text"].get<std::string>().starts_with(
            "You are in PLANNING MODE."));
      }
    } else {
      // Gemini 3 Flash allows ten requests a minute (the test clock stands still); then 2.5 Flash.
      for (std::size_t i = 0; i < 15; ++i)
        EXPECT_EQ(models[i], i < 10 ? "gemini-3-flash-preview" : "gemini-2.5-flash") << i;
      // Normal mode declares 19 built-in tools.
      EXPECT_EQ(test::declared_names(gemini.bodies()[0]).size(), 19u);
    }
  }
}

// A table of reply shapes. Each row gives the events after the two fixed ones and the model
// message the conversation keeps, if any. The following turn must still send contents the service
// accepts.
TEST(AgentTurnScenario, ReplyShapes) {
  struct Case {
    std::string name;
    json reply;
    Strings texts;              // Text events
    std::optional<json> kept;   // the message the conversation keeps, if any
  };
  // Builds the expected kept message as JSON, role "model", from its parts.
  const auto model = [](json parts) { return json({{"parts", std::move(parts)}, {"role", "model"}}); };
  const json signed_empty = {{"text", ""}, {"thoughtSignature", "c2lnbmVk"}};
  // A candidate whose content has parts but no role.
  json roleless;
  roleless["content"]["parts"] = json::array({test::text_part("hello")});
  // Empty text parts are dropped from what is kept, unless they carry a thoughtSignature. A
  // message left with no parts is not kept. Whitespace-only text is kept but emits no Text event.
  // Every candidate's texts become events, but only the first candidate's content is kept.
  const std::vector<Case> cases = {
      {"no candidates", json::object(), {}, std::nullopt},
      {"candidate without content", {{"candidates", json::array({{{"finishReason", "SAFETY"}}})}}, {}, std::nullopt},
      {"blank text stays in the conversation", test::text_reply(" \n\t"), {}, model({test::text_part(" \n\t")})},
      {"empty part list", test::reply_of({}), {}, std::nullopt},
      {"thinking used up the output limit",
       {{"candidates", json::array({{{"content", {{"role", "model"}, {"parts", json::array()}}}, {"finishReason", "MAX_TOKENS"}}})}},
       {},
       std::nullopt},
      {"one empty text", test::reply_of({test::text_part("")}), {}, std::nullopt},
      {"empty texts around a call are left out",
       test::reply_of({test::text_part(""), test::call_part("todo_update", {{"action", "list"}}), test::text_part("")}),
       {"ToolCall: todo_update {\"action\":\"list\"}",
        "ToolResult: todo_update {\"tasks\":\"No tasks. The agent will add tasks when working on complex requests.\"}",
        "ModelSelected: Gemini 3 Flash", "Status: Thinking...", "Text: done"},
       model({test::call_part("todo_update", {{"action", "list"}})})},
      {"an empty text with a signature is kept as it came", test::reply_of({signed_empty}), {}, model({signed_empty})},
      {"a content without a role is kept as the model's",
       {{"candidates", json::array({roleless})}},
       {"Text: hello"},
       model({test::text_part("hello")})},
      {"texts of every candidate",
       {{"candidates", json::array({test::text_reply("one")["candidates"][0],
                                    test::reply_of({test::text_part(""), test::text_part(" two ")})["candidates"][0]})}},
       {"Text: one", "Text:  two "},
       model({test::text_part("one")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedGemini gemini;
    test::TestAgent agent;
    gemini.reply(c.reply);
    // A reply with a call takes a second round.
    const bool calls = c.reply.dump().find("functionCall") != std::string::npos;
    if (calls) gemini.reply(test::text_reply("done"));
    ASSERT_TRUE(run_agent_turn(agent.state, "hi", agent.tx).ok());
    Strings expected = {"ModelSelected: Gemini 3 Flash", "Status: Thinking..."};
    expected.insert(expected.end(), c.texts.begin(), c.texts.end());
    EXPECT_EQ(test::describe(agent.events()), expected);
    const std::size_t kept = c.kept ? 1 : 0;
    // The prompt, the kept message if any, and, for a reply with calls, the responses message and
    // the "done" reply: 1 + 1 + 2 = 4 in that row.
    EXPECT_EQ(agent.state.conversation.size(), 1 + kept + (calls ? 2 : 0));
    // Guards the index when nothing beyond the prompt was kept.
    if (c.kept && agent.state.conversation.size() > 1) {
      EXPECT_EQ(agent.state.conversation[1].to_json(), *c.kept);
    }

    // Whatever came back, the next prompt's request is one the service takes.
    gemini.reply(test::text_reply("ok"));
    ASSERT_TRUE(run_agent_turn(agent.state, "next", agent.tx).ok());
    const json next = gemini.bodies().back()["contents"];
    // refused_contents returns an empty string when the fake service would accept these contents.
    EXPECT_EQ(test::refused_contents(next), "") << next;
    EXPECT_EQ(next.back(), user_text("next"));
    EXPECT_EQ(next[0], user_text("hi"));
    if (c.kept) {
      EXPECT_EQ(next[1], *c.kept);
    } else {
      // Nothing was kept, so the two prompts stand next to each other.
      EXPECT_EQ(next.size(), 2u);
    }
  }
}

// Compaction starts only when the last reported total is above 24000: 24000 sends the history as
// it is, 24001 compacts it.
TEST(AgentTurnScenario, CompactionAtTheThreshold) {
  for (std::uint32_t tokens : {24000u, 24001u}) {
    SCOPED_TRACE(tokens);
    test::ScriptedGemini gemini;
    test::TestAgent agent;
    // Seven earlier user messages plus the new prompt make eight contents.
    for (int i = 0; i < 7; ++i)
      agent.state.conversation.push_back(
          gemini::Content::user({gemini::Part::make_text("earlier message " + std::to_string(i))}));
    agent.state.last_total_tokens = tokens;
    gemini.reply(test::text_reply("ok"));
    ASSERT_TRUE(run_agent_turn(agent.state, "new prompt", agent.tx).ok());
    auto events = test::describe(agent.events());
    const json contents = gemini.bodies().at(0)["contents"];
    // Eight either way. With compaction, message 0 stays, message 1 is replaced by a summary
    // naming it, and messages 2 to 6 and the prompt stay.
    ASSERT_EQ(contents.size(), 8u);
    EXPECT_EQ(contents[7], user_text("new prompt"));
    if (tokens > 24000) {
      // The compaction status comes before the model is selected.
      EXPECT_EQ(events.front(), "Status: Compacting conversation to save tokens...");
      EXPECT_EQ(contents[1], user_text("[Previous conversation compacted. Topics discussed:\n- earlier message "
                                       "1\nContinue from the recent context below.]"));
    } else {
      EXPECT_EQ(events.front(), "ModelSelected: Gemini 3 Flash");
      EXPECT_EQ(contents[1], user_text("earlier message 1"));
    }
  }
}

TEST(AgentTurnScenario, TodoUpdateResultsAndEvents) {
  test::ScriptedGemini gemini;
  test::TestAgent agent;
  // Six calls: an add without text, a valid add, start and done of task 1, a remove of a missing
  // id, and an action in the wrong case.
  gemini.reply(test::reply_of({test::call_part("todo_update", {{"action", "add"}}),
                               test::call_part("todo_update", {{"action", "add"}, {"text", "write code"}}),
                               test::call_part("todo_update", {{"action", "start"}, {"id", 1}}),
                               test::call_part("todo_update", {{"action", "done"}, {"id", 1}}),
                               test::call_part("todo_update", {{"action", "remove"}, {"id", 9}}),
                               test::call_part("todo_update", {{"action", "LIST"}})}));
  gemini.reply(test::text_reply("ok"));
  ASSERT_TRUE(run_agent_turn(agent.state, "plan", agent.tx).ok());
  Strings results;
  Strings todo_lines;
  for (const auto& e : agent.events()) {
    if (auto* r = e.get_if<AgentEvent::ToolResult>()) results.push_back(r->result.dump());
    if (auto* t = e.get_if<AgentEvent::TodoUpdate>()) todo_lines.push_back(t->status_line);
  }
  // Each failure comes back as an error object, and the turn goes on.
  EXPECT_EQ(results, (Strings{R"({"error":"Missing 'text' for add action"})", R"({"action":"added","id":1,"ok":true})",
                              R"({"action":"started","id":1,"ok":true})", R"({"action":"completed","id":1,"ok":true})",
                              R"({"error":"Task #9 not found"})",
                              R"({"error":"Unknown action 'LIST'. Use: add, start, done, remove, list"})"}));
  // No update while the list is empty; one after every later call, failed ones included.
  EXPECT_EQ(todo_lines, (Strings{"[0/1] write code", "[0/1] write code", "[1/1] All tasks done!",
                                 "[1/1] All tasks done!", "[1/1] All tasks done!"}));
  // Only the successful add used an id. The failed add did not take one.
  EXPECT_EQ(agent.state.next_task_id, 2u);
}

}  // namespace
}  // namespace qh::agent
