/*
 * Implements ScriptedGemini, the reply-body builders and WorkerRun. ScriptedGemini queues replies
 * on a FakeGemini and reads back its recorded exchanges, one entry per request in arrival order.
 * WorkerRun writes any given configuration into its own folder, points XDG_CONFIG_HOME there,
 * makes the command, event and done channels, keeps the test's ends and moves the worker's ends
 * into agent_worker on a new thread. finish() drops the command sender before joining, and the
 * destructor calls it, so calling finish() by hand first is allowed.
 */
#include "support/agent_scenario.h"

#include <gtest/gtest.h>

#include <utility>

#include "agent/worker.h"
#include "core/channel.h"

namespace qh::test {

using nlohmann::json;

// Queued like reply(), but the response carries the delay for the server to apply.
void ScriptedGemini::reply_later(const json& body, std::chrono::milliseconds delay) {
  HttpServerResponse reply = text_response(200, body.dump(), "application/json");
  reply.delay = delay;
  fake_.push(std::move(reply));
}

// Each view takes a fresh copy of the exchanges, so index i in any of them refers to the same
// request.
std::vector<std::string> ScriptedGemini::raw_bodies() const {
  std::vector<std::string> out;
  for (const auto& e : fake_.exchanges()) out.push_back(e.body);
  return out;
}

// GeminiExchange::json() parses without a fallback, so a request body that is not JSON throws
// here.
std::vector<json> ScriptedGemini::bodies() const {
  std::vector<json> out;
  for (const auto& e : fake_.exchanges()) out.push_back(e.json());
  return out;
}

std::vector<std::string> ScriptedGemini::keys() const {
  std::vector<std::string> out;
  for (const auto& e : fake_.exchanges()) out.push_back(e.key);
  return out;
}

std::vector<std::string> ScriptedGemini::models() const {
  std::vector<std::string> out;
  for (const auto& e : fake_.exchanges()) out.push_back(e.model);
  return out;
}

json text_part(const std::string& text) { return {{"text", text}}; }

json call_part(const std::string& name, json args) {
  return {{"functionCall", {{"name", name}, {"args", std::move(args)}}}};
}

json usage(std::uint32_t prompt, std::uint32_t output, std::uint32_t total, std::uint32_t thinking) {
  return {{"promptTokenCount", prompt},
          {"candidatesTokenCount", output},
          {"totalTokenCount", total},
          {"thoughtsTokenCount", thinking}};
}

// Always a single candidate with finishReason STOP; usageMetadata appears only when given.
json reply_of(std::vector<json> parts, std::optional<json> usage_metadata) {
  json body = {{"candidates", json::array({{{"content", {{"role", "model"}, {"parts", std::move(parts)}}},
                                            {"finishReason", "STOP"}}})}};
  if (usage_metadata) body["usageMetadata"] = *usage_metadata;
  return body;
}

json text_reply(const std::string& text) { return reply_of({text_part(text)}); }

// A body with no "tools" gives an empty list, and tool entries without functionDeclarations add
// nothing.
std::vector<std::string> declared_names(const json& body) {
  std::vector<std::string> names;
  if (!body.contains("tools")) return names;
  for (const auto& tool : body["tools"])
    if (tool.contains("functionDeclarations"))
      for (const auto& decl : tool["functionDeclarations"]) names.push_back(decl["name"].get<std::string>());
  return names;
}

// The files are written and the variable set before the thread starts, so the worker sees them at
// start-up.
WorkerRun::WorkerRun(const char* api_key, agent::WorkerOptions options, const std::string& mcp_servers_json,
                     const std::string& config_json) {
  if (!mcp_servers_json.empty()) config_home.write("quillharbour/mcp_servers.json", mcp_servers_json);
  if (!config_json.empty()) config_home.write("quillharbour/config.json", config_json);
  xdg_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", config_home.str().c_str());
  // Through the seam: the key the product takes from the environment stays in the process, which
  // would carry one test's key into the next.
  if (!options.api_key) {
    // The key is copied into the lambda; with nullptr the lambda returns an empty optional.
    std::optional<std::string> key;
    if (api_key != nullptr) key = api_key;
    options.api_key = [key] { return key; };
  }
  // The test keeps the command sender, event receiver and done receiver; the opposite ends move
  // into the worker thread.
  auto [command_tx, command_rx] = core::make_channel<std::string>();
  auto [event_tx, event_rx] = core::make_channel<agent::AgentEvent>();
  auto [done_tx, done_rx] = core::make_channel<agent::DoneSignal>();
  commands_.emplace(std::move(command_tx));
  events_.emplace(std::move(event_rx));
  done_.emplace(std::move(done_rx));
  thread_ = std::thread(agent::agent_worker, std::move(event_tx), std::move(done_tx), std::move(command_rx),
                        std::move(options));
}

WorkerRun::~WorkerRun() { finish(); }

// On an empty command channel the ASSERT returns early; a failed send is ignored, so sending after
// the worker has gone is silent.
void WorkerRun::send(const std::string& text) {
  ASSERT_TRUE(commands_.has_value());
  (void)commands_->send(text);
}

// After a timeout the failure is recorded and whatever events are pending are still returned.
std::vector<agent::AgentEvent> WorkerRun::until_done() {
  // A guard against a hung worker, not a timing check: a healthy turn here takes milliseconds.
  auto signal = done_->recv_for(std::chrono::seconds(60));
  EXPECT_TRUE(signal.has_value()) << "no done signal";
  return pending_events();
}

std::vector<agent::AgentEvent> WorkerRun::pending_events() {
  std::vector<agent::AgentEvent> out;
  while (auto e = events_->try_recv()) out.push_back(std::move(*e));
  return out;
}

bool WorkerRun::done_pending() {
  // try_recv consumes, which is what a caller checking for a stray signal wants.
  return done_->try_recv().has_value();
}

// recv blocks; a received value means a signal came first, so this is true only when recv returns
// empty.
bool WorkerRun::ended() { return !done_->recv().has_value(); }

// Calling twice is harmless: resetting an empty optional does nothing, and a joined thread is no
// longer joinable.
void WorkerRun::finish() {
  commands_.reset();
  if (thread_.joinable()) thread_.join();
}

}  // namespace qh::test
