/*
 * Tests the terminal renderer and the Surface that drives it. render_diff writes cursor moves, SGR
 * style changes and text only for cells that differ between two Buffers, and tracks the terminal's
 * current style in a Pen, which is nullopt when that style is unknown. render_full resets, clears
 * and redraws. Fixed cases pin the exact bytes. ScreenModel, a strict terminal emulator, checks
 * over random frames that the bytes turn a screen showing the previous frame into the next,
 * whichever width the terminal gives wide clusters of several characters. The Surface tests use a
 * RecordingScreen to check that a draw makes at most one write, follows size changes and redraws
 * fully after a failed write.
 */
#include "tui/term/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "tui/term/surface.h"

namespace qh::tui::term {
namespace {

const Style kRed = fg(Color::rgb(255, 0, 0));

// Builds a w by h buffer with each string written from column 0 of its row, clipped to the width.
Buffer buffer_with(std::uint16_t w, std::uint16_t h, std::vector<std::pair<std::uint16_t, std::string>> rows,
                   Style style = {}) {
  Buffer b(Rect{0, 0, w, h});
  for (const auto& [y, text] : rows) b.set_string(0, y, text, style, w);
  return b;
}

// The bytes of one diff, starting from a terminal drawing with the default style.
std::string diff(const Buffer& prev, const Buffer& next, Pen pen = Style{}) {
  std::string out;
  render_diff(prev, next, pen, out);
  return out;
}

TEST(TermRender, WritesOnlyChangedCells) {
  struct Case {
    const char* name;
    Buffer prev, next;
    std::string want;
  };
  const Buffer blank(Rect{0, 0, 6, 2});
  // Moves are 1-based row;column. A wide cluster of several characters, such as a symbol with a
  // variation selector or a flag, is first blanked over two cells, then printed from its start and
  // followed by an explicit move, because terminals disagree on whether it takes one cell or two.
  // A single-character emoji needs neither step. A narrow glyph over half a wide one also rewrites
  // the orphaned half as a space. A control byte in text is printed as U+FFFD.
  const std::vector<Case> cases = {
      {"unchanged", buffer_with(6, 2, {{0, "abc"}}), buffer_with(6, 2, {{0, "abc"}}), ""},
      {"one cell", blank, buffer_with(6, 2, {{1, "  x"}}), "\x1b[2;3Hx"},
      {"neighbours need no move", buffer_with(6, 2, {{0, "abcd"}}), buffer_with(6, 2, {{0, "aXYd"}}), "\x1b[1;2HXY"},
      {"skip moves", buffer_with(6, 2, {{0, "abcdef"}}), buffer_with(6, 2, {{0, "Xbcdef"}, {1, "     Y"}}),
       "\x1b[1;1HX\x1b[2;6HY"},
      {"skip on one row", blank, buffer_with(6, 2, {{0, "a    b"}}), "\x1b[1;1Ha\x1b[1;6Hb"},
      {"wide replaces two narrow", buffer_with(6, 2, {{0, "ab"}}), buffer_with(6, 2, {{0, "中"}}), "\x1b[1;1H中"},
      {"two narrow replace a wide", buffer_with(6, 2, {{0, "中"}}), buffer_with(6, 2, {{0, "ab"}}), "\x1b[1;1Hab"},
      {"narrow replaces one half", buffer_with(6, 2, {{0, "中"}}), buffer_with(6, 2, {{0, "a"}}), "\x1b[1;1Ha "},
      {"after a wide glyph no move", blank, buffer_with(6, 2, {{0, "中x"}}), "\x1b[1;1H中x"},
      {"a disputed cluster over blanks, then the cursor placed", blank, buffer_with(6, 2, {{0, "⚙️x"}}),
       "\x1b[1;1H  \x1b[1;1H⚙️\x1b[1;3Hx"},
      {"a flag too", blank, buffer_with(6, 2, {{0, "🇫🇷x"}}), "\x1b[1;1H  \x1b[1;1H🇫🇷\x1b[1;3Hx"},
      {"its second cell is written even when only the first changed", buffer_with(6, 2, {{0, "a/"}}),
       buffer_with(6, 2, {{0, "⚠️"}}), "\x1b[1;1H  \x1b[1;1H⚠️"},
      {"a single-character emoji needs no blanks", blank, buffer_with(6, 2, {{0, "🔧x"}}), "\x1b[1;1H🔧x"},
      {"control byte in a span", blank, buffer_with(6, 2, {{0, "a\x1b[2Jb"}}),
       "\x1b[1;1Ha\xEF\xBF\xBD[2Jb"},
  };
  for (const auto& c : cases) EXPECT_EQ(diff(c.prev, c.next), c.want) << c.name;
}

TEST(TermRender, StyleChangesAreShortestDeltas) {
  const Buffer plain = buffer_with(4, 1, {{0, "ab"}});
  Style bold_red = kRed;
  bold_red.set_bold();
  const Buffer red = buffer_with(4, 1, {{0, "ab"}}, bold_red);
  Pen pen = Style{};
  std::string out;
  render_diff(plain, red, pen, out);
  EXPECT_EQ(out, "\x1b[1;1H\x1b[1;38;2;255;0;0mab");  // style only: same symbols rewritten
  // The pen now holds the style the terminal was left in, and the next diff computes its delta
  // from it.
  EXPECT_EQ(pen, bold_red);

  // Back to plain: a reset is shorter than undoing bold and the colour one by one.
  out.clear();
  render_diff(red, plain, pen, out);
  EXPECT_EQ(out, "\x1b[1;1H\x1b[0mab");

  // Dropping italic only: the delta is shorter than a reset that re-sets the colour.
  Style a = kRed, b = kRed;
  a.set_italic().set_bg(Color::of(NamedColor::DarkGray));
  b.set_bg(Color::of(NamedColor::White));
  out.clear();
  append_sgr(a, b, out);
  // 23 ends italic and 107 replaces the background; the red foreground is left as it is.
  EXPECT_EQ(out, "\x1b[23;107m");

  // Unknown pen: always from a reset.
  out.clear();
  append_sgr(std::nullopt, Style{}, out);
  EXPECT_EQ(out, "\x1b[0m");
  out.clear();
  append_sgr(std::nullopt, fg(Color::of(NamedColor::Gray)), out);
  // With the pen unknown, the SGR starts with 0 and then sets only what differs from the default,
  // here foreground 37.
  EXPECT_EQ(out, "\x1b[0;37m");
}

TEST(TermRender, FullRedrawClearsThenDrawsEveryCellThatIsNotBlank) {
  const Buffer next = buffer_with(4, 2, {{1, " a"}}, kRed);
  Pen pen = std::nullopt;
  std::string out;
  // After the reset and clear, blank default cells are skipped, so row 1 is never visited. Drawing
  // starts at row 2, column 1, and the leading space is written because it carries the red style.
  render_full(next, pen, out);
  EXPECT_EQ(out, "\x1b[0m\x1b[2J\x1b[2;1H\x1b[38;2;255;0;0m a");
  // A different area is a full redraw too.
  out.clear();
  render_diff(Buffer(Rect{0, 0, 3, 3}), next, pen, out);
  EXPECT_EQ(out, "\x1b[0m\x1b[2J\x1b[2;1H\x1b[38;2;255;0;0m a");
}

// A terminal as far as the renderer drives it: cursor moves, SGR, clearing the screen, and printed
// grapheme clusters. A wide cluster of several characters (the kind terminals disagree on) is
// drawn `disputed_width` cells wide. Strict where a real terminal is lenient: a print that would
// wrap, or with the cursor nowhere known, is an error, and half of a wide glyph overwritten turns
// its other half into a mark no frame holds, so a renderer that leans on either shows up.
class ScreenModel {
 public:
  // Marks a cell whose wide glyph lost its other half. No Buffer cell holds this symbol, so any
  // damage left on screen fails the comparison.
  static constexpr std::string_view DAMAGED = "\x7f";

