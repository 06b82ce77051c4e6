// Frame cost of the interface with a long chat: qh_bench_ui LINES FRAMES prints a JSON object with
// the median time of one frame (draw into the buffer, diff, bytes out) after a key, in ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tui/draw.h"
#include "tui/keys.h"
#include "tui/term/surface.h"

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
  std::printf("{\"frame first ms\": %.4f, \"frame after key ms\": %.4f, \"frame after scroll ms\": %.4f}\n",
              first_ms, median(typed), median(scrolled));
  return 0;
}
