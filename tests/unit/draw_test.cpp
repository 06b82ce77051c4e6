/*
 * Unit tests for drawing the screen from an App: each test renders into an off-screen buffer and
 * checks row text, cell styles and the cursor. DrawTest points XDG_CONFIG_HOME at an empty folder
 * so the context gauge finds no config.json. It also gives its DrawCache a clock that returns the
 * fixture's wall value, which picks the spinner frame. The cache is shared by all renders in a
 * test, which lets tests check both that only visible messages are built and that edits, new
 * widths and cleared lists still show. The welcome test fixes the layout: three header rows on
 * top, then the chat rows, the three-row input box, and the status line on the last row.
 */
#include "tui/view/draw.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/text.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace qh::tui {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;
using term::Color;
using term::NamedColor;
using term::Rect;
using term::Style;
using test::repeat;
using Kind = ChatMessageKind;

Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Color::rgb(r, g, b); }

// `s` padded with spaces to `width` columns.
std::string pad(std::string s, std::size_t width) {
  const std::size_t w = core::display_width(s);
  if (w < width) s.append(width - w, ' ');
  return s;
}

// `s` centred in `width` columns, the odd column to the right.
std::string centre(const std::string& s, std::size_t width) {
  return pad(std::string((width - core::display_width(s)) / 2, ' ') + s, width);
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// One rendered frame: the cell buffer, plus the cursor position the frame asked for (none when it
// is hidden).
struct Screen {
  term::Buffer buf;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor;

  std::string row(std::uint16_t y) const { return buf.row_text(y); }
  // Symbols of cells [x0, x1) of row y.
  std::string text(std::uint16_t y, std::uint16_t x0, std::uint16_t x1) const {
    std::string s;
    for (std::uint16_t x = x0; x < x1; ++x) s += buf.at(x, y).symbol;
    return s;
  }
  // A chat row without its side borders and trailing blanks.
  std::string chat(std::uint16_t y) const { return rtrim(text(y, 1, buf.area().width - 1)); }
  const Style& style(std::uint16_t x, std::uint16_t y) const { return buf.at(x, y).style; }
};

class DrawTest : public ::testing::Test {
 protected:
  test::TempDir dir;  // an empty configuration folder: the gauge's default scale
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.str().c_str()};
  // The time the cache's clock reports. Tests set it to choose a spinner frame.
  system_clock::time_point wall{};
  // The lambda reads wall each time it is called, so later assignments take effect at the next
  // render.
  DrawCache cache{[this] { return wall; }};

  // Renders into a fresh w by h buffer with the fixture's shared cache, then records where the
  // frame placed the cursor.
  Screen render(const App& app, std::uint16_t w, std::uint16_t h) {
    Screen s{term::Buffer(Rect{0, 0, w, h}), std::nullopt};
    term::Frame frame(s.buf);
    draw(frame, app, cache);
    s.cursor = frame.cursor();
    return s;
  }
};

// On a 60 by 16 screen with no messages, the chat area shows a centred welcome, and the input box
// shows a grey placeholder with the cursor at column 1 of row 13.
TEST_F(DrawTest, WelcomeViewOnAnEmptyChat) {
  App app;
  const Screen s = render(app, 60, 16);
  const std::string title = " 🫐 QuillHarbour ";
  // The title is centred in the 58 columns between the corners, with the odd column going to the
  // right-hand run of lines.
  const std::size_t left = (58 - core::display_width(title)) / 2;
  const std::vector<std::string> want = {
      "┌" + repeat("─", left) + title + repeat("─", 58 - left - core::display_width(title)) + "┐",
      "│" + centre("✨ Ready", 58) + "│",
      "└" + repeat("─", 58) + "┘",
      "│" + pad("", 58) + "│",
      "│" + pad("", 58) + "│",
      "│" + centre(" qhb", 58) + "│",
      "│" + centre("QuillHarbour v0.12.4", 58) + "│",
      "│" + centre("Your tiny coding buddy", 58) + "│",
      "│" + pad("", 58) + "│",
      "│" + centre("  Type a message  |  /help  |  /  for commands", 58) + "│",
      "│" + pad("", 58) + "│",
      "│" + centre("  Ctrl+C/D quit  |  Ctrl+L clear  |  up/down history", 58) + "│",
      "┌ > " + repeat("─", 55) + "┐",
      "│" + pad("Ask me anything or type / for commands...", 58) + "│",
      "└" + repeat("─", 58) + "┘",
      pad("QuillHarbour v0.12.4", 60 - core::display_width("💡 Ctrl+C/D: quit | /help")) + "💡 Ctrl+C/D: quit | /help",
  };
  for (std::uint16_t y = 0; y < want.size(); ++y) EXPECT_EQ(s.row(y), want[y]) << "row " << y;
  EXPECT_EQ(s.cursor, std::make_pair(std::uint16_t{1}, std::uint16_t{13}));

  // The initials, one colour each, bold.
  const std::uint16_t q = static_cast<std::uint16_t>(1 + s.chat(5).find('q'));
  const Color initials[] = {rgb(100, 160, 255), rgb(120, 175, 255), rgb(140, 190, 255)};
  for (std::uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.style(q + i, 5).fg, initials[i]) << i;
    EXPECT_TRUE(s.style(q + i, 5).bold) << i;
  }
  const std::uint16_t banner = static_cast<std::uint16_t>(1 + s.chat(6).find('Q'));
  EXPECT_EQ(s.style(banner, 6).fg, rgb(100, 160, 255));
  EXPECT_TRUE(s.style(banner, 6).bold);
  const std::uint16_t tagline = static_cast<std::uint16_t>(1 + s.chat(7).find('Y'));
  EXPECT_EQ(s.style(tagline, 7).fg, rgb(80, 90, 120));
  EXPECT_TRUE(s.style(tagline, 7).italic);
  const std::uint16_t bar = static_cast<std::uint16_t>(1 + s.chat(9).find('|'));
  EXPECT_EQ(s.style(bar, 9).fg, rgb(80, 90, 120));
  EXPECT_EQ(s.style(bar + 3, 9).fg, rgb(140, 150, 180));  // "/help"
  // The chat background, the chat border, the header background, the header border, the
  // placeholder with its box background, and the status line's colours.
  EXPECT_EQ(s.style(5, 4).bg, rgb(15, 17, 26));
  EXPECT_EQ(s.style(0, 4).fg, rgb(60, 80, 120));
  EXPECT_EQ(s.style(5, 1).bg, rgb(25, 35, 60));
  EXPECT_EQ(s.style(0, 0).fg, rgb(80, 140, 255));
  EXPECT_EQ(s.style(3, 13).fg, Color::of(NamedColor::DarkGray));
  EXPECT_EQ(s.style(3, 13).bg, rgb(20, 25, 40));
  EXPECT_EQ(s.style(0, 15).fg, rgb(160, 170, 190));
  EXPECT_EQ(s.style(0, 15).bg, rgb(30, 35, 50));

  // The first message replaces the welcome view.
  app.push(Kind::User, "hello");
  const Screen one = render(app, 60, 16);
  EXPECT_EQ(one.chat(3), "👤 hello");
  // With a message present, the welcome rows are blank.
  for (std::uint16_t y = 4; y < 12; ++y) EXPECT_EQ(one.chat(y), "") << y;
}

