/*
 * Implements the file tools read_file, write_file, edit_file and list_directory, each taking JSON
 * arguments and returning a JSON result or {"error": ...}. Every tool reads its path argument,
 * refuses NUL bytes, and resolves the path against the current directory. Writes and edits pass
 * through guard_write, then reach the file only through the returned WriteTarget, calling the
 * optional AfterGuard hook in between. Reads stream the file in chunks so memory stays bounded
 * while the whole file is still checked as UTF-8. Edits count exact, non-overlapping matches
 * before replacing, and report hints or matching line numbers when the match is missing or
 * ambiguous.
 */
#include "tools/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/json_field.h"
#include "core/os_error.h"
#include "core/text.h"
#include "tools/byte_scan.h"
#include "tools/conventions.h"
#include "tools/tools.h"
#include "tools/write_target.h"

namespace qh::tools {

namespace {

using nlohmann::json;

// The whole file as UTF-8 text, or the error text for the messages.
core::Result<std::string> read_text(const WriteTarget& target) {
  // The file is opened through the guarded target, so edit_file reads the same file it will write.
  auto opened = target.open_file(O_RDONLY);
  if (!opened) return core::fail(opened.error());
  return core::read_text_to_end(opened->get());
}

struct TextHead {
  std::string head;  // the first bytes, with the whole character that straddles the limit
  std::uint64_t total = 0;
};

// The first `keep` bytes of a regular file (and up to four more, enough to finish the character
// that decides where a cut on a character boundary falls), the rest checked as UTF-8 and counted
// in chunks: the same answer as reading the file whole, in bounded memory.
core::Result<TextHead> read_text_head(const std::filesystem::path& path, std::size_t keep) {
  auto opened = core::open_regular_at(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!opened) return core::fail(opened.error());
  constexpr std::size_t CHUNK = 256 * 1024;
  TextHead out;
  std::string chunk;
  std::size_t carried = 0;  // bytes of an unfinished character at the start of `chunk`
  for (;;) {
    // The carried bytes of an unfinished character stay at the front; new data is read after them.
    chunk.resize(carried + CHUNK);
    ssize_t n = ::read(opened->get(), chunk.data() + carried, CHUNK);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return core::fail(core::last_os_error());
    }
    if (n == 0) break;
    const std::size_t got = static_cast<std::size_t>(n);
    // Appends from offset `carried` because those bytes were already taken into the head on the
    // previous pass.
    if (out.head.size() < keep + 4) {
      const std::size_t take = std::min(got, keep + 4 - out.head.size());
      out.head.append(chunk, carried, take);
    }
    out.total += got;
    chunk.resize(carried + got);
    // Only complete characters are validated now. For example, a chunk ending in "\xE2\x82"
    // carries 2 bytes, which are moved to the front and validated together with the next read.
    carried = utf8_unfinished_tail(chunk);
    if (!scan_utf8(std::string_view(chunk).substr(0, chunk.size() - carried)).valid)
      return core::fail(std::string(core::NOT_UTF8));
    std::memmove(chunk.data(), chunk.data() + chunk.size() - carried, carried);
  }
  // A character still unfinished at end of file makes the whole file invalid UTF-8.
  if (carried > 0) return core::fail(std::string(core::NOT_UTF8));
  return out;
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  // An empty needle occurs at every character boundary.
  if (needle.empty()) return core::char_count(text) + 1;
  std::size_t count = 0;
  // Searching resumes after each match, so matches never overlap: "aaa" holds "aa" once.
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size()))
    ++count;
  return count;
}

std::string replace_occurrences(std::string_view text, std::string_view needle,
                                std::string_view replacement, bool all) {
  // edit_file reaches this only for an empty file, where inserting before the text yields just the
  // replacement.
  if (needle.empty()) return std::string(replacement) + std::string(text);  // only on empty text
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, from)) {
    out.append(text.substr(from, pos - from));
    out.append(replacement);
    from = pos + needle.size();
    if (!all) break;
  }
  out.append(text.substr(from));
  return out;
}

