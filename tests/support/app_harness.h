#pragma once
// An App wired to real channels whose worker ends stay with the test.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/state.h"
#include "core/channel.h"
#include "tui/app/app.h"

namespace qh::test {

struct AppHarness {
  AppHarness();

  // Every command sent to the worker so far, in order.
  std::vector<std::string> sent();
  // Types `line` into the input and submits it as Enter would.
  void submit(const std::string& line);
  // The worker has gone: sends fail from now on.
  void drop_worker() { commands.reset(); }

  // Optional so a test can drop an end and see the App's side of a closed channel.
  std::optional<core::Receiver<std::string>> commands;
  std::optional<core::Sender<agent::AgentEvent>> events;
  std::optional<core::Sender<agent::DoneSignal>> done;
  tui::App app;

 private:
  AppHarness(std::pair<core::Sender<std::string>, core::Receiver<std::string>> c,
             std::pair<core::Sender<agent::AgentEvent>, core::Receiver<agent::AgentEvent>> e,
             std::pair<core::Sender<agent::DoneSignal>, core::Receiver<agent::DoneSignal>> d);
};

}  // namespace qh::test
