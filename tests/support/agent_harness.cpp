#include "support/agent_harness.h"

#include <utility>

namespace qh::test {

config::Config test_config() {
  config::Config config;
  config.system_prompt = "SYSTEM PROMPT";
  return config;
}

std::vector<agent::AgentEvent> drain(core::Receiver<agent::AgentEvent>& rx) {
  std::vector<agent::AgentEvent> out;
  while (auto e = rx.try_recv()) out.push_back(std::move(*e));
  return out;
}

std::string describe(const agent::AgentEvent& event) {
  using E = agent::AgentEvent;
  if (auto* e = event.get_if<E::Text>()) return "Text: " + e->text;
  if (auto* e = event.get_if<E::ToolCall>()) return "ToolCall: " + e->name + " " + e->args.dump();
  if (auto* e = event.get_if<E::ToolResult>()) return "ToolResult: " + e->name + " " + e->result.dump();
  if (auto* e = event.get_if<E::ModelSelected>()) return "ModelSelected: " + e->name;
  if (auto* e = event.get_if<E::TokenUsage>())
    return "TokenUsage: " + std::to_string(e->prompt_tokens) + "/" + std::to_string(e->output_tokens) + "/" +
           std::to_string(e->total_tokens) + "/" + std::to_string(e->thinking_tokens);
  if (auto* e = event.get_if<E::Status>()) return "Status: " + e->text;
  if (auto* e = event.get_if<E::TodoUpdate>()) return "TodoUpdate: " + e->status_line;
  return "?";
}

std::vector<std::string> describe(const std::vector<agent::AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

TestAgent::TestAgent(config::Config config,
                     std::pair<core::Sender<agent::AgentEvent>, core::Receiver<agent::AgentEvent>> channel)
    : tx(std::move(channel.first)),
      rx(std::move(channel.second)),
      state("test-key", std::move(config), {}, {}, clock.fn(),
            [sleeps = sleeps](std::chrono::nanoseconds d) { sleeps->push_back(d); }) {}

void TestAgent::fill_minute(gemini::Model m) {
  auto& limiter = state.client.limiter(m);
  while (limiter.minute_requests.size() < limiter.requests_per_minute) limiter.record_request();
}

void TestAgent::fill_day(gemini::Model m) {
  auto& limiter = state.client.limiter(m);
  while (limiter.day_requests.size() < limiter.requests_per_day) {
    // Day entries only: the model is used up for the day while its minute list stays free.
    limiter.day_requests.push_back(clock.now());
  }
}

}  // namespace qh::test
