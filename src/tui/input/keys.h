#pragma once
// The key table: which line-editing operation, popup move or App action each key runs. Runs on the
// interface thread and works only on App.
#include "tui/app/app.h"
#include "tui/term/event.h"

namespace qh::tui {

// Applies one key; true only when the main loop must end at once (Ctrl+C while not busy).
bool handle_key(App& app, const term::KeyEvent& key);

// The chat moves SCROLL_STEP lines towards older messages (up) or back towards the newest (down).
void scroll_up(App& app);
void scroll_down(App& app);

}  // namespace qh::tui
