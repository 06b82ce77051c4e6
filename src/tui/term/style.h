#pragma once
// Cell styles: colours (unset, one of the sixteen named terminal colours, or 24-bit RGB), bold and
// italic. An unset colour lets whatever is already in the cell show through.
#include <cstdint>

namespace qh::tui::term {

// The sixteen named colours. Foreground SGR codes: Black..Gray are 30..37, DarkGray..White are
// 90..97 (background: +10).
enum class NamedColor : std::uint8_t {
  Black, Red, Green, Yellow, Blue, Magenta, Cyan, Gray,
  DarkGray, LightRed, LightGreen, LightYellow, LightBlue, LightMagenta, LightCyan, White,
};

struct Color {
  enum class Kind : std::uint8_t { Unset, Named, Rgb };
  Kind kind = Kind::Unset;
  NamedColor named = NamedColor::Black;
  std::uint8_t r = 0, g = 0, b = 0;

  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color{Kind::Rgb, NamedColor::Black, r, g, b};
  }
  static constexpr Color of(NamedColor c) { return Color{Kind::Named, c, 0, 0, 0}; }
  constexpr bool is_set() const { return kind != Kind::Unset; }
  constexpr bool operator==(const Color&) const = default;
};

struct Style {
  Color fg;
  Color bg;
  bool bold = false;
  bool italic = false;

  constexpr Style& set_fg(Color c) { fg = c; return *this; }
  constexpr Style& set_bg(Color c) { bg = c; return *this; }
  constexpr Style& set_bold() { bold = true; return *this; }
  constexpr Style& set_italic() { italic = true; return *this; }

  // `over` laid on this style: its set colours replace ours, its modifiers are added.
  constexpr Style patched(const Style& over) const {
    Style s = *this;
    if (over.fg.is_set()) s.fg = over.fg;
    if (over.bg.is_set()) s.bg = over.bg;
    s.bold = s.bold || over.bold;
    s.italic = s.italic || over.italic;
    return s;
  }
  constexpr bool operator==(const Style&) const = default;
};

inline constexpr Style fg(Color c) { return Style{}.set_fg(c); }
inline constexpr Style bg(Color c) { return Style{}.set_bg(c); }

}  // namespace qh::tui::term
