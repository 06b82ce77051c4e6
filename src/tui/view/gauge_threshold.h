#pragma once
// The scale of the context gauge: config.json's `auto_compact_threshold` as Config::load would give
// it (24000 whenever the file is missing or unusable in any way), without generating the default
// system prompt, which would run git on the interface thread. The file is read again only when its
// identity or timestamps change or the interface says it wrote it. Interface thread only.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/fs.h"

namespace qh::tui {

class GaugeThreshold {
 public:
  // The threshold now. `config_generation` is App.config_generation: a new value drops the cache.
  std::uint32_t get(std::uint64_t config_generation);
  // The next get() reads the file whatever its stamp.
  void forget() { known_ = false; }
  // How many times the file was read and parsed; lets tests see the cache work.
  std::uint64_t reads() const { return reads_; }

 private:
  bool known_ = false;
  std::uint64_t generation_ = 0;
  std::filesystem::path path_;
  std::optional<core::FileStamp> stamp_;  // none: the file could not be found
  std::uint32_t value_ = 0;
  std::uint64_t reads_ = 0;
};

}  // namespace qh::tui
