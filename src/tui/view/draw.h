#pragma once
// Painting one whole frame of the interface from App. Drawing changes nothing in App; what it keeps
// between frames (each message's lines, the gauge's scale) lives in DrawCache, owned by the main
// loop, so that the frame is a function of App, the wall clock and the files the cache watches.
// Interface thread only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "tui/app/app.h"
#include "tui/term/widgets.h"
#include "tui/view/chat_lines.h"
#include "tui/view/gauge_threshold.h"

namespace qh::tui {

// Shown in the header while busy, each for SPINNER_STEP_MS.
inline constexpr std::string_view SPINNER_FRAMES[] = {
    "⚙️ Working.", "⚙️ Working..", "⚙️ Working...", "🔧 Working....", "🔧 Working.....",
};
inline constexpr std::int64_t SPINNER_STEP_MS = 300;

// Index into SPINNER_FRAMES at wall-clock time `now` (0 before the Unix epoch).
std::size_t spinner_frame(std::chrono::system_clock::time_point now);

struct DrawCache {
  // `clock` drives the spinner; none: the system clock. Tests pass a fixed one.
  explicit DrawCache(core::WallClock clock = nullptr) : clock(std::move(clock)) {}

  core::WallClock clock;
  ChatLines chat;
  GaugeThreshold threshold;

  std::chrono::system_clock::time_point now() const { return core::now_of(clock); }
};

void draw(term::Frame& frame, const App& app, DrawCache& cache);

// A token count in short form: "999", "1.2K", "3.4M" (one decimal, ties to even).
std::string format_tokens(std::uint64_t n);

}  // namespace qh::tui
