#pragma once
// Process groups that must not outlive the session that started them: each is listed while its
// leader runs, and whoever ends the session stops them all at once, a signal handler included.
#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace qh::core {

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
  // Refuses further groups and sends SIGKILL to every listed one. Async-signal-safe; the owners
  // still reap their leaders.
  void stop_all() noexcept;
  // Takes groups again: a new session begins.
  void reopen() noexcept;
  // Whether stop_all has run since the last reopen. Async-signal-safe.
  bool stopped() const noexcept { return closed_.load(); }

 private:
  // 0: free; a pid: listed; minus the pid: listed and being signalled right now.
  std::atomic<pid_t> slots_[CAPACITY]{};
  std::atomic<bool> closed_{false};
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
