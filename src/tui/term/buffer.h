#pragma once
// A grid of cells, each holding one grapheme cluster and a style. A wide cluster takes two cells:
// the first holds it, the second is a continuation cell (empty symbol). Writes outside the area go
// nowhere. Terminal control bytes (C0, DEL, C1) never enter a cell: each shows as one placeholder
// cell, and a tab as one space, so text from the model, tools or files cannot drive the terminal.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/term/rect.h"
#include "tui/term/style.h"

namespace qh::tui::term {

struct Cell {
  std::string symbol = " ";  // one grapheme cluster; "" for the continuation of a wide one
  Style style;
  bool operator==(const Cell&) const = default;
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);  // every cell blank (" ", default style)

  const Rect& area() const { return area_; }
  // New area; every cell blank.
  void resize(Rect area);
  // Every cell blank, area kept.
  void reset();

  // Absolute screen coordinates; must lie inside the area.
  const Cell& at(std::uint16_t x, std::uint16_t y) const;
  Cell& at(std::uint16_t x, std::uint16_t y);

  // Writes `text` from (x, y) on one row, cluster by cluster, patching `style` over each written
  // cell's style; stops before a cluster that would pass x + max_width or the area's right edge.
  // A line break is shown like any other control byte. Returns the column after the last written
  // cell.
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                           std::uint16_t max_width);
  // Patches `style` over every cell of `r` (clipped to the area); symbols unchanged.
  void set_style(Rect r, const Style& style);
  // Every cell of `r` (clipped) made blank with the default style.
  void clear(Rect r);

  // For tests and debugging: the symbols of row y, continuation cells skipped.
  std::string row_text(std::uint16_t y) const;

 private:
  // Writes one glyph of `width` cells at (x, y), first blanking the halves of wide glyphs it cuts.
  void put(std::uint16_t x, std::uint16_t y, std::string_view symbol, int width, const Style& style);
  std::size_t index(std::uint16_t x, std::uint16_t y) const;

  Rect area_;
  std::vector<Cell> cells_;
};

// What a control character shows as on screen.
inline constexpr std::string_view CONTROL_PLACEHOLDER = "\xEF\xBF\xBD";  // U+FFFD

// The number of cells `text` takes when written with set_string (controls take one each,
// zero-width clusters none).
std::size_t cell_width(std::string_view text);

// `text` (valid UTF-8) cut between glyphs into pieces as set_string draws them: the first of at
// most `first_cells` cells, every later one of at most `max_cells`; a glyph wider than its piece's
// limit makes a piece of its own, and clusters of no width stay with the glyph before them.
std::vector<std::string_view> split_cells(std::string_view text, std::size_t first_cells, std::size_t max_cells);

// The longest prefix of `text` (valid UTF-8) that set_string writes into at most `cells` cells:
// its length in bytes (up to the first glyph that does not fit) and the cells it takes. Only that
// prefix and the glyph after it are looked at, however long the text.
struct CellFit {
  std::size_t bytes;
  std::size_t cells;
};
CellFit fit_cells(std::string_view text, std::size_t cells);

}  // namespace qh::tui::term
