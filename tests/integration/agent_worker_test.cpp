// The real worker thread: start-up, every command string, the prompt path and its budget lines,
// MCP tools, and the end of the thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "agent/worker.h"
#include "config/config.h"
#include "integration/mcp_test_support.h"
#include "mcp/client.h"
#include "mcp/tools.h"
#include "support/agent_harness.h"
#include "support/agent_scenario.h"
#include "support/schema_check.h"

namespace qh::agent {
namespace {

using gemini::Model;
using nlohmann::json;
using Strings = std::vector<std::string>;

// Builds the worker's configuration JSON text. Only the command timeout and the compaction
// threshold vary between tests, and the prompt, token limit and temperature are checked in request
// bodies.
std::string config_json(std::uint64_t command_timeout = 60, std::uint64_t compact_threshold = 24000) {
  return json{{"max_tokens_per_response", 2048}, {"max_conversation_tokens", 32000}, {"temperature", 0.5},
              {"auto_compact_threshold", compact_threshold}, {"system_prompt", "WORKER PROMPT"},  {"safety_enabled", true},
              {"command_timeout", command_timeout}}
      .dump();
}

// Builds the MCP servers JSON text from each entry's name, command and args.
std::string servers_json(const std::vector<mcp::McpServerConfig>& entries) {
  json servers = json::array();
  for (const auto& e : entries) servers.push_back({{"name", e.name}, {"command", e.command}, {"args", e.args}});
  return json{{"servers", servers}}.dump();
}

// Replaces the worker's sleep with one that returns at once, so any wait in the worker costs no
// time.
WorkerOptions no_sleep() {
  WorkerOptions options;
  options.sleep = [](std::chrono::nanoseconds) {};
  return options;
}

// A server whose command path does not exist, so starting it fails.
const mcp::McpServerConfig kBroken = {"broken", "/nonexistent/qh-mcp-server", {}, {}};

// Script for a scripted server: it answers tools/list with one tool, "echo", that takes an object.
json echo_server_script() {
  return {{"tools/list",
           json::array({{{"result",
                          {{"tools", json::array({{{"name", "echo"},
                                                   {"description", "Echo the arguments"},
                                                   {"inputSchema", {{"type", "object"}}}}})}}}}})}};
}

TEST(AgentWorkerScenario, MissingKeyEndsTheWorker) {
  // nullptr means the variable is unset.
  const std::vector<const char*> keys = {nullptr, "\xff\xfe"};  // unset, and not valid text
  for (const char* key : keys) {
    SCOPED_TRACE(key ? "invalid key" : "unset key");
    // The child processes before the run, compared later to show every started server was stopped
    // and reaped.
    const auto children_before = test::child_pids();
    // The configured timeout of 601 is clamped to 600 even though the worker then ends. The live
    // server starts and the broken one fails.
    test::WorkerRun worker(key, no_sleep(), servers_json({kBroken, test::scripted_server("live")}), config_json(601));
    worker.send("hello");  // queued during start-up and never answered
    EXPECT_EQ(test::describe(worker.until_done()),
              Strings{"Status: WARN:Error: GEMINI_API_KEY not set. Set it with: export GEMINI_API_KEY=your_key"});
    EXPECT_TRUE(worker.ended());  // no second done signal: the worker dropped its channel ends
    EXPECT_TRUE(worker.pending_events().empty());
    // The started server was stopped and reaped before the warning; the time-out was set first.
    EXPECT_EQ(test::child_pids(), children_before);
    // The timeout was applied before the key was checked.
    EXPECT_EQ(config::command_timeout_secs(), 600u);
    worker.finish();
    // Resets the shared timeout so later tests see 60.
    config::set_command_timeout_secs(60);
  }
}

// start_server throws for the broken server after the texts are queued. The worker reports one
// warning, sends one done signal per queued text (at least one), and stops every server it
// started.
TEST(AgentWorkerScenario, StartUpFailureIsReportedAndAnswersEveryQueuedText) {
  for (const Strings& queued : {Strings{}, Strings{"hello", "/_todo"}}) {
    SCOPED_TRACE(queued.size());
    const auto children_before = test::child_pids();
    // The gate holds the throwing start until the test has queued its texts, so they are waiting
    // when start-up fails.
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = gate->get_future().share();
    WorkerOptions options = no_sleep();
    options.start_server = [opened](const mcp::McpServerConfig& entry) -> core::Result<mcp::McpClientPtr> {
      if (entry.name == "live") return mcp::McpClient::start(entry);
      opened.wait();  // the texts are queued first
      // The warning below ends with the message for EAGAIN.
      throw std::system_error(EAGAIN, std::generic_category(), "cannot start a thread");
    };
    test::WorkerRun worker("k", options, servers_json({test::scripted_server("live"), kBroken}), config_json());
    for (const auto& text : queued) worker.send(text);
    gate->set_value();
    EXPECT_EQ(test::describe(worker.until_done()),
              Strings{"Status: WARN:Error: cannot start a thread: Resource temporarily unavailable"});
    // One done signal per text that will never be answered (at least one, as without a key).
    for (std::size_t i = 1; i < queued.size(); ++i) EXPECT_TRUE(worker.until_done().empty());
    EXPECT_TRUE(worker.ended());
    EXPECT_EQ(test::child_pids(), children_before);  // the started server was stopped
    worker.finish();
  }
}

// Configured values map to applied ones: 0 to 5, 601 to 600, 60 to 60.
TEST(AgentWorkerScenario, CommandTimeoutIsClamped) {
  for (auto [configured, applied] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 5}, {601, 600}, {60, 60}}) {
    test::WorkerRun worker("k", no_sleep(), "", config_json(configured));
    // Sending a command and waiting for its done signal ensures start-up, and with it the clamp,
    // has finished.
    worker.send("/plan_on");
    EXPECT_TRUE(worker.until_done().empty());
    EXPECT_EQ(config::command_timeout_secs(), applied) << configured;
  }
  config::set_command_timeout_secs(60);
}