// Each kind has its own prefix, colour and emphasis, checked on the last cell of its text. Because
// every message is followed by an empty line, message i starts on row 3 + 2i.
TEST_F(DrawTest, EachMessageKindHasItsLine) {
  struct Case {
    Kind kind;
    std::string text, row;
    Color colour;
    bool bold, italic;
  };
  const Case cases[] = {
      {Kind::User, "hi there", "👤 hi there", rgb(130, 170, 255), false, false},
      {Kind::Assistant, "reply", "🫐 reply", rgb(200, 210, 230), false, false},
      {Kind::ToolCall, "read_file a.txt", "  🔩 read_file a.txt", rgb(100, 180, 140), false, false},
      {Kind::ToolResult, "12 lines", "  ✅ 12 lines", rgb(140, 150, 170), false, false},
      {Kind::Status, "Cancelled.", "  💬 Cancelled.", rgb(180, 160, 100), false, true},
      {Kind::Error, "bad key", "⚠️  bad key", rgb(255, 120, 120), true, false},
      {Kind::ModelInfo, "model: x", "model: x", rgb(80, 140, 255), false, false},
  };
  App app;
  for (const auto& c : cases) app.push(c.kind, c.text);
  app.push(Kind::ToolResult, "one\nrow");  // split at the break, the second line indented
  app.push(Kind::User, "after");
  const Screen s = render(app, 40, 26);  // 19 rows of chat: every line fits
  for (std::uint16_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The chat starts at row 3, below the three header rows.
    const auto y = static_cast<std::uint16_t>(3 + 2 * i);
    EXPECT_EQ(s.chat(y), c.row);
    EXPECT_EQ(s.chat(y + 1), "") << "an empty line after every message";
    const auto last = static_cast<std::uint16_t>(core::display_width(c.row));  // the text's last cell
    EXPECT_EQ(s.style(last, y).fg, c.colour) << c.row;
    EXPECT_EQ(s.style(last, y).bold, c.bold) << c.row;
    EXPECT_EQ(s.style(last, y).italic, c.italic) << c.row;
  }
  EXPECT_TRUE(s.style(1, 3).bold) << "the user prefix is bold";
  EXPECT_EQ(s.style(1, 3).fg, rgb(130, 170, 255));
  EXPECT_EQ(s.style(1, 5).fg, rgb(200, 210, 230)) << "the reply prefix has the reply's colour";
  // The two-line result takes rows 17 and 18 and its blank line row 19, which moves the next
  // message to row 20.
  EXPECT_EQ(s.chat(17), "  ✅ one");
  EXPECT_EQ(s.chat(18), "     row");
  EXPECT_EQ(s.chat(20), "👤 after");

  // Long lines of any kind are cut at the edge, never wrapped.
  App wide;
  wide.push(Kind::User, repeat("w", 60));
  const Screen cut = render(wide, 40, 12);
  // 38 inner columns hold the 3-cell user prefix plus 35 letters.
  EXPECT_EQ(cut.chat(3), "👤 " + repeat("w", 35));
  EXPECT_EQ(cut.chat(4), "");
}

TEST_F(DrawTest, NarrowChatWrapsAtTwenty) {
  App app;
  // The first line of a reply has one cell less than the limit of 20, behind its wider prefix.
  app.push(Kind::Assistant, "abcdefghij klmnopqr");  // 19 characters: verbatim, cut at the edge
  app.push(Kind::Assistant, "abcdefghij klmnopqrs");  // 20: re-flowed at 19, not at 7
  const Screen s = render(app, 12, 14);  // chat inner width 10
  // Rows are cut to the 10 inner columns: 7 letters fit after the 3-cell prefix and 8 after the
  // 2-cell indent.
  EXPECT_EQ(s.chat(3), "🫐 abcdefg");
  EXPECT_EQ(s.chat(4), "");
  EXPECT_EQ(s.chat(5), "🫐 abcdefg");
  EXPECT_EQ(s.chat(6), "  klmnopqr");
  EXPECT_EQ(s.chat(7), "");
}

