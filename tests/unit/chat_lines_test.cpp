/*
 * Tests message_lines, which turns a chat message into styled terminal lines: assistant replies
 * re-flow by words to a limit in cells, other kinds split only at line breaks under a prefix, and
 * tool calls stay on a single row with breaks drawn as ↵. Every message ends with an empty line,
 * and message_line_count must equal the number of lines message_lines builds. wrap_limit turns a
 * terminal width into that limit.
 */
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

// Joins each line's span texts, dropping styles, so cases compare only what shows.
std::vector<std::string> shown(const std::vector<term::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::string s;
    for (const auto& span : line.spans) s += span.text;
    out.push_back(s);
  }
  return out;
}

// At limit 20 a line that fits is kept verbatim, inner spaces and indentation included; a longer
// one collapses white space and packs words greedily, and a word wider than the limit is cut into
// limit-wide pieces without splitting clusters. E.g. "  indented  text ok" is 19 cells and stays,
// while "  indented  text  ok" is 20, over the first line's 19, so it becomes "indented text ok".
TEST(ChatLines, AssistantRepliesReflowOnlyPastTheLimitInCells) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;  // without the empty line that follows every message
  };
  const std::string e = "\xC3\xA9";  // é: two bytes, one character
  const std::string ideographic_space = "\xE3\x80\x80";
  const std::string ten = "一二三四五六七八九十";  // 20 cells in 10 characters
  // 45 characters, so at 20 cells it splits into 20, 20 and 5, and the last piece takes " now"
  // after it.
  const std::string url = "https://example.com/" + repeat("a", 25);
  const Case cases[] = {
      // The first line, behind the wider prefix, has one cell less: 19.
      {"a first line of exactly its limit stays verbatim", "  indented  text ok", {"🫐   indented  text ok"}},
      {"one more re-flows", "  indented  text  ok", {"🫐 indented text ok"}},
      {"a later line of exactly the limit stays verbatim", "x\n  indented  text  ok", {"🫐 x", "    indented  text  ok"}},
      {"one more re-flows there", "x\n  indented  text  ok!", {"🫐 x", "  indented text ok!"}},
      {"greedy", "aaaa bbbb cccc dddd eeee ffff", {"🫐 aaaa bbbb cccc dddd", "  eeee ffff"}},
      {"a word that lands on the first line's limit joins", "aaaaaaaa bbbbbbbbbb c", {"🫐 aaaaaaaa bbbbbbbbbb", "  c"}},
      {"a word that would pass it starts the next line", "aaaaaaaa bbbbbbbbbbQ c", {"🫐 aaaaaaaa", "  bbbbbbbbbbQ c"}},
      {"a word that lands on a later line's limit joins", "x\naaaaaaaaa bbbbbbbbbb c",
       {"🫐 x", "  aaaaaaaaa bbbbbbbbbb", "  c"}},
      {"a word as wide as the limit is cut on the first line", repeat("c", 19) + "Z", {"🫐 " + repeat("c", 19), "  Z"}},
      {"a word past the limit is cut, later words join its rest", "short " + repeat("y", 25) + " end",
       {"🫐 short", "  " + repeat("y", 20), "  yyyyy end"}},
      {"several lines and a blank one", "first\n\nthird\r\nfourth\n", {"🫐 first", "  ", "  third", "  fourth"}},
      {"empty", "", {"🫐 "}},
      {"a long blank line vanishes", "ok\n" + repeat(" ", 25), {"🫐 ok"}},
      {"nothing but a long blank line", repeat(" ", 25), {"🫐 "}},
      {"characters, not bytes", repeat(e + e + " ", 6) + e, {"🫐 " + repeat(e + e + " ", 6) + e}},
      {"characters past the limit", repeat(e + e + " ", 6) + e + e, {"🫐 " + repeat(e + e + " ", 5) + e + e, "  " + e + e}},
      {"any Unicode white space separates",
       repeat("a", 10) + ideographic_space + repeat("b", 10) + ideographic_space + "c",
       {"🫐 " + repeat("a", 10), "  " + repeat("b", 10) + " c"}},
      // Measured in cells: wide characters and emoji take two.
      {"ten wide characters fill a later line", "x\n" + ten, {"🫐 x", "  " + ten}},
      {"one more is re-flowed", "x\n" + ten + "百", {"🫐 x", "  " + ten, "  百"}},
      {"on the first line nine fit", ten, {"🫐 一二三四五六七八九", "  十"}},
      {"words joined while the cells fit", "你好世界 你好世界 你好世界", {"🫐 你好世界 你好世界", "  你好世界"}},
      {"a wide glyph that would pass the limit starts the next piece", "a" + ten,
       {"🫐 a一二三四五六七八九", "  十"}},
      {"emoji take two cells", "x\n" + repeat("🎉", 11), {"🫐 x", "  " + repeat("🎉", 10), "  🎉"}},
      {"the first piece of a wide word fits the first line", repeat("🎉", 11), {"🫐 " + repeat("🎉", 9), "  🎉🎉"}},
      {"clusters are never split", "x\n" + repeat("⚙️", 11), {"🫐 x", "  " + repeat("⚙️", 10), "  ⚙️"}},
      {"a long URL is cut into pieces that fit", "see " + url + " now",
       {"🫐 see", "  " + url.substr(0, 20), "  " + url.substr(20, 20), "  aaaaa now"}},
      {"a word wider than the limit after words", "漢字 " + repeat("字", 25) + " 終",
       {"🫐 漢字", "  " + repeat("字", 10), "  " + repeat("字", 10), "  " + repeat("字", 5) + " 終"}},
      {"invalid bytes are cut as they show", repeat("\xFF", 25),
       {"🫐 " + repeat("\xEF\xBF\xBD", 19), "  " + repeat("\xEF\xBF\xBD", 6)}},
      // A tab reaches the next stop, every 4 cells from the start of the line's text.
      {"tabs at their stops", "\tfirst\n\t\tnested\nab\tc\n一\tb",
       {"🫐     first", "          nested", "  ab  c", "  一  b"}},
      {"a tab counts its cells towards the limit", "x\n\t" + repeat("a", 16), {"🫐 x", "      " + repeat("a", 16)}},
      {"so one more re-flows, dropping the tab", "x\n\t" + repeat("a", 17), {"🫐 x", "  " + repeat("a", 17)}},
      {"and a short first line with a tab", "\t" + repeat("a", 16), {"🫐 " + repeat("a", 16)}},
  };
  for (const auto& c : cases) {
    const ChatMessage m{Kind::Assistant, c.text};
    const auto lines = message_lines(m, 20);
    auto want = c.lines;
    want.push_back("");
    EXPECT_EQ(shown(lines), want) << c.name;
    EXPECT_EQ(message_line_count(m, 20), lines.size()) << c.name;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      // All lines but the trailing empty one, prefix included, use the assistant text colour.
      for (const auto& span : lines[i].spans) EXPECT_EQ(span.style, term::fg(term::Color::rgb(200, 210, 230))) << c.name;
    }
  }

  // The limit is the width minus 2 but never below 20: 22 gives 20, 23 gives 21 and 100 gives 98.
  const std::pair<std::uint16_t, std::size_t> limits[] = {{0, 20}, {10, 20}, {22, 20}, {23, 21}, {100, 98}};
  for (auto [width, limit] : limits) EXPECT_EQ(wrap_limit(width), limit) << width;
}

