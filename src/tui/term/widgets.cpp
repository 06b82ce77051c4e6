#include "tui/term/widgets.h"

#include <algorithm>

namespace qh::tui::term {
namespace {

std::uint16_t clamp16(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF)); }

// Left edge of a line of `width` cells placed in `avail` cells from `x`.
std::uint16_t aligned_x(std::uint16_t x, std::uint16_t avail, std::size_t width, Alignment a) {
  if (a == Alignment::Left || width >= avail) return x;
  return static_cast<std::uint16_t>(x + (avail - width) / 2);
}

}  // namespace

std::size_t Line::width() const {
  std::size_t n = 0;
  for (const Span& s : spans) n += cell_width(s.text);
  return n;
}

std::vector<Rect> layout_vertical(Rect area, std::span<const Constraint> constraints) {
  std::vector<std::uint32_t> rows(constraints.size());
  std::uint32_t asked = 0;
  std::size_t mins = 0;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    rows[i] = constraints[i].rows;
    asked += rows[i];
    if (constraints[i].kind == Constraint::Kind::Min) ++mins;
  }
  if (asked <= area.height) {
    // Min rows share the rest evenly, the first ones taking the odd rows.
    std::uint32_t rest = area.height - asked;
    for (std::size_t i = 0, seen = 0; i < constraints.size() && mins > 0; ++i) {
      if (constraints[i].kind != Constraint::Kind::Min) continue;
      const std::uint32_t share = rest / static_cast<std::uint32_t>(mins - seen) +
                                  (rest % static_cast<std::uint32_t>(mins - seen) != 0 ? 1 : 0);
      rows[i] += share;
      rest -= share;
      ++seen;
    }
  } else {
    std::uint32_t left = area.height;
    for (auto& r : rows) {
      r = std::min(r, left);
      left -= r;
    }
  }
  std::vector<Rect> out;
  out.reserve(constraints.size());
  std::uint32_t y = area.y;
  for (std::uint32_t r : rows) {
    out.push_back(Rect{area.x, clamp16(y), area.width, clamp16(r)});
    y += r;
  }
  return out;
}

Rect Block::inner(Rect area) const {
  std::uint16_t x = area.x, y = area.y, w = area.width, h = area.height;
  const auto shrink = [](std::uint16_t& n) { n = n > 0 ? static_cast<std::uint16_t>(n - 1) : 0; };
  if (borders & borders::LEFT) {
    if (w > 0) ++x;
    shrink(w);
  }
  if (borders & borders::RIGHT) shrink(w);
  if (borders & borders::TOP) {
    if (h > 0) ++y;
    shrink(h);
  }
  if (borders & borders::BOTTOM) shrink(h);
  return Rect{x, y, w, h};
}

void Block::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style);
  const std::uint16_t l = area.x, t = area.y;
  const std::uint16_t r = static_cast<std::uint16_t>(area.right() - 1), b = static_cast<std::uint16_t>(area.bottom() - 1);
  const auto put = [&](std::uint16_t x, std::uint16_t y, std::string_view s) { buf.set_string(x, y, s, border_style, 1); };
  if (borders & borders::LEFT)
    for (std::uint16_t y = t; y <= b; ++y) put(l, y, "│");
  if (borders & borders::RIGHT)
    for (std::uint16_t y = t; y <= b; ++y) put(r, y, "│");
  if (borders & borders::TOP)
    for (std::uint16_t x = l; x <= r; ++x) put(x, t, "─");
  if (borders & borders::BOTTOM)
    for (std::uint16_t x = l; x <= r; ++x) put(x, b, "─");
  if ((borders & borders::TOP) && (borders & borders::LEFT)) put(l, t, "┌");
  if ((borders & borders::TOP) && (borders & borders::RIGHT)) put(r, t, "┐");
  if ((borders & borders::BOTTOM) && (borders & borders::LEFT)) put(l, b, "└");
  if ((borders & borders::BOTTOM) && (borders & borders::RIGHT)) put(r, b, "┘");

  if (title.empty()) return;
  // The title stands between the corners.
  const std::uint16_t tx = (borders & borders::LEFT) ? static_cast<std::uint16_t>(l + 1) : l;
  std::uint16_t avail = static_cast<std::uint16_t>(area.right() - tx);
  if ((borders & borders::RIGHT) && avail > 0) --avail;
  if (avail == 0) return;
  buf.set_string(aligned_x(tx, avail, cell_width(title), title_alignment), t, title, border_style, avail);
}

void Paragraph::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style);
  for (std::size_t i = scroll; i < lines.size(); ++i) {
    const std::size_t row = i - scroll;
    if (row >= area.height) break;
    const Line& line = lines[i];
    const std::uint16_t y = static_cast<std::uint16_t>(area.y + row);
    // A long line (a pasted text, a command's output) is not measured whole on every frame: a
    // left-aligned one needs no width, and a span is measured only when it stops next to the edge.
    const Alignment a = line.alignment.value_or(alignment);
    std::uint16_t x = a == Alignment::Left ? area.x : aligned_x(area.x, area.width, line.width(), a);
    for (const Span& span : line.spans) {
      if (x >= area.right()) break;
      const std::uint16_t end = buf.set_string(x, y, span.text, span.style, static_cast<std::uint16_t>(area.right() - x));
      // A glyph that did not fit ends the line: later spans must not fill its place. No glyph is
      // wider than two cells, so one ending two cells or more before the edge wrote everything.
      if (end + 1 >= area.right() &&
          std::size_t{static_cast<std::uint16_t>(end - x)} < cell_width(span.text))
        break;
      x = end;
    }
  }
}

void Clear::render(Rect area, Buffer& buf) { buf.clear(area); }

}  // namespace qh::tui::term
