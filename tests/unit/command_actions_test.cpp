/*
 * Drives slash commands through a test harness that submits lines to an App and records what is
 * sent to the worker. Each test then checks the chat, the worker commands, the input history and
 * the App flags the command leaves behind. The fixture points the configuration root and HOME at a
 * fresh temporary folder and runs from a work folder inside it, so exports and session files land
 * there. Most commands share one table; saving, copying, retrying and starting over get their own
 * tests.
 */
#include "tui/app/submit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "session/session.h"
#include "support/app_harness.h"
#include "support/temp_dir.h"
#include "tui/app/app.h"
#include "tui/commands/text_commands.h"

namespace qh::tui {
namespace {

namespace fs = std::filesystem;
using K = ChatMessageKind;

// Members are built in declaration order: the temporary folder comes first, then the overrides
// that read its path, then the work folder and the directory change, and the harness last.
class CommandActionsTest : public ::testing::Test {
 protected:
  // Creates the folder and returns its path, so a single member initializer can both make the work
  // folder and hold it.
  static fs::path made(fs::path p) {
    fs::create_directories(p);
    return p;
  }
  // Sessions are expected under the configuration root in quillharbour/sessions; whether this
  // folder exists tells if a save happened.
  fs::path sessions() const { return dir_.path() / "cfg" / "quillharbour" / "sessions"; }

  test::TempDir dir_;
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_.path() / "cfg").c_str()};
  test::ScopedEnv home_{"HOME", dir_.str().c_str()};
  fs::path work_ = made(dir_.path() / "work");
  test::ScopedCwd cwd_{work_};
  // Shared by the tests that use the fixture; TableRows builds its own harness for each row
  // instead.
  test::AppHarness h_;
};

