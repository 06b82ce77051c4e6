#include "core/running_groups.h"

#include <signal.h>
#include <time.h>

#include <thread>

namespace qh::core {

bool RunningGroups::add(pid_t leader) noexcept {
  if (leader <= 0 || closed_.load()) return false;
  for (auto& slot : slots_) {
    pid_t free = 0;
    if (!slot.compare_exchange_strong(free, leader)) continue;
    // A stop that began meanwhile may have passed this slot already.
    if (closed_.load()) {
      remove(leader);
      return false;
    }
    return true;
  }
  return false;
}

void RunningGroups::remove(pid_t leader) noexcept {
  for (auto& slot : slots_) {
    pid_t listed = leader;
    while (!slot.compare_exchange_weak(listed, 0)) {
      if (listed != -leader && listed != leader) break;  // not this slot
      if (listed == -leader) std::this_thread::yield();  // a stop is signalling it
      listed = leader;
    }
    if (listed == leader) return;
  }
}

void RunningGroups::signal_all(int sig) noexcept {
  // clock_gettime is async-signal-safe; the steady clock reads the same clock.
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  std::int64_t unset = 0;
  stopped_at_ns_.compare_exchange_strong(unset, std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec);
  closed_.store(true);
  for (auto& slot : slots_) {
    pid_t leader = slot.load();
    // Marked while signalled, so its owner cannot reap it (and free its pid) in between.
    if (leader <= 0 || !slot.compare_exchange_strong(leader, -leader)) continue;
    ::kill(-leader, sig);
    slot.store(leader);
  }
}

void RunningGroups::stop_all() noexcept { signal_all(SIGTERM); }

void RunningGroups::kill_all() noexcept { signal_all(SIGKILL); }

std::chrono::steady_clock::time_point RunningGroups::stopped_at() const noexcept {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(stopped_at_ns_.load()));
}

void RunningGroups::kill_left_after(std::chrono::milliseconds grace) noexcept {
  const auto until = stopped_at() + grace;
  const auto any_listed = [&] {
    for (const auto& slot : slots_)
      if (slot.load() != 0) return true;
    return false;
  };
  while (any_listed() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (any_listed()) kill_all();
}

void RunningGroups::reopen() noexcept {
  stopped_at_ns_.store(0);
  closed_.store(false);
}

namespace {
// Constant-initialised: a signal handler may be the first to reach it.
constinit RunningGroups g_commands;
constinit RunningGroups g_servers;
}  // namespace

RunningGroups& running_commands() { return g_commands; }
RunningGroups& running_servers() { return g_servers; }

}  // namespace qh::core