TEST(AgentWorkerScenario, PromptPathWithBudgetLine) {
  test::ScriptedGemini gemini;
  test::WorkerRun worker("", no_sleep(), "", config_json());  // an empty key is a key
  gemini.reply(test::reply_of({test::text_part("Hello")}, test::usage(7, 3, 10, 0)));
  worker.send("hi");
  EXPECT_EQ(test::describe(worker.until_done()),
            (Strings{"ModelSelected: Gemini 3 Flash", "Status: Thinking...", "TokenUsage: 7/3/10/0", "Text: Hello",
                     "Status: RATE:3Pro:25 3F:249 3L:1000 | Pro:25 F:250 L:1000"}));
  // The empty key was sent as it is.
  EXPECT_EQ(gemini.keys(), Strings{""});
  const json body = gemini.bodies().at(0);
  EXPECT_EQ(body["system_instruction"]["parts"][0]["text"], "WORKER PROMPT");
  // Token limit and temperature come from the configuration. The thinking budget does not.
  EXPECT_EQ(body["generationConfig"], json::parse(R"({"maxOutputTokens":2048,"temperature":0.5,"thinkingConfig":{"thinkingBudget":1024}})"));

  // A failed turn: the error first, then the budget line, then the done signal.
  gemini.status(400);
  worker.send("again");
  EXPECT_EQ(test::describe(worker.until_done()),
            (Strings{"ModelSelected: Gemini 3 Flash", "Status: Thinking...", "Status: Error: API request failed: status code 400",
                     "Status: RATE:3Pro:25 3F:249 3L:1000 | Pro:25 F:250 L:1000"}));
  worker.finish();
  // No extra done signal is left after finish.
  EXPECT_FALSE(worker.done_pending());
}

// Fills two Pro day windows so that 3 and 2 requests remain. Even a failed turn is followed by the
// budget line and a warning naming the total left, 5.
TEST(AgentWorkerScenario, FailedTurnThenBudgetWarning) {
  test::ScriptedGemini gemini;
  test::TestAgent agent;
  for (auto [model, left] : {std::pair{Model::Gemini31Pro, 3u}, std::pair{Model::Gemini25Pro, 2u}}) {
    auto& limiter = agent.state.client.limiter(model);
    while (limiter.day_requests.size() < limiter.requests_per_day - left) limiter.day_requests.push_back(agent.clock.now());
  }
  gemini.status(400);
  handle_agent_command(agent.state, "hi", agent.tx);
  EXPECT_EQ(test::describe(agent.events()),
            (Strings{"ModelSelected: Gemini 3 Flash", "Status: Thinking...",
                     "Status: Error: API request failed: status code 400",
                     "Status: RATE:3Pro:3 3F:250 3L:1000 | Pro:2 F:250 L:1000",
                     "Status: WARN:Low Pro budget: 5 requests left. Use /fast to save Pro for complex tasks."}));
}

