#pragma once
// Listing the sessions folder: the ".json" entries, their order, and the rows of the /resume list.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qh::session {

// Session files /resume reads for its list.
inline constexpr std::size_t RESUME_LIST_MAX = 5;

// True when the text after the name's last "." is exactly "json" and that "." is not the first
// character: "a.json" and "..json" qualify; ".json", "a.JSON" and "a.json.bak" do not.
bool has_json_extension(std::string_view file_name);

// The entries of one directory listing whose name has the extension "json", in listing order.
// Entries that cannot be read are skipped. Directories with such names are listed too.
struct JsonFiles {
  std::vector<std::filesystem::path> entries;

  // Failure (the OS error text): nothing exists at `dir`, or it cannot be listed.
  static core::Result<JsonFiles> list(const std::filesystem::path& dir);
};

// Stable sort by file name compared as bytes, greatest first.
void sort_entries_by_name_desc(std::vector<std::filesystem::path>& entries);

// One row of the /resume list; the session's messages and history are not kept.
struct SessionSummary {
  std::string id;
  std::string timestamp;
  std::string cwd;
  std::size_t message_count = 0;

  bool operator==(const SessionSummary&) const = default;
};

// A summary per entry that reads as UTF-8 and parses as a session, in the entries' order; every
// other entry is skipped silently.
struct SessionSummaries {
  std::vector<SessionSummary> rows;

  static SessionSummaries read(const std::vector<std::filesystem::path>& entries);
};

}  // namespace qh::session
