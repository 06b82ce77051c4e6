#include "tools/web.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "tools/tools.h"

namespace qh::tools {
namespace {

using nlohmann::json;
using qh::test::HttpServer;
using qh::test::HttpServerRequest;
using qh::test::HttpServerResponse;
using qh::test::redirect_response;
using qh::test::text_response;

// Each case pairs HTML with its expected text: a tag turns into one space, whitespace runs
// collapse and are trimmed at both ends, and entities stay encoded.
TEST(HtmlToText, Table) {
  struct Case {
    std::string html, text;
  };
  const Case cases[] = {
      {"a<b>bold</b>c", "a bold c"},
      {"<p>one</p>\n\n<p>two</p>", "one two"},
      {"<html>  <br/> \n<div></div></html>", ""},
      {"fish &amp; chips &#8212; done", "fish &amp; chips &#8212; done"},
      {"\n  lead\tand\r\ntrail  \n", "lead and trail"},
      {"1 > 0", "1 0"},
      {"<!-- note --><!DOCTYPE html>text", "text"},
      // Skipped elements vanish without a space, even around the other element's closing tag.
      {"x<script>var a='</style>';</script>y", "xy"},
      {"x<SCRIPT type='t'>1 < 2</ScRiPt>y", "xy"},
      {"a<style>b{}</STYLE>c", "ac"},
      {"a <style >b</style> c", "a c"},
      // Only a prefix of the name is tested, and an element that never closes swallows the rest.
      {"a<scripts>b</scripts>c", "a"},
      {"a<script>never closed", "a"},
      {"a<script", "a"},
      {"a<scrip", "a"},
      {"ok</script>x", "ok x"},
      {"<div <script>x</script>y", "x y"},
      // Attribute values are not parsed: a quoted ">" ends the tag.
      {"a<a href='x>y'>link</a>", "a y' link"},
      // Unicode White_Space collapses; other characters, and characters in tags, do not.
      {"a\u00A0b\u3000\u2028c\u200Bd", "a b c\u200Bd"},
      {"<a title='\u00E9\u3000'>\u00E9</a>", "\u00E9"},
      {"", ""},
  };
  // Streaming the input makes a failing case name the HTML it came from.
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(WebFetch, RefusesBeforeAnyRequest) {
  struct Case {
    json args;
    std::string error;
  };
  const std::string scheme = "URL must start with http:// or https://";
  const std::string local = "Cannot fetch localhost URLs";
  // Non-object args, a non-string url and a wrong key all count as missing. The scheme check is
  // case sensitive. The localhost check ignores case and matches anywhere in the URL, even in the
  // path or query.
  const Case cases[] = {
      {nullptr, "Missing 'url' argument"},
      {json::array({"http://example.com"}), "Missing 'url' argument"},
      {{{"url", 5}}, "Missing 'url' argument"},
      {{{"link", "http://example.com"}}, "Missing 'url' argument"},
      {{{"url", ""}}, scheme},
      {{{"url", "ftp://example.com/x"}}, scheme},
      {{{"url", "HTTP://example.com/"}}, scheme},
      {{{"url", "example.com"}}, scheme},
      {{{"url", "http://LocalHost/x"}}, local},
      {{{"url", "http://127.0.0.1:8080/"}}, local},
      {{{"url", "https://example.com/a/0.0.0.0/b"}}, local},
      {{{"url", "https://example.com/?q=LOCALHOST"}}, local},
  };
  // With no server here, each result must be the bare error object, with no url key.
  for (const Case& c : cases) EXPECT_EQ(web_fetch(c.args), json({{"error", c.error}})) << c.args;
}

class WebFetchServed : public ::testing::Test {
 protected:
  WebFetchServed()
      : server_([this](const HttpServerRequest& req) { return answer(req); }, "127.0.0.2") {}

  // Any path not listed, such as /missing, falls through to the 404 page.
  HttpServerResponse answer(const HttpServerRequest& req) {
    const std::string& p = req.path;
    if (p.starts_with("/r/")) {  // /r/N redirects N times before the plain page
      // For /r/5 the chain is /r/4, /r/3, /r/2, /r/1, then /plain: five redirects in all.
      int n = std::stoi(p.substr(3));
      return redirect_response(n <= 1 ? "/plain" : "/r/" + std::to_string(n - 1));
    }
    if (p == "/plain") return text_response(200, "plain <b>text</b>", "text/plain; charset=utf-8");
    if (p == "/json") return text_response(200, "{\"a\": [1, 2]}\n", "application/json");
    if (p == "/untyped") return text_response(200, "<p>kept as is</p>", "");
    if (p == "/html") return text_response(200, "<h1>Title</h1>\n<p>Body &amp; more</p>", "text/html");
    if (p == "/html-caps") return text_response(200, "<p>x</p>", "TEXT/HTML");
    if (p == "/image" || p == "/pdf") {
      auto r = text_response(200, std::string(100000, 'x'), p == "/image" ? "image/png" : "application/pdf");
      r.cut_after = 10;  // a client that read the body would stall here
      return r;
    }
    if (p == "/gzip") {
      // 30000 bytes, so the decoded text overruns the 20000-character cut that the other cases
      // also expect.
      auto r = text_response(200, std::string(30000, 'g'), "text/plain");
      r.gzip = true;
      return r;
    }
    if (p == "/gone") return redirect_response("/missing");
    if (p == "/reset") {
      // The reset comes after 100 bytes, so the failure happens while reading the body rather than
      // while connecting.
      auto r = text_response(200, std::string(100000, 'r'));
      r.cut_after = 100;
      r.cut = HttpServerResponse::Cut::Reset;
      return r;
    }
    if (p == "/body") return text_response(200, body_);
    return text_response(404, "not found page");
  }

  std::string url(std::string_view path) const { return server_.url(path); }
  json fetch(std::string_view path) { return web_fetch({{"url", url(path)}}); }
  // The handler reads body_ when the request arrives, so it must be set before the fetch.
  json fetch_body(std::string body, std::string_view path = "/body") {
    body_ = std::move(body);
    return fetch(path);
  }

  std::string body_;
  HttpServer server_;  // last: stops before the body it serves goes away
};

TEST_F(WebFetchServed, PlainJsonAndUntypedBodiesPassThrough) {
  EXPECT_EQ(fetch("/plain"), json({{"content", "plain <b>text</b>"},
                                   {"content_type", "text/plain; charset=utf-8"},
                                   {"truncated", false},
                                   {"url", url("/plain")}}));
  EXPECT_EQ(fetch("/json")["content"], "{\"a\": [1, 2]}\n");
  // An empty Content-Type is reported as text/plain, and the body is returned unconverted.
  json untyped = fetch("/untyped");
  EXPECT_EQ(untyped["content"], "<p>kept as is</p>");
  EXPECT_EQ(untyped["content_type"], "text/plain");

  // The server records every request; the first is the /plain fetch, whose method and User-Agent
  // header are checked.
  auto reqs = server_.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("User-Agent"), "QuillHarbour/0.12.4 (coding-assistant)");
}

TEST_F(WebFetchServed, HtmlIsReducedToText) {
  json got = fetch("/html");
  EXPECT_EQ(got["content"], "Title Body &amp; more");
  EXPECT_EQ(got["content_type"], "text/html");
}

TEST_F(WebFetchServed, RefusesContentTypesWithoutTextOrJson) {
  for (const auto& [path, type] : {std::pair{"/image", "image/png"}, {"/pdf", "application/pdf"},
                                   {"/html-caps", "TEXT/HTML"}}) {
    // Types are compared without folding case, so TEXT/HTML is refused just like an image; these
    // refusals carry the url.
    EXPECT_EQ(fetch(path), json({{"error", std::string("Cannot process content type: ") + type},
                                 {"url", url(path)}}));
  }
}

TEST_F(WebFetchServed, FollowsFiveRedirectsAndReportsTheRequestedUrl) {
  json five = fetch("/r/5");
  EXPECT_EQ(five["content"], "plain <b>text</b>");
  // url stays the requested address, not the /plain page the chain ends on.
  EXPECT_EQ(five["url"], url("/r/5"));

  json six = fetch("/r/6");
  ASSERT_TRUE(six.contains("error")) << six;
  // Only the prefix is fixed; the rest of the message comes from the HTTP client.
  EXPECT_TRUE(six["error"].get<std::string>().starts_with("Failed to fetch " + url("/r/6") +
                                                          ": Too Many Redirects: "))
      << six;
}

TEST_F(WebFetchServed, DecodesGzip) {
  json got = fetch("/gzip");
  EXPECT_EQ(got["content"], std::string(20000, 'g'));
  EXPECT_EQ(got["truncated"], true);
}

TEST_F(WebFetchServed, StatusFailuresNameTheAddressReached) {
  // The message names the requested URL, then the URL that answered, and after a redirect also
  // where it came from.
  EXPECT_EQ(fetch("/missing"),
            json({{"error", "Failed to fetch " + url("/missing") + ": " + url("/missing") +
                                ": status code 404"}}));
  EXPECT_EQ(fetch("/gone"),
            json({{"error", "Failed to fetch " + url("/gone") + ": " + url("/missing") +
                                ": status code 404 (redirected from " + url("/gone") + ")"}}));
}

TEST_F(WebFetchServed, ReadFailures) {
  json reset = fetch("/reset");
  EXPECT_TRUE(reset["error"].get<std::string>().starts_with("Failed to read response: ")) << reset;
  // Read failures carry only the error key, unlike content-type refusals.
  EXPECT_EQ(reset.size(), 1u);

  // A body of exactly MAX_FETCH_BODY_BYTES is still read and then cut to MAX_FETCH_TEXT_BYTES; one
  // byte more fails outright.
  json exact = fetch_body(std::string(MAX_FETCH_BODY_BYTES, 'e'));
  EXPECT_EQ(exact["content"], std::string(MAX_FETCH_TEXT_BYTES, 'e'));
  EXPECT_EQ(exact["truncated"], true);

  EXPECT_EQ(fetch_body(std::string(MAX_FETCH_BODY_BYTES + 1, 'e')),
            json({{"error", "Failed to read response: response too big: more than 10485760 bytes"}}));
}

TEST_F(WebFetchServed, ConnectionFailure) {
  // A bound socket that does not listen refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
  // sin_port is zero, so the kernel picks a free port; getsockname reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string u = "http://127.0.0.2:" + std::to_string(ntohs(addr.sin_port)) + "/";
  json got = web_fetch({{"url", u}});
  ::close(fd);
  EXPECT_TRUE(got["error"].get<std::string>().starts_with("Failed to fetch " + u +
                                                          ": Connection Failed: "))
      << got;
}

TEST_F(WebFetchServed, TextIsMadeValidThenCutOnACharacterBoundary) {
  // A lone 0xff byte and an unfinished three-byte sequence each become one U+FFFD.
  EXPECT_EQ(fetch_body("a\xff" "b\xe2\x82")["content"], "a\uFFFD" "b\uFFFD");

  struct Case {
    std::string body, content;
    bool truncated;
  };
  const std::string a19999(19999, 'a');
  const Case cases[] = {
      {std::string(20000, 'a'), std::string(20000, 'a'), false},
      {std::string(20001, 'a'), std::string(20000, 'a'), true},
      // Byte 20000 lies inside the two-byte character: the cut falls before it.
      {a19999 + "\u00E9", a19999, true},
      // 20000 bytes on the wire, but each bad byte becomes three: the cut counts the text.
      {std::string(19998, 'a') + "\xff\xff", std::string(19998, 'a'), true},
  };
  for (const Case& c : cases) {
    json got = fetch_body(c.body);
    // The body size names the failing case.
    EXPECT_EQ(got["content"], c.content) << c.body.size();
    EXPECT_EQ(got["truncated"], c.truncated) << c.body.size();
  }
}

}  // namespace
}  // namespace qh::tools
