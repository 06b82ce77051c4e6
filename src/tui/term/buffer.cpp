#include "tui/term/buffer.h"

#include <algorithm>
#include <cassert>
#include <string>

#include "core/text.h"

namespace qh::tui::term {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Calls f(symbol, width, start) for each cell glyph of valid UTF-8 `text`, in order: one per
// grapheme cluster of width 1 or 2, one placeholder per control character (a tab shows as a
// space), nothing for clusters of no width; `start` is the glyph's first byte in `text`. f returns
// false to stop, and nothing after that glyph is looked at.
template <typename F>
void walk_glyphs(std::string_view text, F&& f) {
  for (std::size_t pos = 0; pos < text.size();) {
    // Printable ASCII before more ASCII is a cluster of its own: no need to ask utf8proc.
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b >= 0x20 && b < 0x7F && (pos + 1 == text.size() || static_cast<unsigned char>(text[pos + 1]) < 0x80)) {
      if (!f(text.substr(pos, 1), 1, pos)) return;
      ++pos;
      continue;
    }
    const core::Grapheme g = core::next_grapheme(text, pos);
    const std::size_t start = pos;
    const std::string_view cluster = text.substr(pos, g.len);
    pos += g.len;
    char32_t first = 0;
    core::decode_char(cluster, 0, first);
    if (is_control(first)) {
      // Controls stand alone except CR LF; each one gets its own cell.
      for (std::size_t i = 0; i < cluster.size();) {
        char32_t c = 0;
        const std::size_t at = start + i;
        i += core::decode_char(cluster, i, c);
        if (!f(c == '\t' ? std::string_view(" ") : CONTROL_PLACEHOLDER, 1, at)) return;
      }
      continue;
    }
    if (g.width == 0) continue;
    if (!f(cluster, g.width, start)) return;
  }
}

// As walk_glyphs for any bytes: invalid UTF-8 shows as U+FFFD (and `start` then counts in the
// repaired text).
template <typename F>
void for_each_glyph(std::string_view text, F&& f) {
  std::string repaired;
  if (!core::is_valid_utf8(text)) {
    repaired = core::lossy_utf8(text);
    text = repaired;
  }
  walk_glyphs(text, f);
}

const Cell kBlank{};

}  // namespace

std::size_t cell_width(std::string_view text) {
  std::size_t n = 0;
  for_each_glyph(text, [&](std::string_view, int w, std::size_t) {
    n += static_cast<std::size_t>(w);
    return true;
  });
  return n;
}

std::vector<std::string_view> split_cells(std::string_view text, std::size_t first_cells, std::size_t max_cells) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, cells = 0;
  for_each_glyph(text, [&](std::string_view, int w, std::size_t at) {
    const auto width = static_cast<std::size_t>(w);
    if (cells > 0 && cells + width > (pieces.empty() ? first_cells : max_cells)) {
      pieces.push_back(text.substr(start, at - start));
      start = at;
      cells = 0;
    }
    cells += width;
    return true;
  });
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

CellFit fit_cells(std::string_view text, std::size_t cells) {
  CellFit fit{text.size(), 0};
  walk_glyphs(text, [&](std::string_view, int width, std::size_t offset) {
    if (fit.cells + static_cast<std::size_t>(width) > cells) {
      fit.bytes = offset;
      return false;
    }
    fit.cells += static_cast<std::size_t>(width);
    return true;
  });
  return fit;
}

Buffer::Buffer(Rect area) { resize(area); }

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), kBlank);
}

void Buffer::reset() { std::fill(cells_.begin(), cells_.end(), kBlank); }

std::size_t Buffer::index(std::uint16_t x, std::uint16_t y) const {
  assert(area_.contains(x, y));
  return std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width + static_cast<std::uint16_t>(x - area_.x);
}

const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }
Cell& Buffer::at(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }

void Buffer::put(std::uint16_t x, std::uint16_t y, std::string_view symbol, int width, const Style& style) {
  const std::uint16_t end = static_cast<std::uint16_t>(x + width);
  // A wide glyph half overwritten would leave its other half on screen: blank that half.
  if (at(x, y).symbol.empty() && x > area_.x) at(static_cast<std::uint16_t>(x - 1), y).symbol = " ";
  const std::uint16_t last = static_cast<std::uint16_t>(end - 1);
  if (at(last, y).symbol.empty() == false && end < area_.right() && at(end, y).symbol.empty())
    at(end, y).symbol = " ";
  Cell& head = at(x, y);
  head.symbol.assign(symbol);
  head.style = head.style.patched(style);
  if (width == 2) {
    Cell& tail = at(static_cast<std::uint16_t>(x + 1), y);
    tail.symbol.clear();
    tail.style = tail.style.patched(style);
  }
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                                 std::uint16_t max_width) {
  if (y < area_.y || y >= area_.bottom() || x < area_.x || x >= area_.right()) return x;
  const std::uint32_t limit = std::min<std::uint32_t>(std::uint32_t{x} + max_width, area_.right());
  std::uint16_t col = x;
  for_each_glyph(text, [&](std::string_view symbol, int width, std::size_t) {
    if (col + static_cast<std::uint32_t>(width) > limit) return false;
    put(col, y, symbol, width, style);
    col = static_cast<std::uint16_t>(col + width);
    return true;
  });
  return col;
}

void Buffer::set_style(Rect r, const Style& style) {
  r = r.intersection(area_);
  if (r.empty() || style == Style{}) return;  // an empty style patches nothing
  for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
    Cell* row = &cells_[index(r.x, y)];
    for (std::uint16_t i = 0; i < r.width; ++i) row[i].style = row[i].style.patched(style);
  }
}

void Buffer::clear(Rect r) {
  r = r.intersection(area_);
  if (r.empty()) return;
  for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
    // Wide glyphs cut by the edges lose their outside half too.
    if (at(r.x, y).symbol.empty() && r.x > area_.x) at(static_cast<std::uint16_t>(r.x - 1), y).symbol = " ";
    if (r.right() < area_.right() && at(r.right(), y).symbol.empty()) at(r.right(), y).symbol = " ";
    for (std::uint16_t x = r.x; x < r.right(); ++x) at(x, y) = kBlank;
  }
}

std::string Buffer::row_text(std::uint16_t y) const {
  std::string out;
  if (y < area_.y || y >= area_.bottom()) return out;
  for (std::uint16_t x = area_.x; x < area_.right(); ++x) out += at(x, y).symbol;
  return out;
}

}  // namespace qh::tui::term
