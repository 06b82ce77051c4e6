/*
 * Drives save_conversation_markdown and last_assistant_text from a fixture that runs each test
 * inside a fresh temporary working directory, so exports land there and can be read back. The
 * tests pin down the Markdown block each message kind becomes, the local-time default filename,
 * the error texts for refused names and failed writes, and that a link planted under the target
 * name never lets the export change the file it points to. Failures are checked through ok() and
 * error(), whose text ends in the OS message and its os error number.
 */
#include "tui/commands/export.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qh::tui {
namespace {

namespace fs = std::filesystem;
using session::ChatMessage;
using session::ChatMessageKind;

// cwd_ is declared after dir_ so its initializer reads a directory that already exists; members
// are destroyed in reverse order, so cwd_ goes before dir_.
class ExportTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
};

TEST_F(ExportTest, EveryKindHasItsBlock) {
  const std::vector<ChatMessage> chat = {
      {ChatMessageKind::User, "hi *there*\nline two"},
      {ChatMessageKind::Assistant, "# not a heading"},
      {ChatMessageKind::ToolCall, "read_file(`a`)"},
      {ChatMessageKind::ToolResult, "ok"},
      {ChatMessageKind::Status, "Thinking..."},
      {ChatMessageKind::Error, "bad"},
      {ChatMessageKind::ModelInfo, "Gemini"},
  };
  auto path = save_conversation_markdown(chat, "notes");
  ASSERT_TRUE(path.ok()) << path.error();
  // The file goes into the working directory under the name exactly as given, with no extension
  // added, and its full path is returned.
  EXPECT_EQ(*path, (dir_.path() / "notes").string());
  // Message text is copied without escaping; each kind gets its own prefix or wrapping, and every
  // block ends with a blank line.
  EXPECT_EQ(test::read_file(dir_.path() / "notes"),
            "# QuillHarbour Conversation\n\n## User\nhi *there*\nline two\n\n## Assistant\n# not a heading\n\n"
            "**Tool Call:** `read_file(`a`)`\n\n**Tool Result:** ok\n\n*Status: Thinking...*\n\n**Error:** bad\n\n"
            "*Model: Gemini*\n\n");
  // Writing again replaces the file.
  ASSERT_TRUE(save_conversation_markdown({}, "notes").ok());
  // An empty chat leaves only the title.
  EXPECT_EQ(test::read_file(dir_.path() / "notes"), "# QuillHarbour Conversation\n\n");
}

TEST_F(ExportTest, DefaultNameIsTheLocalTime) {
  auto path = save_conversation_markdown({{ChatMessageKind::User, "x"}}, std::nullopt);
  ASSERT_TRUE(path.ok()) << path.error();
  const fs::path p(*path);
  EXPECT_EQ(p.parent_path(), dir_.path());
  // The default name is the prefix plus eight date digits and six time digits, placed in the
  // working directory.
  EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(R"(qhb-conversation-\d{8}-\d{6}\.md)")))
      << *path;
  EXPECT_EQ(test::read_file(p), "# QuillHarbour Conversation\n\n## User\nx\n\n");
}

TEST_F(ExportTest, RefusedAndFailingNames) {
  // "x..y" shows that '..' anywhere in the name is refused, not only as a whole component, and a
  // backslash counts as a separator too.
  for (const char* name : {"a/b", "a\\b", "..", "x..y", "../up.md"}) {
    auto r = save_conversation_markdown({}, std::string(name));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "Filename cannot contain path separators or '..'") << name;
  }
  // Refused names create nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 0);
  // A leading dot on its own is allowed.
  EXPECT_TRUE(save_conversation_markdown({}, ".hidden").ok());

  fs::create_directory(dir_.path() / "folder");
  auto r = save_conversation_markdown({}, "folder");
  ASSERT_FALSE(r.ok());
  // Opening a directory for writing fails with EISDIR, and the message carries the full path.
  EXPECT_EQ(r.error(), "Failed to write " + (dir_.path() / "folder").string() + ": Is a directory (os error 21)");
}

