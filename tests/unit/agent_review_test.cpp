// The review request text and its diff section.
#include "agent/review.h"

#include <gtest/gtest.h>

#include <string>

namespace qh::agent {
namespace {

TEST(AgentReview, DiffSectionIsCutOnACharacterBoundary) {
  EXPECT_EQ(review_diff_section(""), "");
  EXPECT_EQ(review_diff_section("+a\n"), "\n\nGit diff of changes made:\n```\n+a\n\n```");

  std::string diff = std::string(2999, 'd') + "\xE2\x82\xAC" + std::string(2000, 'e');  // 5002 bytes
  EXPECT_EQ(review_diff_section(diff), "\n\nGit diff of changes made:\n```\n" + std::string(2999, 'd') + "\n```");
  std::string plain(5000, 'p');
  EXPECT_EQ(review_diff_section(plain), "\n\nGit diff of changes made:\n```\n" + std::string(3000, 'p') + "\n```");
}

TEST(AgentReview, PromptTexts) {
  EXPECT_EQ(REVIEW_SYSTEM_PROMPT,
            "You are a senior code reviewer. Review changes for correctness, bugs, and completeness. Be "
            "specific and concise. Focus on real issues, not style nitpicks.");
  const std::string without = review_prompt("fix it", "");
  EXPECT_TRUE(without.starts_with("Code review for task: fix it\n\n\nReview the changes and conversation above."));
  EXPECT_EQ(without.size(), std::string("Code review for task: fix it\n").size() + 473);
  EXPECT_TRUE(without.ends_with("- NEEDS_WORK: [specific issues to fix, be concrete]\nBe concise and specific. No generic praise."));
  EXPECT_EQ(review_prompt("fix it", "<SECTION>"), "Code review for task: fix it\n<SECTION>" + without.substr(29));
}

}  // namespace
}  // namespace qh::agent
