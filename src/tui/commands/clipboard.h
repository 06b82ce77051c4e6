#pragma once
// Copying text to the system clipboard through the first clipboard program that takes it.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qh::tui {

struct ClipboardTool {
  std::string_view program;
  std::vector<std::string_view> args;
};

// Tried in this order.
inline const std::array<ClipboardTool, 3> CLIPBOARD_TOOLS{{
    {"xclip", {"-selection", "clipboard"}},
    {"xsel", {"--clipboard", "--input"}},
    {"wl-copy", {}},
}};

// Hands the text to each program on the search path in turn until one reads it and exits with
// status 0; waits for each on the calling thread. Failure:
// "No clipboard tool found. Install xclip, xsel, or wl-copy."
core::Result<void> copy_to_clipboard(const std::string& text);

}  // namespace qh::tui
