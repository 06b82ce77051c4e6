#pragma once
// Key bindings and line editing. Runs on the interface thread and works only on App.
#include <cstddef>
#include <string_view>

#include "tui/app/app.h"
#include "tui/term/event.h"

namespace qh::tui {

// Applies one key; true only when the main loop must end at once (Ctrl+C while not busy).
bool handle_key(App& app, const term::KeyEvent& key);

// Applies a bracketed paste as typed text, all at once: inserted at the cursor (line breaks, "\r\n"
// and "\r" included, become line feeds of a multi-line input; tabs are kept; other control
// characters are dropped; invalid UTF-8 becomes U+FFFD), completions refreshed once, nothing
// submitted. In reverse search the characters go to the query instead, without any control. While
// busy the paste is ignored whole, like typing.
void handle_paste(App& app, std::string_view text);

// The chat moves SCROLL_STEP lines towards older messages (up) or back towards the newest (down).
void scroll_up(App& app);
void scroll_down(App& app);

// Where Ctrl+W deletes from: back over White_Space, then back over the word before it.
std::size_t previous_word_start(std::string_view text, std::size_t cursor);

}  // namespace qh::tui
