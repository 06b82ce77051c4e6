#include "tui/export.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(*path, (dir_.path() / "notes").string());
  EXPECT_EQ(test::read_file(dir_.path() / "notes"),
            "# QuillHarbour Conversation\n\n## User\nhi *there*\nline two\n\n## Assistant\n# not a heading\n\n"
            "**Tool Call:** `read_file(`a`)`\n\n**Tool Result:** ok\n\n*Status: Thinking...*\n\n**Error:** bad\n\n"
            "*Model: Gemini*\n\n");
  // Writing again replaces the file.
  ASSERT_TRUE(save_conversation_markdown({}, "notes").ok());
  EXPECT_EQ(test::read_file(dir_.path() / "notes"), "# QuillHarbour Conversation\n\n");
}

TEST_F(ExportTest, DefaultNameIsTheLocalTime) {
  auto path = save_conversation_markdown({{ChatMessageKind::User, "x"}}, std::nullopt);
  ASSERT_TRUE(path.ok()) << path.error();
  const fs::path p(*path);
  EXPECT_EQ(p.parent_path(), dir_.path());
  EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(R"(qhb-conversation-\d{8}-\d{6}\.md)")))
      << *path;
  EXPECT_EQ(test::read_file(p), "# QuillHarbour Conversation\n\n## User\nx\n\n");
}

TEST_F(ExportTest, RefusedAndFailingNames) {
  for (const char* name : {"a/b", "a\\b", "..", "x..y", "../up.md"}) {
    auto r = save_conversation_markdown({}, std::string(name));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "Filename cannot contain path separators or '..'") << name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 0);
  EXPECT_TRUE(save_conversation_markdown({}, ".hidden").ok());

  fs::create_directory(dir_.path() / "folder");
  auto r = save_conversation_markdown({}, "folder");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to write " + (dir_.path() / "folder").string() + ": Is a directory (os error 21)");
}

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
