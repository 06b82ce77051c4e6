#include "core/running_groups.h"

#include <signal.h>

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

void RunningGroups::stop_all() noexcept {
  closed_.store(true);
  for (auto& slot : slots_) {
    pid_t leader = slot.load();
    // Marked while signalled, so its owner cannot reap it (and free its pid) in between.
    if (leader <= 0 || !slot.compare_exchange_strong(leader, -leader)) continue;
    ::kill(-leader, SIGKILL);
    slot.store(leader);
  }
}

void RunningGroups::reopen() noexcept { closed_.store(false); }

namespace {
// Constant-initialised: a signal handler may be the first to reach it.
constinit RunningGroups g_commands;
constinit RunningGroups g_servers;
}  // namespace

RunningGroups& running_commands() { return g_commands; }
RunningGroups& running_servers() { return g_servers; }

}  // namespace qh::core
