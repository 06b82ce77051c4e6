#pragma once
// The search tools' walks and binary test (grep_search and find_files are in tools.h).
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh::tools {

inline constexpr std::array<std::string_view, 5> SEARCH_SKIP_DIRS = {
    "venv", ".git", "target", "__pycache__", "node_modules"};
inline constexpr std::array<std::string_view, 2> FIND_SKIP_DIRS = {"target", "node_modules"};
inline constexpr std::array<std::string_view, 23> BINARY_EXTENSIONS = {
    "png", "jpg", "jpeg", "gif", "bmp", "ico", "pdf", "zip", "tar", "gz",  "bz2", "xz",
    "7z",  "exe", "dll",  "so",  "dylib", "o", "a",   "wasm", "class", "pyc", "pyo"};
inline constexpr std::size_t BINARY_SNIFF_BYTES = 512;

// Depth-first walk in directory order of the text files grep_search reads: regular files (links
// followed) whose name ends with `include` (leading "*" removed) and that are not binary. Hidden
// entries and SEARCH_SKIP_DIRS are skipped; a folder already on the descent path is not re-entered.
std::vector<std::filesystem::path> collect_search_files(const std::filesystem::path& directory,
                                                        const std::optional<std::string>& include);

// The same walk with FIND_SKIP_DIRS, keeping every entry that is not a folder.
std::vector<std::filesystem::path> collect_all_files(const std::filesystem::path& directory);

// Binary by extension (BINARY_EXTENSIONS, any case), else by a zero byte in the first
// BINARY_SNIFF_BYTES bytes. A file that cannot be opened or read is not binary.
bool is_binary_file(const std::filesystem::path& path);

}  // namespace qh::tools