  // The screen starts full of '#', so a frame that relies on cells it never drew or cleared shows
  // up.
  ScreenModel(Rect area, int disputed_width)
      : area_(area), disputed_width_(disputed_width), cells_(area.area(), Cell{"#", {}}) {}

  // Applies `bytes`; returns what went wrong, or nothing.
  std::string apply(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
      if (bytes[i] == '\x1b') {
        // Only CSI sequences are accepted, so an Esc followed by anything other than '[' is an
        // error.
        if (i + 1 >= bytes.size() || bytes[i + 1] != '[') return "ESC without [ at " + std::to_string(i);
        std::size_t j = i + 2;
        while (j < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[j])) || bytes[j] == ';')) ++j;
        if (j >= bytes.size()) return "unfinished sequence";
        // Parameters are the digits and semicolons after '[', and the next byte is the final: ESC
        // [ 2 ; 3 H gives "2;3" and 'H'.
        if (auto e = control(bytes.substr(i + 2, j - i - 2), bytes[j]); !e.empty()) return e;
        i = j + 1;
        continue;
      }
      const auto b = static_cast<unsigned char>(bytes[i]);
      // A control byte printed as text is an error here; the renderer replaces such bytes before
      // printing.
      if (b < 0x20 || b == 0x7f) return "control byte " + std::to_string(b) + " printed";
      const core::Grapheme g = core::next_grapheme(bytes, i);
      const std::string_view cluster = bytes.substr(i, g.len);
      // Wide clusters of several characters take the width this model was built with; all other
      // clusters use their measured width.
      if (auto e = print(cluster, disputed(cluster, g.width) ? disputed_width_ : g.width); !e.empty()) return e;
      i += g.len;
    }
    return {};
  }

  // What this terminal shows once it has drawn `b` correctly.
  std::vector<Cell> expected(const Buffer& b) const {
    std::vector<Cell> out;
    for (std::uint16_t y = area_.y; y < area_.bottom(); ++y) {
      for (std::uint16_t x = area_.x; x < area_.right(); ++x) {
        const Cell& c = b.at(x, y);
        // A cell with a symbol is shown as it is.
        if (!c.symbol.empty()) {
          out.push_back(c);
        } else {
          // The second cell of a wide glyph shows the glyph's colours, or a blank in them when
          // this terminal draws the glyph narrow.
          const Cell& head = out.back();
          // For example, a flag on a width-1 model leaves its second cell as a blank in the flag's
          // style. On a width-2 model that cell stays empty, as in the Buffer.
          const bool narrow = disputed(head.symbol, 2) && disputed_width_ == 1;
          out.push_back(Cell{narrow ? " " : "", head.style});
        }
      }
    }
    return out;
  }

  const std::vector<Cell>& cells() const { return cells_; }

  // Renders cells as text rows for readable failure output: each empty cell as '_', and each row
  // ended by '|' and a newline.
  std::string rows(const std::vector<Cell>& cells) const {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      out += cells[i].symbol.empty() ? "_" : cells[i].symbol;
      if ((i + 1) % area_.width == 0) out += "|\n";
    }
    return out;
  }

 private:
  // A cluster is disputed when it is two cells wide but its first character, as measured by
  // decode_char, ends before the cluster does.
  static bool disputed(std::string_view cluster, int width) {
    char32_t cp = 0;
    return width == 2 && core::decode_char(cluster, 0, cp) < cluster.size();
  }

  // Cells are stored row by row, so this is column x of the cursor's row.
  Cell& at(int x) { return cells_[static_cast<std::size_t>(cy_ * area_.width + x)]; }

  std::string control(std::string_view params, char final) {
    std::vector<int> p;
    // Splits parameters on ';', with an empty field counting as 0, so "" gives {0} and "1;" gives
    // {1, 0}.
    for (std::size_t start = 0;;) {
      const std::size_t end = std::min(params.find(';', start), params.size());
      p.push_back(end == start ? 0 : std::stoi(std::string(params.substr(start, end - start))));
      if (end == params.size()) break;
      start = end + 1;
    }
    switch (final) {
      case 'H':
        // A move needs exactly a row and a column, both 1-based and on screen. It is also what
        // first makes the cursor known.
        if (p.size() != 2 || p[0] < 1 || p[1] < 1 || p[0] > area_.height || p[1] > area_.width) return "bad move";
        cy_ = p[0] - 1;
        cx_ = p[1] - 1;
        return {};
      case 'J':
        // Only the whole-screen erase, 2 J, is accepted. It fills every cell with a blank in the
        // current background.
        if (p != std::vector<int>{2}) return "bad erase";
        for (Cell& c : cells_) c = Cell{" ", bg(pen_.bg)};
        return {};
      case 'm':
        return sgr(p);
      default:
        return std::string("unexpected sequence ending in ") + final;
    }
  }

  // Accepts exactly these codes: truecolour 38;2 and 48;2, reset, bold and italic on and off,
  // default colours, and the 16 named colours. Anything else is an error.
  std::string sgr(const std::vector<int>& p) {
    for (std::size_t i = 0; i < p.size(); ++i) {
      const int v = p[i];
      if (v == 38 || v == 48) {
        // The 2 and the three colour components must all be present after 38 or 48.
        if (i + 4 >= p.size() || p[i + 1] != 2) return "bad colour";
        (v == 38 ? pen_.fg : pen_.bg) = Color::rgb(static_cast<std::uint8_t>(p[i + 2]), static_cast<std::uint8_t>(p[i + 3]),
                                                   static_cast<std::uint8_t>(p[i + 4]));
        i += 4;
      } else if (v == 0) {
        pen_ = Style{};
      } else if (v == 1 || v == 22) {
        pen_.bold = v == 1;
      } else if (v == 3 || v == 23) {
        pen_.italic = v == 3;
      } else if (v == 39 || v == 49) {
        (v == 39 ? pen_.fg : pen_.bg) = Color{};
      } else if ((v >= 30 && v <= 37) || (v >= 90 && v <= 97)) {
        // 30 to 37 map to named colours 0 to 7, and 90 to 97 map to 8 to 15, so 97 gives 15.
        pen_.fg = Color::of(static_cast<NamedColor>(v < 90 ? v - 30 : v - 90 + 8));
      } else if ((v >= 40 && v <= 47) || (v >= 100 && v <= 107)) {
        pen_.bg = Color::of(static_cast<NamedColor>(v < 100 ? v - 40 : v - 100 + 8));
      } else {
        return "unknown SGR " + std::to_string(v);
      }
    }
    return {};
  }

  std::string print(std::string_view cluster, int width) {
    // The model starts at column -1, so printing before any move is an error.
    if (cx_ < 0) return "print with the cursor nowhere known";
    if (width < 1 || cx_ + width > area_.width) return "print would wrap or has no width: " + std::string(cluster);
    // Overwriting half of a wide glyph destroys the other half.
    if (at(cx_).symbol.empty() && cx_ > 0) at(cx_ - 1) = Cell{std::string(DAMAGED), {}};
    const int last = cx_ + width - 1;
    // A glyph ending just before the second half of a wide glyph overwrites that glyph's first
    // half, so the orphaned second half is marked damaged.
    if (last + 1 < area_.width && at(last + 1).symbol.empty()) at(last + 1) = Cell{std::string(DAMAGED), {}};
    at(cx_) = Cell{std::string(cluster), pen_};
    // A wide glyph's second cell is empty and carries the current pen, as a Buffer marks it.
    if (width == 2) at(cx_ + 1) = Cell{"", pen_};
    cx_ += width;
    return {};
  }

  Rect area_;
  int disputed_width_;
  std::vector<Cell> cells_;
  Style pen_;
  int cx_ = -1, cy_ = 0;
};