// One worker receives every text in order. Commands give fixed events and a done signal. Prompts
// give four events and send the text to the model word for word, even when it only looks like a
// command.
TEST(AgentWorkerScenario, EveryCommandString) {
  struct Step {
    std::string text;
    Strings events;            // for commands
    std::string prompt_model;  // for prompts: the model asked; the events are then fixed
  };
  // The order matters. The smart override set before "/_todo" and "/clear" applies to the next
  // prompt only, so "fix typo" goes to 3.1 Pro once and then to Flash. The two "/_context" notes
  // come just before the "/clear " prompt.
  const std::vector<Step> steps = {
      {"/plan_on", {}, ""},
      {"/plan_on", {}, ""},
      {"/plan_off", {}, ""},
      {"/plan_off", {}, ""},
      {"/_search_on", {}, ""},
      {"/_search_off", {}, ""},
      {"/_compact", {}, ""},
      {"/_todo", {"Text: No tasks. The agent will add tasks when working on complex requests."}, ""},
      {"/_undo", {"Status: Nothing to undo."}, ""},
      {"/_override_smart", {}, ""},
      {"/_todo", {"Text: No tasks. The agent will add tasks when working on complex requests."}, ""},
      {"/clear", {}, ""},
      {"fix typo", {}, "Gemini 3.1 Pro"},  // the override survives commands, for one prompt
      {"fix typo", {}, "Gemini 3 Flash"},
      {"/_override_fast", {}, ""},
      {"refactor everything", {}, "Gemini 3 Flash"},
      {"/_context ran `make`", {}, ""},
      {"/_context ", {}, ""},
      // Texts that only resemble commands are prompts.
      {"/clear ", {}, "Gemini 3 Flash"},
      {"/CLEAR", {}, "Gemini 3 Flash"},
      {"/_context", {}, "Gemini 3 Flash"},
      {"/_undo now", {}, "Gemini 3 Flash"},
      {"/_something", {}, "Gemini 3 Flash"},
  };
  test::ScriptedGemini gemini;
  test::WorkerRun worker("k", no_sleep(), "", config_json());
  std::size_t prompts = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    // A reply is queued only for prompts, so the script holds one reply per request.
    if (!step.prompt_model.empty()) gemini.reply(test::text_reply("ok"));
    worker.send(step.text);
    auto events = test::describe(worker.until_done());
    if (step.prompt_model.empty()) {
      EXPECT_EQ(events, step.events);
      continue;
    }
    ++prompts;
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(Strings(events.begin(), events.begin() + 3),
              (Strings{"ModelSelected: " + step.prompt_model, "Status: Thinking...", "Text: ok"}));
    EXPECT_TRUE(events[3].starts_with("Status: RATE:"));
    // Commands send no request, so the prompt count gives the body's index.
    const json body = gemini.bodies().at(prompts - 1);
    EXPECT_EQ(body["contents"].back()["parts"][0]["text"], step.text);
  }
  // The notes sit in the conversation just before the prompt that followed them.
  const json contents = gemini.bodies().at(3)["contents"];
  ASSERT_GE(contents.size(), 3u);
  EXPECT_EQ(contents[contents.size() - 3]["parts"][0]["text"], "[System context] ran `make`");
  EXPECT_EQ(contents[contents.size() - 2]["parts"][0]["text"], "[System context] ");
  worker.finish();
  EXPECT_FALSE(worker.done_pending());
}

