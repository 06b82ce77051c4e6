#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/text.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace qh::core {
namespace {

using qh::test::ScopedEnv;

SpawnOptions shell(const std::string& script) {
  SpawnOptions o;
  o.argv = {"sh", "-c", script};
  return o;
}

Captured run_sh(const std::string& script) {
  auto r = run_captured({"sh", "-c", script});
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : Captured{};
}

// The descriptors a child sees, from `ls /proc/self/fd` (ls adds one of its own for the listing).
std::vector<std::string> child_fds() {
  const Captured c = run_sh("ls /proc/self/fd");
  std::vector<std::string> fds;
  for (auto w : split_whitespace(c.out)) fds.emplace_back(w);
  std::sort(fds.begin(), fds.end());
  return fds;
}

TEST(Process, ExitStatusAndSeparateStreams) {
  struct Case {
    std::string script;
    bool exited;
    int code;
    int signal;
  };
  const std::vector<Case> cases = {
      {"true", true, 0, 0},
      {"exit 3", true, 3, 0},
      {"exit 255", true, 255, 0},
      {"kill -9 $$", false, -1, SIGKILL},
      {"kill -TERM $$", false, -1, SIGTERM},
  };
  for (const auto& c : cases) {
    const Captured got = run_sh(c.script);
    EXPECT_EQ(got.status.exited(), c.exited) << c.script;
    EXPECT_EQ(got.status.signaled(), !c.exited) << c.script;
    EXPECT_EQ(got.status.code(), c.code) << c.script;
    EXPECT_EQ(got.status.success(), c.exited && c.code == 0) << c.script;
    if (!c.exited) {
      EXPECT_EQ(WTERMSIG(got.status.raw), c.signal) << c.script;
    }
  }

  const Captured both = run_sh("printf 'to out'; printf 'to err' >&2; printf '\\377' >&2; exit 1");
  EXPECT_EQ(both.out, "to out");
  EXPECT_EQ(both.err, "to err\xFF");  // raw bytes, no decoding
  EXPECT_EQ(both.status.code(), 1);
}

TEST(Process, LargeOutputOnBothStreamsDoesNotStall) {
  // Standard error first, so a reader that drains standard output to its end before looking at
  // standard error would deadlock with the child blocked on a full pipe.
  const Captured c = run_sh("yes e | head -c 1500000 >&2; yes o | head -c 1300000; yes e | head -c 100 >&2");
  EXPECT_TRUE(c.status.success());
  EXPECT_EQ(c.out.size(), 1300000u);
  EXPECT_EQ(c.err.size(), 1500100u);
  EXPECT_EQ(c.out.substr(0, 4), "o\no\n");
  EXPECT_EQ(c.err.substr(c.err.size() - 4), "e\ne\n");
}

TEST(Process, KeepsTheFirstBytesOfEachStreamAndCountsTheRest) {
  auto child = Child::spawn(shell("yes e | head -c 1500000 >&2; yes o | head -c 1300000; echo x >&2"));
  ASSERT_TRUE(child.ok()) << child.error();
  auto c = wait_with_timeout(*child, 60, 1000);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_TRUE(c->status.success());
  std::string first;
  for (int i = 0; i < 500; ++i) first += "o\n";
  EXPECT_EQ(c->out, first);
  EXPECT_EQ(c->out_dropped, 1300000u - 1000u);
  EXPECT_EQ(c->err.size(), 1000u);
  EXPECT_EQ(c->err_dropped, 1500002u - 1000u);
}

TEST(Process, ChildThatClosesItsStreamsBeforeExitingGivesItsOwnStatus) {
  // Without a time-out the wait blocks once both streams have ended; the status and the output
  // written before the close must still be the child's.
  const Captured c = run_sh("echo before; echo oops >&2; exec >&- 2>&-; sleep 0.3; exit 7");
  EXPECT_EQ(c.out, "before\n");
  EXPECT_EQ(c.err, "oops\n");
  EXPECT_TRUE(c.status.exited());
  EXPECT_EQ(c.status.code(), 7);
}

TEST(Process, NullStdinGivesEndOfInputAtOnce) {
  const Captured c = run_sh("cat; echo done");
  EXPECT_EQ(c.out, "done\n");
  EXPECT_TRUE(c.status.success());
}

TEST(Process, PipedStdinReachesTheChild) {
  SpawnOptions o = shell("tr a-z A-Z");
  o.in = Stdio::Pipe;
  auto child = Child::spawn(o);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_EQ(::write(child->stdin_fd(), "hello", 5), 5);
  child->close_stdin();
  EXPECT_EQ(child->stdin_fd(), -1);
  auto c = wait_with_timeout(*child, 10);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->out, "HELLO");
}

