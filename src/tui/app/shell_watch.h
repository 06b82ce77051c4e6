#pragma once
// The main loop's side of a shell escape. The frame with the echo is drawn before the command
// starts, and again whenever the spinner turns; meanwhile the terminal is read. Ctrl+C or Esc stops
// the command, and so does a terminating signal; every other event is held and handed back, in
// order, once the command has ended. Interface thread only.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "tui/app/main_loop.h"
#include "tui/app/shell_escape.h"
#include "tui/term/surface.h"
#include "tui/view/draw.h"

namespace qh::tui {

// Stands in front of the main loop's event source: the loop reads the held events first.
class ShellWatch final : public ShellWatcher, public EventSource {
 public:
  ShellWatch(term::Surface& surface, EventSource& events, DrawCache& cache);

  void started(const App& app) override;
  bool stop_requested(const App& app) override;

  core::Result<bool> poll_event(std::chrono::milliseconds timeout) override;
  std::optional<term::Event> read_event() override;
  bool quit_requested() override { return events_.quit_requested(); }

 private:
  void paint(const App& app);

  term::Surface& surface_;
  EventSource& events_;
  DrawCache& cache_;
  std::deque<term::Event> held_;
  std::optional<std::size_t> shown_spinner_;
  bool read_failed_ = false;  // the terminal failed while a command ran: left to the main loop
};

}  // namespace qh::tui
