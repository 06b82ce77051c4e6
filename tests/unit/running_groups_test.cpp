#include "core/running_groups.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "core/process.h"
#include "core/text.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace qh::core {
namespace {

// A shell listed in `groups` that starts a background sleep, prints its pid and waits for it.
Result<Child> listed_shell(RunningGroups& groups, const std::string& script) {
  SpawnOptions o;
  o.argv = {"sh", "-c", script};
  o.err = Stdio::Null;
  o.listed_in = &groups;
  return Child::spawn(o);
}

// The first line the child writes (blocking until it is there).
std::string first_line(Child& child) {
  std::string line;
  char c;
  while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(RunningGroups, StopAllKillsEachListedGroupWholeAndRefusesMoreUntilReopened) {
  RunningGroups groups;
  auto listed = listed_shell(groups, "sleep 60 & echo $!; wait");
  ASSERT_TRUE(listed.ok()) << listed.error();
  const pid_t background = std::stoi(first_line(*listed));
  SpawnOptions plain;
  plain.argv = {"sleep", "60"};
  auto unlisted = Child::spawn(plain);
  ASSERT_TRUE(unlisted.ok()) << unlisted.error();

  groups.stop_all();
  auto ended = listed->wait();  // left to its owner to reap
  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_TRUE(ended->signaled());
  EXPECT_TRUE(test::ends_within(background, std::chrono::seconds(10))) << "what the shell started lives on";
  auto running = unlisted->try_wait();
  ASSERT_TRUE(running.ok()) << running.error();
  EXPECT_FALSE(running->has_value()) << "a child that was never listed is not touched";

  auto refused = listed_shell(groups, "exit 0");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Operation canceled (os error 125)");
  groups.reopen();
  auto again = listed_shell(groups, "exit 0");
  ASSERT_TRUE(again.ok()) << again.error();
  auto done = again->wait();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(done->success());
}

TEST(RunningGroups, StopAllAsksWithSigtermAndKillLeftAfterKillsWhatIgnoredIt) {
  // Nobody waits on these two: the leaving kills what its grace left.
  test::TempDir dir;
  const std::string cleaned = (dir.path() / "cleaned").string();
  RunningGroups groups;
  auto cleans_up = listed_shell(groups, "trap 'echo yes > \"" + cleaned + "\"; exit 5' TERM; echo ready; sleep 60 & wait");
  auto ignores = listed_shell(groups, "trap '' TERM; echo ready; sleep 60 & wait");
  ASSERT_TRUE(cleans_up.ok() && ignores.ok());
  ASSERT_EQ(first_line(*cleans_up), "ready");  // its trap is set
  ASSERT_EQ(first_line(*ignores), "ready");

  groups.stop_all();
  groups.kill_left_after(STOP_GRACE);
  auto cleaned_up = cleans_up->wait();
  ASSERT_TRUE(cleaned_up.ok()) << cleaned_up.error();
  EXPECT_EQ(cleaned_up->code(), 5);
  EXPECT_EQ(test::read_file(cleaned), "yes\n");
  auto killed = ignores->wait();
  ASSERT_TRUE(killed.ok()) << killed.error();
  EXPECT_TRUE(killed->signaled());
  EXPECT_EQ(WTERMSIG(killed->raw), SIGKILL);
}

TEST(RunningGroups, StoppingTheRunningCommandsEndsACapturedRunAndRefusesMore) {
  // What the first terminating signal does while the interface waits on git (/diff, the file
  // popup): the run returns, with nothing of it left.
  struct Reopen {
    ~Reopen() { running_commands().reopen(); }
  } reopen;
  test::TempDir dir;
  const std::string pid_file = (dir.path() / "pid").string();
  std::optional<Result<Captured>> run;
  std::thread waiter([&] { run = run_captured({"sh", "-c", "sleep 30 & echo $! > '" + pid_file + "'; wait"}); });
  for (int i = 0; i < 2000 && test::read_file(pid_file).empty(); ++i) ::usleep(10'000);  // a guard, not a timing
  const pid_t background = std::stoi(test::read_file(pid_file));

  running_commands().stop_all();
  waiter.join();
  ASSERT_FALSE(run->ok());
  EXPECT_EQ(run->error(), "Operation canceled (os error 125)");
  EXPECT_TRUE(test::ends_within(background, std::chrono::seconds(10)));
  auto refused = run_captured({"true"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Operation canceled (os error 125)");
}

TEST(RunningGroups, EveryWayOfReapingTakesTheChildOffTheList) {
  // Were a reaped child left listed, the slots would run out and a spawn would be refused.
  RunningGroups groups;
  for (std::size_t i = 0; i < 2 * RunningGroups::CAPACITY; ++i) {
    auto child = listed_shell(groups, "exit 0");
    ASSERT_TRUE(child.ok()) << i << ": " << child.error();
    switch (i % 3) {
      case 0: {
        auto r = wait_with_timeout(*child, 60);  // the exit checks reap it
        ASSERT_TRUE(r.ok()) << r.error();
        break;
      }
      case 1:
        ASSERT_TRUE(child->wait().ok());
        break;
      default:
        child->kill_and_reap();
    }
  }
}

}  // namespace
}  // namespace qh::core