TEST(Process, MissingProgramIsASpawnFailure) {
  for (const char* prog : {"qh-no-such-program-4711", "/nonexistent/qh-prog"}) {
    SpawnOptions o;
    o.argv = {prog, "x"};
    auto child = Child::spawn(o);
    ASSERT_FALSE(child.ok()) << prog;
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)") << prog;
    auto run = run_captured({prog});
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), "No such file or directory (os error 2)");
  }
  qh::test::TempDir dir;
  auto not_exec = run_captured({dir.write("plain.txt", "echo hi\n").string()});
  ASSERT_FALSE(not_exec.ok());
  EXPECT_EQ(not_exec.error(), "Permission denied (os error 13)");
}

TEST(Process, TimeOutKillsAndDiscardsOutput) {
  auto child = Child::spawn(shell("echo started; exec sleep 30"));
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t pid = child->pid();
  auto r = wait_with_timeout(*child, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Command timed out after 1s");
  EXPECT_TRUE(child->reaped());
  EXPECT_EQ(::kill(pid, 0), -1);  // gone, not a zombie of ours
  auto status = child->try_wait();
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->has_value());
  EXPECT_TRUE((*status)->signaled());
  EXPECT_EQ(WTERMSIG((*status)->raw), SIGTERM);  // asked first; it needed no more
}

TEST(Process, EveryStopAsksWithSigtermAndKillsWhatIgnoresItAfterTheGrace) {
  // The script traps SIGTERM (to clean up, as git removes its lock files, or to ignore it) and
  // makes the file "ready" before it waits on a background sleep of its group.
  enum class Way { TimeOut, StopCheck, ListStopped };
  struct Case {
    const char* name;
    Way way;
    bool ignores;
  };
  const std::vector<Case> cases = {
      {"time-out, cleans up", Way::TimeOut, false},     {"time-out, ignores it", Way::TimeOut, true},
      {"stop check, cleans up", Way::StopCheck, false}, {"stop check, ignores it", Way::StopCheck, true},
      {"list stopped, cleans up", Way::ListStopped, false}, {"list stopped, ignores it", Way::ListStopped, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string ready = (dir.path() / "ready").string();
    const std::string cleaned = (dir.path() / "cleaned").string();
    const std::string trap = c.ignores ? "trap '' TERM" : "trap 'echo yes > \"" + cleaned + "\"; exit 5' TERM";
    RunningGroups groups;
    SpawnOptions o = shell(trap + "; sleep 60 & echo $!; : > '" + ready + "'; wait");
    o.listed_in = &groups;
    auto child = Child::spawn(o);
    ASSERT_TRUE(child.ok()) << child.error();
    const auto is_ready = [&] { return std::filesystem::exists(ready); };
    std::thread stopper;
    if (c.way == Way::ListStopped) {
      stopper = std::thread([&] {
        for (int i = 0; i < 2000 && !is_ready(); ++i) ::usleep(10'000);  // a guard, not a timing
        groups.stop_all();
      });
    }
    auto r = c.way == Way::TimeOut     ? wait_with_timeout(*child, 2)
             : c.way == Way::StopCheck ? wait_with_timeout(*child, std::nullopt, SIZE_MAX, is_ready)
                                       : wait_with_timeout(*child, std::nullopt);
    if (stopper.joinable()) stopper.join();
    ASSERT_TRUE(is_ready()) << "stopped before its trap was set";
    ASSERT_TRUE(child->reaped());
    const ExitStatus status = **child->try_wait();
    if (c.ignores) {
      EXPECT_TRUE(status.signaled());
      EXPECT_EQ(WTERMSIG(status.raw), SIGKILL);
    } else {
      EXPECT_EQ(status.code(), 5) << "its SIGTERM trap did not run to its end";
      EXPECT_EQ(test::read_file(cleaned), "yes\n");
    }
    if (c.way == Way::TimeOut) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "Command timed out after 2s");
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      if (c.way == Way::StopCheck) {
        EXPECT_TRUE(r->stopped);
      }
      const pid_t sleeper = std::stoi(std::string(split_whitespace(r->out).at(0)));
      EXPECT_TRUE(test::ends_within(sleeper, std::chrono::seconds(10))) << "the group's sleep lives on";
    }
  }
}

