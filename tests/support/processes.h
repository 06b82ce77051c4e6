#pragma once
// Looking at processes from outside, through /proc.
#include <sys/types.h>

#include <chrono>

namespace qh::test {

// True once the process is gone or only a zombie; waits at most `guard` for it.
bool ends_within(pid_t pid, std::chrono::seconds guard);

}  // namespace qh::test
