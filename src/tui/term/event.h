#pragma once
// Terminal events as the decoder produces them.
#include <cstdint>
#include <string>
#include <variant>

namespace qh::tui::term {

enum class KeyCode : std::uint8_t {
  Char, Backspace, Enter, Left, Right, Up, Down, Home, End, PageUp, PageDown,
  Tab, BackTab, Delete, Insert, F, Esc,
};

namespace modifiers {
inline constexpr std::uint8_t NONE = 0, SHIFT = 1, CONTROL = 2, ALT = 4;
}

struct KeyEvent {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;              // the character, for KeyCode::Char (lower-case letter with Control)
  std::uint8_t function = 0;    // 1..20, for KeyCode::F
  std::uint8_t mods = modifiers::NONE;
  bool operator==(const KeyEvent&) const = default;

  static constexpr KeyEvent key(KeyCode c, std::uint8_t m = modifiers::NONE) { return {c, 0, 0, m}; }
  static constexpr KeyEvent character(char32_t c, std::uint8_t m = modifiers::NONE) {
    return {KeyCode::Char, c, 0, m};
  }
};

struct MouseEvent {
  enum class Kind : std::uint8_t { WheelUp, WheelDown, WheelLeft, WheelRight, Press, Release, Drag, Move };
  Kind kind = Kind::Move;
  std::uint16_t column = 0, row = 0;  // 0-based
  std::uint8_t mods = modifiers::NONE;
  bool operator==(const MouseEvent&) const = default;
};

struct ResizeEvent {
  bool operator==(const ResizeEvent&) const = default;
};

// What the terminal sent between the bracketed-paste markers, as raw bytes: controls, line breaks
// and invalid UTF-8 included.
struct PasteEvent {
  std::string text;
  bool operator==(const PasteEvent&) const = default;
};

using Event = std::variant<KeyEvent, MouseEvent, ResizeEvent, PasteEvent>;

}  // namespace qh::tui::term
