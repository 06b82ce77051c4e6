#pragma once
// The temporary files this process is writing at the moment, kept where a signal handler can reach
// them: a process ended by a signal in the middle of a save removes them before it goes.
#include <string>

namespace qh::core {

// Marks the entry `name` below the folder `dirfd` for as long as it lives. Set it before the file
// is created and keep it until the file has taken its final name or is gone; `dirfd` must stay
// open meanwhile. A name that does not fit, or one more than MAX_MARKED at once, is not marked.
class TempFileMark {
 public:
  static constexpr int MAX_MARKED = 8;

  TempFileMark(int dirfd, const std::string& name);
  ~TempFileMark();
  TempFileMark(TempFileMark&& other) noexcept;
  TempFileMark(const TempFileMark&) = delete;
  TempFileMark& operator=(const TempFileMark&) = delete;
  TempFileMark& operator=(TempFileMark&&) = delete;

 private:
  int slot_ = -1;
};

// Removes every marked file. Async-signal-safe (unlinkat only): for a handler about to end the
// process. Marks stay; removing a name already gone does nothing.
void remove_marked_temp_files() noexcept;

}  // namespace qh::core
