/*
 * Exercises the terminal cell buffer and the widgets drawn into it. Buffer covers writing text,
 * patching styles and clearing; the widgets are Block borders and titles, Paragraph lines, Clear,
 * the vertical layout splitter and Frame's cursor. Each test builds a Buffer over a Rect, writes
 * or renders into it, then reads back cell symbols, cell styles or whole rows through row_text.
 * set_string returns the column after the last cell it wrote, and several cases check that value
 * to see where cutting at the area edge stopped.
 */
#include "tui/term/widgets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qh::tui::term {
namespace {

// Collects each row of the buffer's area, top to bottom, as row_text gives it, so a whole rendered
// region compares against one vector of strings.
std::vector<std::string> rows(const Buffer& b) {
  std::vector<std::string> out;
  for (std::uint16_t y = b.area().top(); y < b.area().bottom(); ++y) out.push_back(b.row_text(y));
  return out;
}

const Style kRed = fg(Color::rgb(255, 0, 0));
const Style kBlueBg = bg(Color::rgb(0, 0, 255));

TEST(TermBuffer, WideGlyphsTakeTwoCellsAndCutAtTheEdge) {
  Buffer b(Rect{0, 0, 5, 1});
  // Traced: a takes column 0, 中 columns 1 and 2, b column 3, so the end column returned is 4 and
  // column 4 keeps its blank.
  EXPECT_EQ(b.set_string(0, 0, "a中b", {}, 5), 4);
  EXPECT_EQ(b.at(1, 0).symbol, "中");
  EXPECT_EQ(b.at(2, 0).symbol, "");  // continuation
  EXPECT_EQ(b.row_text(0), "a中b ");
  // A wide glyph that would pass the edge is not written, nor anything after it.
  EXPECT_EQ(b.set_string(3, 0, "x😀y", {}, 10), 4);
  EXPECT_EQ(b.row_text(0), "a中x ");
  // Emoji with U+FE0F and combining marks stay one cell's cluster.
  EXPECT_EQ(b.set_string(0, 0, "⚙️e\u0301", {}, 5), 3);
  EXPECT_EQ(b.at(0, 0).symbol, "⚙️");
  EXPECT_EQ(b.at(2, 0).symbol, "e\u0301");
}

TEST(TermBuffer, OverwritingHalfAWideGlyphBlanksTheOtherHalf) {
  Buffer b(Rect{0, 0, 4, 1});
  b.set_string(0, 0, "中文", {}, 4);
  b.set_string(1, 0, "x", {}, 1);  // second half of 中
  // Column 0 becomes a space because its glyph lost its right half; 文 in columns 2 and 3 is
  // untouched.
  EXPECT_EQ(b.row_text(0), " x文");
  b.set_string(2, 0, "y", {}, 1);  // first half of 文
  EXPECT_EQ(b.row_text(0), " xy ");
  b.set_string(0, 0, "中文", {}, 4);
  b.clear(Rect{1, 0, 2, 1});  // cuts both glyphs
  // Clearing columns 1 and 2 splits both glyphs, so columns 0 and 3 are blanked too and the whole
  // row is spaces.
  EXPECT_EQ(b.row_text(0), "    ");
}

TEST(TermBuffer, ControlBytesNeverReachACell) {
  Buffer b(Rect{0, 0, 13, 1});
  const std::string text = std::string("a\x1b]0;x\x07") + "\t\r\n\x7f\xC2\x9B" + "b";
  const std::uint16_t end = b.set_string(0, 0, text, {}, 13);
  const std::string P(CONTROL_PLACEHOLDER);
  // ESC, BEL, CR, LF, DEL and the C1 CSI each take one placeholder cell; a tab is one space.
  EXPECT_EQ(b.row_text(0), "a" + P + "]0;x" + P + " " + P + P + P + P + "b");
  // Thirteen cells: a, the ESC placeholder, the four characters ]0;x, the BEL placeholder, the
  // tab's space, four placeholders for CR, LF, DEL and C1, then b. cell_width must give the same
  // count so that measuring and drawing agree.
  EXPECT_EQ(end, 13);
  EXPECT_EQ(cell_width(text), 13u);
  // No cell symbol may hold a C0 byte or DEL, so the buffer's contents carry no raw control bytes.
  for (std::uint16_t x = 0; x < 13; ++x)
    for (char c : b.at(x, 0).symbol) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << x;
}

TEST(TermBuffer, WritesOutsideTheAreaGoNowhere) {
  // The area is columns 2 to 4 and rows 1 to 2.
  Buffer b(Rect{2, 1, 3, 2});
  // Starting left of the area writes nothing and returns the start column, 0.
  EXPECT_EQ(b.set_string(0, 1, "abc", {}, 3), 0);
  // Row 5 lies below the area, so nothing is written and the start column 2 comes back.
  EXPECT_EQ(b.set_string(2, 5, "abc", {}, 3), 2);
  // From column 3 only a and b fit before the right edge at 5, so 5 is returned despite the limit
  // of 100.
  EXPECT_EQ(b.set_string(3, 2, "abcdef", {}, 100), 5);
  b.set_style(Rect{0, 0, 100, 100}, kRed);
  b.clear(Rect{4, 1, 50, 1});
  // Row 1 was never written; row 2 holds a and b in columns 3 and 4. Styles show that set_style
  // touched only cells inside the area and that clear reset (4,1) to the default style.
  EXPECT_EQ(rows(b), (std::vector<std::string>{"   ", " ab"}));
  EXPECT_EQ(b.at(2, 1).style, kRed);
  EXPECT_EQ(b.at(4, 1).style, Style{});
}

TEST(TermBuffer, StylesArePatchedOver) {
  Buffer b(Rect{0, 0, 2, 1});
  b.set_style(b.area(), kBlueBg);
  b.set_string(0, 0, "a", kRed, 1);
  // The new style is combined with the background already in the cell, giving
  // kRed.patched(kBlueBg), while the cell not written keeps only kBlueBg.
  EXPECT_EQ(b.at(0, 0).style, kRed.patched(kBlueBg));
  EXPECT_EQ(b.at(1, 0).style, kBlueBg);
}

TEST(TermWidgets, BlockBordersAndTitles) {
  struct Case {
    const char* name;
    Block block;
    std::vector<std::string> want;
  };
  // Each case renders into a 9x3 buffer. A centred title sits in the 7 columns between the
  // corners: ab leaves 5 spare, 2 before and 3 after. The 4-column wide title leaves 1 before and
  // 2 after. Without corners, a title longer than the row is cut at 9 columns.
  const std::vector<Case> cases = {
      {"all borders, left title", Block{borders::ALL, " T ", Alignment::Left, {}, {}},
       {"┌ T ────┐", "│       │", "└───────┘"}},
      {"all borders, centred title", Block{borders::ALL, "ab", Alignment::Center, {}, {}},
       {"┌──ab───┐", "│       │", "└───────┘"}},
      {"left and right only", Block{borders::LEFT | borders::RIGHT, "", Alignment::Left, {}, {}},
       {"│       │", "│       │", "│       │"}},
      {"top only, title too long", Block{borders::TOP, "0123456789", Alignment::Center, {}, {}},
       {"012345678", "         ", "         "}},
      {"wide title centred", Block{borders::ALL, "🫐 Q", Alignment::Center, {}, {}},
       {"┌─🫐 Q──┐", "│       │", "└───────┘"}},
  };
  for (const auto& c : cases) {
    Buffer b(Rect{0, 0, 9, 3});
    c.block.render(b.area(), b);
    EXPECT_EQ(rows(b), c.want) << c.name;
  }
  const Block all{borders::ALL, "", Alignment::Left, {}, {}};
  // Each bordered side takes one cell off: 9x3 at (1,2) becomes 7x1 at (2,3). A 1x1 rect cannot go
  // below zero, so it gives 0x0 at (2,3).
  EXPECT_EQ(all.inner(Rect{1, 2, 9, 3}), (Rect{2, 3, 7, 1}));
  EXPECT_EQ(all.inner(Rect{1, 2, 1, 1}), (Rect{2, 3, 0, 0}));
  EXPECT_EQ((Block{borders::LEFT | borders::RIGHT, "", Alignment::Left, {}, {}}).inner(Rect{0, 0, 9, 3}), (Rect{1, 0, 7, 3}));
}

TEST(TermWidgets, BlockStylesBorderOverArea) {
  Buffer b(Rect{0, 0, 6, 3});
  // kRed styles the border and title on top of kBlueBg, which fills the whole area including the
  // inside.
  Block{borders::ALL, "t", Alignment::Left, kRed, kBlueBg}.render(b.area(), b);
  EXPECT_EQ(b.at(0, 0).style, kBlueBg.patched(kRed));  // corner
  EXPECT_EQ(b.at(1, 0).style, kBlueBg.patched(kRed));  // title
  EXPECT_EQ(b.at(2, 1).style, kBlueBg);                 // inside
}

TEST(TermWidgets, ParagraphAlignmentScrollAndCut) {
  Paragraph p;
  p.lines = {Line("one"), Line(std::vector<Span>{{"tw", kRed}, {"o", {}}}), Line("three is long"), Line("中")};
  Buffer b(Rect{0, 0, 6, 3});
  p.render(b.area(), b);
  // Left alignment is the default; the long line is cut at width 6, and the fourth line falls
  // below the three rows.
  EXPECT_EQ(rows(b), (std::vector<std::string>{"one   ", "two   ", "three "}));
  EXPECT_EQ(b.at(1, 1).style, kRed);
  EXPECT_EQ(b.at(2, 1).style, Style{});

  b.reset();
  p.alignment = Alignment::Center;
  p.scroll = 1;
  p.render(b.area(), b);
  // With scroll 1 the first line is skipped. "two" leaves 3 spare columns, placed 1 left and 2
  // right; 中 is 2 wide and leaves 2 on each side.
  EXPECT_EQ(rows(b), (std::vector<std::string>{" two  ", "three ", "  中  "}));

  b.reset();
  // A line's own alignment overrides the paragraph's Center, and rendering into a one-row rect
  // draws only the first line.
  p.lines[0].alignment = Alignment::Left;
  p.scroll = 0;
  p.render(Rect{0, 0, 6, 1}, b);
  EXPECT_EQ(b.row_text(0), "one   ");

  b.reset();
  p.scroll = 9;  // beyond the last line: nothing
  p.render(b.area(), b);
  EXPECT_EQ(rows(b), (std::vector<std::string>{"      ", "      ", "      "}));
}

TEST(TermWidgets, ParagraphLineCutInsideAWideGlyphEndsThere) {
  Paragraph p;
  // a and b fill columns 0 and 1. 中 would need columns 2 and 3 in a width-3 area, so the line ends
  // there and span c is not drawn either.
  p.lines = {Line(std::vector<Span>{{"ab中", {}}, {"c", {}}})};
  Buffer b(Rect{0, 0, 3, 1});
  p.render(b.area(), b);
  EXPECT_EQ(b.row_text(0), "ab ");
}

TEST(TermWidgets, ClearBlanksAPopupArea) {
  Buffer b(Rect{0, 0, 4, 3});
  Block{borders::ALL, "", Alignment::Left, kRed, kBlueBg}.render(b.area(), b);
  // Clear blanks columns 1 and 2 of rows 0 and 1 with the default style, removing the top border
  // there. The side borders and the bottom row keep their glyphs and style.
  Clear::render(Rect{1, 0, 2, 2}, b);
  EXPECT_EQ(rows(b), (std::vector<std::string>{"┌  ┐", "│  │", "└──┘"}));
  EXPECT_EQ(b.at(1, 1).style, Style{});
  EXPECT_EQ(b.at(0, 1).style, kBlueBg.patched(kRed));
}

TEST(TermWidgets, VerticalLayout) {
  const std::vector<Constraint> ui = {Constraint::length(3), Constraint::min(1), Constraint::length(3),
                                      Constraint::length(1)};
  struct Case {
    std::uint16_t height;
    std::vector<std::uint16_t> want;  // rows of each part
  };
  const std::vector<Case> cases = {
      {24, {3, 17, 3, 1}}, {8, {3, 1, 3, 1}}, {6, {3, 1, 2, 0}}, {2, {2, 0, 0, 0}}, {0, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto r = layout_vertical(Rect{2, 1, 40, c.height}, ui);
    ASSERT_EQ(r.size(), 4u);
    // Parts stack from the area's top y=1, each starting where the previous one ended, and all
    // keep the area's x and width.
    std::uint16_t y = 1;
    for (std::size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i], (Rect{2, y, 40, c.want[i]})) << "height " << c.height << " part " << i;
      y = static_cast<std::uint16_t>(y + c.want[i]);
    }
  }
  // Two Min rows share the rest, the first taking the odd row.
  const std::vector<Constraint> two = {Constraint::min(1), Constraint::length(2), Constraint::min(0)};
  // 8 rows remain after the Length(2) part. The expected 5 and 3 match each Min keeping its
  // minimum (1 and 0) and the other 7 rows splitting as 4 and 3.
  const auto r = layout_vertical(Rect{0, 0, 1, 10}, two);
  EXPECT_EQ(r[0].height, 5);
  EXPECT_EQ(r[1].height, 2);
  EXPECT_EQ(r[2].height, 3);
}

TEST(TermWidgets, FrameCarriesTheCursor) {
  Buffer b(Rect{0, 0, 3, 3});
  // The frame reports the buffer's area and holds an optional cursor position that stays empty
  // until set_cursor is called.
  Frame f(b);
  EXPECT_EQ(f.area(), b.area());
  EXPECT_FALSE(f.cursor().has_value());
  f.set_cursor(2, 1);
  EXPECT_EQ(f.cursor(), std::make_optional(std::make_pair<std::uint16_t, std::uint16_t>(2, 1)));
}

}  // namespace
}  // namespace qh::tui::term
