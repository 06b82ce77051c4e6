/*
 * Tests what happens when the user submits an input line: AppHarness drives the app, and the
 * worker's command channel is read with try_recv. A plain prompt is trimmed, echoed as a User
 * message, added to history, sent to the worker, and the app is marked busy. Command and
 * shell-escape lines are recorded but handled locally, and only their own notes reach the worker.
 * last_retry_prompt is checked on its own against several histories.
 */
#include "tui/app/submit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/app_harness.h"
#include "support/temp_dir.h"

namespace qh::tui {
namespace {

// The view is scrolled before each submit so tests see whether it jumps back.
void submit(test::AppHarness& w, const std::string& line) {
  w.app.scroll = 5;
  w.submit(line);
}

TEST(Submit, BlankLineDoesNothingAtAll) {
  test::AppHarness w;
  // A line of blanks, tab and a multi-byte sequence counts as empty: the input stays, the cursor
  // sits at its end and no history, message or send happens.
  submit(w, " \t\xE2\x80\x83 ");
  EXPECT_EQ(w.app.input, " \t\xE2\x80\x83 ");
  EXPECT_EQ(w.app.cursor, w.app.input.size());
  EXPECT_EQ(w.app.scroll, 5);
  EXPECT_TRUE(w.app.history.empty());
  EXPECT_TRUE(w.app.messages.empty());
  EXPECT_FALSE(w.commands->try_recv());
}

TEST(Submit, PromptIsTrimmedEchoedRecordedAndSent) {
  test::AppHarness w;
  w.app.history = {"older"};
  w.app.history_pos = 0;
  w.app.command_matches = {{"/help", "Show"}};
  // Both ends are trimmed, including the newline. The send resets history_pos, sets busy with a
  // "Connecting..." status, clears the input and jumps the scroll back to 0.
  submit(w, "  fix it \n");
  EXPECT_EQ(w.commands->try_recv(), "fix it");
  ASSERT_EQ(w.app.messages.size(), 1u);
  EXPECT_EQ(w.app.messages[0], (ChatMessage{ChatMessageKind::User, "fix it"}));
  EXPECT_EQ(w.app.history, (std::vector<std::string>{"older", "fix it"}));
  EXPECT_FALSE(w.app.history_pos);
  EXPECT_TRUE(w.app.busy);
  EXPECT_EQ(w.app.status, "Connecting...");
  EXPECT_EQ(w.app.input, "");
  EXPECT_EQ(w.app.cursor, 0u);
  EXPECT_EQ(w.app.scroll, 0);
  EXPECT_EQ(w.app.command_matches.size(), 1u);  // the popups are left as they are

  w.app.busy = false;
  submit(w, "fix it");  // repeats are recorded too
  EXPECT_EQ(w.app.history.size(), 3u);
}

TEST(Submit, CommandAndShellLinesAreRecordedButNeverSentAsPrompts) {
  test::AppHarness w;
  // The history stores each line trimmed, so " /plan_on" is kept without its leading blank.
  for (const char* line : {"/_undo", " /plan_on", "!ls -la", "/clear"}) {
    submit(w, line);
    EXPECT_EQ(w.app.input, "") << line;
    EXPECT_EQ(w.app.scroll, 0) << line;
  }
  EXPECT_EQ(w.app.history, (std::vector<std::string>{"/_undo", "/plan_on", "!ls -la", "/clear"}));
  // Typed worker strings are unknown commands: only the shell escape's note and /clear's own
  // worker command go out, never a line itself.
  EXPECT_EQ(w.commands->try_recv(),
            "/_context User ran shell command: `ls -la`. Output was included in the conversation.");
  EXPECT_EQ(w.commands->try_recv(), std::optional<std::string>("/clear"));
  EXPECT_FALSE(w.commands->try_recv());
  EXPECT_FALSE(w.app.busy);
}

TEST(Submit, ShellEscapeLinesRunAndShowTheirOutput) {
  test::AppHarness w;
  // The echo drops the blanks right after '!' and the output's trailing newline, while the history
  // keeps the inner blanks and trims only the ends.
  submit(w, "  !  echo hi ");
  EXPECT_EQ(w.app.messages, (std::vector<ChatMessage>{{ChatMessageKind::User, "!echo hi"},
                                                      {ChatMessageKind::ToolResult, "hi"}}));
  EXPECT_EQ(w.app.history, std::vector<std::string>{"!  echo hi"});
  EXPECT_EQ(w.app.input, "");
  EXPECT_EQ(w.commands->try_recv(),
            "/_context User ran shell command: `echo hi`. Output was included in the conversation.");

  // A bare '!' shows a usage status, sends nothing and leaves busy false.
  submit(w, "! ");
  EXPECT_EQ(w.app.messages.back(), (ChatMessage{ChatMessageKind::Status, "Usage: !<command> (e.g. !ls -la)"}));
  EXPECT_EQ(w.app.history.back(), "!");
  EXPECT_FALSE(w.commands->try_recv());
  EXPECT_FALSE(w.app.busy);
}

TEST(Submit, AttachmentsReachTheWorkerButNotTheChat) {
  test::TempDir dir;
  dir.write("notes.txt", "one\ntwo\nthree\n");
  test::ScopedCwd cwd(dir.path());
  test::AppHarness w;
  submit(w, "explain @notes.txt#2-3");
  EXPECT_EQ(w.commands->try_recv(),
            "explain @notes.txt#2-3\n\n--- Contents of notes.txt#L2-L3 ---\n   2 two\n   3 three\n"
            "--- End of notes.txt#L2-L3 ---");
  EXPECT_EQ(w.app.messages, (std::vector<ChatMessage>{{ChatMessageKind::User, "explain @notes.txt#2-3"}}));
  EXPECT_EQ(w.app.history, std::vector<std::string>{"explain @notes.txt#2-3"});
}

TEST(Submit, PromptToAGoneWorkerShowsTheEchoThenTheError) {
  test::AppHarness w;
  // With the worker gone the send fails, so the echo is followed by an error, and the app stays
  // ready instead of busy.
  w.drop_worker();
  submit(w, "hello");
  ASSERT_EQ(w.app.messages.size(), 2u);
  EXPECT_EQ(w.app.messages[0], (ChatMessage{ChatMessageKind::User, "hello"}));
  EXPECT_EQ(w.app.messages[1],
            (ChatMessage{ChatMessageKind::Error, "Agent is not running. Check GEMINI_API_KEY and restart."}));
  EXPECT_FALSE(w.app.busy);
  EXPECT_EQ(w.app.status, "Ready");
  EXPECT_EQ(w.app.input, "");

  w.app.busy = true;  // a failed send leaves busy as it was
  w.app.send_to_agent("again");
  EXPECT_TRUE(w.app.busy);
}

TEST(Submit, LastRetryPrompt) {
  struct Case {
    std::vector<std::string> history;
    std::optional<std::string> want;
  };
  // The result is the newest entry that does not start with '/', checked without trimming, so a
  // leading blank makes a line count as a prompt.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"/help", "/retry"}, std::nullopt},
      {{"first", "second", "/tokens", "/retry"}, "second"},
      {{"prompt", "!ls", "/retry"}, "!ls"},  // shell escapes count as prompts
      {{" /not trimmed here", "/retry"}, " /not trimmed here"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_retry_prompt(c.history), c.want) << c.history.size();
}

}  // namespace
}  // namespace qh::tui