// A "!" note after a turn of calls shifts the pairing: the six newest then begin with answers.
TEST(AgentWorkerScenario, CompactionKeepsTheCallsOfKeptAnswers) {
  test::ScriptedGemini gemini;
  // The compaction threshold is lowered to 4000.
  test::WorkerRun worker("k", no_sleep(), "", config_json(60, 4000));
  gemini.reply(test::reply_of({test::call_part("read_file", {{"path", "a.txt"}})}));
  gemini.reply(test::reply_of({test::call_part("read_file", {{"path", "b.txt"}})}));
  // The first turn ends with a reported total of 5000, above 4000, so the next prompt compacts.
  gemini.reply(test::reply_of({test::text_part("read both")}, test::usage(4900, 100, 5000, 0)));
  worker.send("read a.txt and b.txt");
  worker.until_done();
  // The note adds a user text message and sends no request.
  worker.send("/_context User ran shell command: `echo note`. Output was included in the conversation.");
  worker.until_done();
  gemini.reply(test::text_reply("ok"));
  worker.send("what now?");
  const auto events = test::describe(worker.until_done());
  EXPECT_NE(std::find(events.begin(), events.end(), "Status: Compacting conversation to save tokens..."), events.end());

  const auto bodies = gemini.bodies();
  // Three requests for the first turn and one for "what now?". The note sent none.
  ASSERT_EQ(bodies.size(), 4u);
  const json& contents = bodies[3]["contents"];
  // unanswered_responses returns an empty string when every functionResponse has its call just
  // before it.
  EXPECT_EQ(test::unanswered_responses(contents), "");
  // Only the first prompt stood before the kept answers' calls: nothing is left to drop.
  EXPECT_EQ(test::message_shapes(contents),
            (Strings{"user:text", "model:functionCall", "user:functionResponse", "model:functionCall",
                     "user:functionResponse", "model:text", "user:text", "user:text"}));
  worker.finish();
}

// Texts sent before finish closes the channel are still served, each with its own done signal,
// before the thread ends.
TEST(AgentWorkerScenario, QueuedTextsAreServedAfterTheChannelCloses) {
  test::WorkerRun worker("k", no_sleep(), "", config_json());
  worker.send("/_todo");
  worker.send("/_undo");
  worker.finish();  // closes the command channel, then joins: both texts are still served
  EXPECT_TRUE(worker.done_pending());
  EXPECT_TRUE(worker.done_pending());
  // Exactly two done signals, one per text.
  EXPECT_FALSE(worker.done_pending());
  EXPECT_EQ(test::describe(worker.pending_events()),
            (Strings{"Text: No tasks. The agent will add tasks when working on complex requests.",
                     "Status: Nothing to undo."}));
}