// Each row gives the submitted lines, the whole resulting chat, the worker commands in order and
// an optional App check. For example, /plan twice shows ON then OFF, sends /plan_on then /plan_off
// and leaves planning false.
TEST_F(CommandActionsTest, TableRows) {
  const struct {
    std::vector<std::string> lines;
    std::vector<ChatMessage> messages;
    std::vector<std::string> sent;
    std::function<bool(const App&)> state;
  } cases[] = {
      {{"/help"}, {{K::User, "/help"}, {K::Assistant, std::string(HELP_TEXT)}}, {}, nullptr},
      {{"/quit"}, {}, {}, [](const App& a) { return a.should_quit; }},
      {{"/plan", "/plan"},
       {{K::Status, "Planning mode ON - Pro models prioritized, read-only tools"},
        {K::Status, "Planning mode OFF - normal operation resumed"}},
       {"/plan_on", "/plan_off"},
       [](const App& a) { return !a.planning; }},
      {{"/plan"}, {{K::Status, "Planning mode ON - Pro models prioritized, read-only tools"}}, {"/plan_on"},
       [](const App& a) { return a.planning; }},
      {{"/fast", "/s"},
       {{K::Status, "Next message will use Flash/Lite models"}, {K::Status, "Next message will use Pro models"}},
       {"/_override_fast", "/_override_smart"},
       [](const App& a) { return !a.busy; }},
      {{"/undo"}, {{K::User, "/undo"}}, {"/_undo"}, [](const App& a) { return a.busy; }},
      {{"/compact"}, {{K::Status, "Conversation compacted to save tokens."}}, {"/_compact"}, nullptr},
      {{"/t"}, {}, {"/_todo"}, [](const App& a) { return a.busy; }},
      {{"/search", "/search"},
       {{K::Status, "Google Search grounding ON - responses include web search results"},
        {K::Status, "Google Search grounding OFF"}},
       {"/_search_on", "/_search_off"},
       [](const App& a) { return !a.web_search; }},
      {{"/copy"}, {{K::Status, "No assistant response to copy."}}, {}, nullptr},
      {{"/nope x"}, {{K::User, "/nope x"}, {K::Assistant, "Unknown command: /nope. Type /help for available commands."}},
       {}, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh harness per row keeps toggles such as planning and web search from carrying into the
    // next row.
    test::AppHarness h;
    for (const auto& line : c.lines) h.submit(line);
    EXPECT_EQ(h.app.messages, c.messages) << c.lines[0];
    EXPECT_EQ(h.sent(), c.sent) << c.lines[0];
    if (c.state) {
      EXPECT_TRUE(c.state(h.app)) << c.lines[0];
    }
    // Commands enter the history just like prompts, and the input is emptied after every submit.
    EXPECT_EQ(h.app.history, c.lines);
    EXPECT_EQ(h.app.input, "");
  }
}

// Blanks around the command are trimmed, both for matching and in the history. The chat and scroll
// are reset while the token totals survive.
TEST_F(CommandActionsTest, ClearEmptiesTheChatOnly) {
  h_.app.push(K::User, "hi");
  h_.app.total_input_tokens = 5;
  h_.app.scroll = 4;
  h_.submit("  /clear  ");
  EXPECT_TRUE(h_.app.messages.empty());
  EXPECT_EQ(h_.sent(), std::vector<std::string>{"/clear"});
  EXPECT_EQ(h_.app.total_input_tokens, 5u);
  EXPECT_EQ(h_.app.scroll, 0u);
  EXPECT_EQ(h_.app.history, std::vector<std::string>{"/clear"});
}

TEST_F(CommandActionsTest, TokenReport) {
  const std::string empty =
      "Token Usage:\n\nSession totals:\nInput tokens:    0\nOutput tokens:   0\nThinking tokens: 0\n"
      "Total tokens:    0\n\nCurrent context: 0 tokens\n\nRate limits remaining:\nNo requests made yet";
  EXPECT_EQ(h_.app.token_report(), empty);
  // Total is input plus output only: 18000000000000000000 + 20 prints 18000000000000000020,
  // leaving out the 7 thinking tokens. The total still fits below the 64-bit maximum, and the
  // context sits at the 32-bit maximum.
  h_.app.total_input_tokens = 18000000000000000000u;
  h_.app.total_output_tokens = 20;
  h_.app.total_thinking_tokens = 7;
  h_.app.context_tokens = 4294967295u;
  h_.app.rate_text = "3 Pro: 20/25";
  h_.submit("/status");
  const std::string full =
      "Token Usage:\n\nSession totals:\nInput tokens:    18000000000000000000\nOutput tokens:   20\n"
      "Thinking tokens: 7\nTotal tokens:    18000000000000000020\n\nCurrent context: 4294967295 tokens\n\n"
      "Rate limits remaining:\n3 Pro: 20/25";
  EXPECT_EQ(h_.app.messages, (std::vector<ChatMessage>{{K::User, "/status"}, {K::Assistant, full}}));
}

// After /help and /r the history holds only commands, so there is nothing to retry. Once plain
// entries exist, the newest one, "!ls -la", is sent as typed.
TEST_F(CommandActionsTest, RetrySendsTheNewestPrompt) {
  h_.submit("/help");
  h_.submit("/r");
  EXPECT_EQ(h_.app.messages.back(), (ChatMessage{K::Status, "No previous message to retry."}));
  EXPECT_TRUE(h_.sent().empty());
  EXPECT_FALSE(h_.app.busy);

  h_.app.history.push_back("explain main.cpp");
  h_.app.history.push_back("!ls -la");
  h_.app.messages.clear();
  h_.submit("/retry");
  EXPECT_EQ(h_.app.messages, (std::vector<ChatMessage>{{K::Status, "Retrying last message..."}}));
  EXPECT_EQ(h_.sent(), std::vector<std::string>{"!ls -la"});
  EXPECT_TRUE(h_.app.busy);
  EXPECT_EQ(h_.app.status, "Connecting...");

  // With the worker gone the prompt fails visibly; worker commands fail silently.
  h_.app.busy = false;
  // busy is cleared by hand because no reply arrives to clear it. Then the worker is removed so
  // the next submits have nowhere to send.
  h_.drop_worker();
  h_.submit("/retry");
  EXPECT_EQ(h_.app.messages.back(), (ChatMessage{K::Error, "Agent is not running. Check GEMINI_API_KEY and restart."}));
  EXPECT_FALSE(h_.app.busy);
  const auto before = h_.app.messages.size();
  h_.submit("/undo");
  EXPECT_EQ(h_.app.messages.size(), before + 1);
  EXPECT_TRUE(h_.app.busy);
}

// The file ends with the /save line, so the command's own echo is already in the chat when the
// export is written. A name with '..' is refused and nothing is written outside the work folder.
TEST_F(CommandActionsTest, SaveExportsTheChatWithItsEcho) {
  h_.app.push(K::Assistant, "answer");
  h_.submit("/save chat.md");
  const std::string path = (work_ / "chat.md").string();
  EXPECT_EQ(h_.app.messages.back(), (ChatMessage{K::Assistant, "Conversation saved to " + path}));
  EXPECT_EQ(test::read_file(path), "# QuillHarbour Conversation\n\n## Assistant\nanswer\n\n## User\n/save chat.md\n\n");
  h_.submit("/save ../x.md");
  EXPECT_EQ(h_.app.messages.back(), (ChatMessage{K::Error, "Save failed: Filename cannot contain path separators or '..'"}));
  EXPECT_FALSE(fs::exists(dir_.path() / "x.md"));
}

// The newest Assistant message is copied even though a Status message follows it. The fake wl-copy
// writes what it reads into a file.
TEST_F(CommandActionsTest, CopyTheNewestReply) {
  dir_.write_executable("bin/wl-copy", "#!/bin/sh\n/bin/cat > '" + (dir_.path() / "copied").string() + "'\n");
  h_.app.push(K::Assistant, "first");
  h_.app.push(K::Assistant, "second");
  h_.app.push(K::Status, "later status");
  {
    // The override ends with the block, so the check after it relies on the copy having finished
    // inside submit.
    test::ScopedEnv path("PATH", (dir_.path() / "bin").c_str());
    h_.submit("/cp");
  }
  EXPECT_EQ(h_.app.messages.back(), (ChatMessage{K::Status, "Copied to clipboard!"}));
  EXPECT_EQ(test::read_file(dir_.path() / "copied"), "second");
  {
    test::ScopedEnv path("PATH", work_.c_str());
    h_.submit("/copy");
  }
  EXPECT_EQ(h_.app.messages.back(),
            (ChatMessage{K::Error, "Copy failed: No clipboard tool found. Install xclip, xsel, or wl-copy."}));
}

// With messages present, exactly one session file is written holding the chat and the history up
// to /n. The counters are zeroed, while planning and the rate text are kept.
TEST_F(CommandActionsTest, NewSavesThenEmpties) {
  // An empty chat saves nothing but still starts over.
  h_.submit("/new");
  EXPECT_EQ(h_.app.messages, (std::vector<ChatMessage>{{K::Status, "New session started. Previous session saved."}}));
  EXPECT_EQ(h_.sent(), std::vector<std::string>{"/clear"});
  EXPECT_FALSE(fs::exists(sessions()));

  App& app = h_.app;
  app.messages = {{K::User, "hi"}, {K::Assistant, "hello"}};
  app.total_input_tokens = 10;
  app.total_output_tokens = 20;
  app.total_thinking_tokens = 30;
  app.context_tokens = 40;
  app.planning = true;
  app.rate_text = "rate";
  app.scroll = 2;
  h_.submit("/n");
  EXPECT_EQ(app.messages, (std::vector<ChatMessage>{{K::Status, "New session started. Previous session saved."}}));
  EXPECT_EQ(h_.sent(), std::vector<std::string>{"/clear"});
  EXPECT_EQ(app.total_input_tokens + app.total_output_tokens + app.total_thinking_tokens + app.context_tokens, 0u);
  EXPECT_TRUE(app.planning);
  EXPECT_EQ(app.rate_text, "rate");
  EXPECT_EQ(app.history, (std::vector<std::string>{"/new", "/n"}));

  // The file name is not predicted, so the folder is listed instead.
  std::vector<fs::path> files{fs::directory_iterator(sessions()), fs::directory_iterator()};
  ASSERT_EQ(files.size(), 1u);
  auto saved = session::Session::from_json(test::read_file(files[0]));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->messages, (std::vector<ChatMessage>{{K::User, "hi"}, {K::Assistant, "hello"}}));
  EXPECT_EQ(saved->input_history, (std::vector<std::string>{"/new", "/n"}));
  EXPECT_EQ(saved->total_thinking_tokens, 30u);
}

