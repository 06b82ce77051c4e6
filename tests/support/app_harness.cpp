/*
 * Builds an App on three fresh channels: the App gets the command sender, event receiver and done
 * receiver, and the harness keeps the opposite ends, so a test reads what the App sent and feeds
 * it events and done signals.
 */
#include "support/app_harness.h"

#include <utility>

namespace qh::test {

AppHarness::AppHarness()
    : AppHarness(core::make_channel<std::string>(), core::make_channel<agent::AgentEvent>(),
                 core::make_channel<agent::DoneSignal>()) {}

AppHarness::AppHarness(std::pair<core::Sender<std::string>, core::Receiver<std::string>> c,
                       std::pair<core::Sender<agent::AgentEvent>, core::Receiver<agent::AgentEvent>> e,
                       std::pair<core::Sender<agent::DoneSignal>, core::Receiver<agent::DoneSignal>> d)
    : commands(std::move(c.second)),
      events(std::move(e.first)),
      done(std::move(d.first)),
      app(std::move(c.first), std::move(e.second), std::move(d.second)) {}

// try_recv removes what it reads, so each command is returned once.
std::vector<std::string> AppHarness::sent() {
  std::vector<std::string> out;
  while (auto c = commands->try_recv()) out.push_back(std::move(*c));
  return out;
}

// The cursor goes to the end, as after typing the line.
void AppHarness::submit(const std::string& line) {
  app.editor.input = line;
  app.editor.cursor = line.size();
  app.submit_input();
}

}  // namespace qh::test
