#pragma once
// Copying text to the system clipboard through the first clipboard program that takes it.
#include <string>

#include "core/result.h"

namespace qh::tui {

// Hands the text to each of xclip, xsel and wl-copy on the search path in turn until one reads it
// and exits with status 0; waits for each on the calling thread. Failure:
// "No clipboard tool found. Install xclip, xsel, or wl-copy."
core::Result<void> copy_to_clipboard(const std::string& text);

}  // namespace qh::tui