// Other kinds never re-flow: an over-long line stays whole, CR LF is one break, a final newline
// adds no line, and later lines are indented by the prefix's cell width, e.g. three spaces under
// "👤 ".
TEST(ChatLines, OtherKindsSplitAtLineBreaksUnderTheirPrefix) {
  struct Case {
    Kind kind;
    std::string prefix;  // of the first line; later lines are indented by its width
  };
  const Case cases[] = {
      {Kind::User, "👤 "}, {Kind::ToolResult, "  ✅ "}, {Kind::Status, "  💬 "}, {Kind::Error, "⚠️  "}, {Kind::ModelInfo, ""},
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
  // An empty message still shows its prefix line before the trailing empty one.
  EXPECT_EQ(shown(message_lines(empty, 20)), (std::vector<std::string>{"  💬 ", ""}));
  EXPECT_EQ(message_line_count(empty, 20), 2u);
}

// Each "\n", or "\r\n" taken together, becomes one ↵, while a CR not followed by LF stays in the
// text; even past the limit the row is not split, so the count is 2 in every case.
TEST(ChatLines, ToolCallStaysOnOneRowWithItsLineBreaksShown) {
  const std::pair<std::string, std::string> cases[] = {
      {"write_file(content=0\n1\n2\n, path=n.txt)", "write_file(content=0↵1↵2↵, path=n.txt)"},
      {"f(a=x\r\ny)", "f(a=x↵y)"},           // CR LF is one break
      {"f(a=x\r\r\ny\rz)", "f(a=x\r↵y\rz)"},  // a lone CR is no break: the buffer shows it as a control
      {"\n\n", "↵↵"},
      {"", ""},
  };
  for (const auto& [text, row] : cases) {
    const ChatMessage m{Kind::ToolCall, text};
    const auto lines = message_lines(m, 20);
    EXPECT_EQ(shown(lines), (std::vector<std::string>{"  🔩 " + row, ""})) << text;
    EXPECT_EQ(message_line_count(m, 20), 2u) << text;
    for (const auto& span : lines[0].spans) EXPECT_EQ(span.style, term::fg(term::Color::rgb(100, 180, 140))) << text;
  }
}

// Stops lie every four cells from where a line's text begins, after any prefix: "一\t\td" gives 一
// two cells, then 2 and 4 spaces to reach 8. In a call's row "f(a=↵" is five cells, so the tab
// adds three.
TEST(ChatLines, TabsReachTheirStopsFromTheStartOfEachLinesText) {
  const std::pair<Kind, std::string> prefixes[] = {
      {Kind::User, "👤 "},       {Kind::ToolResult, "  ✅ "}, {Kind::Status, "  💬 "},
      {Kind::Error, "⚠️  "},     {Kind::ModelInfo, ""},
  };
  for (const auto& [kind, prefix] : prefixes) {
    const ChatMessage m{kind, "a\tb\n\tc\n一\t\td"};
    const std::string indent(term::cell_width(prefix), ' ');
    EXPECT_EQ(shown(message_lines(m, 20)),
              (std::vector<std::string>{prefix + "a   b", indent + "    c", indent + "一      d", ""}))
        << prefix;
  }
  // A call's row counts its stops from the start of its text, the breaks shown as one cell each.
  EXPECT_EQ(shown(message_lines(ChatMessage{Kind::ToolCall, "f(a=\n\tx)"}, 20)),
            (std::vector<std::string>{"  🔩 f(a=↵   x)", ""}));
}

}  // namespace
}  // namespace qh::tui
