// The review request text and its diff section.
#include "agent/review.h"

#include <gtest/gtest.h>

#include <string>

namespace qh::agent {
namespace {

// An empty diff gives no section; otherwise the diff sits in a fenced block under a heading, with
// a newline before the closing fence, and is cut to at most 3000 bytes.
TEST(AgentReview, DiffSectionIsCutOnACharacterBoundary) {
  EXPECT_EQ(review_diff_section(""), "");
  EXPECT_EQ(review_diff_section("+a\n"), "\n\nGit diff of changes made:\n```\n+a\n\n```");

  // The 3-byte sequence sits at bytes 2999 to 3001, so a cut at 3000 would split it; the section
  // keeps only the 2999 'd' bytes.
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
  EXPECT_EQ(without,
            "Code review for task: fix it\n"
            "\n\n"
            "Review the changes and conversation above. Check for:\n"
            "1. CORRECTNESS: Does the code actually solve the task?\n"
            "2. BUGS: Any obvious bugs, off-by-one errors, or edge cases?\n"
            "3. COMPLETENESS: Are there missing imports, error handling, or test coverage?\n"
            "4. STYLE: Does it match the existing code style?\n"
            "\n"
            "Respond with one of:\n"
            "- APPROVED: [1-2 sentence summary of what was done well]\n"
            "- NEEDS_WORK: [specific issues to fix, be concrete]\n"
            "Be concise and specific. No generic praise.");
  // The task line is 29 bytes, 22 of label, 6 of task text and a newline, so the section is
  // inserted right after it and the rest of the prompt stays the same.
  EXPECT_EQ(review_prompt("fix it", "<SECTION>"), "Code review for task: fix it\n<SECTION>" + without.substr(29));
}

}  // namespace
}  // namespace qh::agent
