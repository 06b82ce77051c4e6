#include "tui/view/gauge_threshold.h"

#include "config/config.h"

namespace qh::tui {

std::uint32_t GaugeThreshold::get(std::uint64_t config_generation) {
  const std::uint32_t fallback = config::Config{}.auto_compact_threshold;
  std::filesystem::path path = config::config_path();
  // Stamp first, then read: a write that lands in between changes the stamp seen next frame.
  auto stamp = core::file_stamp(path);
  std::optional<core::FileStamp> now;
  if (stamp) now = *stamp;
  if (known_ && generation_ == config_generation && path_ == path && stamp_ == now) return value_;

  known_ = true;
  generation_ = config_generation;
  path_ = std::move(path);
  stamp_ = now;
  value_ = fallback;
  if (!now) return value_;
  ++reads_;
  if (auto file = config::Config::read_file()) value_ = file->auto_compact_threshold;
  return value_;
}

}  // namespace qh::tui
