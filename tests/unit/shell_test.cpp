/*
 * Tests run_command, which takes a JSON object with a string "command" and an optional "timeout"
 * and runs the command through a shell. It returns either success, exit_code and trimmed stdout
 * and stderr, or an object holding only "error". Blocked patterns are refused before the shell is
 * started. core::running_commands() is a process-wide registry: stop_all ends the commands it
 * lists and refuses new spawns until reopen is called, so the test that stops commands reopens it
 * through a guard.
 */
#include "tools/shell.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "config/config.h"
#include "core/running_groups.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "tools/tools.h"

namespace qh::tools {
namespace {

using nlohmann::json;

// Runs a command with the default time-out.
json sh(const std::string& command) { return run_command({{"command", command}}); }

// Any nonzero exit, 255 included, gives success false with the code kept; both streams are trimmed
// at each end.
TEST(RunCommand, ExitCodesAndStreams) {
  EXPECT_EQ(sh("echo hello; echo oops >&2"),
            json({{"success", true}, {"exit_code", 0}, {"stdout", "hello"}, {"stderr", "oops"}}));
  EXPECT_EQ(sh("exit 3"),
            json({{"success", false}, {"exit_code", 3}, {"stdout", ""}, {"stderr", ""}}));
  EXPECT_EQ(sh("printf '  \\n\\t out \\n\\n'; exit 255"),
            json({{"success", false}, {"exit_code", 255}, {"stdout", "out"}, {"stderr", ""}}));
  // Keys are written sorted.
  EXPECT_EQ(sh("true").dump(),
            R"({"exit_code":0,"stderr":"","stdout":"","success":true})");
}

// The shell kills itself with signal 9, so there is no exit code; output written before the kill
// is kept.
TEST(RunCommand, SignalGivesNullExitCode) {
  json r = sh("echo before; kill -9 $$");
  EXPECT_EQ(r, json({{"success", false}, {"exit_code", nullptr}, {"stdout", "before"},
                     {"stderr", ""}}));
}

// Byte 0xFF is not valid UTF-8 and is replaced. nlohmann::json's dump throws on invalid UTF-8 by
// default, so dump must not throw.
TEST(RunCommand, InvalidUtf8IsReplaced) {
  json r = sh("printf 'a\\377b'");
  EXPECT_EQ(r["stdout"], "a\xEF\xBF\xBD" "b");
  EXPECT_NO_THROW(r.dump());
}

// cat ends at once and read sees end of input and returns 1, which shows that standard input is
// empty.
TEST(RunCommand, StandardInputIsTheNullDevice) {
  EXPECT_EQ(sh("cat; read line; echo \"read=$?\""),
            json({{"success", true}, {"exit_code", 0}, {"stdout", "read=1"}, {"stderr", ""}}));
}

// The output is far larger than a pipe buffer, so both streams must be read while the command runs
// or it would block. Each stream is cut to its first 10000 characters plus a marker.
TEST(RunCommand, MegabyteOfOutputIsDrainedAndCut) {
  json r = sh("head -c 1048576 /dev/zero | tr '\\0' 'x'; head -c 300000 /dev/zero | tr '\\0' 'y' >&2");
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump().substr(0, 200);
  EXPECT_EQ(r["stdout"], std::string(10000, 'x') + "...(truncated)");
  EXPECT_EQ(r["stderr"], std::string(10000, 'y') + "...(truncated)");
}

// The shell writes its own pid and then execs sleep, so that pid is sleep's. kill(pid, 0) still
// succeeds on an unreaped zombie, so ESRCH shows the process was both killed and reaped.
TEST(RunCommand, TimeOutKillsTheShell) {
  test::TempDir dir;
  auto pid_file = dir.path() / "pid";
  auto start = std::chrono::steady_clock::now();
  json r = run_command(
      {{"command", "echo $$ > '" + pid_file.string() + "'; exec sleep 30"}, {"timeout", 1}});
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, json({{"error", "Command timed out after 1s"}}));
  EXPECT_GE(elapsed, std::chrono::seconds(1));  // never before the limit
  // The shell (now sleep) is gone: killed and reaped.
  pid_t pid = std::stoi(test::read_file(pid_file));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(RunCommand, ZeroTimeOutKillsAtFirstCheck) {
  EXPECT_EQ(run_command({{"command", "sleep 30"}, {"timeout", 0}}),
            json({{"error", "Command timed out after 0s"}}));
}

// Only a non-negative integer is accepted as a time-out.
TEST(RunCommand, TimeOutArgumentFallsBackToTheSetting) {
  std::uint64_t old = config::command_timeout_secs();
  config::set_command_timeout_secs(0);
  // A fractional, negative or textual time-out is ignored; the setting (0 here) applies.
  for (const json& timeout : {json::parse("1.5"), json(-1), json("5")}) {
    EXPECT_EQ(run_command({{"command", "sleep 30"}, {"timeout", timeout}}),
              json({{"error", "Command timed out after 0s"}}))
        << timeout;
  }
  // A valid argument wins over the setting.
  EXPECT_EQ(run_command({{"command", "exit 0"}, {"timeout", 30}})["success"], true);
  config::set_command_timeout_secs(old);
}

// The background sleep's pid is written to the file, and wait keeps the shell alive on it.
// stop_all must end both the shell and the child it started.
TEST(RunCommand, StoppingTheRunningCommandsEndsOneWithAllItStarted) {
  // What run() does as it returns while the worker still waits on a command.
  struct Reopen {
    ~Reopen() { core::running_commands().reopen(); }
  } reopen;
  test::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  json result;
  std::atomic<bool> returned{false};
  // Asked only once the command is listed and waited on: a stop before that refuses the spawn.
  std::atomic<bool> waited_on{false};
  // The second argument is polled while run_command waits; returning false never asks it to stop,
  // and it flags that the wait has begun.
  std::thread worker([&] {
    result = run_command({{"command", "sleep 1006 & echo $! > '" + pid_file.string() + "'; wait"}, {"timeout", 600}},
                         [&] {
                           waited_on = true;
                           return false;
                         });
    returned = true;
  });
  // Also leaves if the worker has already returned, so an early failure cannot leave this loop
  // spinning.
  while ((test::read_file(pid_file).empty() || !waited_on) && !returned) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  core::running_commands().stop_all();
  worker.join();
  // A stopped command reads like one killed by a signal: null exit code and no output.
  EXPECT_EQ(result, json({{"success", false}, {"exit_code", nullptr}, {"stdout", ""}, {"stderr", ""}}));
  EXPECT_TRUE(test::ends_within(std::stoi(test::read_file(pid_file)), std::chrono::seconds(10)));
  // A worker left running starts no more.
  EXPECT_EQ(sh("true"), json({{"error", "Failed to run command: Operation canceled (os error 125)"}}));
}

// Each of these lacks a string "command": an empty object, null, an array, a number.
TEST(RunCommand, MissingCommand) {
  for (const json& args : {json::object(), json(nullptr), json::array({"ls"}),
                           json{{"command", 5}}}) {
    EXPECT_EQ(run_command(args), json({{"error", "Missing 'command' argument"}})) << args;
  }
}

// With PATH pointing at an empty folder the shell cannot be found; the error carries the OS
// message.
TEST(RunCommand, ShellThatCannotStart) {
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.str().c_str());
  EXPECT_EQ(sh("true"),
            json({{"error", "Failed to run command: No such file or directory (os error 2)"}}));
}

// Every command starts with a touch of the marker, so the marker never existing proves the whole
// line was refused before anything ran.
TEST(RunCommand, BlockedPatterns) {
  test::TempDir dir;
  auto marker = dir.path() / "ran";
  const std::pair<std::string, std::string> refused[] = {
      {"rm -rf /tmp/build", "rm -rf /"},
      {"rm -rf ~/x", "rm -rf ~"},
      {"mkfs.ext4 /dev/null", "mkfs"},
      {"dd if=/dev/zero of=x", "dd if="},
      {"dd of=x", "dd of="},
      {":(){ :|:& };:", ":(){ :|:& };:"},
      {"chmod -R 777 /", "chmod -R 777 /"},
      {"chown -R / x", "chown -R /"},
      {"sudo rm x", "sudo rm"},
      {"echo x > /dev/sda1", "> /dev/sda"},
      {"ls 2> /dev/null", "> /dev/"},
      {"echo x > /etc/hosts", "> /etc/"},
      {"echo x > /boot/x", "> /boot/"},
      // The first pattern in table order names the refusal, not the first in the text.
      {"echo > /etc/x; rm -rf /", "rm -rf /"},
  };
  for (const auto& [command, pattern] : refused) {
    EXPECT_EQ(sh("touch '" + marker.string() + "'; " + command),
              json({{"error", "Blocked dangerous command: " + pattern}}))
        << command;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Case-sensitive plain substrings: these run.
  for (const char* command : {"ls 2>/dev/null", "echo RM -RF /", "echo 'dd  if='"}) {
    EXPECT_TRUE(sh(command).contains("exit_code")) << command;
  }
  EXPECT_EQ(blocked_command_pattern("ls 2>/dev/null"), std::nullopt);
}

}  // namespace
}  // namespace qh::tools