// The default name is foreseeable: whatever is planted under the names of the next seconds (or
// under a name the user types) must not take the export anywhere else.
TEST_F(ExportTest, NeverWritesThroughALinkPlantedUnderTheName) {
  const fs::path victim = dir_.path() / "outside" / "victim";
  const fs::path fresh = dir_.path() / "outside" / "fresh";  // a dangling link's target
  enum class Plant { SymbolicLink, DanglingLink, HardLink };
  struct Case {
    const char* name;
    Plant plant;
    bool default_name;
    std::string error;  // after "Failed to write {path}: "; empty: written
  } cases[] = {
      {"link, default name", Plant::SymbolicLink, true, "Too many levels of symbolic links (os error 40)"},
      {"dangling link, default name", Plant::DanglingLink, true, "Too many levels of symbolic links (os error 40)"},
      {"hard link, default name", Plant::HardLink, true, ""},
      {"link, given name", Plant::SymbolicLink, false, "Too many levels of symbolic links (os error 40)"},
      {"hard link, given name", Plant::HardLink, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("outside/victim", "victim\n");
    fs::remove(fresh);
    // Every default name from a second ago to a minute ahead, as the model can prepare them.
    std::vector<std::string> names;
    if (c.default_name) {
      const std::time_t now = std::time(nullptr);
      // now-1 through now+60 gives 62 names, covering a clock tick just before the call and any
      // second the call may land in.
      for (std::time_t s = now - 1; s <= now + 60; ++s) {
        std::tm local{};
        localtime_r(&s, &local);
        char buf[64];
        std::strftime(buf, sizeof buf, "qhb-conversation-%Y%m%d-%H%M%S.md", &local);
        names.emplace_back(buf);
      }
    } else {
      names.emplace_back("notes.md");
    }
    // Each name is planted as a link to victim, a link to the absent fresh, or a second name for
    // victim's inode.
    for (const auto& n : names) {
      if (c.plant == Plant::SymbolicLink) fs::create_symlink(victim, dir_.path() / n);
      if (c.plant == Plant::DanglingLink) fs::create_symlink(fresh, dir_.path() / n);
      if (c.plant == Plant::HardLink) fs::create_hard_link(victim, dir_.path() / n);
    }
    auto r = save_conversation_markdown({{ChatMessageKind::User, "x"}},
                                        c.default_name ? std::nullopt : std::optional<std::string>("notes.md"));
    // Hard links succeed: the name ends up holding the export while victim keeps its bytes, so the
    // planted inode is not written into.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(test::read_file(*r), "# QuillHarbour Conversation\n\n## User\nx\n\n");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().starts_with("Failed to write " + dir_.path().string() + "/")) << r.error();
      EXPECT_TRUE(r.error().ends_with(": " + c.error)) << r.error();
    }
    // Holds in every case, whether the export succeeded or failed.
    EXPECT_EQ(test::read_file(victim), "victim\n");
    // A dangling link's target is never created.
    EXPECT_FALSE(fs::exists(fresh));
    // Clearing the plants lets the next case reuse the same names.
    for (const auto& n : names) fs::remove(dir_.path() / n);
  }
}

// The newest Assistant message wins even when later messages of other kinds follow; no Assistant
// message at all gives nullopt.
TEST(LastAssistantText, NewestAssistantOnly) {
  EXPECT_EQ(last_assistant_text({}), std::nullopt);
  EXPECT_EQ(last_assistant_text({{ChatMessageKind::Status, "s"}, {ChatMessageKind::ToolResult, "t"}}), std::nullopt);
  EXPECT_EQ(last_assistant_text({{ChatMessageKind::Assistant, "old"},
                                 {ChatMessageKind::Assistant, "new"},
                                 {ChatMessageKind::Status, "later"},
                                 {ChatMessageKind::User, "u"}}),
            "new");
}

}  // namespace
}  // namespace qh::tui