std::string not_found_hint(std::string_view text, std::string_view old_string) {
  // The tab test runs first, so a text that differs both in whitespace and in case gets the
  // whitespace hint.
  if (expand_tabs(text).find(expand_tabs(old_string)) != std::string::npos)
    return "Hint: found match with different whitespace (tabs vs spaces)";
  if (core::to_lower(text).find(core::to_lower(old_string)) != std::string::npos)
    return "Hint: found case-insensitive match \u2014 check exact casing";
  return "Read the file first to see its current content";
}

}  // namespace

std::string expand_tabs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\t')
      out.append("    ");
    else
      out.push_back(c);
  }
  return out;
}

bool directory_entry_less(const json& a, const json& b) {
  auto is_dir = [](const json& e) {
    const json* v = core::json_field(e, "is_dir");
    return v && v->is_boolean() && v->get<bool>();
  };
  auto name = [](const json& e) -> std::string_view {
    const std::string* v = core::json_text_field(e, "name");
    return v ? std::string_view(*v) : std::string_view();
  };
  bool da = a.is_object() && is_dir(a);
  bool db = b.is_object() && is_dir(b);
  // When exactly one entry is a folder, it sorts first.
  if (da != db) return da;
  // A non-object or a missing name compares as the empty name, which sorts before every other
  // name.
  std::string_view na = a.is_object() ? name(a) : std::string_view();
  std::string_view nb = b.is_object() ? name(b) : std::string_view();
  return na < nb;  // char_traits<char> compares as unsigned bytes
}

std::optional<std::uint64_t> LineMatchNumbers::next() {
  // Resumable: each call continues from pos_ and returns at the first matching line. After a final
  // "\n", pos_ equals the size, so no empty line is counted. For example, "x\r\ny" with pattern
  // "y" yields 2.
  while (pos_ < text_.size()) {
    std::size_t end = text_.find('\n', pos_);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text_.substr(pos_);
      pos_ = text_.size();
    } else {
      line = text_.substr(pos_, end - pos_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos_ = end + 1;
    }
    ++line_;
    if (line.find(pattern_) != std::string_view::npos) return line_;
  }
  return std::nullopt;
}

ToolResultValue read_file(const json& args) {
  auto path_arg = text_arg(args, "path");
  if (!path_arg) return missing_arg("path");
  if (auto refused = refuse_nul_path(*path_arg)) return *refused;
  auto path = resolve_path(*path_arg);
  // The head keeps up to MAX_READ_BYTES + 4 bytes, so the character straddling the limit is
  // complete when the cut is made.
  auto text = read_text_head(path, MAX_READ_BYTES);
  if (!text) return error_result("Failed to read " + core::path_text(path) + ": " + text.error());

  json out = json::object();
  out["path"] = core::path_text(path);
  // Here total does not exceed the limit, so the head holds the whole file.
  if (text->total <= MAX_READ_BYTES) {
    out["content"] = std::move(text->head);
  } else {
    out["content"] = std::string(core::cut_at_boundary(text->head, MAX_READ_BYTES));
    out["total_bytes"] = text->total;
    out["truncated"] = true;
  }
  return out;
}

ToolResultValue write_file(const json& args) { return write_file_after_guard(args, {}); }

ToolResultValue write_file_after_guard(const json& args, const AfterGuard& after_guard) {
  auto path_arg = text_arg(args, "path");
  if (!path_arg) return missing_arg("path");
  auto content = text_arg(args, "content");
  if (!content) return missing_arg("content");
  if (auto refused = refuse_nul_path(*path_arg)) return *refused;
  // The size is checked before the guard, so oversized content never touches the file system.
  if (content->size() > MAX_WRITE_BYTES)
    return error_result("Content too large (" + std::to_string(content->size()) +
                        " bytes). Maximum write size is " + std::to_string(MAX_WRITE_BYTES) +
                        " bytes (5MB).");

  auto path = resolve_path(*path_arg);
  auto target = guard_write(path);
  if (!target) return error_result(target.error());
  // The hook runs after the guard allows the write but before any folder is created.
  if (after_guard) after_guard(*target);

  // Folders and file are reached below the folder the guard judged, never by name again.
  if (auto made = target->create_folders(); !made)
    return error_result("Failed to create directories: " + made.error());
  if (auto written = target->write(*content); !written)
    return error_result("Failed to write " + core::path_text(path) + ": " + written.error());

  json out = json::object();
  out["success"] = true;
  out["path"] = core::path_text(path);
  out["bytes_written"] = static_cast<std::uint64_t>(content->size());
  return out;
}

