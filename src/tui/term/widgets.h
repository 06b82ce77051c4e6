#pragma once
// What a frame is drawn with: vertical layout, bordered blocks with a title, paragraphs of styled
// spans (never wrapped), a clearing widget, and the frame that carries the buffer and the cursor.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tui/term/buffer.h"
#include "tui/term/rect.h"
#include "tui/term/style.h"

namespace qh::tui::term {

enum class Alignment : std::uint8_t { Left, Center };

struct Span {
  std::string text;
  Style style;
};

struct Line {
  std::vector<Span> spans;
  std::optional<Alignment> alignment;  // none: the paragraph's

  Line() = default;
  Line(std::string text, Style style = {}) { spans.push_back(Span{std::move(text), style}); }
  Line(std::vector<Span> s) : spans(std::move(s)) {}
  std::size_t width() const;  // display width of all spans
};

// Row constraints of a vertical layout.
struct Constraint {
  enum class Kind : std::uint8_t { Length, Min };
  Kind kind = Kind::Length;
  std::uint16_t rows = 0;
  static constexpr Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
  static constexpr Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
};

// Splits `area` top to bottom, no margin or spacing. Exact rows get their count, Min rows at least
// theirs and share what is left; when the area is too small, rows are given out top to bottom and
// the later ones shrink (down to 0). Always returns one Rect per constraint.
std::vector<Rect> layout_vertical(Rect area, std::span<const Constraint> constraints);

namespace borders {
inline constexpr std::uint8_t NONE = 0, TOP = 1, RIGHT = 2, BOTTOM = 4, LEFT = 8, ALL = 15;
}

// A bordered box with the plain single-line set "┌┐└┘│─" and a title in the top border.
struct Block {
  std::uint8_t borders = borders::NONE;
  std::string title;
  Alignment title_alignment = Alignment::Left;
  Style border_style;  // borders and title, patched over `style`
  Style style;         // the whole area, borders included

  Rect inner(Rect area) const;  // area less the chosen borders, no margin
  void render(Rect area, Buffer& buf) const;
};

// Lines of styled spans, each line on its own row, cut at the right edge (no wrapping), starting
// `scroll` lines down. `style` is patched over the whole area first.
struct Paragraph {
  std::vector<Line> lines;
  Style style;
  Alignment alignment = Alignment::Left;
  std::uint16_t scroll = 0;

  void render(Rect area, Buffer& buf) const;
};

// Blanks an area (default style), for popups drawn over other widgets.
struct Clear {
  static void render(Rect area, Buffer& buf);
};

// One frame being drawn: the screen area, the buffer to draw into, and the cursor to show after
// the frame (none: hidden).
class Frame {
 public:
  explicit Frame(Buffer& buffer) : buffer_(buffer) {}
  Rect area() const { return buffer_.area(); }
  Buffer& buffer() { return buffer_; }
  void set_cursor(std::uint16_t x, std::uint16_t y) { cursor_ = std::make_pair(x, y); }
  const std::optional<std::pair<std::uint16_t, std::uint16_t>>& cursor() const { return cursor_; }

 private:
  Buffer& buffer_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor_;
};

}  // namespace qh::tui::term