// Once the session has ended the worker acts no more: the reply in flight is abandoned, so its
// call never runs and no request follows, and a text still queued is never served.
TEST(AgentWorkerScenario, AnEndedSessionAbandonsTheTurnAndEndsTheWorker) {
  // Read by the worker through session_ended while the test thread sets it, hence atomic.
  std::atomic<bool> ended{false};
  WorkerOptions options = no_sleep();
  options.session_ended = [&] { return ended.load(); };
  test::ScriptedGemini gemini;
  // The first reply is held back for 30 seconds, so the worker is still waiting for it when the
  // session ends.
  gemini.reply_later(test::reply_of({test::call_part("run_command", {{"command", "echo ran"}})}),
                     std::chrono::seconds(30));
  // This reply would only be requested if the call had run. The request count staying at one shows
  // it was not requested.
  gemini.reply(test::text_reply("ran it"));
  test::WorkerRun worker("k", options, "", config_json());
  worker.send("run it");
  worker.send("/_todo");
  // A guard against a hang, not a timing check: the request arrives within milliseconds.
  for (int i = 0; i < 2000 && gemini.bodies().empty(); ++i) ::usleep(10'000);
  ASSERT_EQ(gemini.bodies().size(), 1u);
  // Set once the first request has arrived, while its reply is still being held back.
  ended = true;
  for (const std::string& event : test::describe(worker.until_done()))
    EXPECT_EQ(event.find("ToolCall"), std::string::npos) << event;
  EXPECT_TRUE(worker.ended());  // no done signal for "/_todo"
  // No request followed the abandoned reply.
  EXPECT_EQ(gemini.bodies().size(), 1u);
  worker.finish();
}

TEST(AgentWorkerScenario, McpToolThroughTheWorker) {
  // Child processes and threads before the block. Once the worker and the service are dropped at
  // the block's end, both counts must be back to these.
  const auto children_before = test::child_pids();
  const auto threads_before = test::thread_count();
  {
    test::ScriptedGemini gemini;
    test::WorkerRun worker("k", no_sleep(), servers_json({kBroken, test::scripted_server("scripted", echo_server_script())}),
                           config_json());
    gemini.reply(test::reply_of({test::call_part("mcp_scripted_echo", {{"text", "hi"}}),
                                 test::call_part("mcp_other_x", json::object())}));
    gemini.reply(test::text_reply("echoed"));
    worker.send("echo hi");
    auto events = worker.until_done();
    auto described = test::describe(events);
    ASSERT_GE(described.size(), 1u);
    // The broken server's start failure is the first event, before the turn's own events.
    EXPECT_EQ(described[0],
              "Status: MCP server 'broken' failed to start: Failed to start MCP server 'broken': No such file or "
              "directory (os error 2)");
    // The scripted server's tools/call answer: one text part holding the call's name and arguments
    // as JSON.
    const json echo_result = {
        {"content", json::array({{{"type", "text"}, {"text", R"({"arguments":{"text":"hi"},"name":"echo"})"}}})}};
    std::vector<AgentEvent::ToolResult> results;
    for (const auto& e : events)
      if (auto* r = e.get_if<AgentEvent::ToolResult>()) results.push_back(*r);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].name, "mcp_scripted_echo");
    EXPECT_EQ(results[0].result, echo_result);
    // A name shaped like an MCP tool but with no matching server is an unknown tool.
    EXPECT_EQ(results[1].result, json({{"error", "Unknown tool: mcp_other_x"}}));

    auto bodies = gemini.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    auto names = test::declared_names(bodies[0]);
    // 19 built-in tools plus the one started MCP tool, which comes last.
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names.back(), "mcp_scripted_echo");
    const std::string system = bodies[0]["system_instruction"]["parts"][0]["text"];
    // The system prompt gains a section listing the started server and its tools, then the MCP
    // advice text. The broken server is not listed.
    EXPECT_EQ(system, "WORKER PROMPT\n\n## Available MCP servers\n- scripted (tools: echo)\n" + std::string(mcp::MCP_ADVICE_TEXT));
    EXPECT_EQ(bodies[1]["contents"].back()["parts"][0],
              json({{"functionResponse", {{"name", "mcp_scripted_echo"}, {"response", echo_result}}}}));
    worker.finish();
  }
  // Dropping the state stopped the server; no process or thread is left behind.
  EXPECT_EQ(test::child_pids(), children_before);
  EXPECT_EQ(test::thread_count(), threads_before);
}

// Three tools with awkward schemas: an object-or-null option, an array with a list of items, and a
// nullable keyword given as text. The model passes JSON text where objects are expected.
TEST(AgentWorkerScenario, McpObjectArgumentsReachTheServerAsObjectsWhateverTheSchemaHolds) {
  // An optional object, tuple items, and a keyword of the wrong kind: the turn goes on, and what the
  // model gives as text where an object is expected reaches the server as that object.
  const json tools = json::array(
      {{{"name", "opts"},
        {"inputSchema",
         {{"type", "object"},
          {"properties",
           {{"opts", {{"anyOf", {{{"type", "object"}, {"additionalProperties", true}}, {{"type", "null"}}}}, {"default", nullptr}}}}}}}},
       {{"name", "pair"},
        {"inputSchema",
         {{"type", "object"}, {"properties", {{"list", {{"type", "array"}, {"items", {{{"type", "object"}}}}}}}}}}},
       {{"name", "odd"},
        {"inputSchema",
         {{"type", "object"}, {"properties", {{"meta", {{"type", "object"}, {"nullable", "yes"}}}}}}}}});
  test::ScriptedGemini gemini;
  test::WorkerRun worker("k", no_sleep(),
                         servers_json({test::scripted_server("s", {{"tools/list", {{{"result", {{"tools", tools}}}}}}})}),
                         config_json());
  gemini.reply(test::reply_of({test::call_part("mcp_s_opts", {{"opts", R"({"a": 1})"}}),
                               test::call_part("mcp_s_pair", {{"list", {R"({"b": [2]})", "not an object"}}}),
                               test::call_part("mcp_s_odd", {{"meta", R"({"c": true})"}})}));
  gemini.reply(test::text_reply("done"));
  worker.send("call them");
  auto events = worker.until_done();
  std::vector<json> received;
  for (const auto& e : events)
    if (auto* r = e.get_if<AgentEvent::ToolResult>())
      received.push_back(json::parse(r->result.at("content").at(0).at("text").get<std::string>()));
  // JSON text given where an object is expected arrives parsed. The plain "not an object" string
  // stays a string.
  EXPECT_EQ(received, (std::vector<json>{
                          {{"arguments", {{"opts", {{"a", 1}}}}}, {"name", "opts"}},
                          {{"arguments", {{"list", {{{"b", {2}}}, "not an object"}}}}, {"name", "pair"}},
                          {{"arguments", {{"meta", {{"c", true}}}}}, {"name", "odd"}},
                      }));
  auto bodies = gemini.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  auto names = test::declared_names(bodies[0]);
  // All three tools are still declared, at the end of the list.
  EXPECT_EQ(Strings(names.end() - 3, names.end()), (Strings{"mcp_s_opts", "mcp_s_pair", "mcp_s_odd"}));
  worker.finish();
}

