/*
 * Exercises http_request against a local HttpServer whose handler builds each reply from the
 * request it got, then checks the returned HttpResult and the requests the server recorded. Each
 * test starts a server with a lambda and builds requests through get. A request may pass a
 * callback that sees the final response head and returns whether to read the body. Reply fields
 * such as delay, cut_after, cut, gzip and content_length stage stalls, resets and encodings.
 * Several tests put a SECRET marker or a path in the URL to check that failure text never repeats
 * it.
 */
#include "core/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "support/http_server.h"

namespace qh::core {
namespace {

using qh::test::HttpServer;
using qh::test::HttpServerRequest;
using qh::test::HttpServerResponse;
using qh::test::redirect_response;
using qh::test::text_response;

// Leaves method at the HttpRequest default, which the first test shows arriving as GET. The
// 20-second time-out is long enough that only tests which lower it end in Timeout.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.timeout_secs = 20;
  return r;
}

// rfind anchored at position 0 can only match at the start, so "Bad URL: x" with prefix "Bad"
// gives 0 and true.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Checks both directions of one exchange: method, path with query, caller headers and body reach
// the server, and status, headers and body come back.
TEST(Http, GetAndPostCarryMethodPathHeadersAndBody) {
  HttpServer server([](const HttpServerRequest& req) {
    auto r = text_response(200, "echo:" + req.method + ":" + req.body, "text/x-echo");
    r.headers.emplace_back("X-Reply", "yes");
    return r;
  });

  auto g = get(server.url("/a/b?q=1&r=two"));
  g.headers = {{"X-Test", "one"}, {"User-Agent", "custom/1"}};
  HttpResult got = http_request(g);
  ASSERT_TRUE(got.ok) << got.failure.text;
  EXPECT_EQ(got.head.status, 200);
  EXPECT_EQ(got.body, "echo:GET:");
  // Header lookup ignores case: the reply set Content-Type and X-Reply, and both are found under
  // other spellings, while an absent name gives nullopt.
  EXPECT_EQ(got.head.header("content-type"), "text/x-echo");
  EXPECT_EQ(got.head.header("X-REPLY"), "yes");
  EXPECT_EQ(got.head.header("X-Missing"), std::nullopt);
  EXPECT_EQ(got.head.url, server.url("/a/b?q=1&r=two"));
  EXPECT_FALSE(got.head.redirected);

  HttpRequest p = get(server.url("/post"));
  p.method = "POST";
  p.headers = {{"Content-Type", "application/json"}};
  p.body = std::string(200000, 'x');  // big enough that a client would otherwise ask to continue
  HttpResult posted = http_request(p);
  ASSERT_TRUE(posted.ok) << posted.failure.text;
  EXPECT_EQ(posted.body, "echo:POST:" + p.body);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/a/b?q=1&r=two");
  EXPECT_EQ(reqs[0].header("X-Test"), "one");
  EXPECT_EQ(reqs[0].header("User-Agent"), "custom/1");  // replaces the default, not added to it
  // Sent by default even though the caller set no such header, which is what lets gzip replies
  // arrive.
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/post");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  // No Expect header goes out, so the 200000-byte body is sent without waiting for a continue
  // reply.
  EXPECT_EQ(reqs[1].header("Expect"), std::nullopt);
  // Only the first request set its own User-Agent; this one carries the default, which begins with
  // quillharbour/.
  EXPECT_TRUE(reqs[1].header("User-Agent").value_or("").starts_with("quillharbour/"));
}

// The handler reads N from the path after "/r/" and alternates 302 and 301, so both codes are
// followed along the chain.
TEST(Http, FollowsFiveRedirectsButNotSix) {
  // /r/N redirects to /r/N-1; /r/0 answers.
  HttpServer server([](const HttpServerRequest& req) {
    int n = std::stoi(req.path.substr(3));
    if (n == 0) return text_response(200, "arrived");
    return redirect_response("/r/" + std::to_string(n - 1), n % 2 ? 302 : 301);
  });

  std::vector<HttpResponseHead> seen;
  HttpResult five = http_request(get(server.url("/r/5")), [&](const HttpResponseHead& h) {
    seen.push_back(h);
    return true;
  });
  ASSERT_TRUE(five.ok) << five.failure.text;
  EXPECT_EQ(five.body, "arrived");
  EXPECT_TRUE(five.head.redirected);
  EXPECT_EQ(five.head.url, server.url("/r/0"));
  ASSERT_EQ(seen.size(), 1u);  // only the final head is offered
  EXPECT_EQ(seen[0].status, 200);
  EXPECT_EQ(seen[0].url, server.url("/r/0"));
  EXPECT_EQ(seen[0].header("Location"), std::nullopt);

  server.clear_requests();
  // From /r/6 the server sees six requests, /r/6 down to /r/1; the redirect from /r/1 is the sixth
  // and is refused, so /r/0 is never asked for.
  HttpResult six = http_request(get(server.url("/r/6?key=SECRET")));
  ASSERT_FALSE(six.ok);
  EXPECT_EQ(six.failure.kind, HttpFailureKind::TooManyRedirects);
  EXPECT_TRUE(starts_with(six.failure.text, "Too Many Redirects: ")) << six.failure.text;
  EXPECT_EQ(six.failure.text.find("SECRET"), std::string::npos);
  EXPECT_EQ(server.requests().size(), 6u);
}

// Sends a 5000-line body gzip-encoded; the client returns the decoded text and keeps
// Content-Encoding in the head.
TEST(Http, DecodesGzipBodies) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  HttpServer server([&](const HttpServerRequest&) {
    auto r = text_response(200, text);
    r.gzip = true;
    return r;
  });
  HttpResult got = http_request(get(server.url("/z")));
  ASSERT_TRUE(got.ok) << got.failure.text;
  EXPECT_EQ(got.body, text);
  EXPECT_EQ(got.head.header("Content-Encoding"), "gzip");

