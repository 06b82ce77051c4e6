#pragma once
// The controlling terminal while the interface runs: raw mode, the alternate screen, mouse
// reporting, the size, and the events read from it. Every platform call of the terminal layer is
// in this file pair.
//
// Set-up, in the order run() needs:
//   auto t = Terminal::open();          // raw mode; on failure nothing was changed
//   (*t)->enter_screen();               // alternate screen, mouse reporting, bracketed paste
//   (*t)->size();                       // the whole screen
//   ... Surface over **t, poll_event/read_event ...
//   (*t)->restore();                    // the terminal back, the signal handlers still in place
//   ... what a signal must not cut short ...
//   (*t)->finish_leaving();             // ends the process by a recorded signal, else returns
//
// While the handlers are in place (from open() until finish_leaving or the destructor), a
// SIGTERM, SIGHUP or SIGQUIT (where still at its default action) stops the commands the session
// waits on (core::running_commands), so no thread stays blocked on one, and is otherwise only
// recorded: the first one ends poll_event's wait, and the owner leaves as on quit, saves, gives
// the terminal back, stops the MCP servers and ends the process by it. Leaving starts with that
// signal or with begin_leaving (a quit); for LEAVING_GRACE from then on, every such signal is only
// recorded (the first one is kept), so none cuts that short. One after that bound, when the owner
// is stuck, removes the temporary files being written (core/temp_marks.h), gives the terminal
// back at once, kills the commands left and the MCP servers (core::running_servers) and ends the
// process by the first signal.
// The terminal's end (a read that fails or returns nothing, or a hang-up on its descriptor, which
// a watch thread notices even while nothing reads it) counts as closing it: the commands are
// stopped and the owner leaves as on SIGHUP (see closed), so a host that ignores SIGHUP still
// saves and ends; no signal ends the process then.
// Output goes to standard output; when that is a terminal, through a descriptor of its own that
// does not block (the shared one stays as the host has it), so a terminal that takes nothing (a
// stalled link, flow control) never holds the leaving: a write waits for room only until a
// terminating signal or the terminal's end is seen, and restore waits RESTORE_WRITE_WAIT at most.
// SIGWINCH wakes poll_event. One Terminal at a time per process.
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <termios.h>

#include "core/result.h"
#include "tui/term/event.h"
#include "tui/term/input.h"
#include "tui/term/rect.h"
#include "tui/term/surface.h"

namespace qh::tui::term {

// Private modes set by enter_screen, in their order; restore resets them as listed below.
inline constexpr std::string_view ENTER_ALTERNATE_SCREEN = "\x1b[?1049h";
inline constexpr std::string_view ENABLE_MOUSE = "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
inline constexpr std::string_view ENABLE_PASTE = "\x1b[?2004h";  // bracketed paste
inline constexpr std::string_view LEAVE_ALTERNATE_SCREEN = "\x1b[?1049l";
inline constexpr std::string_view DISABLE_PASTE = "\x1b[?2004l";
inline constexpr std::string_view DISABLE_MOUSE = "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
inline constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";

// How long, from the start of leaving, a further terminating signal waits for the owner's save.
inline constexpr std::chrono::seconds LEAVING_GRACE{3};
// How long restore waits for a terminal that takes nothing before it gives up on its bytes; none
// at all once a terminating signal or the terminal's end was seen.
inline constexpr std::chrono::milliseconds RESTORE_WRITE_WAIT{500};

// Owned by one thread (the interface's); the signal handlers only read what it published.
class Terminal final : public Screen {
 public:
  // Raw mode (no echo, no line buffering, no signal keys) on standard input when it is a
  // terminal, else on /dev/tty. The error is the system's text; then nothing was changed.
  static core::Result<std::unique_ptr<Terminal>> open();

  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() override;

  // Writes the switch to the alternate screen, then the switch-on of mouse reporting (1000,
  // 1002, 1003, 1015, 1006), then of bracketed paste (2004) to standard output. The error is the
  // first failing write's text.
  core::Result<void> enter_screen();

  // The terminal's columns and rows (TIOCGWINSZ).
  core::Result<Rect> size() override;

  // All of `bytes` to standard output; interrupted and partial writes are resumed. While the
  // terminal takes nothing it waits, until a terminating signal or the terminal's end is seen:
  // "Operation canceled (os error 125)" then.
  core::Result<void> write(std::string_view bytes) override;

  // Gives the terminal back, ignoring errors: raw mode off; then, for what enter_screen wrote,
  // the normal screen, bracketed paste off and mouse reporting off (the first failing write skips
  // the rest); then the cursor shown. The signal handlers stay. Later calls do nothing.
  void restore();

  // The last step of a session: restore(), then, when a terminating signal was recorded, ends the
  // process by the first one (end_by_signal) with the handlers still in place; else puts the
  // previous signal actions back and returns (or ends the process by a signal recorded
  // meanwhile). The destructor puts them back too, without ending anything.
  void finish_leaving();

  // One line for the user on standard error, errors ignored; when that is this terminal, waiting
  // for it no longer than restore does.
  void write_error_line(std::string_view line);

  // Waits at most `timeout` for an event; true when read_event has one. A wait interrupted by a
  // signal is resumed, except by a terminating one (see quit_signal); a lone Esc is settled here
  // once its wait is over.
  core::Result<bool> poll_event(std::chrono::milliseconds timeout);
  // The oldest event found by poll_event, if any.
  std::optional<Event> read_event();

  // The owner leaves on a quit: LEAVING_GRACE counts from now, unless a signal started it earlier.
  void begin_leaving();

  // The first terminating signal recorded while the handlers were in place, or 0.
  int quit_signal() const;
  // Whether the terminal's end was seen since open(): the owner leaves as on quit. poll_event
  // then reports no more events.
  bool closed() const;
  // Ends the process by `sig` with the signal's default action, as if the handler had never been
  // there.
  [[noreturn]] static void end_by_signal(int sig);

 private:
  Terminal(int tty_fd, bool owns_fd, const termios& original);
  // Writes to out_fd_, giving up at `deadline` and once leaving by a signal or the end has begun.
  core::Result<void> write_fd(std::string_view bytes,
                              std::optional<std::chrono::steady_clock::time_point> deadline = {});
  // The non-blocking descriptor of standard output's terminal, when it can be opened.
  void open_output();
  void read_input(InputDecoder::Clock::time_point now);
  void start_hangup_watch();
  // Ends the watch thread; later calls do nothing.
  void stop_hangup_watch();
  // Puts the previous signal actions back; later calls do nothing.
  void release_signals();

  int tty_fd_;
  bool owns_fd_;
  int out_fd_ = 1;  // standard output, or a non-blocking descriptor of its terminal (owned)
  bool owns_out_ = false;
  termios original_;
  int wake_read_ = -1;
  std::thread hangup_watch_;
  int watch_stop_read_ = -1;
  int watch_stop_write_ = -1;
  bool screen_written_ = false;
  bool mouse_written_ = false;
  bool paste_written_ = false;
  bool restored_ = false;
  bool released_ = false;
  InputDecoder decoder_;
  std::deque<Event> events_;
  std::vector<Event> scratch_;
};

}  // namespace qh::tui::term
