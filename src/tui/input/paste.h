#pragma once
// Bracketed pastes. Runs on the interface thread and works only on App.
#include <string_view>

#include "tui/app/app.h"

namespace qh::tui {

// Applies a bracketed paste as typed text, all at once: inserted at the cursor (line breaks, "\r\n"
// and "\r" included, become line feeds of a multi-line input; tabs are kept; other control
// characters are dropped; invalid UTF-8 becomes U+FFFD), completions refreshed once, nothing
// submitted. In reverse search the characters go to the query instead, without any control. While
// busy the paste is ignored whole, like typing.
void handle_paste(App& app, std::string_view text);

}  // namespace qh::tui