  // The limit applies to the decoded bytes.
  auto limited = get(server.url("/z"));
  // One byte under the decoded length fails whatever the compressed size is, because the limit
  // counts decoded bytes.
  limited.max_body_bytes = text.size() - 1;
  HttpResult big = http_request(limited);
  ASSERT_FALSE(big.ok);
  EXPECT_EQ(big.failure.kind, HttpFailureKind::Body);
}

TEST(Http, StatusOf400OrMoreFailsWithoutReadingTheBody) {
  // The body stalls after its first byte: a client that read it would run into its time-out.
  HttpServer server([](const HttpServerRequest& req) {
    if (req.path == "/go") return redirect_response("/missing");
    auto r = text_response(404, "not here, and a long page follows");
    r.cut_after = 1;
    return r;
  });
  // A direct 404 and a 404 reached through a redirect both fail as Status before the callback
  // runs. The failure head keeps the final URL and whether a redirect led there.
  for (const std::string path : {"/missing", "/go"}) {
    bool asked = false;
    HttpResult got = http_request(get(server.url(path)), [&](const HttpResponseHead&) {
      asked = true;
      return true;
    });
    ASSERT_FALSE(got.ok) << path;
    EXPECT_EQ(got.failure.kind, HttpFailureKind::Status);
    EXPECT_EQ(got.failure.text, "status code 404");
    EXPECT_EQ(got.failure.head.status, 404);
    EXPECT_EQ(got.failure.head.url, server.url("/missing"));
    EXPECT_EQ(got.failure.head.redirected, path == "/go");
    EXPECT_TRUE(got.body.empty());
    EXPECT_FALSE(asked);
  }
}

// Binding without listen yields a port that refuses connections. The URL's path and SECRET query
// must not show up in the failure text.
TEST(Http, RefusedConnectionIsConnectionFailed) {
  // A bound socket that does not listen refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/x?key=SECRET-KEY";

  // The socket stays bound through the request, so the port cannot be taken by a listener before
  // the connect.
  HttpResult got = http_request(get(url));
  ::close(fd);
  ASSERT_FALSE(got.ok);
  EXPECT_EQ(got.failure.kind, HttpFailureKind::Connection);
  EXPECT_TRUE(starts_with(got.failure.text, "Connection Failed: ")) << got.failure.text;
  EXPECT_NE(got.failure.text.find("(os error 111)"), std::string::npos) << got.failure.text;
  EXPECT_EQ(got.failure.text.find("SECRET"), std::string::npos) << got.failure.text;
  EXPECT_EQ(got.failure.text.find("/v1/x"), std::string::npos) << got.failure.text;
}

