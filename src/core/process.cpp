#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>

#include "core/fd.h"
#include "core/os_error.h"

extern char** environ;

namespace qh::core {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a descriptor to 3 or above: a pipe end sitting on 0, 1 or 2 (when the process runs with a
// standard stream closed) would be clobbered by the child's own dup2 calls.
int lift_fd(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// Both ends close-on-exec; [0] reads, [1] writes.
bool make_pipe(int ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  ends[0] = lift_fd(ends[0]);
  ends[1] = lift_fd(ends[1]);
  if (ends[0] < 0 || ends[1] < 0) {
    const int err = errno;
    close_fd(ends[0]);
    close_fd(ends[1]);
    errno = err;
    return false;
  }
  return true;
}

// The inherited environment with extra_env added or replacing entries of the same name.
std::vector<std::string> build_env(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env.emplace_back(entry);
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    // A name given twice: the last one holds.
    const bool later = std::any_of(extra.begin() + static_cast<std::ptrdiff_t>(i) + 1, extra.end(),
                                   [&](const auto& kv) { return kv.first == extra[i].first; });
    if (!later) env.push_back(extra[i].first + "=" + extra[i].second);
  }
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owns the spawn attribute objects for the length of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }

Result<Child> Child::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return fail(os_error_text(EINVAL));

  Child child;
  int child_ends[3] = {-1, -1, -1};
  const auto close_child_ends = [&] {
    for (int& fd : child_ends) close_fd(fd);
  };
  const Stdio modes[3] = {options.in, options.out, options.err};
  int* parent_ends[3] = {&child.in_, &child.out_, &child.err_};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Pipe) continue;
    int ends[2];
    if (!make_pipe(ends)) {
      const int err = errno;
      close_child_ends();
      return fail(os_error_text(err));  // the Child closes the parent ends made so far
    }
    // Standard input: the child reads; the outputs: the child writes.
    child_ends[i] = i == 0 ? ends[0] : ends[1];
    *parent_ends[i] = i == 0 ? ends[1] : ends[0];
  }

  SpawnSetup setup;
  int rc = 0;
  for (int i = 0; i < 3 && rc == 0; ++i) {
    if (modes[i] == Stdio::Pipe) {
      rc = posix_spawn_file_actions_adddup2(&setup.actions, child_ends[i], i);
    } else if (modes[i] == Stdio::Null) {
      rc = posix_spawn_file_actions_addopen(&setup.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Everything of ours is close-on-exec already; this also covers descriptors other code in the
  // process opened without the flag.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // Start the child with no signals blocked, and with SIGPIPE and SIGXFSZ at their defaults: the
  // host interpreter ignores them, and an ignored signal would stay ignored across exec.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  // A session of its own: no controlling terminal, and a group the child leads.
  const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID;
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<std::string> args = options.argv;
  std::vector<char*> argv = c_strings(args);
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env = environ;
  if (!options.extra_env.empty()) {
    env_strings = build_env(options.extra_env);
    envp = c_strings(env_strings);
    env = envp.data();
  }

  if (rc == 0) {
    pid_t pid = -1;
    // posix_spawnp looks argv[0] up on PATH unless it holds a "/", and reports a failed exec (a
    // missing program included) as its result instead of a child that exits.
    const char* file = options.program.empty() ? argv[0] : options.program.c_str();
    rc = posix_spawnp(&pid, file, &setup.actions, &setup.attr, argv.data(), env);
    if (rc == 0) {
      child.pid_ = pid;
      child.group_ = options.kill_whole_group;
    }
  }
  close_child_ends();
  if (rc != 0) return fail(os_error_text(rc));
  if (options.listed_in != nullptr) {
    if (!options.listed_in->add(child.pid_)) {
      ::kill(-child.pid_, SIGKILL);  // the destructor reaps it
      return fail(os_error_text(ECANCELED));
    }
    child.listed_ = options.listed_in;
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      group_(other.group_),
      listed_(std::exchange(other.listed_, nullptr)),
      ended_(std::exchange(other.ended_, false)),
      reaped_(std::exchange(other.reaped_, false)),
      status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    group_ = other.group_;
    listed_ = std::exchange(other.listed_, nullptr);
    ended_ = std::exchange(other.ended_, false);
    reaped_ = std::exchange(other.reaped_, false);
    status_ = other.status_;
  }
  return *this;
}

Child::~Child() {
  kill_and_reap();
  close_all();
}

void Child::close_all() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::close_stdin() { close_fd(in_); }

Result<void> Child::write_stdin(std::string_view bytes, std::optional<SteadyClock::time_point> deadline) {
  if (in_ < 0) return fail(os_error_text(EBADF));
  SigpipeBlock block;
  if (!deadline) return write_all(in_, bytes);
  if (auto r = set_nonblocking(in_); !r) return r;
  // A child that does not read must not hold up a stop.
  return write_all(in_, bytes, deadline, [this] { return list_stopped(); });
}

SigpipeBlock::SigpipeBlock() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
  if (!was_pending_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

int Child::release_stdout() { return std::exchange(out_, -1); }
int Child::release_stderr() { return std::exchange(err_, -1); }

void Child::unlist() {
  if (listed_ != nullptr) listed_->remove(pid_);
  listed_ = nullptr;
}

Result<bool> Child::unlist_once_ended(bool block) {
  if (listed_ == nullptr) return true;
  // Looked at without reaping, so the group comes off its list before its pid is free again.
  siginfo_t info{};
  int w;
  do {
    w = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (w < 0 && errno == EINTR);
  if (w < 0) return fail(last_os_error());
  if (info.si_pid == 0) return false;
  unlist();
  return true;
}

namespace {

// The wait status that reaping an ended child gives, from what waitid tells of it.
int raw_status(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:  // CLD_KILLED
      return info.si_status & 0x7f;
  }
}

}  // namespace

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (reaped_ || ended_) return std::optional<ExitStatus>(status_);
  // Looked at without reaping: the pid stays ours, and names the group, until the owner reaps it.
  siginfo_t info{};
  int w;
  do {
    w = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return fail(last_os_error());
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  ended_ = true;
  status_.raw = raw_status(info);
  return std::optional<ExitStatus>(status_);
}

Result<ExitStatus> Child::wait() {
  if (reaped_) return status_;
  if (auto ended = unlist_once_ended(true); !ended) return fail(ended.error());
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(last_os_error());
  reaped_ = true;
  status_.raw = raw;
  return status_;
}

void Child::kill_and_reap() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(group_ ? -pid_ : pid_, SIGKILL);
  unlist();
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  // Even when the wait fails the pid is no longer ours to signal.
  reaped_ = true;
  if (r == pid_) status_.raw = raw;
}

namespace {

// Whether every write end of a pipe is closed (its reader sees a hang-up); true for no pipe.
bool pipe_closed(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Whether an unreaped child has ended, without reaping it; an error counts as ended.
bool ended_unreaped(pid_t pid) {
  siginfo_t info{};
  int w;
  do {
    w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
  } while (w < 0 && errno == EINTR);
  return w < 0 || info.si_pid != 0;
}

}  // namespace

void Child::stop_group() {
  // The group is named by the leader's pid, which is ours only until the leader is reaped: after
  // that the kernel may hand it to any new process, one leading a group of its own included. What
  // holds the output open may have left the group (setsid), so it keeps nothing taken.
  if (pid_ <= 0 || reaped_) return;
  const auto outputs_closed = [&] { return pipe_closed(out_) && pipe_closed(err_); };
  auto since = SteadyClock::now();
  if (list_stopped()) {
    since = listed_->stopped_at();  // that stop sent the SIGTERM
  } else {
    ::kill(-pid_, SIGTERM);
  }
  const auto until = since + STOP_GRACE;
  for (auto now = SteadyClock::now(); now < until; now = SteadyClock::now()) {
    if ((ended_ || ended_unreaped(pid_)) && outputs_closed()) break;
    // A hang-up ends the wait early; the leader's end is looked at every 10 ms.
    pollfd fds[2];
    nfds_t n = 0;
    for (int fd : {out_, err_}) {
      if (!pipe_closed(fd)) fds[n++] = {fd, 0, 0};
    }
    (void)poll_until(std::span(fds, n), std::min(until, now + std::chrono::milliseconds(10)));
  }
  ::kill(-pid_, SIGKILL);
  kill_and_reap();
}

namespace {

using Clock = std::chrono::steady_clock;

struct Stream {
  int fd;
  std::size_t keep;
  std::string data;
  std::uint64_t dropped = 0;
  bool open() const { return fd >= 0; }
};

// Reads one chunk from a stream poll reported ready. End of file or a read error ends the stream;
// what was read is kept, up to the stream's limit, and the rest counted.
void read_chunk(Stream& s) {
  char buf[65536];
  const ssize_t n = ::read(s.fd, buf, sizeof buf);
  if (n > 0) {
    const auto got = static_cast<std::size_t>(n);
    const std::size_t take = std::min(got, s.keep - std::min(s.keep, s.data.size()));
    s.data.append(buf, take);
    s.dropped += got - take;
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    s.fd = -1;  // the Child still owns and closes the descriptor
  }
}

// Waits until a stream is ready or `until` passes (forever when absent), then reads what is
// ready. Returns whether anything was ready.
bool pump(Stream* streams[2], std::optional<Clock::time_point> until) {
  pollfd fds[2];
  Stream* owners[2];
  nfds_t n = 0;
  for (int i = 0; i < 2; ++i) {
    if (!streams[i]->open()) continue;
    fds[n] = {streams[i]->fd, POLLIN, 0};
    owners[n++] = streams[i];
  }
  const auto ready = poll_until(std::span(fds, n), until);
  if (!ready) {
    for (nfds_t i = 0; i < n; ++i) owners[i]->fd = -1;  // cannot wait on them: stop reading
    return false;
  }
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents & POLLNVAL) {
      owners[i]->fd = -1;
    } else if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
      read_chunk(*owners[i]);
    }
  }
  return *ready > 0;
}

// Takes what the streams hold already, an end of file included, without waiting for more.
void drain_ready(Stream* streams[2]) {
  for (int round = 0; round < 16 && (streams[0]->open() || streams[1]->open()); ++round) {
    if (!pump(streams, Clock::now())) break;
  }
}

// Waits, without reaping, until the child has ended or `until` passes; true when it has ended.
// Its pipes reach end of file a moment before it can be reaped, and the exit check's tick would
// add up to 100 ms to every command.
bool wait_for_end(pid_t pid, Clock::time_point until) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    (void)poll_until({}, until);  // no process descriptor here: the next tick will tell
    return false;
  }
  UniqueFd owner(static_cast<int>(fd));
  pollfd p{owner.get(), POLLIN, 0};
  const auto ready = poll_until(std::span(&p, 1), until);
  return ready && *ready > 0;
}

