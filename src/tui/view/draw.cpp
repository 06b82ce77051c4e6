/*
 * Paints one frame. draw splits the screen into a 3-row header, a chat area taking the remaining
 * rows, a 3-row input box and a 1-row status bar, and draws them in that order. After them it
 * draws the command or file popup above the input box, then the task list over the middle when it
 * is open. Because the overlays are drawn last, over a cleared area, they win wherever they
 * overlap the parts below. The chat's lines come from the ChatLines cache and the gauge's scale
 * from GaugeThreshold, both kept in DrawCache between frames, so hidden messages are only counted
 * and the config file is read again only when it changes.
 */
#include "tui/view/draw.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/text.h"
#include "tui/input/input_view.h"

namespace qh::tui {
namespace {

using term::Alignment;
using term::Block;
using term::Buffer;
using term::Color;
using term::Line;
using term::NamedColor;
using term::Paragraph;
using term::Rect;
using term::Span;
using term::Style;

namespace borders = term::borders;

constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Color::rgb(r, g, b); }
constexpr Style fg(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return term::fg(rgb(r, g, b)); }
constexpr Style bg(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return term::bg(rgb(r, g, b)); }

constexpr Style ACCENT = fg(80, 140, 255);
constexpr Style WHITE = term::fg(Color::of(NamedColor::White));
constexpr Style DARK_GREY = term::fg(Color::of(NamedColor::DarkGray));
constexpr Style POPUP_AREA = bg(30, 40, 65);
constexpr Style POPUP_SELECTED = bg(50, 70, 110);

constexpr std::string_view BANNER = "QuillHarbour v" QH_VERSION;

// Caps a count at 65535 so that coordinates and sizes held in 16 bits cannot wrap; sub16 likewise
// stops at 0 instead of wrapping below it.
std::uint16_t clamp16(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF)); }
std::uint16_t sub16(std::uint16_t a, std::size_t b) { return a > b ? static_cast<std::uint16_t>(a - b) : 0; }

Block block_of(std::uint8_t sides, std::string title, Alignment title_alignment, Style border, Style area) {
  Block b;
  b.borders = sides;
  b.title = std::move(title);
  b.title_alignment = title_alignment;
  b.border_style = border;
  b.style = area;
  return b;
}

