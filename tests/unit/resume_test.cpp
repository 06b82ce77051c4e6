#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <set>

#include <gtest/gtest.h>

#include "core/os_error.h"
#include "session/session.h"
#include "support/temp_dir.h"
#include "tui/app/app.h"

namespace qh::tui {
namespace {

namespace fs = std::filesystem;
using session::Session;
using test::names_in;
using test::ScopedEnv;
using test::TempDir;

const char* const kRestored = " messages). Note: AI context was not restored \xE2\x80\x94 it starts fresh.";

class Resume : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.str().c_str()};
  fs::path sessions = dir.path() / "quillharbour" / "sessions";
  App app;

  // A session file named after `id`, holding `count` messages.
  Session write_session(const std::string& id, std::size_t count, const std::string& file_stem = "") {
    Session s;
    s.id = id;
    s.timestamp = "2025-01-01 12:00:0" + id.substr(id.size() - 1);
    s.cwd = "/work/" + id;
    for (std::size_t i = 0; i < count; ++i) s.messages.push_back({ChatMessageKind::User, id + " #" + std::to_string(i)});
    s.input_history = {"typed in " + id};
    s.total_input_tokens = 11;
    s.total_output_tokens = 22;
    s.total_thinking_tokens = 33;
    dir.write("quillharbour/sessions/" + (file_stem.empty() ? id : file_stem) + ".json", s.to_json());
    return s;
  }
};

TEST_F(Resume, NothingToListSaysSo) {
  const auto no_sessions = [&] {
    app.messages.clear();
    app.resume_session(std::nullopt);
    EXPECT_EQ(app.messages, (std::vector<ChatMessage>{{ChatMessageKind::Status, "No saved sessions found."}}));
  };
  no_sessions();  // no folder
  fs::create_directories(sessions);
  no_sessions();  // empty folder
  dir.write("quillharbour/sessions/a.json", "{}");
  dir.write("quillharbour/sessions/b.json", "\xff");
  dir.write("quillharbour/sessions/c.txt", write_session("x", 1).to_json());
  fs::remove(sessions / "x.json");
  no_sessions();  // only invalid files
}

TEST_F(Resume, ListsTheFiveGreatestNamesThatRead) {
  for (int i = 1; i <= 7; ++i) write_session("20250101-12000" + std::to_string(i), static_cast<std::size_t>(i));
  app.resume_session(std::nullopt);
  ASSERT_EQ(app.messages.size(), 1u);
  EXPECT_EQ(app.messages[0].kind, ChatMessageKind::Status);
  EXPECT_EQ(app.messages[0].text,
            "Recent sessions:\n\n"
            "  20250101-120007 | 2025-01-01 12:00:07 | /work/20250101-120007 | 7 msgs\n"
            "  20250101-120006 | 2025-01-01 12:00:06 | /work/20250101-120006 | 6 msgs\n"
            "  20250101-120005 | 2025-01-01 12:00:05 | /work/20250101-120005 | 5 msgs\n"
            "  20250101-120004 | 2025-01-01 12:00:04 | /work/20250101-120004 | 4 msgs\n"
            "  20250101-120003 | 2025-01-01 12:00:03 | /work/20250101-120003 | 3 msgs\n"
            "\nUse /resume <id> to restore a session.");

  // Two of the five newest break: three rows, no older file takes their place; notes.json first.
  dir.write("quillharbour/sessions/20250101-120007.json", "broken");
  dir.write("quillharbour/sessions/20250101-120005.json", "{}");
  write_session("20250101-120009", 2, "notes");
  app.messages.clear();
  app.resume_session(std::nullopt);
  ASSERT_EQ(app.messages.size(), 1u);
  EXPECT_EQ(app.messages[0].text,
            "Recent sessions:\n\n"
            "  20250101-120009 | 2025-01-01 12:00:09 | /work/20250101-120009 | 2 msgs\n"
            "  20250101-120006 | 2025-01-01 12:00:06 | /work/20250101-120006 | 6 msgs\n"
            "  20250101-120004 | 2025-01-01 12:00:04 | /work/20250101-120004 | 4 msgs\n"
            "\nUse /resume <id> to restore a session.");
}