// Each line break starts a new row. Later rows are indented past the prefix: 5 cells for status
// and tool results, 4 for errors, with the line's own leading spaces kept. CRLF counts as one
// break, and a final break adds no row. A long line is cut at the edge rather than wrapped.
TEST_F(DrawTest, TextsWithLineBreaksAreDrawnLineByLine) {
  App app;
  app.push(Kind::Status,
           "Recent sessions:\n\n  20260102-090000 | 2026-01-02 09:00:00 | /home/u/p | 3 msgs\n"
           "  20250101-120000 | 2025-01-01 12:00:00 | /home/u/q | 12 msgs\n\nUse /resume <id> to restore a session.");
  app.push(Kind::ToolResult, "a\r\nb\nc\n");
  app.push(Kind::Error, "Request failed\n" + repeat("detail ", 20));
  const Screen s = render(app, 70, 21);  // 14 chat rows for 14 lines: nothing scrolled off
  const std::vector<std::string> rows = {
      "  💬 Recent sessions:",
      "",
      "       20260102-090000 | 2026-01-02 09:00:00 | /home/u/p | 3 msgs",
      "       20250101-120000 | 2025-01-01 12:00:00 | /home/u/q | 12 msgs",
      "",
      "     Use /resume <id> to restore a session.",
      "",
      "  ✅ a",
      "     b",
      "     c",
      "",
      "⚠️  Request failed",
      "    " + repeat("detail ", 9) + "d",  // cut at the edge, not wrapped
      "",
  };
  for (std::uint16_t i = 0; i < rows.size(); ++i) EXPECT_EQ(s.chat(3 + i), rows[i]) << "row " << i;
  EXPECT_EQ(s.row(17).substr(0, 3), "┌") << "the input box follows";
  // Later lines keep the kind's style.
  EXPECT_TRUE(s.style(8, 5).italic);
  EXPECT_EQ(s.style(8, 5).fg, rgb(180, 160, 100));
  EXPECT_EQ(s.style(6, 12).fg, rgb(140, 150, 170));
  EXPECT_TRUE(s.style(5, 15).bold);
  EXPECT_EQ(s.style(5, 15).fg, rgb(255, 120, 120));

  // The extra lines count for scrolling: the newest line stays at the bottom.
  app.push(Kind::User, "last");
  const Screen scrolled = render(app, 70, 21);
  EXPECT_EQ(scrolled.chat(15), "👤 last");
  EXPECT_EQ(scrolled.chat(3), "       20260102-090000 | 2026-01-02 09:00:00 | /home/u/p | 3 msgs");
  // A scroll of 2 moves the view up by the two rows the new message pushed off the top.
  app.scroll = 2;
  EXPECT_EQ(render(app, 70, 21).chat(3), "  💬 Recent sessions:");
}

TEST_F(DrawTest, WideRepliesWrapByCellsAndShowTheirEnd) {
  // 40 characters, 80 cells, no space: one word wider than the limit.
  const std::string chinese = "这是一个很长的中文句子没有空格所以它是一个词但是它比聊天区域宽得多必须断开显示。";
  App app;
  app.push(Kind::Assistant, "回答： " + chinese);
  app.push(Kind::Assistant, "ok " + repeat("🎉", 20) + " done");
  const Screen s = render(app, 40, 20);  // chat inner width 38: limit 36 cells
  // Wrapping counts cells. The text before the long word stays on the first line, and the word is
  // split every 18 wide characters (36 cells, 54 bytes). The emoji run is split after 18 so that "
  // done" follows on the next line.
  EXPECT_EQ(s.chat(3), "🫐 回答：");
  EXPECT_EQ(s.chat(4), "  " + std::string(core::take_chars(chinese, 18)));
  EXPECT_EQ(s.chat(5), "  " + std::string(core::take_chars(chinese.substr(18 * 3), 18)));
  EXPECT_EQ(s.chat(6), "  " + chinese.substr(36 * 3)) << "the end of the text is on screen";
  EXPECT_EQ(s.chat(7), "");
  EXPECT_EQ(s.chat(8), "🫐 ok");
  EXPECT_EQ(s.chat(9), "  " + repeat("🎉", 18));
  EXPECT_EQ(s.chat(10), "  🎉🎉 done");
}

TEST_F(DrawTest, EveryCharacterOfAReplyIsOnScreen) {
  // Replies whose first line reaches the chat's inner width less 2: the first prefix is one cell
  // wider than the indent of later lines, so such a line must not keep its last character there.
  for (const std::uint16_t width : {std::uint16_t{80}, std::uint16_t{200}}) {
    // Both widths are checked so the limit of 20 is not what decides the result.
    const std::size_t wc = width - 2u;  // the chat's inner width
    std::string wide_word, emoji;
    for (char32_t i = 0; i < wc; ++i) core::append_utf8(wide_word, U'\u4E00' + i);  // two cells each, no space
    for (char32_t i = 0; i < (wc - 2) / 2; ++i) core::append_utf8(emoji, U'\U0001F600' + i % 80);  // the faces: wide
    const std::pair<const char*, std::string> shapes[] = {
        {"a line of exactly the limit", repeat("c", wc - 3) + "Z"},
        {"a greedy line that lands on the limit", repeat("x", 36) + " " + repeat("y", wc - 40) + "Q next words"},
        {"a word wider than the limit", wide_word},
        {"emoji up to the limit", emoji},
    };
    for (const auto& [name, text] : shapes) {
      App app;
      app.push(Kind::Assistant, text);
      const Screen s = render(app, width, 20);
      std::string shown;
      // Rows are collected until the first empty one. The first row's text starts at column 4,
      // after the prefix, and later rows at column 3, after the indent.
      for (std::uint16_t y = 3; y < 16 && !s.chat(y).empty(); ++y) {
        shown += s.text(y, y == 3 ? 4 : 3, width - 1);  // without "🫐 " or the indent
      }
      std::string want = text;
      // Spaces are removed on both sides so that word breaks and padding do not matter; only the
      // characters are compared.
      std::erase(shown, ' ');
      std::erase(want, ' ');
      EXPECT_EQ(shown, want) << name << " at " << width << " columns";
    }
  }
}

