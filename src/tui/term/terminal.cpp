#include "tui/term/terminal.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/os_error.h"
#include "core/running_groups.h"
#include "core/temp_marks.h"

namespace qh::tui::term {
namespace {

// What the signal handlers need, published before the handlers can run. Plain lock-free atomics
// and a termios copy written before `tty` is set: safe to read inside a handler.
struct Emergency {
  std::atomic<int> tty{-1};  // raw mode is on while this is set
  termios original{};
  std::atomic<int> out{-1};  // the non-blocking descriptor of the output's terminal, if any
  std::atomic<bool> screen{false};
  std::atomic<bool> mouse{false};
  std::atomic<bool> paste{false};
  std::atomic<int> wake_write{-1};
  std::atomic<int> quit_signal{0};  // the first terminating signal, left to the owner
  std::atomic<std::int64_t> leaving_since{0};  // monotonic ns when the owner began to leave, or 0
  std::atomic<bool> resized{false};
  std::atomic<bool> closed{false};  // the terminal's end was seen: the owner leaves as on SIGHUP
};
Emergency g_emergency;

struct SavedAction {
  int signal;
  bool installed = false;
  struct sigaction previous {};
};
// The fatal signals, then SIGWINCH.
SavedAction g_saved[] = {{SIGTERM}, {SIGHUP}, {SIGQUIT}, {SIGWINCH}};

static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// Async-signal-safe.
std::int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec + 1;  // never 0, which means "not leaving"
}

void append(char* buf, std::size_t& n, std::string_view s) {
  for (char c : s) buf[n++] = c;
}

// Async-signal-safe. Writes what the terminal takes at once and gives up on the rest: a terminal
// that reads nothing must not hold the handler before it has killed anything.
void write_without_waiting(const char* buf, std::size_t n) {
  int fd = g_emergency.out.load();
  int flags = -1;
  if (fd < 0) {
    // No descriptor of our own: the shared one is non-blocking for this one write only.
    fd = STDOUT_FILENO;
    const int was = fcntl(fd, F_GETFL);
    if (was < 0) return;
    if (!(was & O_NONBLOCK)) {
      if (fcntl(fd, F_SETFL, was | O_NONBLOCK) != 0) return;  // a write could block
      flags = was;
    }
  }
  for (std::size_t off = 0; off < n;) {
    const ssize_t w = ::write(fd, buf + off, n - off);
    if (w > 0) {
      off += static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (flags >= 0) fcntl(fd, F_SETFL, flags);
}

// Async-signal-safe: one tcsetattr and one write of bytes assembled from constants.
void emergency_restore() {
  const int tty = g_emergency.tty.exchange(-1);
  if (tty >= 0) tcsetattr(tty, TCSANOW, &g_emergency.original);
  char buf[96];
  std::size_t n = 0;
  const bool screen = g_emergency.screen.exchange(false);
  const bool mouse = g_emergency.mouse.exchange(false);
  const bool paste = g_emergency.paste.exchange(false);
  if (screen) append(buf, n, LEAVE_ALTERNATE_SCREEN);
  if (paste) append(buf, n, DISABLE_PASTE);
  if (mouse) append(buf, n, DISABLE_MOUSE);
  if (screen || mouse || paste) append(buf, n, SHOW_CURSOR);
  write_without_waiting(buf, n);
}

// Whether a write to the terminal that is waiting for room gives up: leaving by a signal or by the
// terminal's end has begun, and nothing may wait on a terminal then.
bool leaving_cuts_writes() { return g_emergency.quit_signal.load() != 0 || g_emergency.closed.load(); }

void wake_poll() {
  const int fd = g_emergency.wake_write.load();
  if (fd >= 0) {
    const char b = 'w';
    [[maybe_unused]] const ssize_t w = ::write(fd, &b, 1);
  }
}

void on_fatal_signal(int sig) {
  const int saved = errno;
  const std::int64_t now = monotonic_ns();
  std::int64_t not_leaving = 0;
  g_emergency.leaving_since.compare_exchange_strong(not_leaving, now);  // a first one starts it
  int none = 0;
  g_emergency.quit_signal.compare_exchange_strong(none, sig);  // the process ends by the first one
  // Whatever the session waits on is asked to end now (SIGTERM: git drops its locks), so a thread
  // blocked on a command or a git run returns and the save goes ahead; that thread, or the
  // leaving, kills what is left after a short grace.
  core::running_commands().stop_all();
  const auto grace = std::chrono::duration_cast<std::chrono::nanoseconds>(LEAVING_GRACE).count();
  if (now - g_emergency.leaving_since.load() < grace) {
    // The owner saves, gives the terminal back and stops the MCP servers as on quit, then ends the
    // process; a further one must not cut that short.
    wake_poll();
    errno = saved;
    return;
  }
  // The owner is stuck: nothing half-written of ours stays behind, and no server outlives us.
  core::remove_marked_temp_files();
  emergency_restore();
  core::running_commands().kill_all();
  core::running_servers().kill_all();
  // The process ends by the first one, as it would have after a leaving that was not stuck. Every
  // fatal one is blocked while this handler runs, so the default action follows once it returns.
  const int first = g_emergency.quit_signal.load();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(first, &dfl, nullptr);
  raise(first);
  errno = saved;
}

// The terminal is gone: the owner leaves as on SIGHUP, with every command it waits on stopped so
// none holds it, but no signal ends the process. Called by the interface thread or the hang-up
// watch.
void note_terminal_end() {
  if (g_emergency.closed.exchange(true)) return;
  std::int64_t not_leaving = 0;
  g_emergency.leaving_since.compare_exchange_strong(not_leaving, monotonic_ns());
  core::running_commands().stop_all();
  wake_poll();
}

// The body of the hang-up watch: waits, without reading, until the terminal hangs up (its
// descriptor reports a hang-up or an error) or `stop_fd` becomes readable. It sees a closed
// terminal while the interface thread is busy elsewhere (a slow /diff), when nothing reads it.
void watch_for_hangup(int tty_fd, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{tty_fd, 0, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      note_terminal_end();
      return;
    }
  }
}

void on_resize(int) {
  const int saved = errno;
  g_emergency.resized.store(true);
  wake_poll();
  errno = saved;
}

void install_handlers() {
  for (SavedAction& s : g_saved) {
    s.installed = false;
    if (sigaction(s.signal, nullptr, &s.previous) != 0) continue;
    const bool fatal = s.signal != SIGWINCH;
    // Someone else's handler or an ignored signal stays as it is.
    if (fatal && ((s.previous.sa_flags & SA_SIGINFO) || s.previous.sa_handler != SIG_DFL)) continue;
    struct sigaction act {};
    act.sa_handler = fatal ? on_fatal_signal : on_resize;
    sigemptyset(&act.sa_mask);
    // One fatal handler at a time on a thread, so the first signal is settled before the next.
    for (const SavedAction& other : g_saved) {
      if (other.signal != SIGWINCH) sigaddset(&act.sa_mask, other.signal);
    }
    act.sa_flags = SA_RESTART;
    s.installed = sigaction(s.signal, &act, nullptr) == 0;
  }
}

void uninstall_handlers() {
  for (SavedAction& s : g_saved) {
    if (s.installed) sigaction(s.signal, &s.previous, nullptr);
    s.installed = false;
  }
}

// The device number of the terminal behind `fd` (for /dev/tty, the one it stands for), or 0.
unsigned terminal_device(int fd) {
  unsigned dev = 0;
  return ioctl(fd, TIOCGDEV, &dev) == 0 ? dev : 0;
}

}  // namespace

core::Result<std::unique_ptr<Terminal>> Terminal::open() {
  int fd = STDIN_FILENO;
  bool owns = false;
  if (!isatty(fd)) {
    fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return core::fail(core::last_os_error());
    owns = true;
  }
  termios original{};
  if (tcgetattr(fd, &original) != 0) {
    const std::string err = core::last_os_error();
    if (owns) ::close(fd);
    return core::fail(err);
  }
  termios raw = original;
  cfmakeraw(&raw);
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    const std::string err = core::last_os_error();
    if (owns) ::close(fd);
    return core::fail(err);
  }
  std::unique_ptr<Terminal> t(new Terminal(fd, owns, original));
  return t;
}

