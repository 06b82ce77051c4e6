// Running one MCP server: start-up, the request/answer exchange, tool calls, the error-output
// collector and shutdown.
#include "mcp/client.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <span>
#include <system_error>

#include "core/fd.h"
#include "core/os_error.h"
#include "core/running_groups.h"
#include "core/text.h"
#include "mcp/jsonrpc.h"
#include "mcp/tools.h"

namespace qh::mcp {

namespace json = core::json;
using Clock = std::chrono::steady_clock;

// ---- time-outs ----

namespace {

std::mutex timeouts_mutex;
RequestTimeouts timeouts_value;

// "60" for whole seconds, "0.25" for shortened test values.
std::string seconds_text(std::chrono::milliseconds ms) {
  auto count = ms.count();
  std::string out = std::to_string(count / 1000);
  if (auto frac = count % 1000; frac != 0) {
    std::string f = std::to_string(1000 + frac).substr(1);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

RequestTimeouts request_timeouts() {
  std::lock_guard lock(timeouts_mutex);
  return timeouts_value;
}

void set_request_timeouts(const RequestTimeouts& timeouts) {
  std::lock_guard lock(timeouts_mutex);
  timeouts_value = timeouts;
}

// ---- writing to the server ----

namespace {

enum class WriteStatus { Ok, TimedOut };

// Writes all bytes to a non-blocking pipe, adding to `written` what went out. Failure: the OS
// error text.
core::Result<WriteStatus> write_all(int fd, std::string_view bytes, Clock::time_point deadline,
                                    std::size_t& written) {
  core::SigpipeBlock block;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return core::fail(core::last_os_error());
    for (;;) {
      if (Clock::now() >= deadline) return WriteStatus::TimedOut;
      pollfd p{fd, POLLOUT, 0};
      auto ready = core::poll_until(std::span(&p, 1), deadline);
      if (!ready) return core::fail(ready.error());
      if (*ready > 0) break;
    }
  }
  return WriteStatus::Ok;
}

// The program named `name` in the folders of `path_var`, as execvp would find it: the first
// executable regular file wins; when none is, a file found without execute permission makes the
// error "permission denied" rather than "not found". Failure: the errno.
core::Result<std::string> find_on_path(const std::string& name, const std::string& path_var) {
  int error = ENOENT;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path_var.find(':', start);
    std::string dir = path_var.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (end == std::string::npos) return core::fail(core::os_error_text(error));
    start = end + 1;
  }
}

// Whether a line of server output is a JSON-RPC request or notification of the server's own
// (log messages, progress): a chatty server must not use up the line limit while it works.
bool is_request_or_notification(std::string_view line) {
  auto value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_object()) return false;
  auto version = value.find("jsonrpc");
  auto method = value.find("method");
  return version != value.end() && *version == "2.0" && method != value.end() && method->is_string();
}

}  // namespace

// ---- the error-output collector ----

namespace {

// The line being read. Only its first MAX_STDERR_BYTES bytes are kept: a longer line can never be
// stored whole, only its length matters then.
struct PendingLine {
  std::string kept;
  std::size_t length = 0;
  core::Utf8Validator utf8;
  bool valid = true;
  unsigned char last = 0;