// A tool call stays on one row: each line break is shown as ↵ and the row is cut at the edge. In
// other messages a tab advances four columns from the start of the text, one tab to 4 and two to
// 8.
TEST_F(DrawTest, CallsStayOnOneRowAndTabsReachTheirStops) {
  std::string content;
  for (int i = 0; i <= 22; ++i) content += std::to_string(i) + "\n";
  App app;
  app.push(Kind::ToolCall, "write_file(content=" + content + ", path=n.txt)");
  app.push(Kind::User, "func f() {\n\treturn\n}");
  app.push(Kind::Assistant, "Indented:\n\tfmt.Println(x)\n\t\treturn");
  const Screen s = render(app, 40, 20);
  const std::vector<std::string> rows = {
      "  🔩 write_file(content=0↵1↵2↵3↵4↵5↵6↵", "", "👤 func f() {", "       return", "   }", "",
      "🫐 Indented:", "      fmt.Println(x)", "          return", "",
  };
  for (std::uint16_t i = 0; i < rows.size(); ++i) EXPECT_EQ(s.chat(3 + i), rows[i]) << "row " << i;
  // The first ↵ is at column 26: 1 for the border, 5 for the prefix cells, then 20 characters of
  // "write_file(content=0".
  EXPECT_EQ(s.text(3, 26, 27), "↵");
  EXPECT_EQ(s.style(26, 3).fg, rgb(100, 180, 140)) << "a break shown in the call's colour";
}

// scroll counts lines up from the newest one. Ten messages make 20 lines for the five chat rows of
// a 12-row screen, so a scroll of 15 already shows the oldest lines, and 1000 is held at that same
// view.
TEST_F(DrawTest, ScrollCountsLinesUpFromTheBottom) {
  App app;
  for (int i = 0; i < 10; ++i) app.push(Kind::User, "m" + std::to_string(i));  // 20 lines
  struct Case {
    std::uint16_t scroll;
    std::vector<std::string> rows;  // the five chat rows
  };
  const Case cases[] = {
      {0, {"", "👤 m8", "", "👤 m9", ""}},  // the empty line after the newest message at the bottom
      {1, {"👤 m7", "", "👤 m8", "", "👤 m9"}},
      {3, {"👤 m6", "", "👤 m7", "", "👤 m8"}},
      {15, {"👤 m0", "", "👤 m1", "", "👤 m2"}},
      {1000, {"👤 m0", "", "👤 m1", "", "👤 m2"}},
  };
  for (const auto& c : cases) {
    app.scroll = c.scroll;
    const Screen s = render(app, 30, 12);
    for (std::uint16_t i = 0; i < 5; ++i) EXPECT_EQ(s.chat(3 + i), c.rows[i]) << "scroll " << c.scroll << " row " << i;
  }

  // With fewer lines than rows, the chat is drawn from the top and the scroll has no effect.
  App short_chat;
  short_chat.push(Kind::User, "a");
  short_chat.push(Kind::User, "b");
  short_chat.scroll = 2;
  const Screen s = render(short_chat, 30, 12);
  EXPECT_EQ(s.chat(3), "👤 a") << "a short chat starts at the top, whatever the scroll";
  EXPECT_EQ(s.chat(5), "👤 b");
}

// 2000 replies exist, but only the few needed for the 13 visible rows are built. The cache must
// still pick up an edited text, a new width, a list rebuilt with similar text, and an emptied
// list.
TEST_F(DrawTest, OnlyShownMessagesAreBuiltAndEveryChangeShows) {
  App app;
  for (int i = 0; i < 2000; ++i) app.push(Kind::Assistant, "reply " + std::to_string(i) + " " + repeat("word ", 12));
  Screen s = render(app, 40, 20);  // 13 chat rows, limit 36: each reply takes 2 lines and a blank
  EXPECT_LE(cache.chat.built_messages(), 5u);
  EXPECT_EQ(s.chat(15), "");
  EXPECT_EQ(s.chat(13), "🫐 reply 1999 word word word word word");
  EXPECT_EQ(s.chat(14), "  word word word word word word word");

  // The text is changed in place without push, yet the next render shows the shorter single line.
  app.messages.back().text = "reply 1999 changed";
  s = render(app, 40, 20);
  EXPECT_EQ(s.chat(14), "🫐 reply 1999 changed");

  // At 60 columns each reply re-flows into a longer first line and a shorter second one.
  s = render(app, 60, 20);  // a new width re-flows what is shown
  EXPECT_EQ(s.chat(11), "🫐 reply 1998 word word word word word word word word word");
  EXPECT_EQ(s.chat(12), "  word word word");

  app.messages.clear();
  app.push(Kind::Assistant, "reply 1998 fresh text");
  s = render(app, 60, 20);
  EXPECT_EQ(s.chat(3), "🫐 reply 1998 fresh text");
  EXPECT_EQ(s.chat(5), "");

  app.messages.clear();
  s = render(app, 60, 20);
  EXPECT_NE(s.chat(6).find("QuillHarbour v0.12.4"), std::string::npos) << "welcome again";
}

