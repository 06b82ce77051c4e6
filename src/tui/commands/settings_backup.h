#pragma once
// Settings files that exist but do not load read as the defaults or an empty list; a command that
// saves over such a file keeps a copy of it first, so the user's text is never lost silently.
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace qh::tui {

// When `loaded` is false and something exists at `file`, copies it to "{file}.bak" (replacing an
// older copy) and returns that path; otherwise nothing. Failure:
// "Could not keep a copy of {file}: {reason}"; the caller must not save then.
core::Result<std::optional<std::filesystem::path>> keep_unloadable_copy(const std::filesystem::path& file,
                                                                        bool loaded);

// The line added to a command's answer when a copy was kept; empty otherwise.
std::string backup_note(const std::optional<std::filesystem::path>& copy);

}  // namespace qh::tui
