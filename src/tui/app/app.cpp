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
  // The worker is not told: its turn runs on, and its done signal no longer ends a busy state.
  end_busy();
  push(ChatMessageKind::Status, "Cancelled.");
}

bool App::send_to_worker(std::string text) {
  if (!command_tx || !command_tx->send(std::move(text))) return false;
  ++texts_sent;
  return true;
}

void App::await_last_sent() {
  busy = true;
  busy_text = texts_sent;
}

void App::signal_taken() {
  // A signal with no text outstanding answers none of ours (the worker ending at start-up): it
  // ends whatever is shown, as nothing else will.
  if (signals_taken < texts_sent) ++signals_taken;
  if (busy_text && *busy_text > signals_taken) return;
  end_busy();
}

void App::end_busy() {
  busy = false;
  busy_text.reset();
  status = "Ready";
}

}  // namespace qh::tui
