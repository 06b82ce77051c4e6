#pragma once
// One running MCP server: start-up, the JSON-RPC exchange over the child's standard streams, the
// collector of its error output, and shutdown.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/process.h"
#include "core/result.h"
#include "mcp/jsonrpc.h"
#include "mcp/line_reader.h"
#include "mcp/server_list.h"

namespace qh::mcp {

struct McpTool {
  std::string name;
  std::optional<std::string> description;
  std::optional<nlohmann::json> input_schema;  // "inputSchema"

  // Reads the "tools" array of a tools/list result; elements that do not read are skipped.
  static std::vector<McpTool> parse_list(const core::json::Document& doc, const core::json::Node& array);
};

inline constexpr std::string_view MCP_PROTOCOL_VERSION = "2024-11-05";
inline constexpr std::string_view MCP_CLIENT_NAME = "quillharbour";
inline constexpr std::string_view MCP_CLIENT_VERSION = QH_VERSION;
inline constexpr std::size_t MAX_NON_RESPONSE_LINES = 1000;
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{16} * 1024 * 1024;
inline constexpr std::size_t MAX_STDERR_BYTES = 32768;
inline constexpr std::string_view STDERR_TRUNCATED_MARKER = "[... stderr truncated]\n";
// Every request after a write that timed out half-way fails with this text.
inline constexpr std::string_view OUT_OF_STEP_TEXT =
    "MCP server connection is out of step after a request timed out while being written; "
    "restart QuillHarbour to use this server again";

// How long one request may take, writing included. The product uses 60/60/300 s; tests shorten
// them process-wide so that a silent server does not hold a test for minutes.
struct RequestTimeouts {
  std::chrono::milliseconds initialize{60'000};
  std::chrono::milliseconds list_tools{60'000};
  std::chrono::milliseconds call_tool{300'000};
};
RequestTimeouts request_timeouts();
void set_request_timeouts(const RequestTimeouts& timeouts);

// A server's captured error output, shared by its client and its collector thread.
struct StderrBuffer {
  std::mutex mutex;
  std::string text;
  bool closed = false;  // the collector has stopped reading
  std::condition_variable closed_cv;
};

// The collector's body: stores the lines read from `fd` (closed on return) until end of stream,
// a read error, a line that is not valid UTF-8, or `stop_fd` becoming readable.
void collect_server_stderr(const std::shared_ptr<StderrBuffer>& buffer, int fd, int stop_fd);

class McpClient;
using McpClientPtr = std::unique_ptr<McpClient>;

class McpClient {
 public:
  // Spawns the server, performs the handshake and lists its tools. With a group, the server is
  // listed there from the spawn until the client stops it, so the group can stop it meanwhile;
  // a group that is already stopping refuses it ("Failed to start MCP server '{}': shutting
  // down"). It is also in core::running_servers() until it is reaped, and refused once that was
  // stopped ("Failed to start MCP server '{}': Operation canceled (os error 125)"). Failure: the
  // texts of the start-up ("Failed to start MCP server '{}': {}", "MCP init error: {}", "MCP list
  // tools error: {}") or of request(); the child is stopped then.
  static core::Result<McpClientPtr> start(const McpServerConfig& entry,
                                          std::shared_ptr<core::ChildGroup> group = nullptr);

  // Kills the server, reaps it and stops the collector thread.
  ~McpClient();
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  // Writes one request line and reads lines until the answer with the request's id. Lines other
  // than the server's own requests and notifications count towards MAX_NON_RESPONSE_LINES. The
  // whole exchange is bounded by `timeout`. After a write that timed out half-way every request
  // fails with OUT_OF_STEP_TEXT.
  core::Result<JsonRpcResponse> request(const JsonRpcRequest& request, std::chrono::milliseconds timeout);
  // Writes one notification without params; failures are ignored and nothing is read.
  void notify(const std::string& method);
  // Runs a tools/call with the next id; never fails: a failure becomes the MCP failure result
  // {"error": "MCP tool failed: {}", "server": name, "source": "mcp"}.
  nlohmann::json call_tool(const std::string& tool, const nlohmann::json& args);

  const std::string& name() const { return name_; }
  const std::vector<McpTool>& tools() const { return tools_; }
  std::uint64_t next_id() const { return next_id_; }
  pid_t pid() const { return child_.pid(); }

 private:
  struct Answer;
  McpClient(core::Child child, std::string name);
  core::Result<Answer> exchange(const JsonRpcRequest& request, std::chrono::milliseconds timeout);
  void stop();

  core::Child child_;
  std::shared_ptr<core::ChildGroup> group_;  // lists child_ until it is reaped
  // Kept for the client's life so bytes read ahead during one request stay available to the next.
  LineReader reader_;
  std::string name_;
  std::vector<McpTool> tools_;
  std::uint64_t next_id_ = 1;
  std::shared_ptr<StderrBuffer> stderr_;
  std::thread stderr_thread_;
  int stop_fd_ = -1;  // eventfd that tells the collector to end
  bool out_of_step_ = false;  // a line went out only in part
};

}  // namespace qh::mcp