TEST(Process, ZeroTimeOutKillsARunningChildAtTheFirstCheck) {
  auto child = Child::spawn(shell("exec sleep 30"));
  ASSERT_TRUE(child.ok()) << child.error();
  auto r = wait_with_timeout(*child, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Command timed out after 0s");
  EXPECT_TRUE(child->reaped());
}

TEST(Process, ShortCommandFinishesWithinTimeOut) {
  auto child = Child::spawn(shell("echo hi; echo oops >&2"));
  ASSERT_TRUE(child.ok()) << child.error();
  auto r = wait_with_timeout(*child, 5);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "hi\n");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_TRUE(r->status.success());
}

TEST(Process, StreamsClosedBeforeTheExit) {
  // Nothing is left to read while the child goes on: the wait turns to the exit itself.
  const std::string script = "echo out; echo err >&2; exec >&- 2>&-; sleep 0.3; exit 3";
  const Captured plain = run_sh(script);
  EXPECT_TRUE(plain.status.exited());
  EXPECT_EQ(plain.status.code(), 3);
  EXPECT_EQ(plain.out, "out\n");
  EXPECT_EQ(plain.err, "err\n");

  auto child = Child::spawn(shell(script));
  ASSERT_TRUE(child.ok()) << child.error();
  auto timed = wait_with_timeout(*child, 5);
  ASSERT_TRUE(timed.ok()) << timed.error();
  EXPECT_EQ(timed->status.code(), 3);
  EXPECT_EQ(timed->out, "out\n");

  // Closed streams do not stop the time-out.
  auto stuck = Child::spawn(shell("exec >&- 2>&-; exec sleep 30"));
  ASSERT_TRUE(stuck.ok()) << stuck.error();
  auto r = wait_with_timeout(*stuck, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Command timed out after 1s");
  EXPECT_TRUE(stuck->reaped());
}

TEST(Process, GrandchildHoldingOutputOpenEndsAsTimeOut) {
  // The shell exits at once, but the background sleep keeps standard output open.
  auto child = Child::spawn(shell("sleep 3 & echo hi"));
  ASSERT_TRUE(child.ok()) << child.error();
  auto r = wait_with_timeout(*child, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Command timed out after 1s");
  ASSERT_TRUE(child->reaped());
  auto status = child->try_wait();
  ASSERT_TRUE(status.ok() && status->has_value());
  EXPECT_TRUE((*status)->success());  // the shell itself ended normally and was not signalled
}

TEST(Process, TimeOutStopsWhatTheCommandStillRunsButNotWhatItLeftBehind) {
  // The script writes the pid of a sleep to the file named by "{pid}"; the wait starts once it has.
  struct Case {
    const char* name;
    std::string script;
    bool survives;
  };
  const std::vector<Case> cases = {
      {"foreground child", "sh -c 'echo $$ > {pid}; exec sleep 60'; echo finished", false},
      {"background child of a shell still waiting", "sleep 60 & echo $! > {pid}; wait", false},
      {"background child of a shell that ended", "sleep 60 & echo $! > {pid}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string pid_file = (dir.path() / "pid").string();
    std::string script = c.script;
    script.replace(script.find("{pid}"), 5, "'" + pid_file + "'");
    auto child = Child::spawn(shell(script));  // no kill_whole_group: the time-out needs none
    ASSERT_TRUE(child.ok()) << child.error();
    for (int i = 0; i < 2000 && test::read_file(pid_file).empty(); ++i) ::usleep(10'000);  // a guard, not a timing
    const pid_t sleeper = std::stoi(test::read_file(pid_file));

    auto r = wait_with_timeout(*child, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Command timed out after 1s");
    if (c.survives) {
      EXPECT_FALSE(test::ends_within(sleeper, std::chrono::seconds(0)));
      ::kill(sleeper, SIGKILL);
    } else {
      EXPECT_TRUE(test::ends_within(sleeper, std::chrono::seconds(10))) << "the command's own child lives on";
    }
  }
}

TEST(Process, AStopCheckEndsTheRunAndKillsTheWholeGroup) {
  // A background sleep (its pid is the first line) holds the output open, once while the shell
  // still waits for it and once after the shell has exited. The check stops the run once the
  // marker shows "part" was written.
  test::TempDir dir;
  const std::string marker = (dir.path() / "marker").string();
  for (const std::string tail : {"; wait", ""}) {
    std::filesystem::remove(marker);
    SpawnOptions o = shell("sleep 60 & echo $!; echo part; : > '" + marker + "'" + tail);
    o.kill_whole_group = true;
    auto child = Child::spawn(o);
    ASSERT_TRUE(child.ok()) << child.error();
    int asked = 0;
    auto r = wait_with_timeout(*child, std::nullopt, SIZE_MAX, [&] {
      ++asked;
      return std::filesystem::exists(marker);
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->stopped) << tail;
    EXPECT_GE(asked, 1);
    const auto lines = split_whitespace(r->out);
    ASSERT_EQ(lines.size(), 2u) << r->out;
    EXPECT_EQ(lines[1], "part");
    EXPECT_TRUE(child->reaped());
    EXPECT_TRUE(test::ends_within(std::stoi(std::string(lines[0])), std::chrono::seconds(10))) << "the background sleep lives on";
  }

  // A check that never answers true changes nothing.
  auto child = Child::spawn(shell("echo done"));
  ASSERT_TRUE(child.ok());
  auto r = wait_with_timeout(*child, 5, SIZE_MAX, [] { return false; });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->stopped);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_TRUE(r->status.success());
}

TEST(Process, NoDescriptorLeaksIntoChildren) {
  // Another child's pipes are open in this process while the listing runs.
  auto other = Child::spawn([] {
    SpawnOptions o = shell("exec sleep 30");
    o.in = Stdio::Pipe;
    return o;
  }());
  ASSERT_TRUE(other.ok()) << other.error();
  const std::vector<std::string> want = {"0", "1", "2", "3"};
  EXPECT_EQ(child_fds(), want);

  // Also from several threads at once.
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> seen(6);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < 5; ++i) {
        auto fds = child_fds();
        if (fds != std::vector<std::string>{"0", "1", "2", "3"}) seen[t] = fds;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& s : seen) EXPECT_TRUE(s.empty()) << testing::PrintToString(s);
}

TEST(Process, ExtraEnvAddsAndReplaces) {
  ScopedEnv keep("QH_TEST_REPLACED", "old");
  SpawnOptions o = shell("env | grep '^QH_TEST_' | sort");
  o.extra_env = {{"QH_TEST_REPLACED", "new"}, {"QH_TEST_ADDED", "a=b"}};
  auto child = Child::spawn(o);
  ASSERT_TRUE(child.ok()) << child.error();
  auto r = wait_with_timeout(*child, 10);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "QH_TEST_ADDED=a=b\nQH_TEST_REPLACED=new\n");

  // Without extra_env the inherited environment passes unchanged.
  EXPECT_EQ(run_sh("printf %s \"$QH_TEST_REPLACED\"").out, "old");
}

TEST(Process, IgnoredSigpipeIsNotInherited) {
  // The host interpreter ignores SIGPIPE; a pipeline in the child must still stop on it.
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  const Captured c = run_sh("yes | head -c 3");
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(c.err, "");  // an ignored SIGPIPE makes yes report a write error
  EXPECT_EQ(c.out, "y\ny");
}

TEST(Process, TryWaitKillAndReap) {
  auto child = Child::spawn(shell("exec sleep 30"));
  ASSERT_TRUE(child.ok()) << child.error();
  auto running = child->try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());
  child->kill_and_reap();
  EXPECT_TRUE(child->reaped());
  child->kill_and_reap();  // already reaped: nothing happens
  auto ended = child->wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->signaled());

  auto quick = Child::spawn(shell("exit 7"));
  ASSERT_TRUE(quick.ok());
  auto st = quick->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code(), 7);
}

