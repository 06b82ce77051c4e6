// Frame and input costs of the terminal layer on a 200x60 screen: for each kind of change, the
// bytes one frame writes and the time to paint the frame and diff it; then the time to decode a
// megabyte of mixed key input. See bench/README.md.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tui/term/input.h"
#include "tui/term/render.h"
#include "tui/term/widgets.h"

using namespace qh::tui::term;
using Clock = std::chrono::steady_clock;

namespace {

// The screen is 200 columns by 60 rows, 12000 cells, for every buffer in every case.
constexpr std::uint16_t W = 200, H = 60;
// This block has all borders and no title or style. It is used only through inner(), to find the
// area inside the bordered boxes.
const Block kFrame{borders::ALL, "", Alignment::Left, {}, {}};

// A screen like the interface's: header, chat with styled lines, input box, status line.
void paint_ui(Buffer& buf, const std::string& spinner, char marker) {
  const Rect area = buf.area();
  // The screen is split top to bottom into a 3-row header, the chat, a 3-row input box and a 1-row
  // status line. On 60 rows the chat gets 53.
  const Constraint rows[] = {Constraint::length(3), Constraint::min(1), Constraint::length(3), Constraint::length(1)};
  const auto parts = layout_vertical(area, rows);
  Block{borders::ALL, " 🫐 QuillHarbour  [Working] ", Alignment::Center, fg(Color::rgb(80, 140, 255)),
        bg(Color::rgb(25, 35, 60))}
      .render(parts[0], buf);
  Paragraph header;
  header.lines = {Line(spinner, fg(Color::rgb(80, 140, 255)))};
  header.alignment = Alignment::Center;
  // The spinner text is drawn centred inside the header's border. It is the only thing the
  // "spinner span changed" case varies.
  header.render(kFrame.inner(parts[0]), buf);

  const Block chat{borders::LEFT | borders::RIGHT, "", Alignment::Left, fg(Color::rgb(60, 80, 120)),
                   bg(Color::rgb(15, 17, 26))};
  chat.render(parts[1], buf);
  Paragraph p;
  // Sixty chat lines, each mixing wide CJK and emoji characters with the marker char at its end.
  for (int i = 0; i < 60; ++i) {
    Style bold_blue = fg(Color::rgb(130, 170, 255));
    bold_blue.set_bold();
    p.lines.push_back(Line(std::vector<Span>{
        {"👤 ", bold_blue},
        {"line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog, 中文 and ✨ too " + marker,
         fg(Color::rgb(200, 210, 230))}}));
  }
  p.scroll = 8;
  p.render(chat.inner(parts[1]), buf);

  Block{borders::ALL, " > ", Alignment::Left, fg(Color::rgb(80, 140, 255)), bg(Color::rgb(20, 25, 40))}.render(parts[2],
                                                                                                         buf);
  Paragraph input;
  input.lines = {Line("Ask me anything or type / for commands...", fg(Color::of(NamedColor::DarkGray)))};
  input.render(kFrame.inner(parts[2]), buf);
  Paragraph status;
  status.style = fg(Color::rgb(160, 170, 190)).set_bg(Color::rgb(30, 35, 50));
  status.lines = {Line("QuillHarbour v0.12.4")};
  status.render(parts[3], buf);
}

// Every cell differs between the two phases: another letter and another colour.
void paint_full(Buffer& buf, int phase) {
  // Phase 0 uses "abcd" and phase 1 uses "xyzw", so each cell's letter differs between phases.
  // Cell (0,0) gets (0+0)%4 = 0, which is 'a' or 'x'.
  const std::string letters = phase ? "xyzw" : "abcd";
  for (std::uint16_t y = 0; y < H; ++y) {
    std::string row;
    for (std::uint16_t x = 0; x < W; ++x) row += letters[(x + y) % 4];
    // The red foreground and blue background channels switch between 50 and 200 as well. Green is
    // y*4, at most 236 on row 59, so it fits in a byte.
    const auto c = static_cast<std::uint8_t>(phase ? 200 : 50);
    buf.set_string(0, y, row, fg(Color::rgb(c, static_cast<std::uint8_t>(y * 4), 90)).set_bg(Color::rgb(10, 20, c)), W);
  }
}

struct Figures {
  std::size_t bytes;
  double median_us;
};

// Alternates two frames (a, b) as the surface would: paint into a blank buffer, diff against the
// shown one, swap. Reports the bytes of one frame and the median paint+diff time.
Figures measure(const std::function<void(Buffer&, int)>& paint, int iterations) {
  const Rect area{0, 0, W, H};
  Buffer shown(area), next(area);
  // One pen lives across all iterations, so each diff starts from the style the previous frame
  // left behind.
  Pen pen = Style{};
  std::string out;
  // shown holds phase 0, painted untimed. The timed frames then paint phases 1, 0, 1 and so on,
  // each diffed against the other.
  paint(shown, 0);
  std::vector<double> times;
  std::size_t bytes = 0;
  for (int i = 0; i < iterations; ++i) {
    const auto t0 = Clock::now();
    // The buffer is cleared before painting, so each frame is painted from blank.
    next.reset();
    paint(next, (i + 1) % 2);
    out.clear();
    render_diff(shown, next, pen, out);
    const auto t1 = Clock::now();
    times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    // Only the last frame's byte count is kept. Both directions of the alternation change the same
    // cells, so frames of a case are alike.
    bytes = out.size();
    // The swap makes the frame just painted the one the next frame is diffed against.
    std::swap(shown, next);
  }
  // This picks the upper middle of the times without averaging: with 200 iterations, element 100
  // of the sorted order.
  std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
  return {bytes, times[times.size() / 2]};
}

// Time of the diff alone of two fixed frames (the painting excluded).
double measure_diff_only(const Buffer& a, const Buffer& b, int iterations) {
  std::vector<double> times;
  std::string out;
  for (int i = 0; i < iterations; ++i) {
    // A fresh pen every time makes each diff start from the default style, so every iteration
    // writes the same output.
    Pen pen = Style{};
    out.clear();
    // The clock starts after out.clear(), so only render_diff is timed.
    const auto t0 = Clock::now();
    render_diff(a, b, pen, out);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
  return times[times.size() / 2];
}

std::string mixed_input(std::size_t size) {
  // The pieces mix plain words, multi-byte UTF-8, escape-prefixed sequences and single control
  // bytes, so the decoder meets every kind of input.
  const std::vector<std::string> pieces = {"hello world ", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\x1b[A", "\x1b[1;5C",
                                           "\x1b[3~",        "\x1b[<64;120;33M",                      "\x1b" "x", "\r",
                                           "\x7f",           "\x1bOP",                                 "\x01",     "\t"};
  std::string s;
  // Only whole pieces are appended, so the result can pass size by up to one piece's length.
  for (std::size_t i = 0; s.size() < size; ++i) s += pieces[i % pieces.size()];
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // The default is 200 frames per case. A bad or zero argument becomes 1.
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  std::printf("screen %ux%u, %d frames per case, median time of painting + diffing one frame\n\n", W, H, iterations);
  std::printf("%-28s %10s %12s\n", "frame", "bytes", "paint+diff us");

  const auto row = [](const char* name, const Figures& f) { std::printf("%-28s %10zu %12.1f\n", name, f.bytes, f.median_us); };
  // Both phases paint the same screen, so the diff finds nothing to write. This measures paint and
  // diff cost alone.
  row("unchanged", measure([](Buffer& b, int) { paint_ui(b, "⚙️ Working.", 'a'); }, iterations));
  row("one cell changed", measure([](Buffer& b, int phase) {
        paint_ui(b, "⚙️ Working.", 'a');
        // The cell at column 100, row 30 alternates between "y" and "x". It is written after
        // paint_ui, so it overwrites the chat there.
        b.set_string(100, 30, phase ? "x" : "y", {}, 1);
      }, iterations));
  row("spinner span changed", measure([](Buffer& b, int phase) {
        paint_ui(b, phase ? "🔧 Working...." : "⚙️ Working...", 'a');
      }, iterations));
  row("every cell changed", measure(paint_full, iterations));

  // Two fixed frames that differ in every cell, diffed over and over with no painting.
  Buffer a(Rect{0, 0, W, H}), b(Rect{0, 0, W, H});
  paint_full(a, 0);
  paint_full(b, 1);
  std::printf("%-28s %10s %12.1f\n", "every cell, diff only", "", measure_diff_only(a, b, iterations));

  // 1 << 20 is a target of 1,048,576 bytes.
  const std::string input = mixed_input(1 << 20);
  std::vector<double> times;
  std::size_t events = 0;
  // Nine passes. After sorting, element 4 is the median.
  for (int i = 0; i < 9; ++i) {
    InputDecoder d;
    std::vector<Event> out;
    // Space is reserved before the clock starts, so vector growth is kept out of most of the
    // timing.
    out.reserve(1 << 18);
    const auto t0 = Clock::now();
    for (std::size_t pos = 0; pos < input.size(); pos += 4096)
      d.feed(std::string_view(input).substr(pos, 4096), Clock::time_point{}, out);
    // A sequence still pending after the last slice is flushed by expiring it at its own deadline,
    // so it counts among the events.
    if (const auto due = d.deadline()) d.expire(*due, out);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    events = out.size();
  }
  std::sort(times.begin(), times.end());
  // Bytes / 1e3 / ms equals MB/s. For example, 1,048,576 bytes in 10 ms gives about 104.9 MB/s.
  std::printf("\ndecode %zu bytes of mixed input in 4096-byte reads: %zu events, median %.2f ms (%.0f MB/s)\n",
              input.size(), events, times[times.size() / 2], input.size() / 1e3 / times[times.size() / 2]);
  return 0;
}