Terminal::Terminal(int tty_fd, bool owns_fd, const termios& original)
    : tty_fd_(tty_fd), owns_fd_(owns_fd), original_(original) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    wake_read_ = pipe_fds[0];
    g_emergency.wake_write.store(pipe_fds[1]);
  }
  g_emergency.original = original;
  g_emergency.screen.store(false);
  g_emergency.mouse.store(false);
  g_emergency.paste.store(false);
  g_emergency.quit_signal.store(0);
  g_emergency.leaving_since.store(0);
  g_emergency.resized.store(false);
  g_emergency.closed.store(false);
  g_emergency.out.store(-1);
  open_output();
  g_emergency.tty.store(tty_fd);
  install_handlers();
  start_hangup_watch();
}

Terminal::~Terminal() {
  restore();
  release_signals();
}

void Terminal::open_output() {
  const unsigned shared = isatty(STDOUT_FILENO) ? terminal_device(STDOUT_FILENO) : 0;
  if (shared == 0) return;
  // A description of our own: O_NONBLOCK on the shared one would reach every program sharing it
  // (the shell that started the host) and outlive us. By the device's name, else as the
  // controlling terminal, which needs no right on the device (after `su` it is another user's);
  // when neither is standard output's terminal, the shared one as it is.
  for (const char* path : {"/proc/self/fd/1", "/dev/tty"}) {
    auto fd = core::open_fd(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (!fd || !isatty(fd->get()) || terminal_device(fd->get()) != shared) continue;
    out_fd_ = fd->release();
    owns_out_ = true;
    g_emergency.out.store(out_fd_);
    return;
  }
}

core::Result<void> Terminal::write_fd(std::string_view bytes,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  return core::write_all(out_fd_, bytes, deadline, leaving_cuts_writes);
}

core::Result<void> Terminal::write(std::string_view bytes) { return write_fd(bytes); }

core::Result<void> Terminal::enter_screen() {
  // Marked before writing: a partial write may already have switched the mode.
  screen_written_ = true;
  g_emergency.screen.store(true);
  if (auto r = write_fd(ENTER_ALTERNATE_SCREEN); !r) return r;
  mouse_written_ = true;
  g_emergency.mouse.store(true);
  if (auto r = write_fd(ENABLE_MOUSE); !r) return r;
  paste_written_ = true;
  g_emergency.paste.store(true);
  return write_fd(ENABLE_PASTE);
}

core::Result<Rect> Terminal::size() {
  winsize ws{};
  if (ioctl(tty_fd_, TIOCGWINSZ, &ws) != 0) return core::fail(core::last_os_error());
  return Rect{0, 0, ws.ws_col, ws.ws_row};
}

void Terminal::start_hangup_watch() {
  int stop_fds[2];
  if (pipe2(stop_fds, O_CLOEXEC) != 0) return;  // then only a failed read shows the end
  try {
    hangup_watch_ = std::thread(watch_for_hangup, tty_fd_, stop_fds[0]);
  } catch (const std::system_error&) {
    ::close(stop_fds[0]);
    ::close(stop_fds[1]);
    return;
  }
  watch_stop_read_ = stop_fds[0];
  watch_stop_write_ = stop_fds[1];
}

void Terminal::stop_hangup_watch() {
  if (!hangup_watch_.joinable()) return;
  const char b = 's';
  [[maybe_unused]] const ssize_t w = ::write(watch_stop_write_, &b, 1);
  hangup_watch_.join();
  ::close(watch_stop_read_);
  ::close(watch_stop_write_);
  watch_stop_read_ = watch_stop_write_ = -1;
}

void Terminal::restore() {
  if (restored_) return;
  restored_ = true;
  // Before the descriptor may be closed: the watch must not take a closed one for a hang-up.
  stop_hangup_watch();
  if (g_emergency.tty.exchange(-1) >= 0) tcsetattr(tty_fd_, TCSANOW, &original_);
  g_emergency.screen.store(false);
  g_emergency.mouse.store(false);
  g_emergency.paste.store(false);
  // One bound for all of it: a terminal that takes nothing must not hold the leaving.
  const auto deadline = std::chrono::steady_clock::now() + RESTORE_WRITE_WAIT;
  bool ok = true;
  if (screen_written_) ok = write_fd(LEAVE_ALTERNATE_SCREEN, deadline).ok();
  if (ok && paste_written_) ok = write_fd(DISABLE_PASTE, deadline).ok();
  if (ok && mouse_written_) (void)write_fd(DISABLE_MOUSE, deadline);
  if (screen_written_ || mouse_written_ || paste_written_) (void)write_fd(SHOW_CURSOR, deadline);
  if (owns_fd_) ::close(tty_fd_);
  owns_fd_ = false;
}

void Terminal::release_signals() {
  if (released_) return;
  released_ = true;
  uninstall_handlers();
  // Only now: a handler still in place writes to it.
  const int wake_write = g_emergency.wake_write.exchange(-1);
  if (wake_write >= 0) ::close(wake_write);
  if (wake_read_ >= 0) ::close(wake_read_);
  wake_read_ = -1;
  g_emergency.out.store(-1);
  if (owns_out_) ::close(out_fd_);
  owns_out_ = false;
  out_fd_ = STDOUT_FILENO;
}

void Terminal::write_error_line(std::string_view line) {
  const bool here = owns_out_ && isatty(STDERR_FILENO) && terminal_device(STDERR_FILENO) == terminal_device(out_fd_);
  if (here) {
    (void)write_fd(line, std::chrono::steady_clock::now() + RESTORE_WRITE_WAIT);
  } else {
    (void)core::write_all(STDERR_FILENO, line);
  }
}

void Terminal::finish_leaving() {
  restore();
  // With the handlers still in place, so that no later signal ends the process first.
  if (const int sig = quit_signal(); sig != 0) end_by_signal(sig);
  release_signals();
  // One that came while the actions were being put back.
  if (const int sig = quit_signal(); sig != 0) end_by_signal(sig);
}

void Terminal::read_input(InputDecoder::Clock::time_point now) {
  char buf[4096];
  const ssize_t n = ::read(tty_fd_, buf, sizeof buf);
  if (n > 0) {
    decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)), now, scratch_);
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  // Nothing more will come: the terminal was closed or hung up.
  note_terminal_end();
}