  void add(std::string_view bytes) {
    for (unsigned char c : bytes) {
      if (valid && !utf8.feed(c)) valid = false;
    }
    if (kept.size() < MAX_STDERR_BYTES) kept.append(bytes.substr(0, MAX_STDERR_BYTES - kept.size()));
    length += bytes.size();
    if (!bytes.empty()) last = static_cast<unsigned char>(bytes.back());
  }
  void clear() {
    kept.clear();
    length = 0;
    utf8.reset();
    valid = true;
    last = 0;
  }
};

// Stores one finished line; false when the line is not valid UTF-8 and reading must stop.
bool store_line(StderrBuffer& buffer, PendingLine& line, bool ended_by_newline) {
  if (!line.valid || !line.utf8.complete()) return false;
  std::size_t length = line.length;
  if (ended_by_newline && length > 0 && line.last == '\r') --length;
  std::lock_guard lock(buffer.mutex);
  std::size_t n = buffer.text.size();
  if (n > MAX_STDERR_BYTES) return true;
  if (n + length < MAX_STDERR_BYTES) {
    buffer.text.append(line.kept, 0, length);
    buffer.text += '\n';
  } else {
    buffer.text += STDERR_TRUNCATED_MARKER;
  }
  return true;
}

}  // namespace

void collect_server_stderr(const std::shared_ptr<StderrBuffer>& buffer, int fd, int stop_fd) {
  try {
    PendingLine line;
    char chunk[8192];
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (!core::poll_until(std::span(p, stop_fd >= 0 ? 2 : 1), std::nullopt)) break;
      if (stop_fd >= 0 && (p[1].revents & POLLIN)) break;
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        break;
      }
      if (n == 0) {
        if (line.length > 0) store_line(*buffer, line, false);
        break;
      }
      std::string_view rest(chunk, static_cast<std::size_t>(n));
      bool keep_reading = true;
      while (keep_reading) {
        auto nl = rest.find('\n');
        line.add(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        keep_reading = store_line(*buffer, line, true);
        line.clear();
        rest.remove_prefix(nl + 1);
      }
      if (!keep_reading) break;
    }
  } catch (...) {
    // Nothing may escape a thread top; the client only loses error output.
  }
  ::close(fd);
  {
    std::lock_guard lock(buffer->mutex);
    buffer->closed = true;
  }
  buffer->closed_cv.notify_all();
}

// ---- the client ----

std::vector<McpTool> McpTool::parse_list(const json::Document& doc, const json::Node& array) {
  std::vector<McpTool> tools;
  if (array.kind != json::Node::Kind::Array) return tools;
  for (const auto& element : array.items) {
    // Checked before it is read: a list may hold many entries that do not read.
    if (!json::fits(element, {{"name", json::Presence::Required, json::is_string},
                              {"description", json::Presence::Optional, json::is_string},
                              {"inputSchema", json::Presence::Optional, json::any_value}}))
      continue;
    McpTool& tool = tools.emplace_back();
    tool.name = json::member(element, "name", 0)->text;
    if (const json::Node* d = json::member(element, "description", 1); d && d->kind != json::Node::Kind::Null)
      tool.description = d->text;
    if (const json::Node* s = json::member(element, "inputSchema", 2); s && s->kind != json::Node::Kind::Null)
      tool.input_schema = doc.value(*s);
  }
  return tools;
}

struct McpClient::Answer {
  ParsedResponse parsed;
};

McpClient::McpClient(core::Child child, std::string name)
    : child_(std::move(child)), name_(std::move(name)), stderr_(std::make_shared<StderrBuffer>()) {}

McpClient::~McpClient() { stop(); }

void McpClient::stop() {
  // The child first, so the collector sees its error output end; then the collector is told to
  // stop anyway, because a grandchild may still hold the pipe open.
  if (group_) group_->remove(child_.pid());
  child_.kill_and_reap();
  child_.close_stdin();
  reader_.close();
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  }
  if (stderr_thread_.joinable()) stderr_thread_.join();
  if (stop_fd_ >= 0) ::close(stop_fd_);
  stop_fd_ = -1;
}

