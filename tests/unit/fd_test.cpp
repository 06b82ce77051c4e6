/*
 * Checks that UniqueFd closes its descriptor exactly when its last owner goes, that open_fd and
 * set_nonblocking report failures as the OS message plus errno, and that poll_until reports ready
 * descriptors whether its deadline has passed or is absent.
 */
#include "core/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace qh::core {
namespace {

// F_GETFD returns -1 once the number no longer refers to an open descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int fds[2];
    // A constructor cannot return an error, so a failed pipe aborts the test binary.
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    r.reset(fds[0]);
    w.reset(fds[1]);
  }
};

TEST(Fd, UniqueFdOwnsOneDescriptorAcrossMovesAndReleases) {
  Pipe p;
  const int raw = p.r.get();
  {
    UniqueFd moved = std::move(p.r);
    EXPECT_FALSE(p.r.valid());
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));  // closed with its last owner

  // release hands back the number without closing it, leaving p.w empty.
  const int w = p.w.release();
  EXPECT_FALSE(p.w.valid());
  EXPECT_TRUE(is_open(w));
  UniqueFd again(w);
  EXPECT_TRUE(again.close());
  EXPECT_FALSE(is_open(w));
  // Closing an already empty UniqueFd still reports success.
  EXPECT_TRUE(again.close());  // nothing left to close
}

TEST(Fd, OpenAndNonBlockingReportTheOsError) {
  auto missing = open_fd("/nonexistent/quillharbour-fd-test", O_RDONLY | O_CLOEXEC);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  Pipe p;
  ASSERT_TRUE(set_nonblocking(p.r.get()));
  EXPECT_NE(::fcntl(p.r.get(), F_GETFL) & O_NONBLOCK, 0);
  auto bad = set_nonblocking(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Bad file descriptor (os error 9)");
}

TEST(Fd, PollUntilReportsReadinessOrThePassedDeadline) {
  Pipe p;
  pollfd fds[1] = {{p.r.get(), POLLIN, 0}};
  const auto passed = SteadyClock::now() - std::chrono::seconds(1);
  auto idle = poll_until(fds, passed);
  ASSERT_TRUE(idle) << idle.error();
  // Nothing has been written yet, so a deadline that has already passed gives 0 ready descriptors
  // instead of waiting.
  EXPECT_EQ(*idle, 0);

  ASSERT_EQ(::write(p.w.get(), "x", 1), 1);
  // Bytes already there are reported even after the deadline, and without one.
  for (const auto deadline : {std::optional<SteadyClock::time_point>(passed), std::optional<SteadyClock::time_point>()}) {
    fds[0].revents = 0;
    auto ready = poll_until(fds, deadline);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(*ready, 1);
    EXPECT_TRUE(fds[0].revents & POLLIN);
  }
}

}  // namespace
}  // namespace qh::core