// Title, content, colours and cursor for each input mode. When busy, the border colour changes and
// the cursor is hidden. A multi-line input shows its line count and last line. History search
// shows the query, then the match or a note.
TEST_F(DrawTest, InputBoxModes) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t cursor;
    bool busy;
    std::optional<std::string> search;  // the query, when searching
    std::optional<std::string> match;
    std::string title, content;
    Color border, text;
    std::optional<std::uint16_t> column;
  };
  const Color white = Color::of(NamedColor::White), grey = Color::of(NamedColor::DarkGray);
  const Color idle = rgb(80, 140, 255), multi = rgb(130, 180, 120), busy = rgb(180, 160, 100), search = rgb(200, 150, 100);
  const std::string ml = " > (multi-line, \\ + Enter) ";
  // The cursor is a byte offset. In "héllo wörld", 10 bytes cover 8 characters, so the cursor is
  // at column 9. While searching, the cursor follows the query's display width, not the match.
  const Case cases[] = {
      {"idle, empty", "", 0, false, {}, {}, " > ", "Ask me anything or type / for commands...", idle, grey, 1},
      {"busy, empty", "", 0, true, {}, {}, " ... ", "", busy, white, {}},
      {"busy with text", "abc", 3, true, {}, {}, " ... ", "abc", busy, white, {}},
      {"cursor counts characters", "h\xC3\xA9llo w\xC3\xB6rld", 10, false, {}, {}, " > ", "h\xC3\xA9llo w\xC3\xB6rld",
       idle, white, 9},
      {"wide characters count two each", "日本語", 6, false, {}, {}, " > ", "日本語", idle, white, 5},
      {"multi-line, cursor at the end", "ab\ncd\xC3\xA9\nxy", 10, false, {}, {}, ml, "[3L] xy", multi, white, 8},
      {"multi-line, cursor in an earlier line", "ab\ncd\xC3\xA9\nxy", 5, false, {}, {}, ml, "[3L] xy", multi, white, 6},
      {"a final line break starts no line", "ab\n", 3, false, {}, {}, ml, "[1L] ab", multi, white, 6},
      {"carriage return dropped", "ab\r\ncd", 4, false, {}, {}, ml, "[2L] cd", multi, white, 6},
      {"busy beats multi-line", "ab\ncd", 5, true, {}, {}, " ... ", "[2L] cd", busy, white, {}},
      {"search with a match", "", 0, true, "gi", "git status", " (reverse-i-search) ", "gi: git status", search, white, 3},
      {"search without a match", "", 0, false, "zz", {}, " (reverse-i-search) ", "zz: (no match)", search, grey, 3},
      {"search, nothing typed", "typed", 5, false, "", {}, " (reverse-i-search) ", "Type to search history...", search,
       grey, 1},
      {"search cursor by display width", "", 0, false, "日本", {}, " (reverse-i-search) ", "日本: (no match)", search,
       grey, 5},
  };
  for (const auto& c : cases) {
    App app;
    app.editor.input = c.input;
    app.editor.cursor = c.cursor;
    app.busy = c.busy;
    if (c.search) {
      app.editor.searching_history = true;
      app.editor.search_query = *c.search;
      app.editor.search_match = c.match;
    }
    const Screen s = render(app, 50, 10);  // input box on rows 6..8
    EXPECT_EQ(s.row(6), "┌" + c.title + repeat("─", 48 - c.title.size()) + "┐") << c.name;
    EXPECT_EQ(s.row(7), "│" + pad(c.content, 48) + "│") << c.name;
    EXPECT_EQ(s.style(0, 6).fg, c.border) << c.name;
    // Column 47 is past every content, so it shows the box's own background.
    EXPECT_EQ(s.style(47, 7).bg, rgb(20, 25, 40)) << c.name;
    if (!c.content.empty()) {
      EXPECT_EQ(s.style(1, 7).fg, c.text) << c.name;
    }
    if (c.column) {
      EXPECT_EQ(s.cursor, std::make_pair(*c.column, std::uint16_t{7})) << c.name;
    } else {
      EXPECT_EQ(s.cursor, std::nullopt) << c.name;
    }
  }
}

// When the cells before the cursor exceed 48, the view starts whole characters later, just enough
// for the cursor to sit on the last column. If a wide glyph would be cut in half there, it is
// dropped, leaving the cursor on 47. A multi-line input is not shifted, so its cursor can land on
// the right border at 49.
TEST_F(DrawTest, InputCursorAndViewFollowTheCellsBeforeTheCursor) {
  // A 50-column screen: the input's inner area is columns 1..48, so the cursor fits up to column 48.
  const std::string abc = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";  // 62 columns
  const std::string cjk = repeat("日本語", 10);                                                     // 60 columns
  const std::string emoji = repeat("😀", 30);                                                        // 60 columns
  struct Case {
    const char* name;
    std::string input;
    std::size_t cursor;
    std::string content;
    std::uint16_t column;
  };
  // Examples: 62 letters with the cursor at the end start 15 letters in and show 47, cursor on 48.
  // 60 cells of CJK need a shift of at least 13 cells, so 7 characters (14 cells) go and the
  // cursor lands on 47.
  const Case cases[] = {
      {"cjk", "日本語テキスト", 21, "日本語テキスト", 15},
      {"cjk, cursor inside", "日本語テキスト", 9, "日本語テキスト", 7},
      {"emoji", "a😀b", 5, "a😀b", 4},
      {"emoji with a variation selector", "⚙️x", 7, "⚙️x", 4},
      {"a tab is one cell, as drawn", "a\tb", 3, "a b", 4},
      {"fits: cursor on the last column", abc.substr(0, 47), 47, abc.substr(0, 47), 48},
      {"cursor fits, the rest is cut", abc, 40, abc.substr(0, 48), 41},
      {"past the edge: shifted, cursor stays on the last column", abc, 62, abc.substr(15), 48},
      {"one left of the end: shifted back by one", abc, 61, abc.substr(14, 48), 48},
      {"cursor back within the box: the start again", abc, 47, abc.substr(0, 48), 48},
      {"wide text shifted: no half glyph before the cursor", cjk, cjk.size(), cjk.substr(7 * 3), 47},
      {"wide text shifted, text after the cursor", cjk, 25 * 3, cjk.substr(2 * 3, 24 * 3), 47},
      {"emoji shifted", emoji, emoji.size(), emoji.substr(7 * 4), 47},
      {"multi-line, wide last line", "ab\n日本", 9, "[2L] 日本", 10},
      {"multi-line, emoji before the cursor", "ab\n😀😀x", 11, "[2L] 😀😀x", 10},
      {"multi-line, a long last line keeps the cursor on the border", "x\n" + abc, 64, "[2L] " + abc.substr(0, 43), 49},
  };
  for (const auto& c : cases) {
    App app;
    app.editor.input = c.input;
    app.editor.cursor = c.cursor;
    const Screen s = render(app, 50, 10);
    EXPECT_EQ(s.row(7), "│" + pad(c.content, 48) + "│") << c.name;
    EXPECT_EQ(s.cursor, std::make_pair(c.column, std::uint16_t{7})) << c.name;
  }
}

