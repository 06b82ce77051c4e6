#pragma once
// File descriptors: a move-only owner, switching to non-blocking mode, and a wait for readiness
// that ends at a deadline. Waits retry after a signal, so callers see readiness, the deadline or
// an error, nothing else.
#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace qh::core {

// Owns one descriptor and closes it when destroyed; -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who must close it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor, if any, and owns `fd` instead.
  void reset(int fd = -1);
  // Closes now so that a failing close can be reported (an interrupted close counts as done).
  // Failure: the OS error text.
  Result<void> close();

 private:
  int fd_ = -1;
};

// open(2), retried when a signal interrupts it. Failure: the OS error text.
Result<UniqueFd> open_fd(const char* path, int flags, mode_t mode = 0);
// openat(2) below the folder `dirfd`, retried the same way.
Result<UniqueFd> open_fd_at(int dirfd, const char* name, int flags, mode_t mode = 0);

using SteadyClock = std::chrono::steady_clock;

// Writes every byte, retrying after a signal. On a non-blocking descriptor that is full it waits
// for room: until `deadline` when one is given ("Connection timed out (os error 110)" then), and
// asking `cancelled`, when given, at least every 100 ms ("Operation canceled (os error 125)" once
// it answers true). Failure otherwise: the OS error text.
Result<void> write_all(int fd, std::string_view bytes, std::optional<SteadyClock::time_point> deadline = {},
                       const std::function<bool()>& cancelled = {});

// Sets O_NONBLOCK on the descriptor. Failure: the OS error text.
Result<void> set_nonblocking(int fd);

// Waits until one of `fds` has an event or `deadline` passes; without a deadline it waits for an
// event. A deadline already passed still reports the events there are now. Returns the number
// of descriptors with events, 0 when the deadline passed first. Failure: the OS error text.
Result<int> poll_until(std::span<pollfd> fds, std::optional<SteadyClock::time_point> deadline);

}  // namespace qh::core
