/*
 * Rect is a cell rectangle whose right and bottom edges are computed in 32 bits and capped, so
 * contains and intersection stay correct near the 65535 limit.
 */
#pragma once
// Screen rectangles in cells. Arithmetic saturates: sizes never wrap below 0 or past 65535.
#include <algorithm>
#include <cstdint>

namespace qh::tui::term {

struct Rect {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;

  // Widened before multiplying: 65535 by 65535 overflows the int that two uint16_t values would
  // promote to, but fits in uint32_t.
  constexpr std::uint32_t area() const { return std::uint32_t{width} * height; }
  constexpr bool empty() const { return width == 0 || height == 0; }
  constexpr std::uint16_t left() const { return x; }
  constexpr std::uint16_t top() const { return y; }
  // One past the last column / row, capped at 65535.
  constexpr std::uint16_t right() const { return static_cast<std::uint16_t>(std::min<std::uint32_t>(x + width, 0xFFFF)); }
  constexpr std::uint16_t bottom() const { return static_cast<std::uint16_t>(std::min<std::uint32_t>(y + height, 0xFFFF)); }
  constexpr bool contains(std::uint16_t cx, std::uint16_t cy) const {
    // Half-open: a column equal to right() is outside, so an empty rectangle contains no cell.
    return cx >= x && cx < right() && cy >= y && cy < bottom();
  }
  constexpr Rect intersection(const Rect& o) const {
    std::uint16_t l = std::max(x, o.x), t = std::max(y, o.y);
    std::uint16_t r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
    // Disjoint or touching rectangles give a zero-size rectangle at the larger corner, for example
    // {0,0,5,5} and {5,0,3,3} give {5,0,0,0}.
    if (r <= l || b <= t) return Rect{l, t, 0, 0};
    return Rect{l, t, static_cast<std::uint16_t>(r - l), static_cast<std::uint16_t>(b - t)};
  }
  constexpr bool operator==(const Rect&) const = default;
};

}  // namespace qh::tui::term