// A random frame edit: a few strings of mixed glyphs, now and then a restyled or cleared area.
void scribble(Buffer& b, std::mt19937& rng, int writes) {
  static const std::string_view glyphs[] = {"a", "b", "Z", " ", "\xC3\xA9", "─", "中", "語", "🔧",
                                            "⚙️", "⚠️", "⌨️", "🇫🇷"};
  static const Style styles[] = {
      Style{},
      fg(Color::rgb(255, 0, 0)),
      bg(Color::of(NamedColor::DarkGray)),
      fg(Color::of(NamedColor::White)).set_bold().set_italic(),
      bg(Color::rgb(15, 17, 26)).set_fg(Color::rgb(80, 140, 255)),
  };
  const Rect a = b.area();
  // Gives 0 to n-1.
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int i = 0; i < writes; ++i) {
    const auto x = static_cast<std::uint16_t>(pick(a.width)), y = static_cast<std::uint16_t>(pick(a.height));
    const Style& style = styles[pick(std::size(styles))];
    // One write in ten clears 1 to 4 cells on a row, and one in ten restyles a band of columns
    // over the full height. The rest write a string of random glyphs clipped to a random width.
    const std::size_t what = pick(10);
    if (what == 0) {
      b.clear(Rect{x, y, static_cast<std::uint16_t>(1 + pick(4)), 1});
    } else if (what == 1) {
      b.set_style(Rect{x, 0, static_cast<std::uint16_t>(1 + pick(4)), a.height}, style);
    } else {
      std::string text;
      for (std::size_t n = 1 + pick(8); n > 0; --n) text += glyphs[pick(std::size(glyphs))];
      b.set_string(x, y, text, style, static_cast<std::uint16_t>(1 + pick(a.width)));
    }
  }
}

