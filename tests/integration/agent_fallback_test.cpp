// Failed requests: the one network retry, the fallback chains and the texts of an exhausted turn.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/turn.h"
#include "support/agent_harness.h"
#include "support/agent_scenario.h"
#include "support/temp_dir.h"

namespace qh::agent {
namespace {

using gemini::Model;
using nlohmann::json;
using Strings = std::vector<std::string>;

// One scripted turn. full names the models whose day is filled before the turn. script is served
// in order, one entry per request. The remaining fields are what the turn must give: described
// events, the model names the server saw in request order, the exact failure text if any, and the
// number of retry pauses.
struct Case {
  std::string name;
  std::string prompt;
  std::vector<Model> full;   // limiters without room for the whole turn
  std::vector<json> script;  // a status number, or a reply body served with 200
  Strings events;
  Strings models;
  std::optional<std::string> error;
  // Only retries pause, so this count is also the number of network retries the turn took.
  std::size_t sleeps;
};

// Appended after the failure's own text when a fallback-eligible error finds no model left with
// room, hence the leading ". ". For example, "API request failed: status code 429" becomes "API
// request failed: status code 429. All models exhausted ...".
const std::string kExhausted =
    ". All models exhausted \u2014 try again in a few minutes, or use /fast to conserve Pro budget";

TEST(AgentFallback, RetriesAndFallbacks) {
  const json ok = test::text_reply("ok");
  const json call = test::reply_of({test::call_part("todo_update", {{"action", "list"}})});
  // Every model but Gemini 2.5 Flash-Lite, which is left as the only one with room.
  const std::vector<Model> all_but_last = {Model::Gemini31Pro,        Model::Gemini3Flash, Model::Gemini31FlashLite,
                                           Model::Gemini25Pro,        Model::Gemini25Flash};
  // Example "a fallback allows a new retry": the 500 is retried on 3 Flash, the 429 then moves the
  // turn to 2.5 Flash, and that model's 504 gets a fresh retry of its own. That makes four
  // requests and two pauses.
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
       {json({{"error", {{"code", 503}, {"message", "model under high demand"}}}})},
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

  // Each case gets a fresh server and agent, so the filled days and queued replies of one case
  // never reach another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedGemini gemini;
    test::TestAgent agent;
    // A filled model is skipped when choosing, without any request to it, as "every limiter full"
    // shows: there are no events and no requests.
    for (Model m : c.full) agent.fill_day(m);
    // Numbers become bare status responses and objects become 200 replies, queued in script order.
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
    // Every pause is exactly two seconds; the cases differ only in how many there are.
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

// The kind of a failure comes from what failed, never from the words or digits of its text: the
// reader names "struct GenerateResponse" (which holds "rate"), and columns, ports and times hold
// "429", "500" or "503".
TEST(AgentFallback, KindComesFromWhatFailedNotFromItsText) {
  // requests is the number of requests the server saw. Here the cases expect either one or two.
  struct Case {
    std::string name;
    std::string prompt;
    std::vector<test::HttpServerResponse> script;
    std::size_t requests;
    std::size_t sleeps;
    std::optional<std::string> error;  // the turn's failure, exactly
  };
  // Every response here is a 200 with a JSON content type, so what fails is only the body or the
  // connection.
  const auto body = [](std::string text) { return test::text_response(200, std::move(text), "application/json"); };
  // Valid JSON up to column 499, then a character no value starts with.
  const std::string broken = "{\"candidates\":[" + std::string(499 - 15, ' ') + "x";
  // The case using this expects one pause and a second request. A cut connection therefore counts
  // as a network error, not as an unreadable reply.
  test::HttpServerResponse reset = body(test::text_reply("never whole").dump());
  reset.cut_after = 10;
  reset.cut = test::HttpServerResponse::Cut::Reset;
  // The prefix shared by every unreadable reply. The reader's positioned message follows it, and
  // for null, 7 and [] that message names struct GenerateResponse.
  const std::string unreadable = "Failed to parse response: Failed to read JSON: ";
  // An error object is judged by its numeric code alone. Without a code, its message ends the turn
  // even though it mentions rate, 429 and 503. With code 429, the turn falls back to a second
  // request.
  const std::vector<Case> cases = {
      {"a reply of null ends a Flash turn", "hi", {body("null")}, 1, 0,
       unreadable + "invalid type: null, expected struct GenerateResponse at line 1 column 4"},
      {"a reply of 7 ends a complex turn", "refactor the parser", {body("7")}, 1, 0,
       unreadable + "invalid type: integer `7`, expected struct GenerateResponse at line 1 column 1"},
      {"a reply of [] ends the turn", "hi", {body("[]")}, 1, 0,
       unreadable + "invalid length 1, expected struct GenerateResponse with 3 elements at line 1 column 2"},
      {"a reply broken at column 500 is not retried", "hi", {body(broken)}, 1, 0,
       unreadable + "expected value at line 1 column 500"},
      {"an error object without a code ends the turn, whatever its words", "hi",
       {body(R"({"error":{"message":"quota: rate 429, high demand, 503"}})")}, 1, 0,
       "API error: quota: rate 429, high demand, 503"},
      {"an error object with the code 429 falls back", "hi",
       {body(R"({"error":{"code":429,"message":"slow down"}})"), body(test::text_reply("ok").dump())}, 2, 0,
       std::nullopt},
      {"a reset while the reply arrives is retried once", "hi", {reset, body(test::text_reply("ok").dump())}, 2, 1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedGemini gemini;
    test::TestAgent agent;
    // Raw HTTP responses are queued in order, one per request.
    for (const auto& response : c.script) gemini.respond(response);
    auto outcome = run_agent_turn(agent.state, c.prompt, agent.tx);
    EXPECT_EQ(gemini.models().size(), c.requests);
    EXPECT_EQ(agent.sleeps->size(), c.sleeps);
    if (c.error) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), *c.error);
    } else {
      EXPECT_TRUE(outcome.ok()) << outcome.error();
    }
  }
}

// A loopback port whose number holds "429", bound and not listening: a connection to it is
// refused for as long as this lives.
class RefusingPort {
 public:
  // Tries each listed port in turn and keeps the first one that binds. Every number contains 429,
  // so the connection error text will hold those digits. If none binds, port_ stays 0, which the
  // test asserts against.
  RefusingPort() {
    for (int port : {4290, 4291, 4292, 4293, 4294, 4295, 14290, 14291, 24290, 24291, 34290, 42900, 42901, 42902}) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // If socket creation fails, the search ends with fd_ below 0 and port_ still 0.
      if (fd_ < 0) break;
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The socket is bound but listen is never called, which reserves the port for this object
      // while it stays open.
      if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        port_ = port;
        return;
      }
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(AgentFallback, ARefusedConnectionIsRetriedOnceWhateverItsPort) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0) << "no port holding 429 could be bound";
  const std::string base = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/v1beta/models";
  // Sends the agent's requests to the refusing port for this test's scope.
  test::ScopedEnv env("QUILLHARBOUR_API_BASE", base.c_str());
  test::TestAgent agent;
  auto outcome = run_agent_turn(agent.state, "hi", agent.tx);
  // A refused connection counts as a network error: one retry on 3 Flash and no fallback. The
  // second refusal then ends the turn with the network hint.
  EXPECT_EQ(test::describe(agent.events()), (Strings{"ModelSelected: Gemini 3 Flash", "Status: Thinking...",
                                                     "Status: Network error, retrying..."}));
  EXPECT_EQ(agent.sleeps->size(), 1u);
  ASSERT_FALSE(outcome.ok());
  const std::string& error = outcome.error();
  EXPECT_TRUE(error.starts_with("API request failed: Connection Failed: ")) << error;
  EXPECT_TRUE(error.ends_with(". Check your network connection and try again")) << error;
  // The port's digits appear in the message but do not make it a rate error.
  EXPECT_NE(error.find(std::to_string(refusing.port())), std::string::npos) << error;
}

// Smart sends even "fix typo" to 3.1 Pro. The failed 400 turn still resets the override to Auto,
// so the same prompt then goes to 3 Flash.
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