ToolResultValue edit_file(const json& args) { return edit_file_after_guard(args, {}); }

ToolResultValue edit_file_after_guard(const json& args, const AfterGuard& after_guard) {
  auto path_arg = text_arg(args, "path");
  if (!path_arg) return missing_arg("path");
  auto old_string = text_arg(args, "old_string");
  if (!old_string) return missing_arg("old_string");
  auto new_string = text_arg(args, "new_string");
  if (!new_string) return missing_arg("new_string");
  bool replace_all = flag_arg(args, "replace_all");
  if (auto refused = refuse_nul_path(*path_arg)) return *refused;

  auto path = resolve_path(*path_arg);
  auto target = guard_write(path);
  if (!target) return error_result(target.error());
  if (after_guard) after_guard(*target);
  auto text = read_text(*target);
  if (!text) return error_result("Failed to read " + core::path_text(path) + ": " + text.error());

  std::size_t count = count_occurrences(*text, *old_string);
  if (count == 0) {
    json out = error_result("old_string not found in file");
    out["hint"] = not_found_hint(*text, *old_string);
    return out;
  }
  // An empty old_string on a non-empty file counts several boundaries, so without replace_all it
  // is answered by this error, with every line listed.
  if (count > 1 && !replace_all) {
    json out = error_result("old_string found " + std::to_string(count) +
                            " times - must be unique. Provide more surrounding context, or use "
                            "replace_all:true.");
    json lines = json::array();
    LineMatchNumbers numbers(*text, *old_string);
    while (auto n = numbers.next()) lines.push_back(*n);
    out["match_lines"] = std::move(lines);
    return out;
  }
  // With replace_all set, an empty old_string on a non-empty file gets this refusal instead.
  if (old_string->empty() && !text->empty()) {
    // Inserting new_string between every pair of characters is never what was meant.
    return error_result(
        "old_string is empty: it matches between every character of a non-empty file. Give the "
        "exact text to replace.");
  }

  std::string updated = replace_occurrences(*text, *old_string, *new_string, replace_all);
  if (auto written = target->write(updated); !written) return error_result("Failed to write: " + written.error());

  json out = json::object();
  out["success"] = true;
  out["path"] = core::path_text(path);
  // The count is the number of matches found. Without replace_all it can only be 1 here, because
  // larger counts returned earlier.
  out["replacements"] = static_cast<std::uint64_t>(count);
  return out;
}

ToolResultValue list_directory(const json& args) {
  // A missing or non-string path lists the current directory.
  const std::string path_arg = text_arg(args, "path").value_or(".");
  if (auto refused = refuse_nul_path(path_arg)) return *refused;
  auto path = resolve_path(path_arg);
  DIR* dir = ::opendir(path.c_str());
  if (!dir)
    return error_result("Failed to list " + core::path_text(path) + ": " + core::last_os_error());

  std::vector<json> entries;
  const int dfd = ::dirfd(dir);
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // The stat does not follow links, so a link to a folder is reported with the link's own size
    // and is not marked as a folder.
    bool have_stat = ::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    // d_type is trusted when the file system fills it in; the stat result is used only for
    // DT_UNKNOWN.
    bool is_dir = ent->d_type == DT_DIR || (ent->d_type == DT_UNKNOWN && have_stat &&
                                            S_ISDIR(st.st_mode));
    json entry = json::object();
    entry["name"] = core::lossy_utf8(name);
    entry["is_dir"] = is_dir;
    // An entry that cannot be stat'ed is still listed, with size 0.
    entry["size"] = have_stat ? static_cast<std::uint64_t>(st.st_size) : std::uint64_t{0};
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);

  // A stable sort keeps readdir order among entries with equal keys.
  std::stable_sort(entries.begin(), entries.end(), directory_entry_less);
  json out = json::object();
  out["path"] = core::path_text(path);
  out["entries"] = json(std::move(entries));
  return out;
}

}  // namespace qh::tools
