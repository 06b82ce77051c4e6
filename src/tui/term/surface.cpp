#include "tui/term/surface.h"

namespace qh::tui::term {

Surface::Surface(Screen& screen, Rect area) : screen_(screen), shown_(area), next_(area) {}

core::Result<void> Surface::draw(const std::function<void(Frame&)>& paint) {
  auto size = screen_.size();
  if (!size) return core::fail(size.error());
  if (*size != shown_.area()) {
    shown_.resize(*size);
    next_.resize(*size);
    full_redraw_ = true;
  } else {
    next_.reset();
  }

  Frame frame(next_);
  paint(frame);
  const Cursor& cursor = frame.cursor();

  out_.clear();
  const bool known = cursor_.has_value();
  if (!cursor && (!known || *cursor_)) out_ += "\x1b[?25l";
  const std::size_t before_cells = out_.size();
  if (full_redraw_) {
    render_full(next_, pen_, out_);
  } else {
    render_diff(shown_, next_, pen_, out_);
  }
  if (cursor) {
    // Drawing moved the cursor, so it goes back even when it stays in the same place.
    if (out_.size() != before_cells || !known || *cursor_ != cursor) append_move(cursor->first, cursor->second, out_);
    if (!known || !*cursor_) out_ += "\x1b[?25h";
  }

  if (!out_.empty()) {
    if (auto w = screen_.write(out_); !w) {
      // What reached the screen is unknown: start over next time.
      full_redraw_ = true;
      pen_.reset();
      cursor_.reset();
      return w;
    }
  }
  full_redraw_ = false;
  cursor_ = cursor;
  std::swap(shown_, next_);
  return {};
}

}  // namespace qh::tui::term
