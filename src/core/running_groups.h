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

 private:
  // 0: free; a pid: listed; minus the pid: listed and being signalled right now.
  std::atomic<pid_t> slots_[CAPACITY]{};
  std::atomic<bool> closed_{false};
  static_assert(std::atomic<pid_t>::is_always_lock_free);
};

// The shell commands the model and the user run: stopped when run() returns and before the
// process ends by a signal.
RunningGroups& running_commands();

}  // namespace qh::core
