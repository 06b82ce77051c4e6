#pragma once
// What the input box shows of App.input and where its cursor stands. Only the text near the cursor
// and the part that fits the box are measured, so a frame costs the same for a line of ten
// characters and one of a million.
#include <cstddef>
#include <string>
#include <string_view>

namespace qh::tui {

struct InputView {
  std::string text;           // the content of the box's row, cut to the box
  std::size_t cursor_column;  // from the box's inner left edge
};

// `input` is valid UTF-8 and `cursor` a character boundary in it; `width` is the box's inner width.
//
// Single-line input: the text from its start while the cursor fits in the box (the cells before it
// at most width - 1); otherwise the text from where the cells before the cursor just fill
// width - 1, so the cursor stands on the last column and follows the typing.
//
// Multi-line input (it holds a line feed): "[{lines}L] " and the last line, which is not moved
// sideways; the cursor after the prefix by the cells from the last line feed to the cursor (none
// when it stands before that line feed), at most on the box's right border.
InputView input_view(std::string_view input, std::size_t cursor, std::size_t width);

}  // namespace qh::tui