// The left part is the first non-empty one of notice, rate text and banner. The right part is the
// token text with a chart mark, or else the hint. At 50 columns a notice of up to 10 bytes stays
// whole. A longer one keeps 7 bytes, rounded down to whole characters, plus "...". At 43 columns
// no cut is made.
TEST_F(DrawTest, StatusLineParts) {
  struct Case {
    const char* name;
    std::uint16_t width;
    std::string notice, rate, tokens;
    std::string left, right;
  };
  const std::string hint = "💡 Ctrl+C/D: quit | /help";
  const std::string e = "\xC3\xA9";
  const Case cases[] = {
      {"banner and hint", 60, "", "", "", "QuillHarbour v0.12.4", hint},
      {"rate text before the banner", 60, "", "Pro 3/5 left", "", "Pro 3/5 left", hint},
      {"notice before the rate text", 60, "2/5 tasks done", "Pro 3/5 left", "", "2/5 tasks done", hint},
      {"token text without totals", 60, "", "", "In:1 Out:2 Ctx:3", "QuillHarbour v0.12.4", "📊 In:1 Out:2 Ctx:3"},
      {"notice at its limit stays whole", 50, "0123456789", "", "", "0123456789", hint},
      {"a longer notice is cut", 50, "0123456789A", "", "", "0123456...", hint},
      {"the cut keeps whole characters", 50, repeat(e, 6), "", "", repeat(e, 3) + "...", hint},
      {"below four bytes nothing is cut", 43, "0123456789ABCDEF", "", "", "0123456789ABCDEF", hint},
  };
  for (const auto& c : cases) {
    App app;
    app.notice = c.notice;
    app.rate_text = c.rate;
    app.token_text = c.tokens;
    app.context_tokens = 5000;  // no gauge without totals
    const Screen s = render(app, c.width, 10);
    const std::size_t used = core::display_width(c.left) + core::display_width(c.right);
    // used counts display cells of both parts; the gap between them is spaces.
    EXPECT_EQ(s.row(9), c.left + std::string(c.width - used, ' ') + c.right) << c.name;
  }
  // A tab and a line break take a cell each on screen: the right part still ends at the edge.
  App controls;
  controls.notice = "a\tb\nc";
  // The tab shows as a space and the line break as a one-cell substitute glyph, so the 5-byte
  // notice takes 5 cells.
  EXPECT_EQ(render(controls, 60, 10).row(9), "a b\xEF\xBF\xBD" "c" + std::string(60 - 5 - core::display_width(hint), ' ') + hint);

  App wide;
  wide.notice = repeat("n", 70);
  // Even with no room left for the right part, the row is cut at the screen's edge.
  EXPECT_EQ(render(wide, 40, 10).row(9), repeat("n", 40)) << "what does not fit is cut at the edge";
}

// The gauge has eight marks, filled by context over the auto-compact threshold, which is 24K with
// no file. Up to a share of 0.8 the marks are | with no warning; above it they are ! with ⚠, and
// above 1 all eight are filled. A threshold of 0 shows a full warning unless the context is also
// 0. Totals are shortened through format_tokens and take the place of token_text.
TEST_F(DrawTest, ContextGaugeExamples) {
  struct Case {
    std::optional<std::uint32_t> threshold;  // none: no config.json
    std::uint32_t context;
    std::uint64_t in, out;
    std::string gauge;
  };
  const Case cases[] = {
      {{}, 12000, 900, 700, "[||||    ] 12.0K/24K ctx  In:900 Out:700"},
      {{}, 20000, 900, 700, "[!!!!!!! ] 20.0K/24K ctx ⚠  In:900 Out:700"},
      {{}, 19200, 1, 0, "[||||||  ] 19.2K/24K ctx  In:1 Out:0"},   // exactly 0.8: no warning
      {{}, 30000, 0, 1, "[!!!!!!!!] 30.0K/24K ctx ⚠  In:0 Out:1"},  // above 1: eight marks
      {{}, 0, 1, 0, "[        ] 0.0K/24K ctx  In:1 Out:0"},
      {{}, 1500, 1, 0, "[|       ] 1.5K/24K ctx  In:1 Out:0"},  // 0.5 rounds away from zero
      {{}, 1250, 1250, 2500000, "[        ] 1.2K/24K ctx  In:1.2K Out:2.5M"},
      {0, 5000, 1, 0, "[!!!!!!!!] 5.0K/0K ctx ⚠  In:1 Out:0"},
      {0, 0, 1, 0, "[        ] 0.0K/0K ctx  In:1 Out:0"},
      {2500, 1000, 1, 0, "[|||     ] 1.0K/2K ctx  In:1 Out:0"},  // 2.5 to no decimals: ties to even
      {100000, 60000, 1, 0, "[|||||   ] 60.0K/100K ctx  In:1 Out:0"},
  };
  // One App is reused. Each case removes config.json, saves one when a threshold is given, and
  // bumps config_generation before drawing.
  App app;
  for (const auto& c : cases) {
    std::filesystem::remove(config::config_path());
    if (c.threshold) {
      config::Config cfg;
      cfg.system_prompt = "P";
      cfg.auto_compact_threshold = *c.threshold;
      ASSERT_TRUE(config::Config::save(cfg).ok());
    }
    ++app.config_generation;
    app.context_tokens = c.context;
    app.total_input_tokens = c.in;
    app.total_output_tokens = c.out;
    app.token_text = "ignored while totals exist";
    const std::string row = render(app, 80, 10).row(9);
    EXPECT_EQ(row, pad("QuillHarbour v0.12.4", 80 - core::display_width(c.gauge)) + c.gauge) << c.gauge;
  }
}

