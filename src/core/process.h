#pragma once
// Child processes: spawn with pipes, non-blocking exit checks, kill and reap, and a captured run
// that drains both output streams while it waits. Every descriptor the system opens is
// close-on-exec, so children inherit only their three standard streams.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/running_groups.h"

namespace qh::core {

enum class Stdio { Null, Pipe, Inherit };

// A write to a pipe whose reader has gone raises SIGPIPE, which would end the whole process when
// the host does not ignore it; this blocks it on the calling thread for the guard's life and
// swallows the one a write raised meanwhile.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it holds a "/"
  // The file to run when it is not argv[0] (argv[0] is then passed to the program as given).
  std::string program;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  std::vector<std::pair<std::string, std::string>> extra_env;  // added to (or replacing in) the inherited environment
  // Every child starts a session of its own and leads its process group there: it has no
  // controlling terminal, so /dev/tty fails for it and a program that asks there fails at once
  // instead of waiting behind the interface (the terminal's own device, opened by name, is not
  // kept from it: only another user or a container would do that). With this set, the owner's
  // kill reaches the whole group, so everything the child started goes with it; else only the
  // child itself. A stop (stop_group: a time-out, a stop check, a stop of its list) takes the
  // whole group either way.
  bool kill_whole_group = false;
  // Where the child's group is listed until the child is reaped, so it can be stopped from outside.
  // A spawn that the list refuses (it was stopped) kills the child and fails.
  RunningGroups* listed_in = nullptr;
};

// The raw wait status of an ended child.
struct ExitStatus {
  int raw = 0;
  bool exited() const;         // ended normally
  int code() const;            // exit code when exited()
  bool signaled() const;
  bool success() const { return exited() && code() == 0; }
};

class Child {
 public:
  // Failure: the OS error text, for example "No such file or directory (os error 2)" when the
  // program is not found.
  static Result<Child> spawn(const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills (SIGKILL) and reaps a child that has not been reaped yet; closes the pipes.
  ~Child();

  pid_t pid() const { return pid_; }
  // Pipe ends owned by the Child; -1 when that stream is not a pipe or was closed.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();
  // Writes all bytes to a piped standard input, with SIGPIPE blocked: blocking, or with a
  // `deadline` not past it, nor past a stop of the list the child is in. Failure: the OS error
  // text ("Broken pipe (os error 32)" once the child has closed its end; "Connection timed out
  // (os error 110)" at the deadline; "Operation canceled (os error 125)" at a stop).
  Result<void> write_stdin(std::string_view bytes, std::optional<std::chrono::steady_clock::time_point> deadline = {});
  // Hands a pipe end to the caller, who must close it; the Child forgets it.
  int release_stdout();
  int release_stderr();

  // Non-blocking: nullopt while running, the status once ended. Failure: the OS error text. It does
  // not reap: until wait(), kill_and_reap() or the destructor, the ended child keeps its pid, so
  // the pid still names the child's group and cannot be handed to another process.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends, then reaps it.
  Result<ExitStatus> wait();
  // SIGKILL (to its whole group with kill_whole_group) then reap; does nothing for a child
  // already reaped (its pid may be reused by then).
  void kill_and_reap();
  // Stops the child's whole group so that it can clean up: SIGTERM (unless the stop of the list
  // it is in sent one already), then, once the leader has ended and nothing holds the group's
  // output pipes any more, or STOP_GRACE after that SIGTERM at the latest, SIGKILL to what is
  // left; then reaps the leader. Blocks for that grace at most. Does nothing once the leader was
  // reaped: its pid, the group's id, may be another process's by then.
  void stop_group();
  // Whether the list the child is in was stopped while it is listed there.
  bool list_stopped() const { return listed_ != nullptr && listed_->stopped(); }
  bool reaped() const { return reaped_; }

 private:
  Child() = default;
  void close_all();
  // Takes the group off its list; comes before every reap.
  void unlist();
  // For a listed child: whether it has ended (waiting for that when `block`), unlisted once it has.
  Result<bool> unlist_once_ended(bool block);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool group_ = false;
  RunningGroups* listed_ = nullptr;
  bool ended_ = false;  // status_ holds its end; not reaped yet
  bool reaped_ = false;
  ExitStatus status_{};
};

// Children that someone other than their owners may stop all at once, from another thread, while
// the owners (each holding a Child) may still be blocked on them. An owner lists its child right
// after the spawn and takes it off the list before reaping it; stop_all signals only listed
// children, which are not reaped yet, so a pid handed out again to another process is never hit.
class ChildGroup {
 public:
  // Lists a child; false once stop_all has begun: the owner must then stop the child itself.
  bool add(pid_t pid);
  // Takes a child off the list; its owner calls this before reaping it.
  void remove(pid_t pid);
  // Refuses further children and gives the owners up to `grace` to stop theirs, then kills
  // (SIGKILL) every child still listed, with its process group when it leads one, and waits, up to `grace` again, until each has ended. Those
  // are left for their owners to reap.
  void stop_all(std::chrono::milliseconds grace);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<pid_t> pids_;
  bool closed_ = false;
};

struct Captured {
  ExitStatus status;
  std::string out;  // bytes written to standard output (the first `keep_bytes` of them)
  std::string err;  // bytes written to standard error (the first `keep_bytes` of them)
  std::uint64_t out_dropped = 0;  // bytes read past `keep_bytes` and not kept
  std::uint64_t err_dropped = 0;
  bool stopped = false;  // the caller's stop check ended the run
};

// Asked by wait_with_timeout while it waits; true ends the run early.
using StopCheck = std::function<bool()>;

// Waits for a child whose standard output and error are pipes, reading both streams all along so
// the child never stalls on a full pipe. The exit is checked at once and then every 100 ms; with a
// time-out, the child is stopped with its whole group (stop_group) when the whole seconds elapsed
// reach it, the output is discarded and the failure is "Command timed out after {}s". A failed
// exit check gives "Error waiting for process: {}". After the exit, the call waits for both
// streams to end, but not past the time-out (a background grandchild may hold them open); with
// `after_exit` TakeReady it takes only what they hold already. Without a time-out, once
// both streams have ended the call blocks until the exit, so it returns as soon as the child
// ends. Of each stream the first `keep_bytes` bytes are kept; the rest is still read, so the
// child never stalls, but only counted.
// With a `stop` check the wait never blocks for more than 100 ms without asking it; once it answers
// true, or once the list the child is in was stopped, the child is stopped with its whole group
// (stop_group), and the result holds what was read so far, with `stopped` set. This holds after
// the child's exit too: the child is reaped only as the call returns, so until then its pid names
// its group and no other.
enum class AfterExit { WaitForStreams, TakeReady };
Result<Captured> wait_with_timeout(Child& child, std::optional<std::uint64_t> timeout_secs,
                                   std::size_t keep_bytes = SIZE_MAX, const StopCheck& stop = {},
                                   AfterExit after_exit = AfterExit::WaitForStreams);

// Spawns argv with standard input from the null device and both outputs piped, then
// wait_with_timeout without a time-out. The child is listed in running_commands() until it is reaped.
// Failure: the spawn's OS error text or the wait's message; "Operation canceled (os error 125)"
// when that list was stopped before the spawn or the stop ended the child.
Result<Captured> run_captured(const std::vector<std::string>& argv);

}  // namespace qh::core