TEST_F(Resume, OneReadableSessionAmongTheNewestIsRestoredDirectly) {
  write_session("20250101-120000", 2);  // sixth newest: not looked at
  for (int i = 1; i <= 4; ++i) dir.write("quillharbour/sessions/20250101-12000" + std::to_string(i) + ".json", "{}");
  const Session only = write_session("20250101-120005", 3);
  app.history = {"/resume"};
  app.context_tokens = 7;
  app.status = "gemini";
  app.resume_session(std::nullopt);

  std::vector<ChatMessage> expected = only.messages;
  expected.push_back({ChatMessageKind::Status, "Session 20250101-120005 restored (3" + std::string(kRestored)});
  EXPECT_EQ(app.messages, expected);
  EXPECT_EQ(app.history, only.input_history);
  EXPECT_EQ(app.total_input_tokens, 11u);
  EXPECT_EQ(app.total_output_tokens, 22u);
  EXPECT_EQ(app.total_thinking_tokens, 33u);
  EXPECT_EQ(app.context_tokens, 7u);
  EXPECT_EQ(app.status, "gemini");
}

TEST_F(Resume, ASingleSessionWhoseIdIsNotItsNameDoesNothing) {
  write_session("20250101-120001", 2, "notes");
  app.resume_session(std::nullopt);
  EXPECT_TRUE(app.messages.empty());
}

TEST_F(Resume, ById) {
  write_session("20250101-120000", 2);
  app.resume_session("20250101-120000");
  ASSERT_EQ(app.messages.size(), 3u);
  EXPECT_EQ(app.messages[2],
            (ChatMessage{ChatMessageKind::Status, "Session 20250101-120000 restored (2" + std::string(kRestored)}));

  app.resume_session("nothere");
  EXPECT_EQ(app.messages.back(), (ChatMessage{ChatMessageKind::Error, "Session 'nothere' not found."}));
  EXPECT_EQ(app.messages.size(), 4u);
}

TEST_F(Resume, AChatOnScreenIsSavedBeforeItIsReplaced) {
  // Ten older sessions: saving the chat on screen prunes the oldest, the one being resumed.
  for (int i = 0; i <= 9; ++i) write_session("20000101-00000" + std::to_string(i), 1);
  const std::set<std::string> before = names_in(sessions);
  app.messages = {{ChatMessageKind::User, "unsaved work"}, {ChatMessageKind::Assistant, "reply"}};
  app.history = {"unsaved work", "/resume 20000101-000000"};
  app.total_input_tokens = 5;

  app.resume_session("20000101-000000");
  ASSERT_EQ(app.messages.size(), 2u);
  EXPECT_EQ(app.messages[0].text, "20000101-000000 #0");
  EXPECT_EQ(app.history, std::vector<std::string>{"typed in 20000101-000000"});

  std::set<std::string> after = names_in(sessions);
  EXPECT_EQ(after.size(), 10u);
  EXPECT_FALSE(after.count("20000101-000000.json"));
  std::vector<std::string> added;
  for (const auto& n : after) {
    if (!before.count(n)) added.push_back(n);
  }
  ASSERT_EQ(added.size(), 1u);
  auto saved = session::load_session(added[0].substr(0, added[0].size() - 5));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->messages,
            (std::vector<ChatMessage>{{ChatMessageKind::User, "unsaved work"}, {ChatMessageKind::Assistant, "reply"}}));
  EXPECT_EQ(saved->input_history, (std::vector<std::string>{"unsaved work", "/resume 20000101-000000"}));
  EXPECT_EQ(saved->total_input_tokens, 5u);
}

// Files cannot grow while the limit is zero, even for root; reading still works.
class NoFileGrowth {
 public:
  NoFileGrowth() {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit zero = old_;
    zero.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &zero);
  }
  ~NoFileGrowth() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(Resume, AFailedSaveKeepsTheChat) {
  write_session("20250101-120000", 2);
  const std::vector<ChatMessage> chat = {{ChatMessageKind::User, "unsaved work"}};
  app.messages = chat;
  app.history = {"unsaved work"};
  {
    NoFileGrowth limit;
    app.resume_session("20250101-120000");
  }
  std::vector<ChatMessage> expected = chat;
  expected.push_back({ChatMessageKind::Error, "Save failed: Write error: " + core::os_error_text(EFBIG)});
  EXPECT_EQ(app.messages, expected);
  EXPECT_EQ(app.history, std::vector<std::string>{"unsaved work"});
  EXPECT_EQ(names_in(sessions), std::set<std::string>{"20250101-120000.json"});
}

TEST_F(Resume, NotFoundSavesNothing) {
  app.messages = {{ChatMessageKind::User, "unsaved work"}};
  app.resume_session("nothere");
  EXPECT_FALSE(fs::exists(sessions));
}

}  // namespace
}  // namespace qh::tui
