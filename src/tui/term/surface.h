#pragma once
// Double-buffered drawing over a screen: each frame is painted into a fresh buffer, compared with
// the last one, and only the difference (plus the cursor) goes out, in one write.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "tui/term/buffer.h"
#include "tui/term/rect.h"
#include "tui/term/render.h"
#include "tui/term/widgets.h"

namespace qh::tui::term {

// What a surface draws on: the terminal in the program, a recorder in tests.
class Screen {
 public:
  virtual ~Screen() = default;
  // The whole screen: x and y are 0, width and height the terminal's columns and rows.
  virtual core::Result<Rect> size() = 0;
  // Writes all of `bytes`; the error is the system's text.
  virtual core::Result<void> write(std::string_view bytes) = 0;
};

// Owned by one thread (the interface's).
class Surface {
 public:
  // Both buffers empty (blank) at `area`, which the screen is taken to show.
  Surface(Screen& screen, Rect area);

  // One frame: follows the screen's current size (a change resizes both buffers and redraws
  // everything on a cleared screen), lets `paint` fill a blank buffer, then writes the changed
  // cells and the cursor (placed and shown, or hidden) in one write. Errors: the size query's or
  // the write's text.
  core::Result<void> draw(const std::function<void(Frame&)>& paint);

  // The next frame redraws every cell on a cleared screen.
  void invalidate() { full_redraw_ = true; }

  Rect area() const { return shown_.area(); }
  // The frame on screen after the last successful draw.
  const Buffer& shown() const { return shown_; }

 private:
  using Cursor = std::optional<std::pair<std::uint16_t, std::uint16_t>>;

  Screen& screen_;
  Buffer shown_, next_;
  Pen pen_;
  bool full_redraw_ = false;
  // The cursor as last written (none: hidden); unknown before the first frame.
  std::optional<Cursor> cursor_;
  std::string out_;
};

}  // namespace qh::tui::term
