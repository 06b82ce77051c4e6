// The review after a turn that changed files, in a real git work tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/review.h"
#include "agent/turn.h"
#include "support/agent_harness.h"
#include "support/agent_scenario.h"
#include "support/git.h"
#include "support/temp_dir.h"
#include "tools/tools.h"

namespace qh::agent {
namespace {

using gemini::Model;
using nlohmann::json;
using Strings = std::vector<std::string>;

// A git work tree with one committed file, made the current directory.
class ReviewRepo {
 public:
  // The commit sets its name and email inline so it does not depend on any git configuration. The
  // git calls are given the tree's path explicitly, and the switch of the current directory comes
  // last.
  ReviewRepo() {
    dir_.write("main.c", "int main(void) {\n  return 0;\n}\n");
    test::git(dir_.path(), {"init", "-q"});
    test::git(dir_.path(), {"add", "main.c"});
    test::git(dir_.path(), {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "init"});
    cwd_ = std::make_unique<test::ScopedCwd>(dir_.path());
  }
  const test::TempDir& dir() const { return dir_; }

 private:
  test::TempDir dir_;
  // Declared after dir_, so its destructor runs before dir_'s and the current directory is left
  // before the tree is removed.
  std::unique_ptr<test::ScopedCwd> cwd_;
};

// A reply with one edit_file call that turns "return 0;" into "return 1;", giving the work tree a
// diff to review.
json edit_main() {
  return test::reply_of({test::call_part(
      "edit_file", {{"path", "main.c"}, {"old_string", "return 0;"}, {"new_string", "return 1;"}})});
}

// The three replies are queued in this order: the edit call, the closing text, then the verdict,
// which is consumed by the review request.
TEST(AgentReviewScenario, ReviewWithDiff) {
  ReviewRepo repo;
  test::ScriptedGemini gemini;
  test::TestAgent agent;
  gemini.reply(edit_main());
  gemini.reply(test::text_reply("Edited."));
  // The verdict's second part is only whitespace, and the shown status holds just the first part's
  // text. Its usage's 777 becomes last_total_tokens, so the review's usage is the one kept.
  const json verdict =
      test::reply_of({test::text_part("APPROVED: the exit code changed"), test::text_part("  ")}, test::usage(1, 2, 777, 0));
  gemini.reply(verdict);

  ASSERT_TRUE(run_agent_turn(agent.state, "make it fail", agent.tx).ok());
  auto events = test::describe(agent.events());
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(Strings(events.end() - 3, events.end()),
            (Strings{"Text: Edited.", "Status: Reviewing changes...", "Status: Review: APPROVED: the exit code changed"}));
  EXPECT_EQ(agent.state.last_total_tokens, 777u);

  // The expected prompt is rebuilt from git_diff's own output and then compared with what the
  // review request sent.
  const std::string diff = tools::git_diff(json::object())["output"].get<std::string>();
  ASSERT_NE(diff.find("+  return 1;"), std::string::npos);
  const std::string prompt = review_prompt("make it fail", review_diff_section(diff));
  EXPECT_NE(prompt.find("\n\nGit diff of changes made:\n```\ndiff --git"), std::string::npos);

  auto bodies = gemini.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(gemini.models()[2], "gemini-3.1-flash-lite-preview");
  const json& review = bodies[2];
  // The review request offers no tools.
  EXPECT_FALSE(review.contains("tools"));
  EXPECT_EQ(review["system_instruction"], json({{"parts", json::array({{{"text", REVIEW_SYSTEM_PROMPT}}})}}));
  // This is checked on the raw text because the temperature appears as 0.3 widened from single
  // precision, and the order of the fields is part of the check.
  EXPECT_NE(gemini.raw_bodies()[2].find(R"("generationConfig":{"maxOutputTokens":768,"temperature":0.30000001192092896,)"
                                        R"("thinkingConfig":{"thinkingBudget":512}})"),
            std::string::npos);
  // The five contents are the prompt, the call, its response, "Edited." and the review prompt.
  ASSERT_EQ(review["contents"].size(), 5u);
  EXPECT_EQ(review["contents"][4], json({{"parts", json::array({{{"text", prompt}}})}, {"role", "user"}}));

  // The next turn's first request carries the review prompt and the verdict.
  gemini.reply(test::text_reply("ok"));
  ASSERT_TRUE(run_agent_turn(agent.state, "thanks", agent.tx).ok());
  const json next = gemini.bodies()[3]["contents"];
  // Seven contents: the earlier five, the verdict as it came, and "thanks".
  ASSERT_EQ(next.size(), 7u);
  EXPECT_EQ(next[4]["parts"][0]["text"], prompt);
  EXPECT_EQ(next[5], verdict["candidates"][0]["content"]);
}

// A verdict with no parts, or with only an empty text, shows no review status and is dropped from
// the conversation. A candidate without a role is kept, with role "model" added.
TEST(AgentReviewScenario, AnEmptyVerdictIsNotKept) {
  struct Case {
    std::string name;
    json verdict;
    Strings shown;             // after "Reviewing changes..."
    std::optional<json> kept;  // the verdict as the conversation keeps it
  };
  const json approved = test::text_part("APPROVED: fine");
  // A candidate whose content has parts but no role key.
  json roleless;
  roleless["content"]["parts"] = json::array({approved});
  const std::vector<Case> cases = {
      {"no parts",
       {{"candidates", json::array({{{"content", {{"role", "model"}, {"parts", json::array()}}}, {"finishReason", "MAX_TOKENS"}}})}},
       {},
       std::nullopt},
      {"one empty text", test::reply_of({test::text_part("")}), {}, std::nullopt},
      {"no role", {{"candidates", json::array({roleless})}},
       {"Status: Review: APPROVED: fine"},
       json({{"parts", json::array({approved})}, {"role", "model"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh tree, because the edit only applies while main.c still holds "return
    // 0;".
    ReviewRepo repo;
    test::ScriptedGemini gemini;
    test::TestAgent agent;
    gemini.reply(edit_main());
    gemini.reply(test::text_reply("Edited."));
    gemini.reply(c.verdict);
    ASSERT_TRUE(run_agent_turn(agent.state, "make it fail", agent.tx).ok());
    auto events = test::describe(agent.events());
    Strings tail = {"Text: Edited.", "Status: Reviewing changes..."};
    tail.insert(tail.end(), c.shown.begin(), c.shown.end());
    ASSERT_GE(events.size(), tail.size());
    EXPECT_EQ(Strings(events.end() - static_cast<std::ptrdiff_t>(tail.size()), events.end()), tail);
    // The prompt, the call, its response, "Edited.", the review prompt, and the verdict if kept.
    EXPECT_EQ(agent.state.conversation.size(), c.kept ? 6u : 5u);
    if (c.kept) {
      EXPECT_EQ(agent.state.conversation.back().to_json(), *c.kept);
    }

    gemini.reply(test::text_reply("ok"));
    ASSERT_TRUE(run_agent_turn(agent.state, "thanks", agent.tx).ok());
    // The next request also carries no dropped verdict: it has 6 contents, or 7 with the kept one
    // at index 5.
    const json next = gemini.bodies().back()["contents"];
    EXPECT_EQ(test::refused_contents(next), "") << next;
    EXPECT_EQ(next.size(), c.kept ? 7u : 6u);
    if (c.kept) {
      EXPECT_EQ(next[5], *c.kept);
    }
  }
}

// A new file is untracked, so the review prompt is built with an empty diff section.
TEST(AgentReviewScenario, NewUntrackedFileHasNoDiffSection) {
  ReviewRepo repo;
  test::ScriptedGemini gemini;
  test::TestAgent agent;
  agent.fill_day(Model::Gemini31FlashLite);  // the second Flash-Lite model reviews, unannounced
  gemini.reply(test::reply_of({test::call_part("write_file", {{"path", "new.txt"}, {"content", "x"}})}));
  gemini.reply(test::text_reply("Written."));
  gemini.reply(test::text_reply("NEEDS_WORK: add a test"));
  ASSERT_TRUE(run_agent_turn(agent.state, "add a file", agent.tx).ok());
  // With 3.1 Flash-Lite's day filled, the review went to 2.5 Flash-Lite.
  EXPECT_EQ(gemini.models().back(), "gemini-2.5-flash-lite");
  EXPECT_EQ(gemini.bodies().back()["contents"].back()["parts"][0]["text"], review_prompt("add a file", ""));
  auto events = test::describe(agent.events());
  EXPECT_EQ(events.back(), "Status: Review: NEEDS_WORK: add a test");
  // No event names a Flash-Lite model, including the fallback the review took.
  for (const auto& e : events) EXPECT_EQ(e.find("Flash-Lite"), std::string::npos) << e;
}

// Without any Flash-Lite budget, no review request is made and 4 messages remain: prompt, call,
// response and "Edited.". A failed review request leaves 5, because the review prompt stays
// without a verdict.
TEST(AgentReviewScenario, SkipTexts) {
  struct Case {
    std::string name;
    bool lite_full;
    bool review_fails;
    std::string status;
    std::size_t conversation;  // messages after the turn
  };
  const std::vector<Case> cases = {
      {"no Flash-Lite budget", true, false, "Review skipped (Flash-Lite budget exhausted)", 4},
      {"the review request fails", false, true, "Review skipped (rate limit)", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewRepo repo;
    test::ScriptedGemini gemini;
    test::TestAgent agent;
    if (c.lite_full) {
      agent.fill_day(Model::Gemini31FlashLite);
      agent.fill_day(Model::Gemini25FlashLite);
    }
    gemini.reply(edit_main());
    gemini.reply(test::text_reply("Edited."));
    if (c.review_fails) gemini.status(500);  // no retry and no fallback for the review
    ASSERT_TRUE(run_agent_turn(agent.state, "make it fail", agent.tx).ok());
    auto events = test::describe(agent.events());
    EXPECT_EQ(events.back(), "Status: " + c.status);
    EXPECT_EQ(agent.state.conversation.size(), c.conversation);
    // The failed review made one request and nothing retried it.
    EXPECT_EQ(gemini.bodies().size(), c.review_fails ? 3u : 2u);
    // The undo batch was handed over before the review, whatever became of it.
    ASSERT_TRUE(agent.state.last_turn_snapshots.has_value());
    // Exactly one snapshot is expected, and main.c is the one file the turn edited.
    EXPECT_EQ(agent.state.last_turn_snapshots->size(), 1u);
  }
}

// A turn is reviewed after a writing or command tool ran, even when it failed. It is not reviewed
// after only reads, nor in planning mode.
TEST(AgentReviewScenario, WhichTurnsAreReviewed) {
  struct Case {
    std::string name;
    bool planning;
    json call;
    bool reviewed;
  };
  const std::vector<Case> cases = {
      {"a failed run_command", false, test::call_part("run_command", {{"command", "exit 3"}}), true},
      {"only reads", false, test::call_part("read_file", {{"path", "main.c"}}), false},
      {"a failed edit", false, test::call_part("edit_file", {{"path", "main.c"}, {"old_string", "absent"}, {"new_string", "x"}}),
       true},
      {"planning mode, even after a write", true, test::call_part("write_file", {{"path", "plan.txt"}, {"content", "x"}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewRepo repo;
    test::ScriptedGemini gemini;
    test::TestAgent agent;
    agent.state.planning = c.planning;
    gemini.reply(test::reply_of({c.call}));
    gemini.reply(test::text_reply("Done."));
    // Only turns that are reviewed queue a verdict, and the request count below confirms no review
    // was asked for otherwise.
    if (c.reviewed) gemini.reply(test::text_reply("APPROVED: fine"));
    ASSERT_TRUE(run_agent_turn(agent.state, "go", agent.tx).ok());
    auto events = test::describe(agent.events());
    EXPECT_EQ(events.back(), c.reviewed ? "Status: Review: APPROVED: fine" : "Text: Done.");
    EXPECT_EQ(gemini.bodies().size(), c.reviewed ? 3u : 2u);
    // A call that planning mode did not offer still runs.
    if (c.planning) {
      EXPECT_TRUE(std::filesystem::exists(repo.dir().path() / "plan.txt"));
    }
  }
}

}  // namespace
}  // namespace qh::agent
