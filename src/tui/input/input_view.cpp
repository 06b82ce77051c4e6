#include "tui/input/input_view.h"

#include <cstring>

#include "core/text.h"
#include "tui/term/buffer.h"

namespace qh::tui {
namespace {

std::size_t boundary_at_or_before(std::string_view s, std::size_t pos) { return core::cut_at_boundary(s, pos).size(); }

std::size_t boundary_after(std::string_view s, std::size_t pos) {
  char32_t c = 0;
  return pos + core::decode_char(s, pos, c);
}

// The cells of s[start, end) are at most `cells`.
bool fits(std::string_view s, std::size_t start, std::size_t end, std::size_t cells) {
  const std::string_view part = s.substr(start, end - start);
  return term::fit_cells(part, cells).bytes == part.size();
}

// The first character boundary from which the text before `cursor` takes at most `cells` cells,
// when the whole text before it takes more. The cells shrink as the start moves right, so a window
// that is too wide is found by doubling and the start by halving it.
std::size_t shifted_start(std::string_view s, std::size_t cursor, std::size_t cells) {
  std::size_t step = 4 * (cells + 1);
  std::size_t lo = 0;  // a start that does not fit
  for (;; step *= 2) {
    if (step >= cursor) {
      lo = 0;
      break;
    }
    lo = boundary_at_or_before(s, cursor - step);
    if (!fits(s, lo, cursor, cells)) break;
  }
  std::size_t hi = cursor;  // a start that fits
  for (;;) {
    std::size_t mid = boundary_at_or_before(s, lo + (hi - lo) / 2);
    if (mid <= lo) mid = boundary_after(s, lo);
    if (mid >= hi) return hi;
    (fits(s, mid, cursor, cells) ? hi : lo) = mid;
  }
}

InputView single_line(std::string_view input, std::size_t cursor, std::size_t width) {
  if (width == 0) return {"", 0};
  const std::size_t last = width - 1;
  std::size_t start = 0;
  term::CellFit before = term::fit_cells(input.substr(0, cursor), last);
  if (before.bytes != cursor) {
    start = shifted_start(input, cursor, last);
    before = term::fit_cells(input.substr(start, cursor - start), last);
  }
  const std::string_view from = input.substr(start);
  return {std::string(from.substr(0, term::fit_cells(from, width).bytes)), before.cells};
}

InputView multi_line(std::string_view input, std::size_t cursor, std::size_t width) {
  // Lines as split_lines gives them: a final line feed starts no line, a "\r" before one is dropped.
  const bool final_break = input.back() == '\n';
  std::size_t lines = final_break ? 0 : 1;
  const char* const stop = input.data() + input.size();
  for (const char* p = input.data(); (p = static_cast<const char*>(std::memchr(p, '\n', stop - p))) != nullptr; ++p) {
    ++lines;
  }
  const std::size_t end = final_break ? input.size() - 1 : input.size();
  const void* prev_break = end == 0 ? nullptr : memrchr(input.data(), '\n', end);
  const std::size_t begin = prev_break ? static_cast<const char*>(prev_break) - input.data() + 1 : 0;
  std::string_view line = input.substr(begin, end - begin);
  if (final_break && line.ends_with('\r')) line.remove_suffix(1);

  InputView view{"[" + std::to_string(lines) + "L] ", 0};
  view.cursor_column = view.text.size();
  view.text += line.substr(0, term::fit_cells(line, width).bytes);
  const std::size_t last_break = final_break ? input.size() - 1 : begin - 1;
  if (cursor > last_break) {
    view.cursor_column += term::fit_cells(input.substr(last_break + 1, cursor - last_break - 1), width).cells;
  }
  if (view.cursor_column > width) view.cursor_column = width;
  return view;
}

}  // namespace

InputView input_view(std::string_view input, std::size_t cursor, std::size_t width) {
  if (cursor > input.size()) cursor = input.size();
  if (std::memchr(input.data(), '\n', input.size()) != nullptr) return multi_line(input, cursor, width);
  return single_line(input, cursor, width);
}

}  // namespace qh::tui