TEST(AgentWorkerScenario, McpToolsWithNamesAndSchemasTheServiceRefusesAreDeclaredSoItTakesThem) {
  // A name with a blank and a mark, one too long, and arrays without items and an unknown type:
  // the fake service refuses what the real one would, and the calls reach the server as meant.
  const std::string long_name(70, 'L');
  const json schema{{"type", "object"},
                    {"properties", {{"rows", {{"type", "array"}, {"items", {{"type", "array"}}}}}, {"v", {{"type", "any"}}}}}};
  const json tools = json::array({{{"name", "weird name!"}, {"inputSchema", schema}},
                                  {{"name", long_name}, {"inputSchema", {{"type", "array"}}}}});
  test::ScriptedGemini gemini;
  test::WorkerRun worker("k", no_sleep(),
                         servers_json({test::scripted_server("s", {{"tools/list", {{{"result", {{"tools", tools}}}}}}})}),
                         config_json());
  // The first request shows the declared names; the model calls them.
  gemini.reply(test::text_reply("listed"));
  worker.send("list");
  worker.until_done();
  auto bodies = gemini.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const auto names = test::declared_names(bodies[0]);
  ASSERT_GE(names.size(), 2u);
  // The server's two tools are the last two declarations, in the server's order.
  const std::string weird = names[names.size() - 2], longer = names.back();
  // The blank and the mark become underscores after the "mcp_s_" prefix.
  EXPECT_EQ(weird, "mcp_s_weird_name_");
  // accepted_function_name applies the service's name rules. The long name is shortened to fit and
  // keeps its prefix.
  EXPECT_TRUE(test::accepted_function_name(longer)) << longer;
  EXPECT_TRUE(longer.starts_with("mcp_s_LLLL")) << longer;

  // rows is given as text and as an array, and v as JSON text. The server must get arrays and an
  // object under the tools' original names.
  gemini.reply(test::reply_of({test::call_part(weird, {{"rows", {"[1,2]", {3}}}, {"v", R"({"a":[1]})"}}),
                               test::call_part(longer, json::object())}));
  gemini.reply(test::text_reply("done"));
  worker.send("call them");
  auto events = worker.until_done();
  std::vector<json> received;
  for (const auto& e : events)
    if (auto* r = e.get_if<AgentEvent::ToolResult>()) {
      ASSERT_TRUE(r->result.contains("content")) << r->result.dump();
      received.push_back(json::parse(r->result.at("content").at(0).at("text").get<std::string>()));
    }
  EXPECT_EQ(received, (std::vector<json>{
                          {{"arguments", {{"rows", {{1, 2}, {3}}}, {"v", {{"a", {1}}}}}}, {"name", "weird name!"}},
                          {{"arguments", json::object()}, {"name", long_name}},
                      }));
  bodies = gemini.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // The answers go back under the names the model called.
  EXPECT_EQ(bodies[2]["contents"].back()["parts"][0]["functionResponse"]["name"], weird);
  EXPECT_EQ(bodies[2]["contents"].back()["parts"][1]["functionResponse"]["name"], longer);
  worker.finish();
}