// printf's "%.{decimals}f" in the C locale: the exact value of the double, ties to even.
std::string fixed(double value, int decimals) {
  // The largest double has 309 digits before the point, so it fits here together with the sign,
  // the point and the one decimal the callers here ask for.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

// The title carries the mode tags and, while busy, the status text: planning and busy with status
// "thinking" gives " 🫐 QuillHarbour [PLAN]  [thinking] ". The body shows the spinner frame for
// `now`, so a fixed clock gives a fixed frame.
void draw_header(Buffer& buf, Rect area, const App& app, std::chrono::system_clock::time_point now) {
  std::string title = " 🫐 QuillHarbour";
  if (app.planning) title += " [PLAN]";
  if (app.web_search) title += " [WEB]";
  title += app.busy ? "  [" + app.status + "] " : " ";
  const Block block = block_of(borders::ALL, std::move(title), Alignment::Center, ACCENT, bg(25, 35, 60));
  block.render(area, buf);
  const std::string_view text = app.busy ? SPINNER_FRAMES[spinner_frame(now)] : "✨ Ready";
  Paragraph p;
  p.lines = {Line(std::string(text))};
  p.style = ACCENT;
  p.alignment = Alignment::Center;
  p.render(block.inner(area), buf);
}

// Shown centred while there are no messages; the two leading empty lines push the logo down from
// the top border.
std::vector<Line> welcome_lines() {
  const Style dim = fg(80, 90, 120), soft = fg(140, 150, 180);
  return {
      Line(),
      Line(),
      Line(std::vector<Span>{{" q", fg(100, 160, 255).set_bold()},
                             {"h", fg(120, 175, 255).set_bold()},
                             {"b", fg(140, 190, 255).set_bold()}}),
      Line(std::string(BANNER), fg(100, 160, 255).set_bold()),
      Line("Your tiny coding buddy", Style(dim).set_italic()),
      Line(),
      Line(std::vector<Span>{{"  Type a message  ", soft}, {"|", dim}, {"  /help  ", soft}, {"|", dim},
                             {"  /  for commands", soft}}),
      Line(),
      Line(std::vector<Span>{{"  Ctrl+C/D ", dim}, {"quit", soft}, {"  |  ", dim}, {"Ctrl+L ", dim},
                             {"clear", soft}, {"  |  ", dim}, {"up/down ", dim}, {"history", soft}}),
  };
}

// update must run before copy_lines in every frame, because copy_lines reads the line counts and
// the limit stored by the last update.
void draw_chat(Buffer& buf, Rect area, const App& app, ChatLines& cache) {
  const Block block = block_of(borders::LEFT | borders::RIGHT, "", Alignment::Left, fg(60, 80, 120), bg(15, 17, 26));
  block.render(area, buf);
  const Rect inner = block.inner(area);
  // Lines are counted in full width, so a chat past 65535 lines still ends at the bottom; only the
  // visible ones reach the paragraph.
  const std::size_t total = cache.update(app.messages, wrap_limit(inner.width));
  Paragraph p;
  if (app.messages.empty()) {
    p.lines = welcome_lines();
    p.alignment = Alignment::Center;
  } else {
    const std::size_t m = total > inner.height ? total - inner.height : 0;
    const std::size_t first = app.scroll == 0 ? m : (m > app.scroll ? m - app.scroll : 0);
    // Only messages that overlap these rows have their lines built.
    cache.copy_lines(first, inner.height, p.lines);
  }
  p.render(inner, buf);
}

// Reverse search replaces the whole input box and returns early. Otherwise the title and the
// border colour show busy, multi-line or plain input.
void draw_input(term::Frame& frame, Rect area, const App& app) {
  Buffer& buf = frame.buffer();
  const Style area_style = bg(20, 25, 40);
  if (app.searching_history) {
    const Block block = block_of(borders::ALL, " (reverse-i-search) ", Alignment::Left, fg(200, 150, 100), area_style);
    block.render(area, buf);
    const Rect inner = block.inner(area);
    Paragraph p;
    if (app.search_match) {
      p.lines = {Line(app.search_query + ": " + *app.search_match)};
      p.style = WHITE;
    } else if (!app.search_query.empty()) {
      p.lines = {Line(app.search_query + ": (no match)")};
      p.style = DARK_GREY;
    } else {
      p.lines = {Line("Type to search history...")};
      p.style = DARK_GREY;
    }
    p.render(inner, buf);
    // The cursor sits just after the query, measured in display width, so a wide glyph moves it by
    // two columns.
    frame.set_cursor(clamp16(std::size_t{inner.x} + core::display_width(app.search_query)), inner.y);
    return;
  }

  const bool multi = app.input.find('\n') != std::string::npos;
  Block block = block_of(borders::ALL, "", Alignment::Left, {}, area_style);
  if (app.busy) {
    block.title = " ... ";
    block.border_style = fg(180, 160, 100);
  } else if (multi) {
    block.title = " > (multi-line, \\ + Enter) ";
    block.border_style = fg(130, 180, 120);
  } else {
    block.title = " > ";
    block.border_style = ACCENT;
  }
  block.render(area, buf);
  const Rect inner = block.inner(area);

  InputView view{"", 0};
  Paragraph p;
  p.style = WHITE;
  // The placeholder appears only while idle with empty input; while busy the input is drawn as it
  // is, and no cursor is placed.
  if (app.input.empty() && !app.busy) {
    view.text = "Ask me anything or type / for commands...";
    p.style = DARK_GREY;
  } else {
    // input_view fits the input to the inner width and returns the cursor's column within that
    // visible part.
    view = input_view(app.input, app.cursor, inner.width);
  }
  p.lines = {Line(std::move(view.text))};
  p.render(inner, buf);
  if (!app.busy) frame.set_cursor(clamp16(std::size_t{inner.x} + view.cursor_column), inner.y);
}

// Example: 12000 tokens under a limit of 24000 give ratio 0.5 and n = 4, so the text is "[||||
// ] 12.0K/24K ctx". Above 0.8 the bars become "!" and a warning sign follows. The `!(n > 0)` test
// also turns NaN, from 0 tokens over a limit of 0, into zero bars.
std::string gauge_text(const App& app, std::uint32_t limit) {
  const std::uint32_t c = app.context_tokens;
  const double ratio = static_cast<double>(c) / static_cast<double>(limit);
  const double n = std::round(ratio * 8);
  const std::size_t filled = !(n > 0) ? 0 : n >= 8 ? 8 : static_cast<std::size_t>(n);
  const bool warn = ratio > 0.8;
  std::string out = "[" + std::string(filled, warn ? '!' : '|') + std::string(8 - filled, ' ') + "] ";
  // c is raised to 1 before dividing, so zero tokens show as "0.0K".
  out += fixed(std::max<std::uint32_t>(c, 1) / 1000.0, 1) + "K/" + fixed(limit / 1000.0, 0) + "K ctx";
  if (warn) out += " ⚠";
  out += "  In:" + format_tokens(app.total_input_tokens) + " Out:" + format_tokens(app.total_output_tokens);
  return out;
}

// The left part is the notice, else the rate text, else the banner. The right part is the gauge
// once any tokens have been counted, else the token text, else a hint. Blanks between them push
// the right part to the right edge; when the two don't fit, no blanks are added and the paragraph
// cuts the row's end.
void draw_status(Buffer& buf, Rect area, const App& app, GaugeThreshold& threshold) {
  std::string left;
  if (!app.notice.empty()) {
    // A notice leaves 40 columns for the right part. A notice longer than `max` is cut by
    // core::cut_at_boundary to max - 3 and given "...". Example: width 100 gives max 60, so a
    // 70-byte notice is cut to 57 and then "...".
    const std::size_t max = area.width > 40 ? area.width - 40u : 0u;
    if (app.notice.size() > max && max >= 4) {
      left = std::string(core::cut_at_boundary(app.notice, max - 3)) + "...";
    } else {
      left = app.notice;
    }
  } else if (!app.rate_text.empty()) {
    left = app.rate_text;
  } else {
    left = BANNER;
  }
  std::string right;
  if (app.total_input_tokens != 0 || app.total_output_tokens != 0) {
    // get reads the config file again only when its stamp or the App's config_generation changes.
    right = gauge_text(app, threshold.get(app.config_generation));
  } else if (!app.token_text.empty()) {
    right = "📊 " + app.token_text;
  } else {
    right = "💡 Ctrl+C/D: quit | /help";
  }
  // Measured as the buffer draws them: a tab or a line break in a notice takes a cell there.
  const std::size_t used = term::cell_width(left) + term::cell_width(right);
  std::string row = std::move(left);
  if (used < area.width) row.append(area.width - used, ' ');
  row += right;
  Paragraph p;
  p.lines = {Line(std::move(row))};
  p.style = fg(160, 170, 190).patched(bg(30, 35, 50));
  p.render(area, buf);
}

// Shows at most 10 matches starting at `first`. Names are padded to 14 characters. Descriptions
// get inner_width - 15 characters and are left out below 4, which leaves room for one character
// and "...". Example: inner width 50 gives dmax 35, so a 40-character description becomes 32
// characters and "...".
std::vector<Line> command_rows(const App& app, std::size_t first, std::uint16_t inner_width) {
  std::vector<Line> rows;
  const std::size_t dmax = inner_width > 15 ? inner_width - 15u : 0u;
  const std::size_t end = std::min(first + 10, app.command_matches.size());
  for (std::size_t i = first; i < end; ++i) {
    const auto& [name, description] = app.command_matches[i];
    const Style row_bg = app.command_selected == i ? POPUP_SELECTED : POPUP_AREA;
    std::string padded = name;
    if (const std::size_t n = core::char_count(name); n < 14) padded.append(14 - n, ' ');
    Line row(std::vector<Span>{{std::move(padded), fg(140, 190, 255).set_bold().patched(row_bg)}});
    if (dmax >= 4) {
      std::string shown = description;
      if (core::char_count(description) > dmax) shown = std::string(core::take_chars(description, dmax - 3)) + "...";
      row.spans.push_back(Span{std::move(shown), fg(130, 140, 160).patched(row_bg)});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Lists only the first 10 files. A path wider than the row keeps its tail behind "...": at width
// 20, a 30-byte path becomes "..." and its last part of at most 17 bytes.
std::vector<Line> file_rows(const App& app, std::uint16_t inner_width) {
  std::vector<Line> rows;
  const std::size_t end = std::min<std::size_t>(10, app.file_matches.size());
  for (std::size_t i = 0; i < end; ++i) {
    const std::string& path = app.file_matches[i];
    const Style row_bg = app.file_selected == i ? POPUP_SELECTED : POPUP_AREA;
    // Below three columns nothing of the path fits beside the dots; the edge cuts them too.
    std::string shown = path.size() > inner_width
                            ? "..." + std::string(core::tail_at_boundary(path, inner_width >= 3 ? inner_width - 3u : 0u))
                            : path;
    rows.emplace_back(std::vector<Span>{{std::move(shown), fg(130, 200, 170).set_bold().patched(row_bg)}});
  }
  return rows;
}

// Nothing is shown while busy, and command matches take precedence over file matches. The box is
// as tall as its rows (at most 10) plus two border rows, sits just above the input box one column
// in, and is 50 or 60 columns wide.
void draw_popup(Buffer& buf, Rect screen, Rect input, const App& app) {
  if (app.busy) return;
  const bool commands = !app.command_matches.empty();
  if (!commands && app.file_matches.empty()) return;
  const std::size_t k = commands ? app.command_matches.size() : app.file_matches.size();
  const auto height = static_cast<std::uint16_t>(std::min<std::size_t>(k, 10) + 2);
  const Rect wanted{clamp16(std::size_t{input.x} + 1), sub16(input.y, height),
                    std::min<std::uint16_t>(input.width, commands ? 50 : 60), height};
  // Kept on screen, so a narrow terminal still shows the whole box.
  const Rect r = wanted.intersection(screen);
  if (r.empty()) return;

  term::Clear::render(r, buf);
  Block block = block_of(borders::ALL, "", Alignment::Left, {}, POPUP_AREA);
  std::vector<Line> rows;
  if (commands) {
    // The list scrolls only once the selection passes the tenth row, and it then keeps the
    // selection on the last row. Example: selection 12 of 15 shows matches 3 to 12 under the title
    // " Commands (4/15) ".
    const std::size_t first = app.command_selected && *app.command_selected >= 9 ? *app.command_selected - 9 : 0;
    block.title = k <= 10 ? " Commands "
                          : " Commands (" + std::to_string(first + 1) + "/" + std::to_string(k) + ") ";
    block.border_style = ACCENT;
    // Widths come from the clipped rect, so the cutting matches what is actually drawn.
    rows = command_rows(app, first, block.inner(r).width);
  } else {
    block.title = " @ Files ";
    block.border_style = fg(100, 200, 150);
    rows = file_rows(app, block.inner(r).width);
  }
  block.render(r, buf);
  Paragraph p;
  p.lines = std::move(rows);
  p.render(block.inner(r), buf);
}

// The box is at most 60 columns wide and 4 smaller than the screen each way, and as tall as the
// lines plus two borders. Lines are not wrapped, and those beyond the inner height are dropped.
void draw_tasks(Buffer& buf, Rect screen, const App& app) {
  const std::string_view text = app.task_text.empty()
                                    ? "No tasks yet. The agent creates tasks when working on complex requests."
                                    : std::string_view(app.task_text);
  const auto lines = core::split_lines(text);
  const std::uint16_t width = std::min<std::uint16_t>(sub16(screen.width, 4), 60);
  const std::uint16_t height = clamp16(std::min<std::size_t>(sub16(screen.height, 4), lines.size() + 2));
  // width and height never exceed the screen's, so these differences cannot wrap.
  const Rect r{static_cast<std::uint16_t>(screen.x + (screen.width - width) / 2),
               static_cast<std::uint16_t>(screen.y + (screen.height - height) / 2), width, height};
  term::Clear::render(r, buf);
  const Block block =
      block_of(borders::ALL, " Tasks (Ctrl+T to close) ", Alignment::Center, fg(180, 160, 100), bg(25, 30, 45));
  block.render(r, buf);
  const Rect inner = block.inner(r);
  Paragraph p;
  for (std::size_t i = 0; i < lines.size() && i < inner.height; ++i) {
    p.lines.emplace_back(std::string(lines[i]), fg(200, 210, 230));
  }
  p.render(inner, buf);
}

}  // namespace

// Example: ms = 1000 gives step 1000 / 300 = 3, and 3 % 5 selects frame 3. The guard on negative
// ms keeps a negative remainder from becoming the index.
std::size_t spinner_frame(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (ms < 0) return 0;
  return static_cast<std::size_t>((ms / SPINNER_STEP_MS) % static_cast<std::int64_t>(SPINNER_FRAMES.size()));
}

void draw(term::Frame& frame, const App& app, DrawCache& cache) {
  const Rect screen = frame.area();
  // Header 3 rows, chat whatever remains (at least 1), input 3, status 1.
  static constexpr term::Constraint rows[] = {term::Constraint::length(3), term::Constraint::min(1),
                                              term::Constraint::length(3), term::Constraint::length(1)};
  const auto layout = term::layout_vertical(screen, rows);
  Buffer& buf = frame.buffer();
  draw_header(buf, layout[0], app, cache.now());
  draw_chat(buf, layout[1], app, cache.chat);
  draw_input(frame, layout[2], app);
  draw_status(buf, layout[3], app, cache.threshold);
  draw_popup(buf, screen, layout[2], app);
  if (app.show_tasks) draw_tasks(buf, screen, app);
}

// Example: 1500 gives "1.5K", and 1250 gives "1.2K" because 1.25 ties to even.
std::string format_tokens(std::uint64_t n) {
  if (n >= 1'000'000) return fixed(static_cast<double>(n) / 1'000'000, 1) + "M";
  if (n >= 1000) return fixed(static_cast<double>(n) / 1000, 1) + "K";
  return std::to_string(n);
}

}  // namespace qh::tui
