/*
 * Implements the test HTTP server. The constructor binds and listens, then starts an acceptor
 * thread that polls both the listening socket and a wake pipe, and gives each accepted connection
 * its own worker thread running serve. serve parses one request, records it and copies the handler
 * under mu_, then builds the response and applies any delay, partial send, stall or reset before
 * it closes the connection. The destructor raises stopping_, wakes sleepers and the poll, joins
 * the acceptor, then shuts down open sockets so that blocked workers return before they are
 * joined. mu_ guards stopping_, handler_, requests_, open_fds_ and workers_.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qh::test {
namespace {

// Folds only ASCII A–Z, so "Content-Length" matches "content-length", but other bytes must be
// equal as they are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Strips only spaces and tabs at both ends, so a header value sent as "  gzip \t" is stored as
// "gzip".
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Used only for the status line's text; a code not listed here is still sent, with the phrase
// "Status".
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a closed peer give an
// error instead of a SIGPIPE that would end the test program. Returns false on the first error
// other than EINTR.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads more bytes into `buf`; false on end of stream or error.
bool read_more(int fd, std::string& buf) {
  // Does one recv per call so the caller decides whether it has enough. A closed peer (0) and an
  // error both give false.
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// Parses the request head and body from the connection; nullopt when the client went away or
// sent something that is not HTTP.
std::optional<HttpServerRequest> read_request(int fd) {
  std::string buf;
  std::size_t head_end;
  // Reads until the blank line that ends the head. Once more than 1 MiB (1u << 20 bytes) is
  // buffered without one, the request is dropped, so buf cannot grow without limit.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > (1u << 20) || !read_more(fd, buf)) return std::nullopt;
  }
  HttpServerRequest req;
  // The head excludes the final "\r\n\r\n"; any bytes after it that are already in buf are the
  // start of the body.
  std::string_view head(buf.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // The first space ends the method and the last space starts the version, so the target may
  // contain spaces. For example, "GET /x?q=1 HTTP/1.1" gives method "GET" and path "/x?q=1". sp2
  // == sp1 means the line has only one space.
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = std::string(line.substr(0, sp1));
  req.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  // Lines without a colon are skipped rather than refused. Repeated names are all kept in order,
  // and header() returns the first of them.
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos
                                                                 : line_end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trim_ows(line.substr(colon + 1))));
  }
  // A client that sent this may hold back its body until the interim reply arrives, so the reply
  // goes out before the body is read; a failed send here is ignored.
  if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue"))
    send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  std::size_t length = 0;
  // strtoull yields 0 for digits it cannot parse; a missing header also leaves 0, so only the head
  // is expected.
  if (auto cl = req.header("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
  req.body = buf.substr(head_end + 4);
  while (req.body.size() < length) {
    if (!read_more(fd, req.body)) return std::nullopt;
  }
  // Drops bytes read beyond the announced length. With length 0, everything that followed the head
  // is discarded.
  req.body.resize(length);
  return req;
}

}  // namespace

// Does a linear search in arrival order, so the first header of a repeated name wins.
std::optional<std::string> HttpServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// An empty content_type sends no Content-Type header at all.
HttpServerResponse text_response(int status, std::string body, std::string content_type) {
  HttpServerResponse r;
  r.status = status;
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

HttpServerResponse redirect_response(std::string location, int status) {
  HttpServerResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  r.body = "moved";
  return r;
}

// windowBits 15 + 16 makes zlib write a gzip wrapper instead of a zlib header. The output is sized
// by deflateBound, so one Z_FINISH call must finish the stream; any other result aborts.
std::string gzip_compress(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    std::abort();
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

HttpServer::HttpServer(HttpHandler handler, std::string address, std::uint16_t port)
    : address_(std::move(address)), handler_(std::move(handler)) {
  // SO_REUSEADDR lets a fixed port be bound again right after a previous server on it has closed.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // All set-up failures share one exit: perror reports errno from the call that failed, and abort
  // ends the program.
  if (listen_fd_ < 0 || ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    std::perror("HttpServer");
    std::abort();
  }
  // With port 0 the kernel picks a free port; getsockname reads it back so that port() and url()
  // report the real one.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, so port_, listen_fd_ and wake_pipe_ are already set when accept_loop
  // reads them.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ because accept_loop checks it under the same lock, so no worker can be added
    // once this is seen.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  char b = 0;
  (void)!::write(wake_pipe_[1], &b, 1);
  // Joined before the shutdowns so that open_fds_ and workers_ no longer grow while they are
  // walked.
  acceptor_.join();
  {
    // Unblocks workers waiting in recv/send; each worker closes its own descriptor.
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Each worker removes its own descriptor and closes it. The listening socket and the pipe close
  // only after every thread has ended, so none polls a closed descriptor.
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string HttpServer::url(std::string_view path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + std::string(path);
}

void HttpServer::set_handler(HttpHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only requests parsed after this take the new handler, because serve copies handler_ under the
  // same lock.
  handler_ = std::move(handler);
}

std::vector<HttpServerRequest> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, so callers can inspect it without holding mu_ while workers keep appending.
  return requests_;
}

void HttpServer::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

bool HttpServer::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for with a predicate returns the predicate's value. The result is false when stopping_ is
  // or becomes true, and true when d passed first.
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void HttpServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe ends the loop, whether it is readable or an error.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and polling goes on.
    if (fd < 0) continue;
    // The lock is held across the check and both pushes, so the destructor either sees stopping_
    // here or later finds this fd in open_fds_ to shut down.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpServer::serve(int fd) {
  // Every exit path of serve goes through this. The fd is removed from open_fds_ under mu_ before
  // close, so the destructor never shuts down a number already closed and possibly reused.
  auto finish = [this, fd](bool reset) {
    if (reset) {
      // Linger on with a zero timeout makes close send RST and drop any unsent data.
      linger lg{1, 0};  // close with RST
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
  };
  auto req = read_request(fd);
  // A request that could not be parsed is not recorded and gets no reply.
  if (!req) return finish(false);
  HttpHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(*req);
    handler = handler_;
  }
  // An empty std::function gives a 404 response.
  HttpServerResponse resp = handler ? handler(*req) : text_response(404, "no handler");

  // Content-Length counts the bytes actually sent, so it is the compressed size when gzip is on.
  std::string body = resp.gzip ? gzip_compress(resp.body) : std::move(resp.body);
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                     reason_phrase(resp.status) + "\r\n";
  for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
  if (resp.gzip) head += "Content-Encoding: gzip\r\n";
  // Without a length, Connection: close and the close in finish mark the end of the body.
  if (resp.content_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";

  // A stop during the delay closes the connection without sending a byte.
  if (resp.delay.count() > 0 && !sleep_for(resp.delay)) return finish(false);
  if (!send_all(fd, head)) return finish(false);
  std::string_view rest(body);
  // Applies only when cut_after is below the body size. For a 100-byte body with cut_after 40, 40
  // bytes go out; then either RST, or a stall followed by the last 60 bytes.
  if (resp.cut_after && *resp.cut_after < rest.size()) {
    if (!send_all(fd, rest.substr(0, *resp.cut_after))) return finish(false);
    rest.remove_prefix(*resp.cut_after);
    if (resp.cut == HttpServerResponse::Cut::Reset) return finish(true);
    // A stop during the stall closes the connection without sending the rest.
    if (!sleep_for(resp.stall)) return finish(false);
  }
  // The result is ignored because the connection closes either way.
  send_all(fd, rest);
  finish(false);
}

}  // namespace qh::test
