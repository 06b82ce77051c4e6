// Compaction keeps the first message and the six newest, with a summary of topics in between.
#include "agent/compaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/agent_harness.h"

namespace qh::agent {
namespace {

using gemini::Content;
using gemini::Part;

// Builds a message with the given role and a single text part, the shape whose text the topic and
// token rules read.
Content text_message(const std::string& role, const std::string& text) {
  Content c;
  c.role = role;
  c.parts.push_back(Part::make_text(text));
  return c;
}

// Even indices are user messages and odd ones model messages, each text naming its index, so a
// kept or dropped message can be told by position: numbered(8)[1] is the model message "message
// number 1".
std::vector<Content> numbered(std::size_t n) {
  std::vector<Content> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(text_message(i % 2 ? "model" : "user", "message number " + std::to_string(i)));
  return out;
}

// Seven messages are the first plus the six newest, so nothing can be dropped; the 99999 sentinel
// shows that the token estimate is not recomputed in that case either.
TEST(AgentCompaction, ShortConversationIsLeftAlone) {
  test::TestAgent agent;
  agent.state.conversation = numbered(7);
  agent.state.last_total_tokens = 99999;
  compact_conversation(agent.state);
  EXPECT_EQ(agent.state.conversation, numbered(7));
  EXPECT_EQ(agent.state.last_total_tokens, 99999u);
}

// With eight messages only index 1 lies between the first and the six newest, so it alone is
// replaced by a user summary that lists its text as the single topic.
TEST(AgentCompaction, EightMessagesReplaceOnlyTheSecond) {
  test::TestAgent agent;
  auto original = numbered(8);
  agent.state.conversation = original;
  compact_conversation(agent.state);
  const auto& c = agent.state.conversation;
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[0], original[0]);
  const std::string summary =
      "[Previous conversation compacted. Topics discussed:\n- message number 1\nContinue from the recent context "
      "below.]";
  EXPECT_EQ(c[1], Content::user({Part::make_text(summary)}));
  for (std::size_t i = 2; i < 8; ++i) EXPECT_EQ(c[i], original[i]);
  // The estimate is the text bytes of the new conversation divided by four: the summary is 111
  // bytes and each of the seven kept texts is 16, so 223 / 4 gives 55 with integer division.
  std::size_t bytes = summary.size();
  for (std::size_t i : {0, 2, 3, 4, 5, 6, 7}) bytes += original[i].parts[0].text.size();
  EXPECT_EQ(agent.state.last_total_tokens, bytes / 4);

  // Compacting again: the previous summary's first line is the only topic.
  compact_conversation(agent.state);
  // The dropped message is now the old summary; its first line, ending in a colon, becomes the
  // topic, and the lines after it are not included.
  EXPECT_EQ(agent.state.conversation[1].parts[0].text,
            "[Previous conversation compacted. Topics discussed:\n- [Previous conversation compacted. Topics "
            "discussed:\nContinue from the recent context below.]");
}

// Twenty messages keep index 0 and indices 14 to 19, dropping 1 to 13, yet only the first five
// dropped texts are listed, so the summary stops at five topics.
TEST(AgentCompaction, TopicsComeOnlyFromDroppedMessages) {
  test::TestAgent agent;
  auto original = numbered(20);
  agent.state.conversation = original;
  compact_conversation(agent.state);
  const auto& c = agent.state.conversation;
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[1].parts[0].text,
            "[Previous conversation compacted. Topics discussed:\n- message number 1\n- message number 2\n- message "
            "number 3\n- message number 4\n- message number 5\nContinue from the recent context below.]");
  // Kept position i maps to original index 12 + i, so positions 2 to 7 hold originals 14 to 19.
  for (std::size_t i = 2; i < 8; ++i) EXPECT_EQ(c[i], original[12 + i]);
}