// run() stops the group once it returns; the worker may then still wait on a server that never
// answers. Every server must have ended the moment stop_all returns, and none may start later.
TEST(AgentWorkerScenario, StoppingTheServerGroupEndsServersTheWorkerIsBlockedOn) {
  // A tools/list answer with one echo tool.
  const json tools = {{"result", {{"tools", json::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}})}}}};
  struct Case {
    const char* blocked_in;
    json script;
    Strings warnings;  // the start-up statuses sent once the worker goes on
  };
  // In "initialize" the slow server hangs during start-up. Stopping the group closes it, and the
  // later server is refused while shutting down. In "tools/call" start-up succeeds and the hang
  // comes in a call mid-turn, which then fails, and the turn goes on to "went on".
  const std::vector<Case> cases = {
      {"initialize",
       {{"initialize", json::array({{{"hang", true}}})}},
       {"Status: MCP server 'slow' failed to start: MCP server closed connection",
        "Status: MCP server 'later' failed to start: Failed to start MCP server 'later': shutting down"}},
      {"tools/call", {{"tools/list", json::array({tools})}, {"tools/call", json::array({{{"hang", true}}})}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked_in);
    const auto children_before = test::child_pids();
    test::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    const auto record = dir.path() / "received";
    json script = c.script;
    // The server writes its pid at start-up and records each method it receives. This lets the
    // test wait until the server is inside the method that hangs.
    script["startup"] = json::array({{{"pid", pid_file.string()}}});
    script["record"] = record.string();
    // The test and the worker share the group, so the test can stop it while the worker is
    // blocked.
    auto group = std::make_shared<core::ChildGroup>();
    WorkerOptions options = no_sleep();
    options.servers = group;
    test::ScriptedGemini gemini;
    gemini.reply(test::reply_of({test::call_part("mcp_slow_echo", json::object())}));
    gemini.reply(test::text_reply("went on"));
    test::WorkerRun worker("k", options,
                           servers_json({test::scripted_server("slow", script), test::scripted_server("later")}),
                           config_json());
    // Only the call case needs a prompt. The initialize case blocks during start-up without one.
    if (std::string(c.blocked_in) == "tools/call") worker.send("call it");
    // A guard against a hang, not a timing check: the request arrives within milliseconds.
    for (int i = 0; i < 2000 && test::read_file(record).find(c.blocked_in) == std::string::npos; ++i)
      ::usleep(10'000);
    ASSERT_NE(test::read_file(record).find(c.blocked_in), std::string::npos);
    const pid_t server = std::stoi(test::read_file(pid_file));

    // Stops every server in the group, waiting up to 200 milliseconds.
    group->stop_all(std::chrono::milliseconds(200));
    std::string stat = test::read_file("/proc/" + std::to_string(server) + "/stat");
    // The state letter follows the last ')' and a space, since the command name in parentheses may
    // itself contain spaces or parentheses. An empty read means the process entry is gone, which
    // counts as 'X'.
    const char state = stat.empty() ? 'X' : stat.at(stat.rfind(')') + 2);
    // Zombie or dead: the server has exited whether or not it has been reaped yet.
    EXPECT_TRUE(state == 'Z' || state == 'X') << "server state " << state;

    if (!c.warnings.empty()) {
      // The worker was blocked in start-up with no text queued. Its warnings are read once finish
      // has joined it.
      worker.finish();
      EXPECT_EQ(test::describe(worker.pending_events()), c.warnings);
    } else {
      const Strings events = test::describe(worker.until_done());
      // The turn went on after the blocked call failed.
      EXPECT_NE(std::find(events.begin(), events.end(), "Text: went on"), events.end());
      worker.finish();
    }
    // The owners reaped every server process.
    EXPECT_EQ(test::child_pids(), children_before) << "every server reaped by its owner";
  }
}

}  // namespace
}  // namespace qh::agent
