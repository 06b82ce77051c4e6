/*
 * Gathers the helpers agent tests share: a fixed config, a drain of pending events, readable forms
 * of events and request messages, two checks on a request's "contents" array, and TestAgent. Both
 * checks walk the messages in order and stop at the first break, returning an empty string when
 * nothing is wrong, so a test can compare the result with "". describe() and message_shapes() turn
 * events and messages into short strings, so whole sequences compare as plain string vectors.
 * TestAgent builds its AgentState on its own clock and sleep list, and its fill helpers write
 * straight into a model's limiter.
 */
#include "support/agent_harness.h"

#include <utility>

namespace qh::test {

config::Config test_config() {
  config::Config config;
  config.system_prompt = "SYSTEM PROMPT";
  return config;
}

// try_recv never blocks, so this returns only what is already queued and an empty vector when
// nothing is pending.
std::vector<agent::AgentEvent> drain(core::Receiver<agent::AgentEvent>& rx) {
  std::vector<agent::AgentEvent> out;
  while (auto e = rx.try_recv()) out.push_back(std::move(*e));
  return out;
}

// The kinds are tried in a fixed order, and a kind not listed here comes out as "?"; token counts
// read prompt/output/total/thinking, for example "TokenUsage: 10/5/15/0".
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

namespace {

// The names under `key` ("functionCall" or "functionResponse") in a message's parts, in order.
std::vector<std::string> part_names(const nlohmann::json& message, const char* key) {
  std::vector<std::string> names;
  for (const auto& part : message.value("parts", nlohmann::json::array()))
    if (part.contains(key)) names.push_back(part[key].value("name", ""));
  return names;
}

}  // namespace

// Messages without responses are skipped, so model calls that no message answers pass. Example: a
// model message calling [a,b] followed by responses [b,a] at index 3 of 4 gives "message 3 of 4:
// responses do not match the calls before them".
std::string unanswered_responses(const nlohmann::json& contents) {
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const auto responses = part_names(contents[i], "functionResponse");
    if (responses.empty()) continue;
    const std::string where = "message " + std::to_string(i) + " of " + std::to_string(contents.size());
    if (i == 0) return where + ": responses with no message before them";
    const auto& before = contents[i - 1];
    if (before.value("role", "") != "model") return where + ": responses after a " + before.value("role", "?") + " message";
    if (part_names(before, "functionCall") != responses) return where + ": responses do not match the calls before them";
  }
  return {};
}

// A missing role reads as "" and is refused as role "", and missing parts count as empty; a part
// is refused only when it equals {"text": ""} as a whole, so an empty text that also carries
// another key passes.
std::string refused_contents(const nlohmann::json& contents) {
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const auto& message = contents[i];
    const std::string where = "message " + std::to_string(i) + " of " + std::to_string(contents.size());
    const std::string role = message.value("role", "");
    if (role != "user" && role != "model") return where + ": role \"" + role + "\"";
    const auto parts = message.value("parts", nlohmann::json::array());
    if (parts.empty()) return where + ": contents.parts must not be empty";
    for (const auto& part : parts)
      if (part == nlohmann::json({{"text", ""}})) return where + ": a part with only an empty text";
  }
  return {};
}

// The keys of every part in a message are joined into one list, with thoughtSignature dropped, so
// a part with text and a signature reads "text"; nlohmann::json keeps object keys sorted, so a
// part with several keys lists them alphabetically.
std::vector<std::string> message_shapes(const nlohmann::json& contents) {
  std::vector<std::string> shapes;
  for (const auto& message : contents) {
    std::string kinds;
    for (const auto& part : message.value("parts", nlohmann::json::array()))
      for (const auto& [key, value] : part.items())
        if (key != "thoughtSignature") kinds += (kinds.empty() ? "" : ",") + key;
    shapes.push_back(message.value("role", "?") + ":" + kinds);
  }
  return shapes;
}

// clock and sleeps are declared before state, so both exist by the time state takes clock.fn() and
// the recording sleep function; the lambda holds its own shared_ptr copy of the list, which the
// test reads through the sleeps member.
TestAgent::TestAgent(config::Config config,
                     std::pair<core::Sender<agent::AgentEvent>, core::Receiver<agent::AgentEvent>> channel)
    : tx(std::move(channel.first)),
      rx(std::move(channel.second)),
      state("test-key", std::move(config), {}, {}, clock.fn(),
            [sleeps = sleeps](std::chrono::nanoseconds d) { sleeps->push_back(d); }) {}

// The list is filled by the limiter's own record_request, one request at a time.
void TestAgent::fill_minute(gemini::Model m) {
  auto& limiter = state.client.limiter(m);
  while (limiter.minute_requests.size() < limiter.requests_per_minute) limiter.record_request();
}

// Each entry is stamped with the manual clock's current time, so advancing the clock ages them all
// together.
void TestAgent::fill_day(gemini::Model m) {
  auto& limiter = state.client.limiter(m);
  while (limiter.day_requests.size() < limiter.requests_per_day) {
    // Day entries only: the model is used up for the day while its minute list stays free.
    limiter.day_requests.push_back(clock.now());
  }
}

}  // namespace qh::test