// Each case feeds one model message holding the given text parts to compaction_topics; the
// expectations show that leading blanks are trimmed, only the first line counts (also before
// "\r\n"), "hello" with five characters gives no topic while "hello!" with six does, long texts
// are cut at 80 bytes, and the parts of one message still give at most five topics.
TEST(AgentCompaction, TopicRules) {
  std::string long_ascii(200, 'a');
  // The 3-byte sequence occupies bytes 79 to 81, so a cut at 80 would split it; the expected topic
  // keeps only the 79 'b' bytes.
  std::string straddling = std::string(79, 'b') + "\xE2\x82\xAC" + "tail";  // euro sign across byte 80
  struct Case {
    std::vector<std::string> texts;
    std::vector<std::string> topics;
  };
  const std::vector<Case> cases = {
      {{"hello"}, {}},
      {{"hello!"}, {"hello!"}},
      {{"  \thello!  \n second line"}, {"hello!"}},
      {{"hi\r\nthis second line is long"}, {}},
      {{"line one\r\nline two"}, {"line one"}},
      {{""}, {}},
      {{long_ascii}, {std::string(80, 'a')}},
      {{straddling}, {std::string(79, 'b')}},
      {{"topic one", "topic two", "topic three", "topic four", "topic five", "topic six"},
       {"topic one", "topic two", "topic three", "topic four", "topic five"}},
  };
  for (const auto& c : cases) {
    Content message;
    message.role = "model";
    for (const auto& t : c.texts) message.parts.push_back(Part::make_text(t));
    std::vector<Content> dropped = {message};
    EXPECT_EQ(compaction_topics(dropped), c.topics) << c.texts[0];
  }
}

// A dropped message made only of a function call yields no topics, so the summary takes the form
// without a topic list; 74 is that text's length, 33 bytes up to the first period and 41 after it.
TEST(AgentCompaction, DroppedCallsAloneGiveTheShortSummary) {
  test::TestAgent agent;
  auto conversation = numbered(8);
  Content call;
  call.role = "model";
  call.parts.push_back(Part::make_function_call("read_file", {{"path", "a very long path name"}}));
  conversation[1] = call;
  agent.state.conversation = conversation;
  compact_conversation(agent.state);
  EXPECT_EQ(agent.state.conversation[1].parts[0].text,
            "[Previous conversation compacted. Continue from the recent context below.]");
  EXPECT_EQ(COMPACT_SUMMARY_NO_TOPICS.size(), 74u);
}

// Only text parts count: 1000 + 3 = 1003 bytes, and 1003 / 4 is 250 with integer division, so the
// 500-byte function response adds nothing.
TEST(AgentCompaction, EstimateCountsTextPartsOnly) {
  std::vector<Content> conversation = {text_message("user", std::string(1000, 'x')), text_message("model", "abc")};
  conversation[1].parts.push_back(Part::make_function_response("read_file", {{"content", std::string(500, 'y')}}));
  EXPECT_EQ(estimate_tokens(conversation), 250u);  // 1003 bytes of text
}

// Conversations as turns leave them: a prompt, zero to four rounds of calls (one to three each,
// some results with an image after them) answered at once, then a reply, or nothing more when the
// round limit or a failure ended the turn; sometimes a review; "!" notes between turns.
class ConversationGenerator {
 public:
  // The same seed always reproduces the same conversation, so a failing trace names a case that
  // can be rerun.
  explicit ConversationGenerator(unsigned seed) : rng_(seed) {}

  // Whole turns are appended until the size reaches min_messages, so the result can run longer;
  // each turn may be preceded by shell notes, every further note again with a 30 percent chance.
  std::vector<Content> make(std::size_t min_messages) {
    std::vector<Content> out;
    while (out.size() < min_messages) {
      while (chance(30)) out.push_back(text_message("user", "[System context] User ran shell command: `ls`."));
      turn(out);
    }
    return out;
  }

