/*
 * Tests run_shell_escape, which turns a "!" line from the chat input into a User echo, runs the
 * command, shows its trimmed output as a ToolResult and sends the worker a context note. Each case
 * builds a fresh AppHarness, whose sent() lists the notes the worker received. A ShellWatcher set
 * on the App is called once when the command starts, with the echo and busy state already in
 * place, and is then polled to ask whether to stop. The last test covers shell_output_text, which
 * turns a command result object into display text.
 */
#include "tui/app/shell_escape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/state.h"
#include "config/config.h"
#include "support/app_harness.h"
#include "support/temp_dir.h"
#include "tui/app/app.h"

namespace qh::tui {
namespace {

using Kind = ChatMessageKind;

// The expected worker note; comparisons are exact, so this text must match what run_shell_escape
// sends character for character.
std::string note(const std::string& command) {
  return "/_context User ran shell command: `" + command + "`. Output was included in the conversation.";
}

// A blank or whitespace-only command shows only the usage line and sends no note. Otherwise the
// whitespace after "!" is dropped from the echo ("!  echo hi" echoes as "!echo hi"), and output is
// trimmed at both ends, so printf's padding and trailing blank lines leave just "padded".
TEST(ShellEscape, MessagesAndTheNoteToTheWorker) {
  struct Case {
    std::string line;
    std::vector<ChatMessage> want;
    std::vector<std::string> want_sent;
  };
  const std::string usage = "Usage: !<command> (e.g. !ls -la)";
  const std::vector<Case> cases = {
      {"!", {{Kind::Status, usage}}, {}},
      {"!  \t", {{Kind::Status, usage}}, {}},
      {"!  echo hi", {{Kind::User, "!echo hi"}, {Kind::ToolResult, "hi"}}, {note("echo hi")}},
      {"!printf '  padded  \\n\\n'", {{Kind::User, "!printf '  padded  \\n\\n'"}, {Kind::ToolResult, "padded"}},
       {note("printf '  padded  \\n\\n'")}},
      // No output, whether it succeeded or not: no output line.
      {"!true", {{Kind::User, "!true"}}, {note("true")}},
      {"!exit 4", {{Kind::User, "!exit 4"}}, {note("exit 4")}},
      // Standard error shows only for a failure, after a line break even when stdout is empty.
      {"!echo oops >&2; exit 1", {{Kind::User, "!echo oops >&2; exit 1"}, {Kind::ToolResult, "\noops"}},
       {note("echo oops >&2; exit 1")}},
      {"!echo out; echo err >&2; exit 2", {{Kind::User, "!echo out; echo err >&2; exit 2"}, {Kind::ToolResult, "out\nerr"}},
       {note("echo out; echo err >&2; exit 2")}},
      {"!echo out; echo err >&2", {{Kind::User, "!echo out; echo err >&2"}, {Kind::ToolResult, "out"}},
       {note("echo out; echo err >&2")}},
      {"!rm -rf /tmp/nothing-here",
       {{Kind::User, "!rm -rf /tmp/nothing-here"}, {Kind::ToolResult, "Error: Blocked dangerous command: rm -rf /"}},
       {note("rm -rf /tmp/nothing-here")}},
  };
  // A new harness per case keeps messages and notes from leaking between cases; busy must be
  // cleared after every case, refused commands included.
  for (const auto& c : cases) {
    test::AppHarness w;
    run_shell_escape(w.app, c.line);
    EXPECT_EQ(w.app.messages, c.want) << c.line;
    EXPECT_EQ(w.sent(), c.want_sent) << c.line;
    EXPECT_FALSE(w.app.busy) << c.line;
  }
}

// The time-out is process-wide configuration, so it is saved and put back straight after the run
// for the tests that follow.
TEST(ShellEscape, TimeOutIsShownAsAnError) {
  const std::uint64_t saved = config::command_timeout_secs();
  // Zero kills a command still running at the first exit check, at once.
  config::set_command_timeout_secs(0);
  test::AppHarness w;
  run_shell_escape(w.app, "!sleep 5; echo late");
  config::set_command_timeout_secs(saved);
  // The time-out error stands in place of any output, so "late" never appears.
  EXPECT_EQ(w.app.messages, (std::vector<ChatMessage>{{Kind::User, "!sleep 5; echo late"},
                                                      {Kind::ToolResult, "Error: Command timed out after 0s"}}));
  // A timed-out command still sends the note.
  EXPECT_EQ(w.sent(), std::vector<std::string>{note("sleep 5; echo late")});
}

// With no worker, or with one that has ended, the echo and output must still appear; only the note
// is lost.
TEST(ShellEscape, WithoutAWorkerTheOutputStillShows) {
  App alone;
  run_shell_escape(alone, "!echo hi");
  test::AppHarness gone;
  gone.drop_worker();  // the worker has ended: the note is dropped
  run_shell_escape(gone.app, "!echo hi");
  const std::vector<ChatMessage> want = {{Kind::User, "!echo hi"}, {Kind::ToolResult, "hi"}};
  EXPECT_EQ(alone.messages, want);
  EXPECT_EQ(gone.app.messages, want);
}

// Watches as the main loop does, by script: notes what the interface showed when the command
// started, and stops it once `stop_when` says so.
struct ScriptedWatcher final : ShellWatcher {
  // Copies the App's state at the start, because the App changes again before the test reads these
  // fields.
  void started(const App& app) override {
    ++starts;
    shown = app.messages;
    busy_shown = app.busy;
    status_shown = app.status;
    input_shown = app.input;
    scroll_shown = app.scroll;
  }
  // Called repeatedly while the command runs; the answer comes from the test's stop_when.
  bool stop_requested(const App&) override { return stop_when(); }

