#pragma once
// The directory walk of the search tools and their binary test (grep_search and find_files are
// in tools.h).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh::tools {

inline constexpr auto SEARCH_SKIP_DIRS = std::to_array<std::string_view>({
    "venv", ".git", "target", "__pycache__", "node_modules"});
inline constexpr auto FIND_SKIP_DIRS = std::to_array<std::string_view>({"target", "node_modules"});
inline constexpr auto BINARY_EXTENSIONS = std::to_array<std::string_view>({
    "png", "jpg", "jpeg", "gif", "bmp", "ico", "pdf", "zip", "tar", "gz",  "bz2", "xz",
    "7z",  "exe", "dll",  "so",  "dylib", "o", "a",   "wasm", "class", "pyc", "pyo"});
inline constexpr std::size_t BINARY_SNIFF_BYTES = 512;
// Within one walk, a folder is walked at most this many times, however many links lead to it. A
// folder reached through a few links is listed under each of them; many links (two per level to
// the next level) would otherwise make the walk grow exponentially with depth.
inline constexpr unsigned MAX_WALKS_PER_FOLDER = 8;

// The walk's output. Names are packed into fixed-size blocks and each folder's path is kept once,
// so a tree of many files costs a few allocations and no copying as the list grows.
class PathList {
 public:
  // Registers a folder; `prefix` is its path with the separator appended. Returns its number.
  std::uint32_t add_folder(std::string_view prefix) {
    prefixes_.emplace_back(prefix);
    return static_cast<std::uint32_t>(prefixes_.size() - 1);
  }
  void add(std::uint32_t folder, std::string_view name) {
    if (size_ % ENTRIES_PER_BLOCK == 0) entries_.emplace_back().reserve(ENTRIES_PER_BLOCK);
    entries_.back().push_back(Entry{store(name), static_cast<std::uint32_t>(name.size()), folder});
    ++size_;
  }

  std::size_t size() const { return size_; }
  std::string_view name(std::size_t i) const {
    const Entry& e = entry(i);
    return std::string_view(e.name, e.name_len);
  }
  // The full path of entry i, written into `out`.
  void path(std::size_t i, std::string& out) const {
    const Entry& e = entry(i);
    out.assign(prefixes_[e.folder]);
    out.append(e.name, e.name_len);
  }
  std::string path(std::size_t i) const {
    std::string out;
    path(i, out);
    return out;
  }

 private:
  static constexpr std::size_t ENTRIES_PER_BLOCK = 4096;
  static constexpr std::size_t NAME_BLOCK_BYTES = 64 * 1024;
  struct Entry {
    const char* name;
    std::uint32_t name_len;
    std::uint32_t folder;
  };

  const Entry& entry(std::size_t i) const {
    return entries_[i / ENTRIES_PER_BLOCK][i % ENTRIES_PER_BLOCK];
  }
  const char* store(std::string_view name) {
    if (name_blocks_.empty() || block_left_ < name.size()) {
      block_size_ = std::max(NAME_BLOCK_BYTES, name.size());
      name_blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
      block_left_ = block_size_;
    }
    char* at = name_blocks_.back().get() + (block_size_ - block_left_);
    if (!name.empty()) std::memcpy(at, name.data(), name.size());
    block_left_ -= name.size();
    return at;
  }

  std::deque<std::string> prefixes_;
  std::vector<std::vector<Entry>> entries_;
  std::vector<std::unique_ptr<char[]>> name_blocks_;
  std::size_t block_size_ = 0;
  std::size_t block_left_ = 0;
  std::size_t size_ = 0;
};

enum class WalkKind {
  Search,  // regular files for grep_search, SEARCH_SKIP_DIRS skipped
  All,     // every entry that is not a folder for find_files, FIND_SKIP_DIRS skipped
};

// One sequential, depth-first walk in directory order below `directory`, links followed. Hidden
// entries are skipped. A folder (same device and inode, reached directly or through a link) is
// neither walked nor listed when it is being walked further up the current path, or when it was
// already walked MAX_WALKS_PER_FOLDER times in this call. For Search, only names ending with
// `include_suffix` and without a binary extension (BINARY_EXTENSIONS, any case) are kept; the
// reader drops files whose first bytes hold a zero byte (sniffs_binary).
PathList walk_tree(const std::filesystem::path& directory, WalkKind kind,
                   std::optional<std::string_view> include_suffix);

// A pattern or include filter without its leading "*"s ("*.rs" is the suffix ".rs").
std::string_view strip_leading_stars(std::string_view s);

// A zero byte in the first BINARY_SNIFF_BYTES bytes.
bool sniffs_binary(std::string_view head);

}  // namespace qh::tools
