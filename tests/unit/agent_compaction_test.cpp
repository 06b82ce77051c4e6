// Compaction keeps the first message and the six newest, with a summary of topics in between.
#include "agent/compaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/agent_harness.h"

namespace qh::agent {
namespace {

using gemini::Content;
using gemini::Part;

Content text_message(const std::string& role, const std::string& text) {
  Content c;
  c.role = role;
  c.parts.push_back(Part::make_text(text));
  return c;
}

std::vector<Content> numbered(std::size_t n) {
  std::vector<Content> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(text_message(i % 2 ? "model" : "user", "message number " + std::to_string(i)));
  return out;
}

TEST(AgentCompaction, ShortConversationIsLeftAlone) {
  test::TestAgent agent;
  agent.state.conversation = numbered(7);
  agent.state.last_total_tokens = 99999;
  compact_conversation(agent.state);
  EXPECT_EQ(agent.state.conversation, numbered(7));
  EXPECT_EQ(agent.state.last_total_tokens, 99999u);
}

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
  std::size_t bytes = summary.size();
  for (std::size_t i : {0, 2, 3, 4, 5, 6, 7}) bytes += original[i].parts[0].text.size();
  EXPECT_EQ(agent.state.last_total_tokens, bytes / 4);

  // Compacting again: the previous summary's first line is the only topic.
  compact_conversation(agent.state);
  EXPECT_EQ(agent.state.conversation[1].parts[0].text,
            "[Previous conversation compacted. Topics discussed:\n- [Previous conversation compacted. Topics "
            "discussed:\nContinue from the recent context below.]");
}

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
  for (std::size_t i = 2; i < 8; ++i) EXPECT_EQ(c[i], original[12 + i]);
}

TEST(AgentCompaction, TopicRules) {
  std::string long_ascii(200, 'a');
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

TEST(AgentCompaction, EstimateCountsTextPartsOnly) {
  std::vector<Content> conversation = {text_message("user", std::string(1000, 'x')), text_message("model", "abc")};
  conversation[1].parts.push_back(Part::make_function_response("read_file", {{"content", std::string(500, 'y')}}));
  EXPECT_EQ(estimate_tokens(conversation), 250u);  // 1003 bytes of text
}

}  // namespace
}  // namespace qh::agent
