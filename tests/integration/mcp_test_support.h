#pragma once
// Helpers for the MCP integration tests: scripted and reference servers, and checks that a dropped
// client left no process or thread behind.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/client.h"

namespace qh::test {

// A server entry that runs the scripted server with `script` (see scripted_mcp_server.py).
inline mcp::McpServerConfig scripted_server(const std::string& name, const nlohmann::json& script = nlohmann::json::object()) {
  return {name, QH_PYTHON_INTERPRETER, {QH_TEST_SOURCE_DIR "/integration/scripted_mcp_server.py", script.dump()}, {}};
}

// Where tests/integration/install-mcp-servers put the reference servers.
inline std::filesystem::path reference_servers_dir() {
  if (const char* dir = std::getenv("QH_MCP_SERVERS_DIR"); dir && *dir) return dir;
  return std::filesystem::path(QH_TEST_SOURCE_DIR) / ".." / ".cache" / "mcp-servers";
}

inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Processes whose parent is this process.
inline std::vector<pid_t> child_pids() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Any process may end while it is read; a failed read just means it is gone.
    std::string stat;
    try {
      std::ifstream in(e.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After "pid (comm)": state, then the parent's pid.
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// True when `pid` was reaped (nothing left to wait for) and no longer exists.
inline bool process_gone(pid_t pid) {
  int status = 0;
  bool reaped = ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
  return reaped && !std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Waits (up to 10 s) until `pid` has exited but is not reaped yet: its descriptors are all closed.
inline bool wait_until_zombie(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    ::usleep(10'000);
  }
  return false;
}

// Shortens the request time-outs for the life of the object.
class ScopedTimeouts {
 public:
  explicit ScopedTimeouts(const mcp::RequestTimeouts& t) : old_(mcp::request_timeouts()) { mcp::set_request_timeouts(t); }
  ~ScopedTimeouts() { mcp::set_request_timeouts(old_); }
  ScopedTimeouts(const ScopedTimeouts&) = delete;
  ScopedTimeouts& operator=(const ScopedTimeouts&) = delete;

 private:
  mcp::RequestTimeouts old_;
};

}  // namespace qh::test