// Below 1000 the count is plain; from 1000 it is thousands and from a million millions, each with
// one decimal. 999999 stays in thousands as 1000.0K. 1250 gives 1.2K while 1350 gives 1.4K.
TEST(FormatTokens, ShortForms) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},          {999, "999"},           {1000, "1.0K"},   {1250, "1.2K"},    {1350, "1.4K"},
      {1049, "1.0K"},    {1050, "1.1K"},         {999999, "1000.0K"}, {1000000, "1.0M"}, {1250000, "1.2M"},
      {2500000, "2.5M"}, {123456789, "123.5M"},
  };
  for (auto [n, want] : cases) EXPECT_EQ(format_tokens(n), want) << n;
}

// The spinner advances every 300 ms through five frames and starts over at 1500. Times before the
// epoch give frame 0.
TEST_F(DrawTest, HeaderWhileBusyAndIdle) {
  const std::pair<std::int64_t, std::size_t> frames[] = {{0, 0}, {299, 0}, {300, 1}, {1200, 4}, {1499, 4},
                                                         {1500, 0}, {-1, 0}, {-700, 0}};
  for (auto [ms, want] : frames) EXPECT_EQ(spinner_frame(system_clock::time_point{milliseconds(ms)}), want) << ms;

  App app;
  app.busy = true;
  app.planning = true;
  app.web_search = true;
  app.status = "Gemini 2.5 Pro";
  app.command_matches = {{"/help", "Show available commands"}};
  app.editor.input = "x";
  wall = system_clock::time_point{milliseconds(1'700'000'000'950)};  // step 5666666669: frame 4
  Screen s = render(app, 70, 20);
  // While busy, the title carries the plan and web marks and the status text, and the second row
  // shows the working text centred. The cursor is hidden and the command popup is not drawn.
  const std::string title = " 🫐 QuillHarbour [PLAN] [WEB]  [Gemini 2.5 Pro] ";
  EXPECT_NE(s.row(0).find(title), std::string::npos) << s.row(0);
  EXPECT_EQ(rtrim(s.chat(1)), std::string(rtrim(centre("🔧 Working.....", 68))));
  EXPECT_EQ(s.style(35, 1).fg, rgb(80, 140, 255));
  EXPECT_EQ(s.cursor, std::nullopt);
  EXPECT_EQ(s.row(13), "│" + pad("", 68) + "│") << "no popup while busy";

  wall = system_clock::time_point{milliseconds(1'700'000'000'100)};  // frame 2
  EXPECT_NE(render(app, 70, 20).row(1).find("⚙️ Working..."), std::string::npos);

  // When idle, [PLAN] and the status text leave the title and the second row returns to Ready.
  app.busy = false;
  app.planning = false;
  s = render(app, 70, 20);
  EXPECT_NE(s.row(0).find("─ 🫐 QuillHarbour [WEB] ─"), std::string::npos) << s.row(0);
  EXPECT_EQ(s.row(0).find("Gemini"), std::string::npos);
  EXPECT_NE(s.row(1).find("✨ Ready"), std::string::npos);
}

// Twelve commands, /c0 to /c11, which is more than the popup's ten rows.
std::vector<std::pair<std::string, std::string>> twelve_commands() {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < 12; ++i) out.emplace_back("/c" + std::to_string(i), "does " + std::to_string(i));
  return out;
}

// The ten rows start late enough to show the selection: 11 starts them at entry 2, and any
// selection up to 9 keeps them at 0. The title's first number is the first shown entry plus one.
// Names are padded to 14 columns before the description.
TEST_F(DrawTest, CommandPopupRowsAndTitles) {
  struct Case {
    std::optional<std::size_t> selected;
    std::string title;
    int first;
  };
  const Case cases[] = {{11, " Commands (3/12) ", 2}, {9, " Commands (1/12) ", 0}, {5, " Commands (1/12) ", 0},
                        {{}, " Commands (1/12) ", 0}};
  for (const auto& c : cases) {
    App app;
    app.command_matches = twelve_commands();
    app.command_selected = c.selected;
    const Screen s = render(app, 80, 24);  // input box at row 20: popup rows 8..19, columns 1..50
    EXPECT_EQ(s.text(8, 1, 51), "┌" + c.title + repeat("─", 48 - c.title.size()) + "┐");
    for (int r = 0; r < 10; ++r) {
      const auto y = static_cast<std::uint16_t>(9 + r);
      const int entry = c.first + r;
      const std::string name = "/c" + std::to_string(entry);
      EXPECT_EQ(s.text(y, 1, 51), "│" + pad(pad(name, 14) + "does " + std::to_string(entry), 48) + "│");
      // Only the selected entry's row gets the lighter background, behind both its name and its
      // description.
      const bool selected = c.selected == static_cast<std::size_t>(entry);
      const Color row_bg = selected ? rgb(50, 70, 110) : rgb(30, 40, 65);
      EXPECT_EQ(s.style(2, y).bg, row_bg) << entry;   // name
      EXPECT_EQ(s.style(16, y).bg, row_bg) << entry;  // description
      EXPECT_EQ(s.style(2, y).fg, rgb(140, 190, 255));
      EXPECT_TRUE(s.style(2, y).bold);
      EXPECT_EQ(s.style(16, y).fg, rgb(130, 140, 160));
      EXPECT_FALSE(s.style(16, y).bold);
    }
    EXPECT_EQ(s.text(19, 1, 51), "└" + repeat("─", 48) + "┘");
    EXPECT_EQ(s.style(1, 8).fg, rgb(80, 140, 255));
    EXPECT_EQ(s.style(40, 10).bg, rgb(30, 40, 65)) << "past the spans: the popup area";
  }

  // Here the popup is sized to three entries just above the input box, and commands win over file
  // matches. A description over 33 characters keeps 30 plus "...". The 33-character one stays
  // whole but is cut at the box edge, because its long name pushed it right.
  App app;
  app.command_matches = {{"/help", "Show available commands"},
                         {"/a-very-long-name", std::string(33, 'd')},
                         {"/fast", "Use Flash models for next message (saves Pro budget)"}};
  app.file_matches = {"src/main.cpp"};  // commands come first
  app.editor.input = "/";
  app.editor.cursor = 1;
  Screen s = render(app, 80, 24);
  // A popup that is not full keeps a plain title with no position count.
  EXPECT_EQ(s.text(15, 1, 51), "┌ Commands " + repeat("─", 38) + "┐");
  EXPECT_EQ(rtrim(s.text(16, 2, 50)), "/help         Show available commands");
  EXPECT_EQ(rtrim(s.text(17, 2, 50)), "/a-very-long-name" + std::string(31, 'd'));  // the name is not cut
  EXPECT_EQ(rtrim(s.text(18, 2, 50)), "/fast         Use Flash models for next mess...");

  // A narrow screen: the box stays whole on screen and the descriptions go.
  s = render(app, 20, 24);
  EXPECT_EQ(s.text(15, 1, 20), "┌ Commands " + repeat("─", 7) + "┐");
  EXPECT_EQ(s.text(16, 1, 20), "│" + pad("/help", 17) + "│");
}

