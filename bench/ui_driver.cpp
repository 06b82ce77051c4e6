// Frame cost of the interface with a long chat: qh_bench_ui LINES FRAMES prints a JSON object with
// the median time of one frame (draw into the buffer, diff, bytes out) after a key or a scroll, in
// ms; then the time to apply a 1 MiB paste and a frame after a key with that line in the input.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tui/input/keys.h"
#include "tui/term/surface.h"
#include "tui/view/draw.h"

namespace {

using namespace qh;

// Counts the bytes instead of writing them.
class NullScreen : public tui::term::Screen {
 public:
  core::Result<tui::term::Rect> size() override { return tui::term::Rect{0, 0, 120, 40}; }
  core::Result<void> write(std::string_view bytes) override {
    written += bytes.size();
    return {};
  }
  std::size_t written = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t lines = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const int frames = argc > 2 ? std::atoi(argv[2]) : 200;

  tui::App app;
  // Each message draws as its line and one empty line.
  for (std::size_t i = 0; i < lines / 2; ++i) {
    app.push(i % 2 ? session::ChatMessageKind::Assistant : session::ChatMessageKind::User,
             "message " + std::to_string(i) + " with a few words of text to draw on the line");
  }
  NullScreen screen;
  tui::term::Surface surface(screen, *screen.size());
  tui::DrawCache cache;
  auto frame = [&] { (void)surface.draw([&](tui::term::Frame& f) { tui::draw(f, app, cache); }); };

  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  frame();
  const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  std::vector<double> typed, scrolled;
  for (int i = 0; i < frames; ++i) {
    tui::handle_key(app, tui::term::KeyEvent::character(U'a' + i % 26));
    auto t = Clock::now();
    frame();
    typed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());

    tui::handle_key(app, tui::term::KeyEvent::key(i % 2 ? tui::term::KeyCode::PageDown : tui::term::KeyCode::PageUp));
    t = Clock::now();
    frame();
    scrolled.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  // The same chat with a one-line input of 1 MiB, the cursor at its end: a frame measures only what
  // the box shows, and a paste is applied once.
  std::string words;
  while (words.size() < (1u << 20)) words += "lorem ipsum dolor sit amet, 日本語 ";
  app.input.clear();
  app.cursor = 0;
  t0 = Clock::now();
  tui::handle_paste(app, words);
  const double paste_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::vector<double> long_keys, long_typed;
  for (int i = 0; i < frames; ++i) {
    auto t = Clock::now();
    tui::handle_key(app, tui::term::KeyEvent::character(U'a' + i % 26));
    long_keys.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    t = Clock::now();
    frame();
    long_typed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }

  std::printf("{\"frame first ms\": %.4f, \"frame after key ms\": %.4f, \"frame after scroll ms\": %.4f, "
              "\"apply 1 MiB paste ms\": %.4f, \"key, 1 MiB input ms\": %.4f, \"frame after key, 1 MiB input ms\": %.4f}\n",
              first_ms, median(typed), median(scrolled), paste_ms, median(long_keys), median(long_typed));
  return 0;
}
