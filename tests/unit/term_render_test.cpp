#include "tui/term/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/term/surface.h"

namespace qh::tui::term {
namespace {

const Style kRed = fg(Color::rgb(255, 0, 0));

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
      {"after a disputed cluster the cursor is placed", blank, buffer_with(6, 2, {{0, "⚙️x"}}),
       "\x1b[1;1H⚙️\x1b[1;3Hx"},
      {"after a flag too", blank, buffer_with(6, 2, {{0, "🇫🇷x"}}), "\x1b[1;1H🇫🇷\x1b[1;3Hx"},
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
  EXPECT_EQ(out, "\x1b[23;107m");

  // Unknown pen: always from a reset.
  out.clear();
  append_sgr(std::nullopt, Style{}, out);
  EXPECT_EQ(out, "\x1b[0m");
  out.clear();
  append_sgr(std::nullopt, fg(Color::of(NamedColor::Gray)), out);
  EXPECT_EQ(out, "\x1b[0;37m");
}

TEST(TermRender, FullRedrawClearsThenDrawsEveryCellThatIsNotBlank) {
  const Buffer next = buffer_with(4, 2, {{1, " a"}}, kRed);
  Pen pen = std::nullopt;
  std::string out;
  render_full(next, pen, out);
  EXPECT_EQ(out, "\x1b[0m\x1b[2J\x1b[2;1H\x1b[38;2;255;0;0m a");
  // A different area is a full redraw too.
  out.clear();
  render_diff(Buffer(Rect{0, 0, 3, 3}), next, pen, out);
  EXPECT_EQ(out, "\x1b[0m\x1b[2J\x1b[2;1H\x1b[38;2;255;0;0m a");
}

// A screen that records what the surface writes.
class RecordingScreen : public Screen {
 public:
  Rect area{0, 0, 5, 2};
  std::vector<std::string> writes;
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
  EXPECT_EQ(screen.writes, (std::vector<std::string>{
                               "\x1b[?25l\x1b[1;1H\x1b[0mab",
                               "\x1b[1;3H\x1b[?25h",
                               "\x1b[1;2HX\x1b[1;3H",
                               "\x1b[2;4H",
                               "\x1b[?25l",
                           }));
  EXPECT_EQ(surface.shown().row_text(0), "aX   ");
}

TEST(TermSurface, FollowsTheScreenSizeAndRedraws) {
  RecordingScreen screen;
  Surface surface(screen, screen.area);
  const auto paint = [](Frame& f) { f.buffer().set_string(0, 0, "hi", {}, f.area().width); };
  ASSERT_TRUE(surface.draw(paint).ok());
  screen.writes.clear();

  screen.area = Rect{0, 0, 3, 1};
  ASSERT_TRUE(surface.draw(paint).ok());
  EXPECT_EQ(surface.area(), screen.area);
  EXPECT_EQ(screen.writes, std::vector<std::string>{"\x1b[0m\x1b[2J\x1b[1;1Hhi"});

  screen.writes.clear();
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
  EXPECT_EQ(screen.writes, std::vector<std::string>{"\x1b[?25l\x1b[0m\x1b[2J\x1b[1;1Hx"});
}

}  // namespace
}  // namespace qh::tui::term
