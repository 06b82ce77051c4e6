#pragma once
// Process groups that must not outlive the session that started them: each is listed until its
// leader is reaped, and whoever ends the session stops them all at once, a signal handler included.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qh::core {

// How long a stopped group has, from its SIGTERM, to end by itself before SIGKILL: git, for one,
// removes its lock files on SIGTERM, and a SIGKILL would leave them behind.
inline constexpr std::chrono::milliseconds STOP_GRACE{500};

// Lock-free and fixed in size, so that stop_all is async-signal-safe. A group is named by its
// leader's pid, which stays its group id for as long as the leader is not reaped (every child
// leads a session of its own, and a session leader cannot move to another group). The owner
// takes its group off the list before reaping the leader, so a stop never reaches a pid that was
// handed out again.
class RunningGroups {
 public:
  static constexpr std::size_t CAPACITY = 64;

  // Lists a group; false once stopped (until reopen) or when all slots are taken: the owner must
  // then stop the group itself.
  bool add(pid_t leader) noexcept;
  // Takes a group off the list. Waits while a stop is signalling it, which takes one kill().
  void remove(pid_t leader) noexcept;
  // Refuses further groups and sends SIGTERM to every listed one; the time of the first stop is
  // kept. Async-signal-safe; the owners, which wait on their leaders, send the SIGKILL to what is
  // left STOP_GRACE after it (Child::stop_group) and reap them.
  void stop_all() noexcept;
  // The same with SIGKILL: for a leaving that is stuck. Async-signal-safe.
  void kill_all() noexcept;
  // After stop_all, for the leaving thread: waits until no group is listed or `grace` has passed
  // since the first stop, then kills (SIGKILL) what is still listed.
  void kill_left_after(std::chrono::milliseconds grace) noexcept;
  // Takes groups again: a new session begins.
  void reopen() noexcept;
  // Whether stop_all has run since the last reopen. Async-signal-safe.
  bool stopped() const noexcept { return closed_.load(); }
  // When the first stop since the last reopen came; meaningful once stopped().
  std::chrono::steady_clock::time_point stopped_at() const noexcept;

 private:
  void signal_all(int sig) noexcept;

  // 0: free; a pid: listed; minus the pid: listed and being signalled right now.
  std::atomic<pid_t> slots_[CAPACITY]{};
  std::atomic<bool> closed_{false};
  std::atomic<std::int64_t> stopped_at_ns_{0};  // steady clock, 0 while not stopped
  static_assert(std::atomic<pid_t>::is_always_lock_free);
};

// Every child the session waits on: the model's and the user's shell commands and every git run.
// Stopped by the first terminating signal, when run() returns, and before the process ends by a
// signal.
RunningGroups& running_commands();

// The MCP servers. The worker stops them in order and run() stops what is left as it returns;
// this list is for a signal handler that ends the process while both are stuck.
RunningGroups& running_servers();

}  // namespace qh::core
