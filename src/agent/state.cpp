#include "agent/state.h"

#include <thread>

namespace qh::agent {

namespace {

void real_sleep(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

AgentState::AgentState(std::string api_key, config::Config config_in,
                       std::vector<mcp::McpClientPtr> mcp_clients_in,
                       std::vector<std::string> mcp_warnings_in, core::MonotonicClock clock, SleepFn sleep_in)
    : client(std::move(api_key), std::move(clock)),
      config(std::move(config_in)),
      mcp_clients(std::move(mcp_clients_in)),
      mcp_warnings(std::move(mcp_warnings_in)),
      sleep(sleep_in) {
  if (sleep_in) {
    // An injected wait replaces the client's limiter waits too, so nothing in a test really sleeps.
    client.sleep = sleep_in;
  } else {
    sleep = real_sleep;
  }
}

}  // namespace qh::agent
