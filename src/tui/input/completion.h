#pragma once
// The two completion popups of the input line: slash commands while the line is one "/" word,
// project files while the cursor ends an "@" word. The App operations themselves
// (App::update_completions and the two accepts) are declared in tui/app/app.h.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh::tui {

// Rows of the file popup.
inline constexpr std::size_t FILE_POPUP_MAX = 10;
// Paths kept from one listing of the project.
inline constexpr std::size_t FILE_LIST_MAX = 500;
// A listing older than this is taken again; exactly this old is still fresh.
inline constexpr std::uint64_t FILE_LIST_TTL_SECS = 10;

// Yields (name, description) of each slash command whose name begins with the prefix (exact byte
// comparison), in table order.
class SlashCommandMatches {
 public:
  explicit SlashCommandMatches(std::string prefix) : prefix_(std::move(prefix)) {}
  std::optional<std::pair<std::string, std::string>> next();

 private:
  std::string prefix_;
  std::size_t index_ = 0;
};

// Yields the paths whose lower-cased form contains the lower-cased query, in list order, stopping
// after `limit` hits. The list must outlive the iterator.
class FileMatches {
 public:
  FileMatches(const std::vector<std::string>& paths, std::string lower_query, std::size_t limit)
      : paths_(paths), query_(std::move(lower_query)), left_(limit) {}
  std::optional<std::string> next();

 private:
  const std::vector<std::string>& paths_;
  std::string query_;
  std::size_t left_;
  std::size_t index_ = 0;
};

// Names of the slash commands that begin with the prefix, exact byte comparison, table order.
std::vector<std::string> matching_commands(std::string_view prefix);

// The paths in the output of `git ls-files`: one per line, names that git wrote as C strings
// ("caf\303\251.txt") unquoted, invalid UTF-8 replaced by U+FFFD, at most FILE_LIST_MAX.
std::vector<std::string> parse_file_list(std::string_view git_output);

// The project's files from `git ls-files --cached --others --exclude-standard` in the current
// directory; empty when git cannot be started or fails (outside a repository, for example).
// Blocks for git's own run time only.
std::vector<std::string> list_project_files();

}  // namespace qh::tui
