#pragma once
// FIFOs for tests of code that must never wait on one. Should the code still wait past the limit,
// the trap opens each FIFO for writing and closes it again, which lets a reader stuck in open()
// go on to an empty read, so the test ends and fails instead of hanging.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace qh::test {

class FifoTrap {
 public:
  // A generous guard, not a timing check: the code under test is expected to return at once.
  explicit FifoTrap(std::chrono::seconds limit = std::chrono::seconds(10));
  // Fails the running test when the trap had to release a reader.
  ~FifoTrap();
  FifoTrap(const FifoTrap&) = delete;
  FifoTrap& operator=(const FifoTrap&) = delete;

  // Makes a FIFO at `p` (creating its folders) and returns `p`.
  std::filesystem::path make(const std::filesystem::path& p);
  // True once a reader had to be released.
  bool sprung();

 private:
  void watch(std::chrono::seconds limit);

  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool sprung_ = false;
  std::vector<std::filesystem::path> fifos_;
  std::thread watcher_;
};

}  // namespace qh::test