core::Result<bool> Terminal::poll_event(std::chrono::milliseconds timeout) {
  using Clock = InputDecoder::Clock;
  const Clock::time_point end = Clock::now() + timeout;
  while (events_.empty()) {
    if (g_emergency.quit_signal.load() != 0 || closed()) return false;
    const Clock::time_point now = Clock::now();
    decoder_.expire(now, scratch_);
    events_.insert(events_.end(), std::make_move_iterator(scratch_.begin()), std::make_move_iterator(scratch_.end()));
    scratch_.clear();
    if (!events_.empty()) break;

    Clock::time_point wake = end;
    if (auto d = decoder_.deadline(); d && *d < wake) wake = *d;
    pollfd fds[2] = {{tty_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    auto polled = core::poll_until(std::span(fds, wake_read_ >= 0 ? 2 : 1), wake);
    if (!polled) return core::fail(polled.error());
    const Clock::time_point at = Clock::now();
    if (wake_read_ >= 0 && (fds[1].revents & POLLIN)) {
      char drain[64];
      while (::read(wake_read_, drain, sizeof drain) > 0) {
      }
      if (g_emergency.resized.exchange(false)) events_.emplace_back(std::in_place_type<ResizeEvent>);
    }
    if (fds[0].revents & POLLNVAL) return core::fail(core::os_error_text(EBADF));
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      read_input(at);
      events_.insert(events_.end(), std::make_move_iterator(scratch_.begin()), std::make_move_iterator(scratch_.end()));
      scratch_.clear();
    }
    // A held Esc past the end is settled by the next call.
    if (events_.empty() && at >= end) return false;
  }
  return true;
}

void Terminal::begin_leaving() {
  std::int64_t not_leaving = 0;
  g_emergency.leaving_since.compare_exchange_strong(not_leaving, monotonic_ns());
}

int Terminal::quit_signal() const { return g_emergency.quit_signal.load(); }

bool Terminal::closed() const { return g_emergency.closed.load(); }

void Terminal::end_by_signal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached: the default action of each of these signals ends the process
}

std::optional<Event> Terminal::read_event() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

}  // namespace qh::tui::term
