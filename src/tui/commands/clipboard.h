#pragma once
// Copying text to the system clipboard through the first clipboard program that takes it.
#include <cstdint>
#include <string>

#include "core/result.h"

namespace qh::tui {

// How long one clipboard program may take to read the text and exit; one that has not by then has
// failed and is stopped.
inline constexpr std::uint64_t CLIPBOARD_TIMEOUT_SECS = 3;

// Hands the text to each of xclip, xsel and wl-copy on the search path in turn until one reads it
// and exits with status 0; waits for each on the calling thread, listed in
// core::running_commands() so that a terminating signal stops it too. What a program leaves
// running to serve the selection is left alone. Failure: "No clipboard tool found. Install xclip,
// xsel, or wl-copy." when none of them is installed; else each program found and why it failed,
// as "{program}: {why}" joined by "; ", the why being the first line of its error output, else its
// exit status when that is a failure, else (it exited with 0 without taking the whole text) the
// system's error text of the write.
core::Result<void> copy_to_clipboard(const std::string& text);

}  // namespace qh::tui
