#include "tui/app/app.h"

namespace qh::tui {

App::App(core::MonotonicClock clock_fn) : clock(std::move(clock_fn)) { file_cache_time = now(); }

App::App(core::Sender<std::string> command_tx_end, core::Receiver<agent::AgentEvent> event_rx_end,
         core::Receiver<agent::DoneSignal> done_rx_end, core::MonotonicClock clock_fn)
    : command_tx(std::move(command_tx_end)),
      event_rx(std::move(event_rx_end)),
      done_rx(std::move(done_rx_end)),
      clock(std::move(clock_fn)) {
  file_cache_time = now();
}

std::chrono::steady_clock::time_point App::now() const {
  return core::now_of(clock);
}

void App::cancel() {
  // The worker is not told: its turn runs on and its done signal is taken like any other.
  busy = false;
  status = "Ready";
  push(ChatMessageKind::Status, "Cancelled.");
}

}  // namespace qh::tui
