#include "support/fifo_trap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qh::test {

FifoTrap::FifoTrap(std::chrono::seconds limit) : watcher_([this, limit] { watch(limit); }) {}

FifoTrap::~FifoTrap() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
  watcher_.join();
  EXPECT_FALSE(sprung_) << "something waited on a FIFO";
}

std::filesystem::path FifoTrap::make(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
  std::lock_guard lock(mutex_);
  fifos_.push_back(p);
  return p;
}

bool FifoTrap::sprung() {
  std::lock_guard lock(mutex_);
  return sprung_;
}

void FifoTrap::watch(std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
  // A stuck reader may be followed by the next one: keep releasing until the test is over.
  while (!done_) {
    for (const auto& fifo : fifos_) {
      // Succeeds only while a reader has the FIFO open, which is what releases that reader.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        sprung_ = true;
        ::close(fd);
      }
    }
    cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; });
  }
}

}  // namespace qh::test
