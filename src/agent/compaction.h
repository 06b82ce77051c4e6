#pragma once
// Shortens the conversation without asking the model: first message, a summary, six newest.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state.h"
#include "gemini/types.h"

namespace qh::agent {

inline constexpr std::size_t COMPACT_MIN_MESSAGES = 8;
inline constexpr std::size_t COMPACT_KEEP_RECENT = 6;
inline constexpr std::size_t MAX_TOPICS = 5;
inline constexpr std::size_t TOPIC_MIN_BYTES = 6;
inline constexpr std::size_t TOPIC_MAX_BYTES = 80;

inline constexpr std::string_view COMPACT_SUMMARY_NO_TOPICS =
    "[Previous conversation compacted. Continue from the recent context below.]";

// Up to five topics from the first lines of the text parts of `dropped`, in order.
std::vector<std::string> compaction_topics(std::span<const gemini::Content> dropped);

// A rough token count: text-part bytes of all messages divided by 4, capped at 2^32 - 1.
std::uint32_t estimate_tokens(const std::vector<gemini::Content>& conversation);

// Index of the first message compaction keeps after message 0: the six newest, or seven when the
// sixth newest holds function responses (their calls stay with them). 0 when nothing would be
// dropped: fewer than eight messages, or only message 0 before the kept ones.
std::size_t compaction_cut(const std::vector<gemini::Content>& conversation);

// Rewrites state.conversation (when compaction_cut finds messages to drop) and the token estimate.
void compact_conversation(AgentState& state);

}  // namespace qh::agent