// Time-outs beyond this (about 30 years) never pass; it keeps the deadline arithmetic in range.
constexpr std::uint64_t MAX_TIMEOUT_SECS = 1'000'000'000;

}  // namespace

Result<Captured> wait_with_timeout(Child& child, std::optional<std::uint64_t> timeout_secs,
                                   std::size_t keep_bytes, const StopCheck& stop, AfterExit after_exit) {
  const auto start = Clock::now();
  // The time-out passes when the elapsed time truncated to whole seconds reaches it, that is at
  // start + timeout exactly.
  std::optional<Clock::time_point> deadline;
  if (timeout_secs && *timeout_secs <= MAX_TIMEOUT_SECS) deadline = start + std::chrono::seconds(*timeout_secs);
  const auto timed_out = [&] {
    return fail("Command timed out after " + std::to_string(timeout_secs.value_or(0)) + "s");
  };

  Stream out{child.stdout_fd(), keep_bytes, {}};
  Stream err{child.stderr_fd(), keep_bytes, {}};
  Stream* streams[2] = {&out, &err};
  // The child is reaped only here, as the call returns: until then a stop still reaches its group.
  const auto finished = [&](ExitStatus status) {
    if (auto reaped = child.wait()) status = *reaped;
    return Captured{status, std::move(out.data), std::move(err.data), out.dropped, err.dropped};
  };

  const auto stopped = [&] {
    child.stop_group();
    drain_ready(streams);
    auto ended = child.try_wait();  // reaped by now: this only reads the status
    Captured c = finished(ended && *ended ? **ended : ExitStatus{});
    c.stopped = true;
    return c;
  };
  // After the exit the wait runs to the time-out, in steps of one tick: the stop check, or a stop
  // of the list the child is in, can still end it.
  const auto after_exit_until = [&]() -> std::optional<Clock::time_point> {
    const auto tick = Clock::now() + std::chrono::milliseconds(100);
    return deadline ? std::min(*deadline, tick) : tick;
  };

  std::optional<ExitStatus> status;
  auto next_check = start;
  for (;;) {
    if ((stop && stop()) || child.list_stopped()) return stopped();
    if (!status && Clock::now() >= next_check) {
      auto check = child.try_wait();
      if (!check) return fail("Error waiting for process: " + check.error());
      status = *check;
      if (!status) {
        const auto now = Clock::now();
        if (deadline && now >= *deadline) {
          // What the command is still running goes with it.
          child.stop_group();
          return timed_out();
        }
        next_check = now + std::chrono::milliseconds(100);
      }
    }
    if (!status && !out.open() && !err.open()) {
      if (!deadline && !stop) {
        // Both streams have ended and nothing bounds the wait: block in it rather than poll, so a
        // short run costs only its own time.
        auto ended = child.wait();
        if (!ended) return fail("Error waiting for process: " + ended.error());
        status = *ended;
      } else {
        // Nothing left to read: wait for the exit itself rather than for the next tick.
        if (wait_for_end(child.pid(), next_check)) next_check = Clock::now();
        continue;
      }
    }
    if (status) {
      if (!out.open() && !err.open()) return finished(*status);
      if (after_exit == AfterExit::TakeReady) {
        drain_ready(streams);
        return finished(*status);
      }
      if (deadline && Clock::now() >= *deadline) {
        // The child is gone but something (a background process it started) holds a stream
        // open. Take what is already there, an end of file included, then stop waiting; only the
        // child itself is the time-out's to end, so nothing is signalled.
        drain_ready(streams);
        if (!out.open() && !err.open()) return finished(*status);
        (void)child.wait();
        return timed_out();
      }
    }
    // Keep reading until the next exit check, or after the exit until the time-out.
    pump(streams, status ? after_exit_until() : std::optional<Clock::time_point>(next_check));
  }
}

