#include "tui/term/render.h"

#include <string_view>
#include <utility>

#include "core/text.h"

namespace qh::tui::term {
namespace {

const Cell kBlank{};

void append_num(std::string& out, unsigned n) { out += std::to_string(n); }

void append_color(std::string& params, const Color& c, bool background) {
  if (!params.empty()) params += ';';
  switch (c.kind) {
    case Color::Kind::Unset:
      params += background ? "49" : "39";
      return;
    case Color::Kind::Named: {
      const unsigned i = static_cast<unsigned>(c.named);
      append_num(params, (i < 8 ? 30 + i : 90 + (i - 8)) + (background ? 10 : 0));
      return;
    }
    case Color::Kind::Rgb:
      params += background ? "48;2;" : "38;2;";
      append_num(params, c.r);
      params += ';';
      append_num(params, c.g);
      params += ';';
      append_num(params, c.b);
      return;
  }
}

void add(std::string& params, std::string_view p) {
  if (!params.empty()) params += ';';
  params += p;
}

// A wide cluster of more than one character: terminals disagree on its width.
bool disputed(const Cell& c, bool wide) {
  if (!wide) return false;
  char32_t cp = 0;
  return core::decode_char(c.symbol, 0, cp) < c.symbol.size();
}

// Writes every cell of `next` that differs from prev_at(x, y).
template <typename PrevAt>
void diff_cells(const Buffer& next, PrevAt&& prev_at, Pen& pen, std::string& out) {
  const Rect a = next.area();
  for (std::uint16_t y = a.y; y < a.bottom(); ++y) {
    // Where the terminal's cursor is known to stand on this row after our last write; -1: unknown.
    int cursor_x = -1;
    for (std::uint16_t x = a.x; x < a.right(); ++x) {
      const Cell& n = next.at(x, y);
      if (n.symbol.empty()) continue;  // drawn with the wide glyph before it
      const std::uint16_t after = static_cast<std::uint16_t>(x + 1);
      const bool wide = after < a.right() && next.at(after, y).symbol.empty();
      // The tail of a wide glyph takes its colours from the head, so a changed tail redraws it.
      const bool changed = n != prev_at(x, y) || (wide && next.at(after, y) != prev_at(after, y));
      if (!changed) continue;
      if (cursor_x != int{x}) append_move(x, y, out);
      append_sgr(pen, n.style, out);
      pen = n.style;
      const bool disputed_width = disputed(n, wide);
      if (disputed_width) {
        // Blanks under both cells first: a terminal that draws the glyph one cell wide keeps the
        // blank in the second cell instead of what stood there, one that draws it wide covers it.
        out += "  ";
        append_move(x, y, out);
      }
      out += n.symbol;
      cursor_x = disputed_width ? -1 : x + (wide ? 2 : 1);
    }
  }
}

}  // namespace

void append_move(std::uint16_t x, std::uint16_t y, std::string& out) {
  out += "\x1b[";
  append_num(out, unsigned{y} + 1);
  out += ';';
  append_num(out, unsigned{x} + 1);
  out += 'H';
}

void append_sgr(const Pen& from, const Style& to, std::string& out) {
  if (from == to) return;
  std::string reset = "0";
  if (to.bold) add(reset, "1");
  if (to.italic) add(reset, "3");
  if (to.fg.is_set()) append_color(reset, to.fg, false);
  if (to.bg.is_set()) append_color(reset, to.bg, true);
  std::string params = reset;
  if (from) {
    std::string delta;
    if (from->bold != to.bold) add(delta, to.bold ? "1" : "22");
    if (from->italic != to.italic) add(delta, to.italic ? "3" : "23");
    if (from->fg != to.fg) append_color(delta, to.fg, false);
    if (from->bg != to.bg) append_color(delta, to.bg, true);
    if (delta.size() <= reset.size()) params = std::move(delta);
  }
  out += "\x1b[";
  out += params;
  out += 'm';
}

void render_diff(const Buffer& prev, const Buffer& next, Pen& pen, std::string& out) {
  if (prev.area() != next.area()) {
    render_full(next, pen, out);
    return;
  }
  diff_cells(next, [&](std::uint16_t x, std::uint16_t y) -> const Cell& { return prev.at(x, y); }, pen, out);
}

void render_full(const Buffer& next, Pen& pen, std::string& out) {
  // Reset first: clearing fills with the current background colour on many terminals.
  out += "\x1b[0m\x1b[2J";
  pen = Style{};
  diff_cells(next, [](std::uint16_t, std::uint16_t) -> const Cell& { return kBlank; }, pen, out);
}

}  // namespace qh::tui::term