core::Result<McpClientPtr> McpClient::start(const McpServerConfig& entry, std::shared_ptr<core::ChildGroup> group) {
  core::SpawnOptions options;
  options.argv.push_back(entry.command);
  // The spawn looks a bare name up on this process's PATH; a PATH given for the server wins.
  if (auto path = entry.env.find("PATH");
      path != entry.env.end() && !entry.command.empty() && entry.command.find('/') == std::string::npos) {
    auto found = find_on_path(entry.command, path->second);
    if (!found) return core::fail("Failed to start MCP server '" + entry.name + "': " + found.error());
    options.program = *found;
  }
  options.argv.insert(options.argv.end(), entry.args.begin(), entry.args.end());
  options.in = core::Stdio::Pipe;
  options.out = core::Stdio::Pipe;
  options.err = core::Stdio::Pipe;
  // A launcher (npx, uvx, a shell) starts the real server as its own child: the kill must reach it.
  options.kill_whole_group = true;
  // Where a signal handler that ends the process while the worker and run() are stuck finds it.
  options.listed_in = &core::running_servers();
  for (const auto& [k, v] : entry.env) options.extra_env.emplace_back(k, v);
  auto child = core::Child::spawn(options);
  if (!child) return core::fail("Failed to start MCP server '" + entry.name + "': " + child.error());

  McpClientPtr client(new McpClient(std::move(child).value(), entry.name));
  McpClient& c = *client;
  if (group) {
    if (!group->add(c.child_.pid())) return core::fail("Failed to start MCP server '" + entry.name + "': shutting down");
    c.group_ = std::move(group);
  }
  // Writes wait against the request's deadline instead of blocking. Should this fail, a write
  // blocks as a plain pipe write would.
  (void)core::set_nonblocking(c.child_.stdin_fd());

  int err_fd = c.child_.release_stderr();
  if (err_fd >= 0) {
    c.stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (c.stop_fd_ < 0) {
      std::string why = core::last_os_error();
      ::close(err_fd);
      return core::fail("Failed to start MCP server '" + entry.name + "': " + why);
    }
    try {
      c.stderr_thread_ = std::thread(collect_server_stderr, c.stderr_, err_fd, c.stop_fd_);
    } catch (const std::system_error& e) {
      ::close(err_fd);
      return core::fail("Failed to start MCP server '" + entry.name + "': " + core::os_error_text(e.code().value()));
    }
  } else {
    c.stderr_->closed = true;  // nothing to wait for at end of stream
  }
  c.reader_ = LineReader(c.child_.release_stdout(), MAX_LINE_BYTES);
  c.next_id_ = 1;

  RequestTimeouts timeouts = request_timeouts();
  nlohmann::json params = {
      {"capabilities", nlohmann::json::object()},
      {"clientInfo", {{"name", MCP_CLIENT_NAME}, {"version", MCP_CLIENT_VERSION}}},
      {"protocolVersion", MCP_PROTOCOL_VERSION},
  };
  auto init = c.request(JsonRpcRequest::make(1, "initialize", std::move(params)), timeouts.initialize);
  if (!init) return core::fail(init.error());
  if (init->error) return core::fail("MCP init error: " + init->error->message);

  c.next_id_ = 2;
  c.notify("notifications/initialized");

  c.next_id_ = 3;
  auto listed = c.exchange(JsonRpcRequest::make(3, "tools/list", std::nullopt), timeouts.list_tools);
  if (!listed) return core::fail(listed.error());
  const ParsedResponse& list = listed->parsed;
  if (list.response.error) return core::fail("MCP list tools error: " + list.response.error->message);
  if (const json::Node* result = json::member(list.doc.root(), "result", 2);
      result && result->kind == json::Node::Kind::Object) {
    if (const json::Node* tools = json::member(*result, "tools", SIZE_MAX);
        tools && tools->kind == json::Node::Kind::Array) {
      c.tools_ = McpTool::parse_list(list.doc, *tools);
    }
  }
  return client;
}

core::Result<JsonRpcResponse> McpClient::request(const JsonRpcRequest& request, std::chrono::milliseconds timeout) {
  auto answer = exchange(request, timeout);
  if (!answer) return core::fail(answer.error());
  return std::move(answer->parsed.response);
}

