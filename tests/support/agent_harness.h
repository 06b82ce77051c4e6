#pragma once
// An AgentState for tests: a hand-moved clock for the limiters, recorded (not slept) waits and an
// event channel whose events can be taken out in order.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/state.h"
#include "core/channel.h"
#include "core/clock.h"
#include "gemini/model.h"

namespace qh::test {

class ManualClock {
 public:
  ManualClock() : now_(std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now())) {}
  core::MonotonicClock fn() const {
    return [now = now_] { return *now; };
  }
  std::chrono::steady_clock::time_point now() const { return *now_; }
  void advance(std::chrono::nanoseconds d) { *now_ += d; }

 private:
  std::shared_ptr<std::chrono::steady_clock::time_point> now_;
};

// The config the tests use: defaults with a short, fixed system prompt.
config::Config test_config();

// Every event pending on the receiver, in order.
std::vector<agent::AgentEvent> drain(core::Receiver<agent::AgentEvent>& rx);

// A short readable form of an event, for failure messages and sequence checks.
std::string describe(const agent::AgentEvent& event);
std::vector<std::string> describe(const std::vector<agent::AgentEvent>& events);

// Checks a request's "contents" array: every message that holds function responses comes right
// after a model message whose function calls have the same names, in the same order. Empty when
// it holds; otherwise where it breaks.
std::string unanswered_responses(const nlohmann::json& contents);

// Checks a request's "contents" array as the service does: every message has the role "user" or
// "model" and at least one part, and no part holds only an empty text. Empty when it holds;
// otherwise the first message it refuses and why.
std::string refused_contents(const nlohmann::json& contents);

// "role:kind,kind" per message ("user:text", "model:functionCall,functionCall"), for readable checks.
std::vector<std::string> message_shapes(const nlohmann::json& contents);

struct TestAgent {
  explicit TestAgent(config::Config config = test_config())
      : TestAgent(std::move(config), core::make_channel<agent::AgentEvent>()) {}

  // Records requests in a model's limiter until its minute (or day) list is full.
  void fill_minute(gemini::Model m);
  void fill_day(gemini::Model m);

  std::vector<agent::AgentEvent> events() { return drain(rx); }

  ManualClock clock;
  std::shared_ptr<std::vector<std::chrono::nanoseconds>> sleeps =
      std::make_shared<std::vector<std::chrono::nanoseconds>>();
  core::Sender<agent::AgentEvent> tx;
  core::Receiver<agent::AgentEvent> rx;
  agent::AgentState state;

 private:
  TestAgent(config::Config config,
            std::pair<core::Sender<agent::AgentEvent>, core::Receiver<agent::AgentEvent>> channel);
};

}  // namespace qh::test
