#pragma once
// Helpers of the file tools (read_file, write_file, edit_file, list_directory in tools.h).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/write_target.h"

namespace qh::tools {

inline constexpr std::size_t MAX_READ_BYTES = 50000;
inline constexpr std::size_t MAX_WRITE_BYTES = 5000000;

// Called once the guard has allowed a write, with the place it goes, before the file is touched:
// where the agent takes its undo snapshot (and where tests swap links under the tool).
using AfterGuard = std::function<void(const WriteTarget&)>;

// write_file and edit_file calling `after_guard` (when set) at that moment.
nlohmann::json write_file_after_guard(const nlohmann::json& args, const AfterGuard& after_guard);
nlohmann::json edit_file_after_guard(const nlohmann::json& args, const AfterGuard& after_guard);

// Every TAB becomes exactly four spaces (no tab stops).
std::string expand_tabs(std::string_view text);

// Order of list_directory entries: folders first, then names byte by byte.
bool directory_entry_less(const nlohmann::json& a, const nlohmann::json& b);

// The 1-based numbers of the lines of `text` that contain `pattern`, in ascending order. Lines end
// at "\n" (a "\r" before it dropped); a final "\n" adds no empty line. The views must outlive it.
class LineMatchNumbers {
 public:
  LineMatchNumbers(std::string_view text, std::string_view pattern)
      : text_(text), pattern_(pattern) {}
  std::optional<std::uint64_t> next();

 private:
  std::string_view text_;
  std::string_view pattern_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 0;
};

}  // namespace qh::tools
