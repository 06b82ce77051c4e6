#pragma once
// Scenario pieces for agent tests: a scripted Gemini endpoint on loopback, reply builders, and
// the real worker thread driven through its three channels.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/state.h"
#include "agent/worker.h"
#include "support/fake_gemini.h"
#include "support/temp_dir.h"

namespace qh::test {

// The scripted endpoint (FakeGemini) with the views agent tests read: parsed bodies and models.
class ScriptedGemini {
 public:
  void reply(const nlohmann::json& body) { fake_.push_json(body); }  // status 200 with the body
  // The same, held back for `delay` once the request has arrived (cut short when this ends).
  void reply_later(const nlohmann::json& body, std::chrono::milliseconds delay);
  void status(int code) { fake_.push_status(code); }                 // a refusal with that status
  void respond(HttpServerResponse response) { fake_.push(std::move(response)); }  // served as given

  // The requests so far: parsed bodies, raw bodies, and the model API id of each path.
  std::vector<nlohmann::json> bodies() const;
  std::vector<std::string> raw_bodies() const;
  std::vector<std::string> models() const;
  std::vector<std::string> keys() const;

 private:
  FakeGemini fake_;
};

// Reply bodies.
nlohmann::json text_part(const std::string& text);
nlohmann::json call_part(const std::string& name, nlohmann::json args);
nlohmann::json usage(std::uint32_t prompt, std::uint32_t output, std::uint32_t total, std::uint32_t thinking);
// One candidate whose model content holds the parts.
nlohmann::json reply_of(std::vector<nlohmann::json> parts, std::optional<nlohmann::json> usage_metadata = {});
nlohmann::json text_reply(const std::string& text);

// The declared function names of a request body's tools, in order.
std::vector<std::string> declared_names(const nlohmann::json& body);

// The real worker on its own thread, with a configuration folder of its own and the given key.
class WorkerRun {
 public:
  // `api_key` nullptr: no key (as with GEMINI_API_KEY unset), unless `options` brings its own
  // api_key. Start-up happens on the thread; texts may be sent at once.
  explicit WorkerRun(const char* api_key = "test-key", agent::WorkerOptions options = {},
                     const std::string& mcp_servers_json = "", const std::string& config_json = "");
  ~WorkerRun();
  WorkerRun(const WorkerRun&) = delete;
  WorkerRun& operator=(const WorkerRun&) = delete;

  void send(const std::string& text);
  // Waits for the next done signal (failing the test after a long guard time) and returns every
  // event that arrived before it.
  std::vector<agent::AgentEvent> until_done();
  // Closes the command channel and joins the worker thread.
  void finish();
  // Every event pending now, without waiting.
  std::vector<agent::AgentEvent> pending_events();
  // True when a done signal is pending now (it is taken).
  bool done_pending();
  // Blocks until the worker has dropped its done sender; false when another signal came first.
  bool ended();

  TempDir config_home;

 private:
  std::unique_ptr<ScopedEnv> xdg_;
  std::optional<core::Sender<std::string>> commands_;
  std::optional<core::Receiver<agent::AgentEvent>> events_;
  std::optional<core::Receiver<agent::DoneSignal>> done_;
  std::thread thread_;
};

}  // namespace qh::test