// Covers an out-of-range port, an unsupported scheme, text that is not a URL and the empty string;
// each is InvalidUrl, and the message leaves out the URL.
TEST(Http, BadUrlsNeverEchoTheirAddress) {
  for (const std::string url : {"http://127.0.0.1:99999/p?key=SECRET", "ftp://h/p?key=SECRET",
                                "not a url key=SECRET", ""}) {
    HttpResult got = http_request(get(url));
    ASSERT_FALSE(got.ok) << url;
    EXPECT_EQ(got.failure.kind, HttpFailureKind::InvalidUrl) << got.failure.text;
    EXPECT_TRUE(starts_with(got.failure.text, "Bad URL: ")) << got.failure.text;
    EXPECT_EQ(got.failure.text.find("SECRET"), std::string::npos) << got.failure.text;
  }
}

// /slow-head holds the whole reply 30 seconds, so a 1-second time-out fires before the head and
// gives Timeout. /slow-body sends the head and then stops after 4 body bytes, so the same time-out
// becomes a Body failure that still carries the 200 head.
TEST(Http, TimeOutBeforeTheHeadAndWhileReadingTheBody) {
  HttpServer server([](const HttpServerRequest& req) {
    auto r = text_response(200, "0123456789");
    // starts_with is needed because this path includes the ?key=SECRET query.
    if (req.path.starts_with("/slow-head")) r.delay = std::chrono::seconds(30);
    if (req.path == "/slow-body") r.cut_after = 4;
    return r;
  });
  auto head_req = get(server.url("/slow-head?key=SECRET"));
  head_req.timeout_secs = 1;
  HttpResult head = http_request(head_req);
  ASSERT_FALSE(head.ok);
  EXPECT_EQ(head.failure.kind, HttpFailureKind::Timeout);
  EXPECT_TRUE(starts_with(head.failure.text, "Timeout: ")) << head.failure.text;
  EXPECT_EQ(head.failure.text.find("SECRET"), std::string::npos);

  auto body_req = get(server.url("/slow-body"));
  body_req.timeout_secs = 1;
  HttpResult body = http_request(body_req);
  ASSERT_FALSE(body.ok);
  EXPECT_EQ(body.failure.kind, HttpFailureKind::Body);
  EXPECT_NE(body.failure.text.find("timed out reading response"), std::string::npos)
      << body.failure.text;
  EXPECT_EQ(body.failure.head.status, 200);
}