TEST(Process, DestructorKillsAndReaps) {
  pid_t pid = -1;
  {
    auto child = Child::spawn(shell("exec sleep 30"));
    ASSERT_TRUE(child.ok()) << child.error();
    pid = child->pid();
    Child moved = std::move(*child);  // the moved-from object must not touch the process
    EXPECT_EQ(moved.pid(), pid);
  }
  int raw = 0;
  EXPECT_EQ(::waitpid(pid, &raw, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, ReleasedStreamIsTheCallersToRead) {
  auto child = Child::spawn(shell("echo out; echo err >&2"));
  ASSERT_TRUE(child.ok()) << child.error();
  const int fd = child->release_stderr();
  EXPECT_EQ(child->stderr_fd(), -1);
  auto r = wait_with_timeout(*child, 10);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "");
  char buf[16];
  EXPECT_EQ(::read(fd, buf, sizeof buf), 4);
  ::close(fd);
}

TEST(Process, EveryChildLeadsASessionOfItsOwnWithoutATerminal) {
  // The shell's own /proc entry: "pid (comm) state ppid pgrp session tty_nr ...".
  const Captured c = run_sh("cat /proc/$$/stat");
  const std::string_view stat = c.out;
  const auto fields = split_whitespace(stat.substr(stat.rfind(')') + 1));
  ASSERT_GE(fields.size(), 5u) << c.out;
  const std::string pid(stat.substr(0, stat.find(' ')));
  EXPECT_EQ(fields[2], pid) << "process group";
  EXPECT_EQ(fields[3], pid) << "session";
  EXPECT_EQ(fields[4], "0") << "controlling terminal";
}

// The state letter of a process from /proc ('Z' for a zombie), or 0 once it is gone.
char process_state(pid_t pid) {
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// A process the test did not start as a child (it escaped into a session of its own), held by a
// process descriptor so that the kill at the end reaches that process and no other.
class Escaped {
 public:
  explicit Escaped(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Escaped() {
    if (fd_ < 0) return;
    ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
    ::close(fd_);
  }
  Escaped(const Escaped&) = delete;
  Escaped& operator=(const Escaped&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Starts a `sleep 60` that leads a group of its own (every Child does) at exactly `pid`, as root
// through ns_last_pid: the kernel hands out the pid after the one written there. Another process
// of the machine may take the pid first; then there is none.
std::optional<Child> spawn_at(pid_t pid) {
  SpawnOptions o;
  o.argv = {"sleep", "60"};
  o.out = o.err = Stdio::Null;
  for (int attempt = 0; attempt < 50 && process_state(pid) == 0; ++attempt) {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const std::string last = std::to_string(pid - 1);
    const bool wrote = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    ::close(fd);
    if (!wrote) return std::nullopt;
    auto child = Child::spawn(o);
    if (!child) return std::nullopt;
    if (child->pid() == pid) return std::move(*child);
  }
  return std::nullopt;
}

// The file is writable by mode for everyone; only root (CAP_SYS_ADMIN) may write it.
bool can_place_pids() { return ::geteuid() == 0 && ::access("/proc/sys/kernel/ns_last_pid", W_OK) == 0; }

TEST(Process, AStopAfterTheShellEndedReachesItsOwnGroupAndNoOther) {
  // The shell ends at once while something it started holds its output. Once the shell has been
  // ended a while, the run is stopped: by its stop check (Ctrl+C, Esc) or by a stop of its list
  // (a signal). What was left in the shell's own group goes with it. A process that escaped into
  // a session of its own lets the shell's pid go free once the shell is reaped: an unrelated
  // process placed at that pid, leading its own group, must live on.
  enum class Way { StopCheck, ListStopped };
  struct Case {
    const char* name;
    Way way;
    bool escapes;  // the process left behind took a session of its own
  };
  const std::vector<Case> cases = {
      {"stop check, escaped", Way::StopCheck, true},
      {"stop check, left in the group", Way::StopCheck, false},
      {"list stopped, escaped", Way::ListStopped, true},
      {"list stopped, left in the group", Way::ListStopped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.escapes && !can_place_pids()) continue;  // placing a process at a given pid takes root
    test::TempDir dir;
    const std::string leader_file = (dir.path() / "leader").string();
    const std::string left_file = (dir.path() / "left").string();
    const std::string leave = c.escapes ? "setsid sh -c 'echo $$ > \"" + left_file + "\"; exec sleep 9999' &"
                                        : "sleep 9999 & echo $! > '" + left_file + "';";
    RunningGroups groups;
    SpawnOptions o = shell("echo $$ > '" + leader_file + "'; " + leave + " echo started");
    o.kill_whole_group = c.way == Way::StopCheck;  // as the shell escape and the model's commands
    o.listed_in = &groups;
    auto child = Child::spawn(o);
    ASSERT_TRUE(child.ok()) << child.error();
    const pid_t leader = child->pid();

    std::optional<Escaped> left;
    std::optional<Child> victim;
    std::optional<std::chrono::steady_clock::time_point> ended_at;
    bool pid_taken = false;
    // True once it is time to stop: the shell has ended, and a few exit checks later it would have
    // been reaped were it ever to be before the stop.
    const auto time_to_stop = [&] {
      if (!left && !test::read_file(left_file).empty()) left.emplace(std::stoi(test::read_file(left_file)));
      if (!left || (process_state(leader) != 'Z' && process_state(leader) != 0)) return false;
      const auto now = std::chrono::steady_clock::now();
      if (!ended_at) ended_at = now;
      if (now - *ended_at < std::chrono::milliseconds(400)) return false;
      if (c.escapes && process_state(leader) == 0) {
        victim = spawn_at(leader);
        pid_taken = !victim;
      }
      return true;
    };
    std::optional<Result<Captured>> r;
    if (c.way == Way::StopCheck) {
      bool stopped = false;
      r = wait_with_timeout(*child, 5, SIZE_MAX, [&] { return stopped = stopped || time_to_stop(); });
    } else {
      // As a signal's handler does; the run has no stop check of its own, as git's has none.
      std::thread stopper([&] {
        for (int i = 0; i < 2000 && !time_to_stop(); ++i) ::usleep(10'000);  // a guard, not a timing
        groups.stop_all();
      });
      r = wait_with_timeout(*child, 5);
      stopper.join();
    }
    ASSERT_TRUE(left && left->held()) << "nothing was left behind";
    ASSERT_TRUE(ended_at) << "the shell never ended";
    if (pid_taken) GTEST_SKIP() << "another process took the shell's pid first";
    ASSERT_TRUE(r->ok()) << r->error();
    EXPECT_TRUE((*r)->stopped);
    EXPECT_EQ((*r)->out, "started\n");
    EXPECT_TRUE(child->reaped());
    if (victim) {
      auto status = victim->try_wait();
      ASSERT_TRUE(status.ok()) << status.error();
      EXPECT_FALSE(status->has_value()) << "the process now at the shell's pid was signalled";
    }
    if (!c.escapes) {
      EXPECT_TRUE(test::ends_within(std::stoi(test::read_file(left_file)), std::chrono::seconds(10)))
          << "what the shell left in its group lives on";
    }
  }
}

TEST(ChildGroup, KillsOnlyListedChildrenAndLeavesThemToTheirOwners) {
  auto sleeper = [] {
    SpawnOptions o = shell("exec sleep 60");
    o.out = o.err = Stdio::Null;
    return Child::spawn(o);
  };
  auto listed = sleeper();
  auto taken_off = sleeper();
  ASSERT_TRUE(listed.ok() && taken_off.ok());
  ChildGroup group;
  ASSERT_TRUE(group.add(listed->pid()));
  ASSERT_TRUE(group.add(taken_off->pid()));
  group.remove(taken_off->pid());  // its owner is about to reap it: the pid may soon be another's

  group.stop_all(std::chrono::milliseconds(50));
  // Ended by the time stop_all returns, and still there for its owner to reap.
  auto ended = listed->try_wait();
  ASSERT_TRUE(ended.ok()) << ended.error();
  ASSERT_TRUE(ended->has_value());
  EXPECT_TRUE((*ended)->signaled());
  auto running = taken_off->try_wait();
  ASSERT_TRUE(running.ok()) << running.error();
  EXPECT_FALSE(running->has_value());
  EXPECT_FALSE(group.add(taken_off->pid())) << "a stopped group takes no more children";
}

}  // namespace
}  // namespace qh::core
