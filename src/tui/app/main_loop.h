#pragma once
// The interface main loop: draw, wait briefly for one terminal event, apply what the worker
// reported. Interface thread only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "tui/app/app.h"
#include "tui/term/event.h"
#include "tui/term/surface.h"
#include "tui/term/terminal.h"
#include "tui/view/draw.h"

namespace qh::tui {

// The longest wait for a terminal event in one pass.
inline constexpr std::chrono::milliseconds EVENT_WAIT{100};

// Where terminal events come from: the terminal in the program, a script in tests.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Waits at most `timeout`; true when read_event has an event.
  virtual core::Result<bool> poll_event(std::chrono::milliseconds timeout) = 0;
  virtual std::optional<term::Event> read_event() = 0;
  // A terminating signal arrived, or the terminal is gone: the loop leaves as on quit.
  virtual bool quit_requested() { return false; }
};

// One run of the loop. A pass applies every terminal event that is waiting (after at most
// EVENT_WAIT for the first), then what the worker reported. A frame is built and diffed only when
// something it shows may have changed since the last one: a terminal event that can change the
// state, an agent event, a done signal, a new screen size, the next spinner step while busy, or a
// new gauge scale. What is on screen is the same as if every pass drew.
class MainLoop {
 public:
  // `screen` is the one `surface` draws on; it is asked for its size to notice a resize.
  MainLoop(term::Surface& surface, term::Screen& screen, EventSource& events, DrawCache& cache);

  // Runs until the user quits or a terminating signal arrives, or drawing or waiting fails
  // ("Draw error: {}", "Event poll error: {}").
  core::Result<void> run(App& app);

  // Frames built so far; lets tests see idle passes skip the frame.
  std::uint64_t frames_drawn() const { return frames_; }

 private:
  bool frame_is_stale(const App& app);
  void remember_shown(const App& app);

  term::Surface& surface_;
  term::Screen& screen_;
  EventSource& events_;
  DrawCache& cache_;
  std::uint64_t frames_ = 0;
  std::optional<std::size_t> shown_spinner_;    // the spinner step on screen, while busy
  std::optional<std::uint32_t> shown_threshold_;  // the gauge scale on screen, while it shows
};

// run_app of the program: a fresh draw cache, the loop over the terminal's events.
core::Result<void> run_app(term::Surface& surface, term::Terminal& terminal, App& app);

}  // namespace qh::tui