// abandon is consulted before sending and again during the exchange. If it is true from the start,
// nothing reaches the server. If it turns true once the handler has run, a reply held for 30
// seconds is cut short. Both end as Network.
TEST(Http, AbandonSendsNothingOnceSetAndEndsAnExchangeInFlight) {
  std::atomic<bool> received{false};
  HttpServer server([&](const HttpServerRequest&) {
    received = true;
    auto r = text_response(200, "late");
    r.delay = std::chrono::seconds(30);  // cut short when the server stops
    return r;
  });
  struct Case {
    const char* name;
    std::function<bool()> abandon;
    // Requests the server should record: 0 when abandoned before sending, 1 when abandoned after
    // the handler ran.
    std::size_t requests_seen;
  };
  const Case cases[] = {
      {"set before the start", [] { return true; }, 0},
      {"set once the server has the request", [&] { return received.load(); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    auto req = get(server.url("/held?key=SECRET"));
    req.abandon = c.abandon;
    HttpResult got = http_request(req);
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.failure.kind, HttpFailureKind::Network);
    EXPECT_EQ(got.failure.text, "Network Error: abandoned");
    EXPECT_EQ(server.requests().size(), c.requests_seen);
  }
}

// The connection is reset after 1000 of 100000 body bytes. The result is a Body failure, and no
// partial body is returned.
TEST(Http, ResetWhileReadingTheBodyIsABodyFailure) {
  HttpServer server([](const HttpServerRequest&) {
    auto r = text_response(200, std::string(100000, 'a'));
    r.cut_after = 1000;
    r.cut = HttpServerResponse::Cut::Reset;
    return r;
  });
  HttpResult got = http_request(get(server.url("/reset")));
  ASSERT_FALSE(got.ok);
  EXPECT_EQ(got.failure.kind, HttpFailureKind::Body);
  EXPECT_TRUE(starts_with(got.failure.text, "error reading response: ")) << got.failure.text;
  EXPECT_TRUE(got.body.empty());
}

// Each limit is tried with and without Content-Length. 1000 bytes pass a 1000-byte limit and fail
// a 999-byte one either way, and both ways give the same message.
TEST(Http, MaxBodyBytesAllowsExactlyTheLimit) {
  HttpServer server([](const HttpServerRequest& req) {
    auto r = text_response(200, std::string(1000, 'b'));
    // Without a length the client learns the size only by reading.
    r.content_length = req.path != "/unannounced";
    return r;
  });
  struct Case {
    std::string path;
    std::size_t max;
    bool ok;
  };
  for (const Case& c : {Case{"/a", 1000, true}, Case{"/a", 999, false},
                        Case{"/unannounced", 1000, true}, Case{"/unannounced", 999, false}}) {
    auto req = get(server.url(c.path));
    req.max_body_bytes = c.max;
    HttpResult got = http_request(req);
    ASSERT_EQ(got.ok, c.ok) << c.path << " " << c.max << " " << got.failure.text;
    if (c.ok) {
      EXPECT_EQ(got.body.size(), 1000u);
    } else {
      EXPECT_EQ(got.failure.kind, HttpFailureKind::Body);
      EXPECT_EQ(got.failure.text, "response too big: more than 999 bytes");
      EXPECT_EQ(got.failure.head.status, 200);
    }
  }
}

// The callback runs once, on the final head after a redirect. Returning false still gives ok, with
// an empty body, so the body that stalls after 10 bytes is never read.
TEST(Http, AcceptHeadSeesTheHeadOnceAndCanDeclineTheBody) {
  HttpServer server([](const HttpServerRequest& req) {
    if (req.path == "/empty") return text_response(204, "", "");
    if (req.path == "/go") return redirect_response("/image");
    auto r = text_response(200, std::string(50000, 'p'), "image/png");
    r.cut_after = 10;  // a client reading on would stall here
    return r;
  });

  int calls = 0;
  HttpResult declined = http_request(get(server.url("/go")), [&](const HttpResponseHead& h) {
    ++calls;
    EXPECT_EQ(h.header("Content-Type"), "image/png");
    EXPECT_TRUE(h.redirected);
    return false;
  });
  EXPECT_TRUE(declined.ok) << declined.failure.text;
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(declined.body.empty());
  EXPECT_EQ(declined.head.status, 200);
  EXPECT_EQ(declined.head.url, server.url("/image"));

  calls = 0;
  // A 204 with no body still gets exactly one callback.
  HttpResult empty = http_request(get(server.url("/empty")), [&](const HttpResponseHead& h) {
    ++calls;
    EXPECT_EQ(h.status, 204);
    return true;
  });
  EXPECT_TRUE(empty.ok) << empty.failure.text;
  EXPECT_EQ(calls, 1);
}

// Each of eight threads asks for its own path and counts only a matching echo, so replies crossed
// between threads would leave the count under 8.
TEST(Http, ConcurrentRequestsFromThreads) {
  HttpServer server([](const HttpServerRequest& req) { return text_response(200, req.path); });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      std::string path = "/t" + std::to_string(i);
      HttpResult r = http_request(get(server.url(path)));
      if (r.ok && r.body == path) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

}  // namespace
}  // namespace qh::core