 private:
  // Draws from 0 to 99, so chance(30) is true for 30 of the 100 values.
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Each round appends a model message of one to three calls and then one user message answering
  // each call by the same name and "n", so calls and their answers always sit in adjacent
  // messages.
  void turn(std::vector<Content>& out) {
    out.push_back(text_message("user", "prompt " + std::to_string(++count_)));
    const int rounds = between(0, 4);
    for (int r = 0; r < rounds; ++r) {
      // The answers begin as a user message with no parts and collect one response per call.
      Content calls, answers = Content::user({});
      calls.role = "model";
      if (chance(30)) calls.parts.push_back(Part::make_text("looking at the files first"));
      for (int c = between(1, 3); c > 0; --c) {
        const std::string name = NAMES[static_cast<std::size_t>(between(0, 2))];
        // count_ grows with every prompt, call and reply, so each call's "n" is unique within the
        // conversation and ties it to its response.
        calls.parts.push_back(Part::make_function_call(name, {{"n", ++count_}}));
        answers.parts.push_back(Part::make_function_response(name, {{"n", count_}}));
        // An image part can follow a response inside the answering message, so a message holding
        // responses is not always made of responses only.
        if (chance(10)) answers.parts.push_back(Part::make_inline_data("image/png", "AAAA"));
      }
      out.push_back(std::move(calls));
      out.push_back(std::move(answers));
    }
    const int end = between(0, 2);  // 0: a reply; 1: the round limit; 2: a failed request
    if (end == 0) out.push_back(text_message("model", "reply " + std::to_string(++count_)));
    // A failed request ends with neither a reply nor a follow-up; otherwise a user text may
    // follow, answered by a model text 70 percent of the time.
    if (end != 2 && chance(25)) {
      out.push_back(text_message("user", "Code review for task: prompt"));
      if (chance(70)) out.push_back(text_message("model", "APPROVED: fine"));
    }
  }

  static constexpr const char* NAMES[] = {"read_file", "grep_search", "list_directory"};
  std::mt19937 rng_;
  int count_ = 0;
};

// Serializes each message with to_json into one JSON array, the form the harness checks read.
nlohmann::json contents_json(const std::vector<Content>& conversation) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& message : conversation) out.push_back(message.to_json());
  return out;
}

// One indented line per shape string, added to traces so a failure shows the whole conversation.
std::string shown(const std::vector<Content>& conversation) {
  std::string out;
  for (const auto& s : test::message_shapes(contents_json(conversation))) out += "\n  " + s;
  return out;
}

// True when any part is a function response, including messages where an image follows the
// response.
bool holds_responses(const Content& message) {
  for (const auto& part : message.parts)
    if (part.kind == Part::Kind::FunctionResponse) return true;
  return false;
}

// Compacts every state of a random conversation the turn or "/_compact" can meet (8 to 40
// messages, never between a call and its answers), twice over.
TEST(AgentCompaction, KeptMessagesNeverBeginWithAnswersWhoseCallsWereDropped) {
  // 150 seeds, each giving a conversation of at least 40 messages.
  for (unsigned seed = 1; seed <= 150; ++seed) {
    ConversationGenerator generator(seed);
    const std::vector<Content> full = generator.make(40);
    // Every prefix from COMPACT_MIN_MESSAGES up to 40 messages is compacted as if the conversation
    // stopped there.
    for (std::size_t n = COMPACT_MIN_MESSAGES; n <= 40; ++n) {
      std::vector<Content> before(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      if (before.back().role == "model" && !before.back().parts.empty() &&
          before.back().parts.back().kind == Part::Kind::FunctionCall)
        continue;  // the answers are appended in the same step
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(n) + " messages:" + shown(before));
      // Precondition: the prefix itself has no response without its call, so any such response
      // afterwards comes from compaction.
      ASSERT_EQ(test::unanswered_responses(contents_json(before)), "");
      // The second pass compacts the first pass's result, which now begins with a summary, to
      // check the rule holds when compaction repeats.
      for (int pass = 0; pass < 2; ++pass) {
        test::TestAgent agent;
        agent.state.conversation = before;
        compact_conversation(agent.state);
        const auto& after = agent.state.conversation;
        SCOPED_TRACE("pass " + std::to_string(pass) + ", after:" + shown(after));
        EXPECT_EQ(test::unanswered_responses(contents_json(after)), "");
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after[0], before[0]);
        // The six newest are kept, and the calls of their first message's answers with them;
        // with nothing left to drop the conversation stays as it was.
        const std::size_t kept = holds_responses(before[before.size() - COMPACT_KEEP_RECENT]) ? 7 : 6;
        if (kept + 1 == before.size()) {
          EXPECT_EQ(after, before);
          break;
        }
        // The first message, the summary and the kept tail.
        ASSERT_EQ(after.size(), kept + 2);
        EXPECT_EQ(after[1].role, "user");
        EXPECT_TRUE(after[1].parts.at(0).text.starts_with("[Previous conversation compacted."));
        EXPECT_TRUE(std::equal(after.begin() + 2, after.end(), before.end() - static_cast<std::ptrdiff_t>(kept)));
        // The next pass starts from this pass's output.
        before = after;
      }
    }
  }
}

}  // namespace
}  // namespace qh::agent