bool ChildGroup::add(pid_t pid) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  pids_.push_back(pid);
  return true;
}

void ChildGroup::remove(pid_t pid) {
  {
    std::lock_guard lock(mutex_);
    std::erase(pids_, pid);
  }
  changed_.notify_all();
}

void ChildGroup::stop_all(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  changed_.wait_for(lock, grace, [&] { return pids_.empty(); });
  // The lock stays held: no owner can reap a child, and so free its pid, between the signal and
  // the wait.
  // A child that leads a process group takes what it started with it.
  for (pid_t pid : pids_) {
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  }
  const auto until = Clock::now() + grace;
  for (pid_t pid : pids_) wait_for_end(pid, until);
}

Result<Captured> run_captured(const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.argv = argv;
  options.in = Stdio::Null;
  options.out = Stdio::Pipe;
  options.err = Stdio::Pipe;
  options.listed_in = &running_commands();
  auto child = Child::spawn(options);
  if (!child) return fail(child.error());
  auto run = wait_with_timeout(*child, std::nullopt);
  // Cut short by the stop, not ended by itself: its output is no answer to rely on.
  if (run && (run->stopped || (run->status.signaled() && running_commands().stopped())))
    return fail(os_error_text(ECANCELED));
  return run;
}

}  // namespace qh::core