// Whatever the frames and whichever width the terminal gives disputed clusters, a screen that
// showed the previous frame shows the next one after the renderer's bytes.
TEST(TermRender, ScreenModelShowsEveryFrameAtEitherWidth) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    // Areas are 3 to 14 columns wide and 1 to 4 rows high.
    const Rect area{0, 0, static_cast<std::uint16_t>(3 + rng() % 12), static_cast<std::uint16_t>(1 + rng() % 4)};
    ScreenModel narrow(area, 1), wide(area, 2);
    Buffer prev(area);
    Pen pen = std::nullopt;
    for (int frame = 0; frame < 25; ++frame) {
      Buffer next(area);
      // Two frames in three start from the previous frame, which keeps diffs small. The rest start
      // blank, which forces large diffs.
      if (frame > 0 && rng() % 3 != 0) next = prev;
      scribble(next, rng, 1 + static_cast<int>(rng() % 6));
      std::string out;
      // The first frame is a full redraw, since the models start with no known cursor and a screen
      // of '#'.
      if (frame == 0) {
        render_full(next, pen, out);
      } else {
        render_diff(prev, next, pen, out);
      }
      for (ScreenModel* screen : {&narrow, &wide}) {
        const std::string where = "seed " + std::to_string(seed) + " frame " + std::to_string(frame) +
                                  (screen == &narrow ? " narrow" : " wide");
        // Both models must accept the same bytes, so the output cannot depend on how a terminal
        // sizes disputed clusters.
        ASSERT_EQ(screen->apply(out), "") << where;
        const auto want = screen->expected(next);
        // Comparing row text first gives a readable diff of symbols; the check after it also
        // compares styles.
        ASSERT_EQ(screen->rows(screen->cells()), screen->rows(want)) << where;
        ASSERT_TRUE(screen->cells() == want) << where << ": same symbols, other colours";
      }
      prev = std::move(next);
    }
  }
}

