#pragma once
// A small threaded HTTP/1.1 server on a loopback address for tests of the HTTP client and of the
// code built on it. Each connection carries one exchange and is closed after the response. A
// handler callback decides the response; the server records every request it parsed and can
// misbehave on purpose (delays, stalls, resets) to exercise time-outs and read failures.
// Request bodies are read by their Content-Length (chunked request bodies are not supported).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qh::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpServerRequest {
  std::string method;
  std::string path;  // the request target as sent, query included
  HttpHeaders headers;
  std::string body;
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpServerResponse {
  int status = 200;
  HttpHeaders headers;  // sent as given; Content-Length is added unless `content_length` is false
  std::string body;
  // Sends the body gzip-compressed with "Content-Encoding: gzip".
  bool gzip = false;
  // When false the body is not announced and ends when the connection closes.
  bool content_length = true;
  // Waited before anything is sent.
  std::chrono::milliseconds delay{0};
  // After this many bytes of the (possibly compressed) body, `cut` happens.
  std::optional<std::size_t> cut_after;
  enum class Cut { Stall, Reset } cut = Cut::Stall;
  // How long a Stall lasts before the rest is sent (cut short when the server stops).
  std::chrono::milliseconds stall{std::chrono::seconds(30)};
};

HttpServerResponse text_response(int status, std::string body,
                                 std::string content_type = "text/plain");
// A redirect to `location` (302 by default).
HttpServerResponse redirect_response(std::string location, int status = 302);

using HttpHandler = std::function<HttpServerResponse(const HttpServerRequest&)>;

class HttpServer {
 public:
  // Listens on `address` (a loopback IPv4 address such as "127.0.0.2") and `port` (0: any free
  // port). Aborts the test program when the socket cannot be bound.
  explicit HttpServer(HttpHandler handler, std::string address = "127.0.0.1",
                      std::uint16_t port = 0);
  // Stops accepting, cuts short every delay and stall, closes open connections and joins threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  // "http://{address}:{port}{path}"; `path` should begin with "/".
  std::string url(std::string_view path = "/") const;

  void set_handler(HttpHandler handler);
  // Every request parsed so far, in arrival order.
  std::vector<HttpServerRequest> requests() const;
  void clear_requests();

 private:
  void accept_loop();
  void serve(int fd);
  // Waits up to `d`; returns false when the server is stopping.
  bool sleep_for(std::chrono::milliseconds d);

  std::string address_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  HttpHandler handler_;
  std::vector<HttpServerRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// gzip member of `data` (deflate, zlib's default level).
std::string gzip_compress(std::string_view data);

}  // namespace qh::test
