#pragma once
// Sessions from the interface's side: saving the chat on screen, and "/resume". App::resume_session
// and App::restore_session live in sessions.cpp.
#include "core/result.h"
#include "tui/app/app.h"

namespace qh::tui {

// Saves the chat on screen, its input history and token totals as a new session file; an empty
// chat saves nothing. Failure: the text of session::save_session.
core::Result<void> save_chat_session(const App& app);

}  // namespace qh::tui
