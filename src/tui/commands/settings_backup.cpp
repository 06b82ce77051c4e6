/*
 * Keeps a copy of a settings file that exists but failed to load, before a command saves over it:
 * keep_unloadable_copy writes the copy and returns its path, and backup_note turns that path into
 * the line added to the command's answer.
 */
#include "tui/commands/settings_backup.h"

#include <system_error>

#include "core/fs.h"

namespace qh::tui {

namespace fs = std::filesystem;

core::Result<std::optional<fs::path>> keep_unloadable_copy(const fs::path& file, bool loaded) {
  std::error_code ec;
  // An error while checking existence makes exists return false, so that case also keeps no copy
  // and reports success.
  if (loaded || !fs::exists(file, ec)) return std::optional<fs::path>();
  fs::path copy = file;
  copy += ".bak";
  auto fail = [&](const std::string& reason) {
    return core::fail("Could not keep a copy of " + core::path_text(file) + ": " + reason);
  };
  auto bytes = core::read_file_bytes(file);
  if (!bytes) return fail(bytes.error());
  auto written = core::atomic_write_file(copy, *bytes, core::PRIVATE_FILE_MODE);
  if (!written) return fail(written.error());
  return std::optional<fs::path>(std::move(copy));
}

std::string backup_note(const std::optional<fs::path>& copy) {
  if (!copy) return "";
  return "\nThe previous file could not be loaded; a copy was kept as " + core::path_text(*copy);
}

}  // namespace qh::tui
