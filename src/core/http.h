#pragma once
// One HTTP/1.1 request per call over libcurl: a fresh handle each time (no connection reuse), an
// overall time-out, a 30 s connect limit, at most 5 redirects followed, gzip bodies decoded, no
// proxy taken from the environment, TLS checked against the system roots, and statuses of 400 and
// above reported as failures without reading their body.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qh::core {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // "User-Agent" replaces the default
  std::string body;                                          // sent for POST
  long timeout_secs = 60;                                    // whole exchange, body included
  // Longest body accepted; a longer one fails with kind Body ("response too big").
  std::optional<std::size_t> max_body_bytes;
  // Asked before the exchange starts and while it runs (at least about once a second, also while
  // nothing arrives); true abandons it, whatever has been sent or received: a failure of kind
  // Network, "Network Error: abandoned".
  std::function<bool()> abandon;
};

struct HttpResponseHead {
  long status = 0;
  std::string url;            // the address finally reached
  bool redirected = false;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, of the final response
  // The value of the first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpFailureKind {
  Dns,            // "Dns Failed"
  Connection,     // "Connection Failed"
  Tls,            // "Tls Failed"
  Timeout,        // "Timeout"
  TooManyRedirects,  // "Too Many Redirects"
  Status,         // status 400 or above: text "status code {}"
  Body,           // failure while reading the body (reset, time-out, too big)
  Network,        // "Network Error" (anything else)
  InvalidUrl,     // "Bad URL"
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Network;
  std::string text;           // the kind's name, then ": " and each detail the client has; never the URL
  HttpResponseHead head;      // filled when a response head arrived (Status, Body)
};

struct HttpResult {
  bool ok = false;
  HttpResponseHead head;
  std::string body;
  HttpFailure failure;        // when !ok
};

// `accept_head`, when given, is asked once the final response head is known (status below 400);
// returning false ends the exchange with ok = true and an empty body, the body left unread.
HttpResult http_request(const HttpRequest& request,
                        const std::function<bool(const HttpResponseHead&)>& accept_head = nullptr);

}  // namespace qh::core
