#pragma once
// Turns a frame into the bytes that bring a terminal showing the previous frame up to date: only
// the cells that changed, each style change as the shortest SGR delta, a cursor move only where
// cells are skipped. Pure: no terminal is touched here.
#include <cstdint>
#include <optional>
#include <string>

#include "tui/term/buffer.h"
#include "tui/term/style.h"

namespace qh::tui::term {

// The style the terminal draws with between frames; none when unknown (then the next change
// starts from a reset).
using Pen = std::optional<Style>;

// Appends the bytes that turn a screen showing `prev` into one showing `next`. When the areas
// differ, everything is redrawn as by render_full. `pen` is read and updated.
//
// Terminals disagree on how many columns a wide cluster of several characters takes (an emoji
// with U+FE0F such as "⚙️", a flag, a joined sequence). So such a cluster is written over two
// blanks, and the cursor is placed explicitly before the next cell: one that draws it narrow
// shows a blank in its second cell and does not shift the rest of the row.
void render_diff(const Buffer& prev, const Buffer& next, Pen& pen, std::string& out);

// Appends a full redraw of `next`: style reset, screen cleared, then every cell that is not blank.
void render_full(const Buffer& next, Pen& pen, std::string& out);

// Appends the SGR sequence that changes the terminal's style from `from` to `to` (nothing when
// they are equal), whichever of a delta and a reset-based form is shorter.
void append_sgr(const Pen& from, const Style& to, std::string& out);

// Appends a cursor move to column x, row y (0-based).
void append_move(std::uint16_t x, std::uint16_t y, std::string& out);

}  // namespace qh::tui::term
