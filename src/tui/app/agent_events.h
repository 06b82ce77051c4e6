#pragma once
// What the worker reports, applied to the interface state. Interface thread only.
#include <cstddef>

#include "agent/state.h"
#include "tui/app/app.h"

namespace qh::tui {

// Applies one event; true when it added a chat message.
bool apply_agent_event(App& app, const agent::AgentEvent& event);

// Takes every event waiting on App.event_rx without blocking, then applies them in arrival order;
// when any of them added a chat message the view jumps to the newest line. Returns how many were
// applied (a closed or missing channel counts as empty).
std::size_t apply_pending_events(App& app);

// Takes at most one done signal without blocking; the interface is idle again when it answers the
// text it is busy with (App::signal_taken). When the worker has ended with that text unanswered,
// idle again too. Returns whether the state changed.
bool take_done_signal(App& app);

}  // namespace qh::tui