// Only the first ten files are listed. A path wider than the inner width keeps its end behind
// "...", and the selected row gets the lighter background.
TEST_F(DrawTest, FilePopupRows) {
  App app;
  for (int i = 0; i < 12; ++i) app.file_matches.push_back("src/file" + std::to_string(i) + ".cpp");
  app.file_matches[1] = "deep/" + repeat("d", 70) + "/end.cpp";
  app.file_selected = 1;
  Screen s = render(app, 80, 24);  // popup columns 1..60, inner width 58
  EXPECT_EQ(s.text(8, 1, 61), "┌ @ Files " + repeat("─", 49) + "┐");
  EXPECT_EQ(s.text(9, 1, 61), "│" + pad("src/file0.cpp", 58) + "│");
  // The 83-character path shows as "..." plus its last 55 characters, which fills the 58 inner
  // columns.
  EXPECT_EQ(s.text(10, 1, 61), "│..." + repeat("d", 47) + "/end.cpp│");
  EXPECT_EQ(s.text(18, 1, 61), "│" + pad("src/file9.cpp", 58) + "│") << "the first ten only";
  EXPECT_EQ(s.style(2, 10).bg, rgb(50, 70, 110));
  EXPECT_EQ(s.style(2, 9).bg, rgb(30, 40, 65));
  EXPECT_EQ(s.style(2, 9).fg, rgb(130, 200, 170));
  EXPECT_TRUE(s.style(2, 9).bold);
  EXPECT_EQ(s.style(1, 8).fg, rgb(100, 200, 150));

  App wide_chars;
  wide_chars.file_matches = {"x" + repeat("\xC3\xA9", 20)};  // 41 bytes
  s = render(wide_chars, 31, 24);  // inner width 28: the last 25 bytes, from the next boundary
  EXPECT_EQ(s.text(18, 2, 30), pad("..." + repeat("\xC3\xA9", 12), 28));
}

// The task overlay is 60 wide and centred. Its height follows its text up to 20 rows, and it is
// drawn over everything else. The placeholder text is cut at the box's edge.
TEST_F(DrawTest, TaskOverlayOverEverything) {
  App app;
  app.show_tasks = true;
  app.busy = true;
  Screen s = render(app, 80, 24);  // 60 x 3 at (10, 10)
  const std::string title = " Tasks (Ctrl+T to close) ";
  EXPECT_EQ(s.text(10, 10, 70), "┌" + repeat("─", 16) + title + repeat("─", 17) + "┐");
  EXPECT_EQ(s.text(11, 10, 70), "│No tasks yet. The agent creates tasks when working on comp│");
  EXPECT_EQ(s.text(12, 10, 70), "└" + repeat("─", 58) + "┘");
  EXPECT_EQ(s.style(10, 10).fg, rgb(180, 160, 100));
  EXPECT_EQ(s.style(11, 11).fg, rgb(200, 210, 230));
  EXPECT_EQ(s.style(11, 11).bg, rgb(25, 30, 45));
  app.show_tasks = false;
  EXPECT_EQ(s.text(9, 10, 70), render(app, 80, 24).text(9, 10, 70)) << "the rest is untouched";
  app.show_tasks = true;

  app.busy = false;
  app.command_matches = twelve_commands();
  for (int i = 1; i <= 30; ++i) app.task_text += "Task " + std::to_string(i) + "\n";
  // 30 tasks, but 20 rows leave room for 18 lines between the borders.
  s = render(app, 80, 24);  // 60 x 20 at (10, 2): eighteen lines
  EXPECT_EQ(s.text(3, 10, 70), "│" + pad("Task 1", 58) + "│");
  EXPECT_EQ(s.text(20, 10, 70), "│" + pad("Task 18", 58) + "│");
  EXPECT_EQ(s.text(21, 10, 70), "└" + repeat("─", 58) + "┘");
  // Columns 1 to 9, left of the overlay, still show the command popup's top border.
  EXPECT_EQ(s.text(8, 1, 10), "┌ Command") << "the popup shows beside the overlay";
}

// Every pairing of these widths and heights, zero included, must draw without fault and keep the
// buffer at the requested width.
TEST_F(DrawTest, TinyScreensDrawWithoutFault) {
  App app;
  app.push(Kind::Assistant, "a reply\nwith lines");
  app.command_matches = twelve_commands();
  app.show_tasks = true;
  app.total_input_tokens = 1;
  for (std::uint16_t w : {0, 1, 3, 5, 12}) {
    for (std::uint16_t h : {0, 1, 4, 8}) {
      const Screen s = render(app, w, h);
      EXPECT_EQ(s.buf.area().width, w);
    }
  }
}

}  // namespace
}  // namespace qh::tui
