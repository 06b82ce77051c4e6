// Time sources that tests replace. What must follow a set time instead of the real one (rate
// windows, cache ages, the spinner) takes one of these; an empty one reads the system clock.
#pragma once

#include <chrono>
#include <functional>

namespace qh::core {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline std::chrono::steady_clock::time_point now_of(const MonotonicClock& clock) {
  return clock ? clock() : std::chrono::steady_clock::now();
}

inline std::chrono::system_clock::time_point now_of(const WallClock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

}  // namespace qh::core
