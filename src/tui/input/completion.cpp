#include "tui/input/completion.h"

#include <algorithm>
#include <chrono>

#include "core/process.h"
#include "core/text.h"
#include "tui/app/app.h"
#include "tui/commands/slash_commands.h"

namespace qh::tui {
namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// git writes a name holding unusual bytes as a C string: quotes around it, "\ooo" for each byte
// outside printable ASCII and backslash escapes for a few others. A line that does not parse as
// one is kept as it is.
std::string unquote_git_path(std::string_view line) {
  const std::string as_is(line);
  std::string out;
  std::size_t i = 1;
  while (i < line.size()) {
    const char c = line[i++];
    if (c == '"') return i == line.size() ? out : as_is;  // the closing quote ends the line
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= line.size()) break;
    const char e = line[i++];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      default: {
        if (e > '3' || !is_octal(e) || i + 2 > line.size() || !is_octal(line[i]) || !is_octal(line[i + 1]))
          return as_is;
        out += static_cast<char>(((e - '0') << 6) | ((line[i] - '0') << 3) | (line[i + 1] - '0'));
        i += 2;
      }
    }
  }
  return as_is;  // no closing quote
}

void drop_out_of_range(std::optional<std::size_t>& selected, std::size_t size) {
  if (selected && *selected >= size) selected.reset();
}

// Lower-casing leaves every character at least one byte, so a line longer than this (a character
// takes at most four bytes) begins no command name whatever it holds.
std::size_t slash_line_max() {
  static const std::size_t max = [] {
    std::size_t n = 0;
    for (const SlashCommand& c : SLASH_COMMANDS) n = std::max(n, c.name.size());
    return 4 * n;
  }();
  return max;
}

// The "@" that starts the word ending at `end`, looking back from `end` only as far as that word:
// the last "@" before `end` with no space after it, counted when it starts the input or follows a
// space.
std::optional<std::size_t> at_word_before(const std::string& input, std::size_t end) {
  for (std::size_t i = end; i > 0; --i) {
    const char c = input[i - 1];
    if (c == ' ') return std::nullopt;
    if (c == '@') {
      if (i - 1 == 0 || input[i - 2] == ' ') return i - 1;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Byte position of the last "@" before `end`.
std::optional<std::size_t> last_at_before(const std::string& input, std::size_t end) {
  if (end == 0) return std::nullopt;
  const std::size_t at = input.rfind('@', end - 1);
  if (at == std::string::npos) return std::nullopt;
  return at;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> SlashCommandMatches::next() {
  while (index_ < SLASH_COMMANDS.size()) {
    const SlashCommand& c = SLASH_COMMANDS[index_++];
    if (c.name.starts_with(prefix_)) return std::pair{std::string(c.name), std::string(c.description)};
  }
  return std::nullopt;
}

std::optional<std::string> FileMatches::next() {
  while (left_ > 0 && index_ < paths_.size()) {
    const std::string& path = paths_[index_++];
    if (core::to_lower(path).find(query_) != std::string::npos) {
      --left_;
      return path;
    }
  }
  return std::nullopt;
}

std::vector<std::string> matching_commands(std::string_view prefix) {
  std::vector<std::string> names;
  SlashCommandMatches matches{std::string(prefix)};
  while (auto m = matches.next()) names.push_back(std::move(m->first));
  return names;
}

std::vector<std::string> parse_file_list(std::string_view git_output) {
  std::vector<std::string> paths;
  for (std::string_view line : core::split_lines(git_output)) {
    if (paths.size() == FILE_LIST_MAX) break;
    paths.push_back(core::lossy_utf8(line.starts_with('"') ? unquote_git_path(line) : std::string(line)));
  }
  return paths;
}

std::vector<std::string> list_project_files() {
  auto run = core::run_captured({"git", "ls-files", "--cached", "--others", "--exclude-standard"});
  if (!run || !run->status.success()) return {};
  return parse_file_list(run->out);
}

void App::update_completions() {
  // Work per edit stays within the word at the cursor: a long line is never lower-cased or searched
  // whole. A slash line too long for any command name gives what the "@" case below gives it (no
  // command rows, and file rows only for an "@" word after a space).
  if (!input.empty() && input.front() == '/' && input.size() <= slash_line_max() &&
      input.find(' ') == std::string::npos) {
    command_matches.clear();
    SlashCommandMatches matches(core::to_lower(input));
    while (auto m = matches.next()) command_matches.push_back(std::move(*m));
    drop_out_of_range(command_selected, command_matches.size());
    file_matches.clear();
    file_selected.reset();
    return;
  }
  command_matches.clear();
  command_selected.reset();

  const std::size_t end = std::min(cursor, input.size());
  const auto at = at_word_before(input, end);
  if (!at) {
    file_matches.clear();
    file_selected.reset();
    return;
  }

  const auto age = now() - file_cache_time;
  if (file_cache.empty() || age > std::chrono::seconds(FILE_LIST_TTL_SECS)) {
    file_cache = list_project_files();
    file_cache_time = now();
  }

  file_matches.clear();
  FileMatches matches(file_cache, core::to_lower(std::string_view(input).substr(*at + 1, end - *at - 1)),
                      FILE_POPUP_MAX);
  while (auto m = matches.next()) file_matches.push_back(std::move(*m));
  drop_out_of_range(file_selected, file_matches.size());
}

void App::accept_command_completion() {
  if (command_matches.empty()) return;
  const std::size_t index = command_selected.value_or(0);
  if (index >= command_matches.size()) return;
  input = command_matches[index].first;
  cursor = input.size();
  command_matches.clear();
  command_selected.reset();
}

void App::accept_file_completion() {
  if (file_matches.empty()) return;
  const std::size_t index = file_selected.value_or(0);
  if (index >= file_matches.size()) return;
  const std::string& path = file_matches[index];
  const std::size_t end = std::min(cursor, input.size());
  if (const auto at = last_at_before(input, end)) {
    input = input.substr(0, *at + 1) + path + " " + input.substr(end);
    cursor = *at + 1 + path.size() + 1;
  }
  file_matches.clear();
  file_selected.reset();
}

}  // namespace qh::tui
