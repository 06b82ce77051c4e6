#pragma once
// Files named in a prompt with "@path" or "@path#N-M" words, appended to what the model receives.
#include <cstddef>
#include <string>
#include <string_view>

namespace qh::tui {

// A whole-file attachment longer than this is cut.
inline constexpr std::size_t ATTACH_MAX_BYTES = 8000;

// The prompt as the worker receives it: the text, then one block per attachment word, in word
// order. A word attaches when it is "@" and a path not beginning with "/", optionally followed by
// "#N" or "#N-M" (1 <= N <= M; anything else attaches the whole file). Paths that are no regular
// file are skipped; a file that cannot be read as UTF-8 gives a "[Could not read file: ...]" block.
// Files are read in chunks: memory stays bounded by what the blocks hold, whatever the file size.
std::string expand_attachments(std::string_view text);

}  // namespace qh::tui