core::Result<McpClient::Answer> McpClient::exchange(const JsonRpcRequest& request,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string timed_out = "MCP request timed out after " + seconds_text(timeout) + "s";
  int in = child_.stdin_fd();
  if (in < 0) return core::fail("Failed to access stdin");
  auto text = request.to_json();
  if (!text) return core::fail("Serialize error: " + text.error());

  if (out_of_step_) return core::fail(std::string(OUT_OF_STEP_TEXT));
  // A line cut off half-way would be glued to the next request, so after such a time-out nothing
  // more is sent to this server.
  std::size_t written = 0;
  auto wrote = write_all(in, *text, deadline, written);
  if (!wrote) return core::fail("Write error: " + wrote.error());
  if (*wrote == WriteStatus::TimedOut) {
    out_of_step_ = written > 0;
    return core::fail(timed_out);
  }
  wrote = write_all(in, "\n", deadline, written);
  if (!wrote) return core::fail("Write newline error: " + wrote.error());
  if (*wrote == WriteStatus::TimedOut) {
    out_of_step_ = true;
    return core::fail(timed_out);
  }

  std::string line;
  for (std::size_t count = 0;;) {
    auto status = reader_.read_line(line, deadline);
    if (!status) return core::fail("Read error: " + status.error());
    switch (*status) {
      case LineReader::Status::Line: break;
      case LineReader::Status::TimedOut: return core::fail(timed_out);
      case LineReader::Status::Oversized: return core::fail("MCP server sent an oversized line");
      case LineReader::Status::End: {
        // The server is gone: give the collector a moment to store its last words, which were
        // written before the output closed but may not have been read yet.
        std::unique_lock lock(stderr_->mutex);
        auto wait_until = std::min(deadline, Clock::now() + std::chrono::seconds(1));
        stderr_->closed_cv.wait_until(lock, wait_until, [&] { return stderr_->closed; });
        std::string suffix;
        if (!stderr_->text.empty()) suffix = " (stderr: " + std::string(core::trim(stderr_->text)) + ")";
        return core::fail("MCP server closed connection" + suffix);
      }
    }
    if (!core::is_valid_utf8(line)) return core::fail("Read error: stream did not contain valid UTF-8");
    std::string_view trimmed = core::trim(line);
    if (!trimmed.empty()) {
      auto parsed = parse_response_line(trimmed);
      // Only the answer with this request's id ends the wait: servers send notifications, their
      // own requests and late answers to earlier requests at any time.
      if (parsed && !parsed->has_method && parsed->response.id == request.id) {
        return Answer{std::move(parsed).value()};
      }
      // The request's time-out still bounds the wait.
      if (!(parsed && !parsed->has_method) && is_request_or_notification(trimmed)) continue;
    }
    if (++count >= MAX_NON_RESPONSE_LINES) {
      return core::fail("MCP server sent too many non-response lines (limit: 1000)");
    }
  }
}

void McpClient::notify(const std::string& method) {
  int in = child_.stdin_fd();
  if (in < 0) return;
  auto text = JsonRpcRequest::make(std::nullopt, method, std::nullopt).to_json();
  if (!text) return;
  // Bounded like a request, so a server that does not read cannot hold the worker.
  auto deadline = Clock::now() + request_timeouts().initialize;
  if (out_of_step_) return;
  std::size_t written = 0;
  auto wrote = write_all(in, *text, deadline, written);
  if (!wrote || *wrote != WriteStatus::Ok) {
    if (wrote) out_of_step_ = written > 0;
    return;
  }
  wrote = write_all(in, "\n", deadline, written);
  if (wrote && *wrote != WriteStatus::Ok) out_of_step_ = true;
}

nlohmann::json McpClient::call_tool(const std::string& tool, const nlohmann::json& args) {
  std::uint64_t id = ++next_id_;
  nlohmann::json params = {{"name", tool}, {"arguments", args}};
  for (const auto& t : tools_) {
    if (t.name == tool && t.input_schema) params["arguments"] = server_arguments(*t.input_schema, args);
  }
  auto response = request(JsonRpcRequest::make(id, "tools/call", std::move(params)), request_timeouts().call_tool);
  std::string inner;
  if (!response) {
    inner = response.error();
  } else if (response->error) {
    inner = "MCP tool call error: " + response->error->message;
  } else if (!response->result) {
    inner = "No result from MCP tool call";
  } else {
    return std::move(*response->result);
  }
  return nlohmann::json{{"error", "MCP tool failed: " + inner}, {"server", name_}, {"source", "mcp"}};
}

}  // namespace qh::mcp
