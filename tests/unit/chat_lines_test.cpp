#include "tui/view/chat_lines.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/text.h"

namespace qh::tui {
namespace {

using Kind = session::ChatMessageKind;
using session::ChatMessage;
using test::repeat;

std::vector<std::string> shown(const std::vector<term::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::string s;
    for (const auto& span : line.spans) s += span.text;
    out.push_back(s);
  }
  return out;
}

TEST(ChatLines, AssistantRepliesReflowOnlyPastTheLimitInCells) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;  // without the empty line that follows every message
  };
  const std::string e = "\xC3\xA9";  // é: two bytes, one character
  const std::string ideographic_space = "\xE3\x80\x80";
  const std::string ten = "一二三四五六七八九十";  // 20 cells in 10 characters
  const std::string url = "https://example.com/" + repeat("a", 25);
  const Case cases[] = {
      {"exactly the limit stays verbatim", "  indented  text  ok", {"🫐   indented  text  ok"}},
      {"one more re-flows", "  indented  text  ok!", {"🫐 indented text ok!"}},
      {"greedy", "aaaa bbbb cccc dddd eeee ffff", {"🫐 aaaa bbbb cccc dddd", "  eeee ffff"}},
      {"a word that lands on the limit joins", "aaaaaaaaa bbbbbbbbbb c", {"🫐 aaaaaaaaa bbbbbbbbbb", "  c"}},
      {"a word past the limit is cut, later words join its rest", "short " + repeat("y", 25) + " end",
       {"🫐 short", "  " + repeat("y", 20), "  yyyyy end"}},
      {"several lines and a blank one", "first\n\nthird\r\nfourth\n", {"🫐 first", "  ", "  third", "  fourth"}},
      {"empty", "", {"🫐 "}},
      {"a long blank line vanishes", "ok\n" + repeat(" ", 25), {"🫐 ok"}},
      {"nothing but a long blank line", repeat(" ", 25), {"🫐 "}},
      {"characters, not bytes", repeat(e + e + " ", 6) + e + e, {"🫐 " + repeat(e + e + " ", 6) + e + e}},
      {"characters past the limit", repeat(e + e + " ", 7), {"🫐 " + repeat(e + e + " ", 6) + e + e}},
      {"any Unicode white space separates",
       repeat("a", 10) + ideographic_space + repeat("b", 10) + ideographic_space + "c",
       {"🫐 " + repeat("a", 10), "  " + repeat("b", 10) + " c"}},
      // Measured in cells: wide characters and emoji take two.
      {"ten wide characters fill the limit", ten, {"🫐 " + ten}},
      {"one more is re-flowed", ten + "百", {"🫐 " + ten, "  百"}},
      {"words joined while the cells fit", "你好世界 你好世界 你好世界", {"🫐 你好世界 你好世界", "  你好世界"}},
      {"a wide glyph that would pass the limit starts the next piece", "a" + ten,
       {"🫐 a一二三四五六七八九", "  十"}},
      {"emoji take two cells", repeat("🎉", 11), {"🫐 " + repeat("🎉", 10), "  🎉"}},
      {"clusters are never split", repeat("⚙️", 11), {"🫐 " + repeat("⚙️", 10), "  ⚙️"}},
      {"a long URL is cut into pieces that fit", "see " + url + " now",
       {"🫐 see", "  " + url.substr(0, 20), "  " + url.substr(20, 20), "  aaaaa now"}},
      {"a word wider than the limit after words", "漢字 " + repeat("字", 25) + " 終",
       {"🫐 漢字", "  " + repeat("字", 10), "  " + repeat("字", 10), "  " + repeat("字", 5) + " 終"}},
      {"invalid bytes are cut as they show", repeat("\xFF", 25),
       {"🫐 " + repeat("\xEF\xBF\xBD", 20), "  " + repeat("\xEF\xBF\xBD", 5)}},
  };
  for (const auto& c : cases) {
    const ChatMessage m{Kind::Assistant, c.text};
    const auto lines = message_lines(m, 20);
    auto want = c.lines;
    want.push_back("");
    EXPECT_EQ(shown(lines), want) << c.name;
    EXPECT_EQ(message_line_count(m, 20), lines.size()) << c.name;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      for (const auto& span : lines[i].spans) EXPECT_EQ(span.style, term::fg(term::Color::rgb(200, 210, 230))) << c.name;
    }
  }

  const std::pair<std::uint16_t, std::size_t> limits[] = {{0, 20}, {10, 20}, {22, 20}, {23, 21}, {100, 98}};
  for (auto [width, limit] : limits) EXPECT_EQ(wrap_limit(width), limit) << width;
}

TEST(ChatLines, OtherKindsSplitAtLineBreaksUnderTheirPrefix) {
  struct Case {
    Kind kind;
    std::string prefix;  // of the first line; later lines are indented by its width
  };
  const Case cases[] = {
      {Kind::User, "👤 "},       {Kind::ToolCall, "  🔩 "}, {Kind::ToolResult, "  ✅ "},
      {Kind::Status, "  💬 "},   {Kind::Error, "⚠️  "},     {Kind::ModelInfo, ""},
  };
  const std::string long_line = "b " + repeat("x", 50);  // not wrapped: the edge cuts it
  for (const auto& c : cases) {
    const ChatMessage m{c.kind, "a\r\n" + long_line + "\n\nd\n"};
    const auto lines = message_lines(m, 20);
    const std::string indent(term::cell_width(c.prefix), ' ');
    ASSERT_EQ(shown(lines), (std::vector<std::string>{c.prefix + "a", indent + long_line, indent, indent + "d", ""}))
        << c.prefix;
    EXPECT_EQ(message_line_count(m, 20), lines.size()) << c.prefix;
    // Later lines in the kind's text colour and modifiers.
    EXPECT_EQ(lines[1].spans.back().style, lines[0].spans.back().style) << c.prefix;
  }
  const ChatMessage empty{Kind::Status, ""};
  EXPECT_EQ(shown(message_lines(empty, 20)), (std::vector<std::string>{"  💬 ", ""}));
  EXPECT_EQ(message_line_count(empty, 20), 2u);
}

}  // namespace
}  // namespace qh::tui