TEST_F(CommandActionsTest, NewWhoseSaveFailsKeepsTheChat) {
  fs::create_directories(sessions().parent_path());
  // A plain file where the sessions folder belongs makes creating it fail. The chat and counters
  // are kept, an Error is appended and /clear is not sent.
  dir_.write("cfg/quillharbour/sessions", "a file where the folder should be");
  App& app = h_.app;
  app.messages = {{K::User, "hi"}};
  app.total_input_tokens = 10;
  app.context_tokens = 40;
  h_.submit("/new");
  ASSERT_EQ(app.messages.size(), 2u);
  EXPECT_EQ(app.messages[0], (ChatMessage{K::User, "hi"}));
  EXPECT_EQ(app.messages[1].kind, K::Error);
  EXPECT_TRUE(app.messages[1].text.starts_with("Save failed: Failed to create sessions dir: ")) << app.messages[1].text;
  EXPECT_TRUE(h_.sent().empty());
  EXPECT_EQ(app.total_input_tokens, 10u);
  EXPECT_EQ(app.context_tokens, 40u);
}

// config_generation moves only on a configuration change: /help leaves it, and a successful
// /config set raises it.
TEST_F(CommandActionsTest, ConfigSetDropsCachedSettings) {
  const auto before = h_.app.config_generation;
  h_.submit("/help");
  EXPECT_EQ(h_.app.config_generation, before);
  h_.submit("/config set temperature 1");
  EXPECT_EQ(h_.app.messages.back(), (ChatMessage{K::Assistant, "Temperature set to 1"}));
  EXPECT_GT(h_.app.config_generation, before);
}

TEST_F(CommandActionsTest, ResumeGoesToTheSessionList) {
  h_.submit("/resume");
  EXPECT_EQ(h_.app.messages, (std::vector<ChatMessage>{{K::Status, "No saved sessions found."}}));
  EXPECT_TRUE(h_.sent().empty());
}

}  // namespace
}  // namespace qh::tui
