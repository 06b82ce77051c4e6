/*
 * Finds the ".json" entries of a folder, orders their paths by file name from greatest to least,
 * and reads the sessions among them into summary rows. The listing and the sort serve both pruning
 * and the session list.
 */
#include "session/session_files.h"

#include <algorithm>
#include <system_error>

#include "core/fs.h"
#include "core/os_error.h"
#include "core/text.h"
#include "session/session.h"

namespace qh::session {

namespace fs = std::filesystem;

bool has_json_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // "a.json" passes; ".json" (dot at the start), "a.json.bak", "a." and "json" do not.
  return dot != std::string_view::npos && dot != 0 && file_name.substr(dot + 1) == "json";
}

core::Result<JsonFiles> JsonFiles::list(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Only a folder that cannot be opened fails the listing; entries of any kind are kept,
  // directories included.
  if (ec) return core::fail(core::os_error_text(ec.value()));
  JsonFiles files;
  // A failing step of the listing ends it; what was read so far counts.
  while (it != fs::directory_iterator()) {
    const fs::path& p = it->path();
    if (has_json_extension(p.filename().native())) files.entries.push_back(p);
    if (it.increment(ec); ec) break;
  }
  return files;
}

void sort_entries_by_name_desc(std::vector<fs::path>& entries) {
  // stable_sort keeps the listing order among equal names.
  std::stable_sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    // std::string compares as unsigned bytes through char_traits<char>::compare.
    return a.filename().native() > b.filename().native();
  });
}

SessionSummaries SessionSummaries::read(const std::vector<fs::path>& entries) {
  SessionSummaries out;
  for (const fs::path& p : entries) {
    auto bytes = core::read_text_file(p);
    // Unreadable files and non-sessions are skipped without a trace, so there may be fewer rows
    // than entries; the order of entries is kept.
    if (!bytes) continue;
    auto session = Session::from_json(*bytes);
    if (!session) continue;
    out.rows.push_back(SessionSummary{std::move(session->id), std::move(session->timestamp),
                                      std::move(session->cwd), session->messages.size()});
  }
  return out;
}

}  // namespace qh::session
