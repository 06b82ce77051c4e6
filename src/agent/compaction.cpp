#include "agent/compaction.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/text.h"

namespace qh::agent {

namespace {

// The text up to its first line feed, without a carriage return right before it.
std::string_view first_line(std::string_view text) {
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return text;
  auto line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::vector<std::string> compaction_topics(std::span<const gemini::Content> dropped) {
  std::vector<std::string> topics;
  for (const auto& message : dropped) {
    for (const auto& part : message.parts) {
      if (part.kind != gemini::Part::Kind::Text) continue;
      std::string_view topic = core::trim(first_line(part.text));
      if (topic.size() < TOPIC_MIN_BYTES) continue;
      topics.emplace_back(core::cut_at_boundary(topic, TOPIC_MAX_BYTES));
      if (topics.size() == MAX_TOPICS) return topics;
    }
  }
  return topics;
}

namespace {

// The summary message text for the given topics.
std::string compaction_summary(const std::vector<std::string>& topics) {
  if (topics.empty()) return std::string(COMPACT_SUMMARY_NO_TOPICS);
  std::string lines;
  for (const auto& topic : topics) {
    if (!lines.empty()) lines += '\n';
    lines += "- " + topic;
  }
  return "[Previous conversation compacted. Topics discussed:\n" + lines +
         "\nContinue from the recent context below.]";
}

}  // namespace

std::uint32_t estimate_tokens(const std::vector<gemini::Content>& conversation) {
  std::uint64_t bytes = 0;
  for (const auto& message : conversation)
    for (const auto& part : message.parts)
      if (part.kind == gemini::Part::Kind::Text) bytes += part.text.size();
  std::uint64_t estimate = bytes / 4;
  constexpr std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(estimate > cap ? cap : estimate);
}

namespace {

bool holds_function_responses(const gemini::Content& message) {
  return std::any_of(message.parts.begin(), message.parts.end(),
                     [](const gemini::Part& p) { return p.kind == gemini::Part::Kind::FunctionResponse; });
}

}  // namespace

std::size_t compaction_cut(const std::vector<gemini::Content>& conversation) {
  const std::size_t n = conversation.size();
  if (n < COMPACT_MIN_MESSAGES) return 0;
  std::size_t cut = n - COMPACT_KEEP_RECENT;
  // The service refuses function responses that do not follow their calls: a kept tail that
  // begins with responses keeps the model message that asked for them too.
  while (cut > 1 && holds_function_responses(conversation[cut])) --cut;
  return cut > 1 ? cut : 0;
}

void compact_conversation(AgentState& state) {
  auto& conversation = state.conversation;
  const std::size_t cut = compaction_cut(conversation);
  if (cut == 0) return;

  const auto first_kept_recent = conversation.begin() + static_cast<std::ptrdiff_t>(cut);
  // Topics come from exactly the messages that are dropped: 1 to cut-1.
  std::string summary = compaction_summary(compaction_topics({conversation.begin() + 1, first_kept_recent}));
  std::vector<gemini::Content> compacted;
  compacted.reserve(conversation.size() - cut + 2);
  compacted.push_back(std::move(conversation.front()));
  compacted.push_back(gemini::Content::user({gemini::Part::make_text(std::move(summary))}));
  for (auto it = first_kept_recent; it != conversation.end(); ++it) compacted.push_back(std::move(*it));

  conversation = std::move(compacted);
  state.last_total_tokens = estimate_tokens(conversation);
}

}  // namespace qh::agent
