/*
 * Implements the descriptor owner and the system-call wrappers, each retrying when a signal
 * interrupts the call (EINTR), so callers see only success, the deadline or a real error.
 * write_all waits for room through poll_until, and open_fd is open_fd_at relative to the current
 * directory.
 */
#include "core/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/os_error.h"

namespace qh::core {

void UniqueFd::reset(int fd) {
  // Skipping close when `fd` is the one already owned keeps reset(get()) from closing the
  // descriptor it goes on to own.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<void> UniqueFd::close() {
  // fd_ is cleared before close runs, so even a failed close leaves nothing owned and the
  // destructor never closes that number again.
  const int fd = std::exchange(fd_, -1);
  if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return {};
  return fail(last_os_error());
}

Result<UniqueFd> open_fd(const char* path, int flags, mode_t mode) {
  return open_fd_at(AT_FDCWD, path, flags, mode);
}

Result<UniqueFd> open_fd_at(int dirfd, const char* name, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dirfd, name, flags, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return fail(last_os_error());
  }
}

Result<void> write_all(int fd, std::string_view bytes, std::optional<SteadyClock::time_point> deadline,
                       const std::function<bool()>& cancelled) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      // A short write only shrinks the view; the loop writes the rest.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(last_os_error());
    if (cancelled && cancelled()) return fail(os_error_text(ECANCELED));
    const auto now = SteadyClock::now();
    if (deadline && now >= *deadline) return fail(os_error_text(ETIMEDOUT));
    std::optional<SteadyClock::time_point> until = deadline;
    // With a cancel test the wait is cut to 100 ms so it is asked again soon, but never past the
    // deadline: a deadline 30 ms away gives a 30 ms wait.
    if (cancelled) until = std::min(deadline.value_or(SteadyClock::time_point::max()), now + std::chrono::milliseconds(100));
    pollfd p{fd, POLLOUT, 0};
    if (auto ready = poll_until(std::span(&p, 1), until); !ready) return fail(ready.error());
  }
  return {};
}

Result<void> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(last_os_error());
  return {};
}

Result<int> poll_until(std::span<pollfd> fds, std::optional<SteadyClock::time_point> deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      // Rounded up, so a wait never ends before the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
      // Clamping at 0 makes a passed deadline a poll that does not block; INT_MAX keeps a far
      // deadline within poll's int.
      wait_ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }
    const int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait_ms);
    if (ready >= 0) return ready;
    if (errno != EINTR) return fail(last_os_error());
  }
}

}  // namespace qh::core