// A screen that records what the surface writes.
class RecordingScreen : public Screen {
 public:
  // What size() reports; a test changes it to act as a resize.
  Rect area{0, 0, 5, 2};
  std::vector<std::string> writes;
  // When set, write fails with this message and records nothing.
  std::string fail_with;

  core::Result<Rect> size() override { return area; }
  core::Result<void> write(std::string_view bytes) override {
    if (!fail_with.empty()) return core::fail(fail_with);
    writes.emplace_back(bytes);
    return {};
  }
};

TEST(TermSurface, DrawsDifferencesAndTheCursorInOneWrite) {
  RecordingScreen screen;
  Surface surface(screen, screen.area);
  const auto text = [](std::string s, std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor) {
    return [s, cursor](Frame& f) {
      f.buffer().set_string(0, 0, s, {}, 5);
      if (cursor) f.set_cursor(cursor->first, cursor->second);
    };
  };

  ASSERT_TRUE(surface.draw(text("ab", std::nullopt)).ok());
  ASSERT_TRUE(surface.draw(text("ab", std::nullopt)).ok());  // nothing changed: nothing written
  ASSERT_TRUE(surface.draw(text("ab", std::make_pair(2, 0))).ok());
  ASSERT_TRUE(surface.draw(text("ab", std::make_pair(2, 0))).ok());
  ASSERT_TRUE(surface.draw(text("aX", std::make_pair(2, 0))).ok());  // drawing moved the cursor
  ASSERT_TRUE(surface.draw(text("aX", std::make_pair(3, 1))).ok());
  ASSERT_TRUE(surface.draw(text("aX", std::nullopt)).ok());
  // Five writes for seven draws, because a frame with nothing changed writes nothing. The first
  // write hides the cursor and resets the unknown pen. Showing the cursor moves it and adds ?25h.
  // After a change the cursor is moved back to its place, and hiding it again is just ?25l.
  EXPECT_EQ(screen.writes, (std::vector<std::string>{
                               "\x1b[?25l\x1b[1;1H\x1b[0mab",
                               "\x1b[1;3H\x1b[?25h",
                               "\x1b[1;2HX\x1b[1;3H",
                               "\x1b[2;4H",
                               "\x1b[?25l",
                           }));
  // shown() holds the last frame written to the screen.
  EXPECT_EQ(surface.shown().row_text(0), "aX   ");
}