  std::function<bool()> stop_when;
  int starts = 0;
  std::vector<ChatMessage> shown;
  bool busy_shown = false;
  std::string status_shown, input_shown;
  std::uint16_t scroll_shown = 0;
};

// Each command empties a marker file once its early output is written, so a stop keyed on the
// marker always sees the same partial output. The last case is never stopped and finishes
// normally.
TEST(ShellEscape, AWatchedCommandIsShownBeforeItRunsAndCanBeStopped) {
  test::TempDir dir;
  const std::filesystem::path marker = dir.path() / "marker";
  const std::string mark = ": > '" + marker.string() + "'";
  struct Case {
    std::string command;
    bool stop;
    std::vector<ChatMessage> after_echo;
  };
  const std::vector<Case> cases = {
      // Stopped: what it wrote so far, as a failed command shows it, then the cancel line.
      {"echo part; " + mark + "; sleep 60", true, {{Kind::ToolResult, "part"}, {Kind::Status, "Cancelled."}}},
      {"echo part >&2; " + mark + "; sleep 60", true, {{Kind::ToolResult, "\npart"}, {Kind::Status, "Cancelled."}}},
      {mark + "; sleep 60", true, {{Kind::Status, "Cancelled."}}},
      {"echo done; " + mark, false, {{Kind::ToolResult, "done"}}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(marker);
    test::AppHarness w;
    // A custom status and nonzero scroll show that the start resets scroll to 0 and shows
    // SHELL_STATUS, and that the old status comes back afterwards.
    w.app.status = "Gemini 3 Flash";
    w.app.scroll = 4;
    ScriptedWatcher watcher;
    // Stops only once the marker exists, so "part" has already been written; with stop false it
    // never stops.
    watcher.stop_when = [&] { return c.stop && std::filesystem::exists(marker); };
    w.app.shell_watcher = &watcher;
    w.submit("!" + c.command);

    const ChatMessage echo{Kind::User, "!" + c.command};
    EXPECT_EQ(watcher.starts, 1) << c.command;
    EXPECT_EQ(watcher.shown, std::vector<ChatMessage>{echo}) << c.command;
    EXPECT_TRUE(watcher.busy_shown) << c.command;
    EXPECT_EQ(watcher.status_shown, SHELL_STATUS) << c.command;
    EXPECT_EQ(watcher.input_shown, "") << c.command;
    EXPECT_EQ(watcher.scroll_shown, 0) << c.command;

    // The expected transcript is the echo followed by this case's lines.
    std::vector<ChatMessage> want = {echo};
    want.insert(want.end(), c.after_echo.begin(), c.after_echo.end());
    EXPECT_EQ(w.app.messages, want) << c.command;
    EXPECT_FALSE(w.app.busy) << c.command;
    EXPECT_EQ(w.app.status, "Gemini 3 Flash") << c.command;
    EXPECT_EQ(w.sent(), std::vector<std::string>{note(c.command)}) << c.command;
  }
}

// Malformed results give empty text: a non-object, or a non-string stdout. A result without a
// success of true gets its trimmed stderr after a line break ("o" and " e " give "o\ne"); with
// success true, stderr is left out.
TEST(ShellEscape, OutputTextOfOddResults) {
  struct Case {
    nlohmann::json result;
    std::string want;
  };
  const std::vector<Case> cases = {
      {nlohmann::json::array({1}), ""},
      {"text", ""},
      {{{"success", true}, {"stdout", 5}, {"stderr", "x"}}, ""},
      {{{"success", true}, {"stdout", " a \n"}}, "a"},
      {{{"error", 3}, {"stdout", "o"}, {"stderr", " e "}}, "o\ne"},
      {{{"success", "true"}, {"stdout", "o"}}, "o"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_output_text(c.result), c.want) << c.result.dump();
}

}  // namespace
}  // namespace qh::tui