TEST(TermSurface, FollowsTheScreenSizeAndRedraws) {
  RecordingScreen screen;
  Surface surface(screen, screen.area);
  const auto paint = [](Frame& f) { f.buffer().set_string(0, 0, "hi", {}, f.area().width); };
  ASSERT_TRUE(surface.draw(paint).ok());
  screen.writes.clear();

  // After the screen shrinks, the next draw adopts the new size and redraws fully: reset, clear,
  // then the text.
  screen.area = Rect{0, 0, 3, 1};
  ASSERT_TRUE(surface.draw(paint).ok());
  EXPECT_EQ(surface.area(), screen.area);
  EXPECT_EQ(screen.writes, std::vector<std::string>{"\x1b[0m\x1b[2J\x1b[1;1Hhi"});

  screen.writes.clear();
  // invalidate forces the same full redraw with no change in size.
  surface.invalidate();
  ASSERT_TRUE(surface.draw(paint).ok());
  EXPECT_EQ(screen.writes, std::vector<std::string>{"\x1b[0m\x1b[2J\x1b[1;1Hhi"});
}

TEST(TermSurface, WriteErrorIsReturnedAndTheNextFrameRedrawsAll) {
  RecordingScreen screen;
  Surface surface(screen, screen.area);
  const auto paint = [](Frame& f) { f.buffer().set_string(0, 0, "x", {}, 1); };
  screen.fail_with = "Broken pipe (os error 32)";
  const auto r = surface.draw(paint);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Broken pipe (os error 32)");
  screen.fail_with.clear();
  ASSERT_TRUE(surface.draw(paint).ok());
  // Only the retry is recorded. After the failed write the screen's state is unknown, so the retry
  // hides the cursor, resets, clears and draws everything.
  EXPECT_EQ(screen.writes, std::vector<std::string>{"\x1b[?25l\x1b[0m\x1b[2J\x1b[1;1Hx"});
}

}  // namespace
}  // namespace qh::tui::term
