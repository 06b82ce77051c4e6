/*
 * Integration tests that drive GeminiClient against a local FakeGemini server and inspect both the
 * client's results and what the fake received. Each test scripts the fake's replies, then calls
 * generate_content, which returns the response or an error text, or attempt, which returns a
 * variant holding a RequestFailure with its source and status. The client's per-model RateLimiter
 * is read back to check that only successful calls are recorded. Environment overrides of
 * QUILLHARBOUR_API_BASE steer the client's target URL, and an injected clock and sleep function
 * make rate-limit waits observable without real time passing.
 */
#include <gtest/gtest.h>

#include <variant>

#include "gemini/client.h"
#include "support/fake_gemini.h"

namespace qh::gemini {
namespace {

using test::FakeGemini;
using namespace std::chrono;

// The API key the client is built with; several tests assert that it never appears in any failure
// text.
constexpr const char* kKey = "sekret-KEY-123";

GenerateRequest simple_request() {
  return GenerateRequest::make("sys", {Content::user({Part::make_text("hi")})}, std::nullopt, Model::Gemini3Flash, 4096,
                               0.7f);
}

// Counts the entries in the model's day window, which gives the number of requests the client has
// recorded for that model.
std::size_t recorded(GeminiClient& c, Model m) { return c.limiter(m).day_requests.size(); }

TEST(GeminiClientServed, SuccessPostsTheBodyAndRecords) {
  FakeGemini fake;
  fake.push_text("hello");
  GeminiClient client(kKey);
  auto req = simple_request();
  auto r = client.generate_content(Model::Gemini3Flash, req);
  ASSERT_TRUE(r) << r.error();
  auto [texts, calls] = extract_texts_and_calls(r->candidates);
  EXPECT_EQ(texts, std::vector<std::string>{"hello"});
  ASSERT_TRUE(r->usage_metadata);
  EXPECT_EQ(r->usage_metadata->total_token_count, 100u);
  EXPECT_EQ(recorded(client, Model::Gemini3Flash), 1u);

  auto ex = fake.exchanges();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].model, "gemini-3-flash-preview");
  EXPECT_EQ(ex[0].key, kKey);
  EXPECT_EQ(ex[0].body, req.body());
  auto reqs = fake.server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The key travels as a query parameter in the path, which is why failure texts must be checked
  // for it separately.
  EXPECT_EQ(reqs[0].path, std::string("/v1beta/models/gemini-3-flash-preview:generateContent?key=") + kKey);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
}

TEST(GeminiClientServed, FailuresAreTextsWithTheirSourceAndNeverRecorded) {
  struct Case {
    std::function<void(FakeGemini&)> script;
    std::string expected;  // whole text, or a prefix when it ends with "*"
    FailureSource source;
    std::uint32_t status = 0;
  };
  // Wraps a raw body, which need not be a JSON object, as a status-200 reply so that unparsable
  // bodies can be served.
  const auto served = [](std::string body) {
    return [body](FakeGemini& f) { f.push(test::text_response(200, body, "application/json")); };
  };
  // The status is taken from an HTTP error code or from the error object's "code" field and stays
  // 0 when neither is present. A message is preferred over the error's "status", an empty message
  // is kept as it is, and an empty error object falls back to "Unknown API error".
  const Case cases[] = {
      {[](FakeGemini& f) { f.push_status(429); }, "API request failed: status code 429", FailureSource::Status, 429},
      {[](FakeGemini& f) { f.push_status(503); }, "API request failed: status code 503", FailureSource::Status, 503},
      {[](FakeGemini& f) { f.push_json({{"error", {{"code", 400}, {"status", "INVALID_ARGUMENT"}}}}); },
       "API error: INVALID_ARGUMENT", FailureSource::ApiError, 400},
      {[](FakeGemini& f) { f.push_json({{"error", {{"message", "bad things"}, {"status", "X"}}}}); }, "API error: bad things",
       FailureSource::ApiError},
      {[](FakeGemini& f) { f.push_json({{"error", {{"message", ""}}}}); }, "API error: ", FailureSource::ApiError},
      {[](FakeGemini& f) { f.push_json({{"error", nlohmann::json::object()}}); }, "API error: Unknown API error",
       FailureSource::ApiError},
      {served("not json"), "Failed to parse response: Failed to read JSON: expected ident at line 1 column 2",
       FailureSource::Unreadable},
      {[](FakeGemini& f) { f.push_json({{"candidates", {{{"content", {{"role", "model"}}}}}}}); },
       "Failed to parse response: Failed to read JSON: missing field `parts`*", FailureSource::Unreadable},
      {served("[]"),
       "Failed to parse response: Failed to read JSON: invalid length 1, expected struct GenerateResponse with 3 elements "
       "at line 1 column 2",
       FailureSource::Unreadable},
      {[](FakeGemini& f) {
         // The reply is cut off after 5 bytes with a connection reset, so reading the body fails
         // mid-transfer and the failure source is Transfer rather than Unreadable.
         test::HttpServerResponse cut = test::text_response(200, R"({"candidates":[]})", "application/json");
         cut.cut_after = 5;
         cut.cut = test::HttpServerResponse::Cut::Reset;
         f.push(std::move(cut));
       },
       "Failed to parse response: error reading response: *", FailureSource::Transfer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    FakeGemini fake;
    // The script runs twice because each case makes two requests, one through generate_content and
    // one through attempt, and each request consumes one scripted reply.
    c.script(fake);
    c.script(fake);
    GeminiClient client(kKey);
    auto r = client.generate_content(Model::Gemini3Flash, simple_request());
    ASSERT_FALSE(r);
    // rfind(prefix, 0) returns 0 only when the error text starts with the prefix, so it acts as a
    // starts-with check.
    if (c.expected.back() == '*')
      EXPECT_EQ(r.error().rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u) << r.error();
    else
      EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(r.error().find(kKey), std::string::npos);

    auto outcome = client.attempt(Model::Gemini3Flash, simple_request());
    const auto* failure = std::get_if<RequestFailure>(&outcome);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->source, c.source);
    EXPECT_EQ(failure->status, c.status);
    // The failure text from attempt must match the error string from generate_content exactly, so
    // both calls report a failure the same way.
    EXPECT_EQ(failure->text, r.error());
    // Neither failed call leaves an entry in the day window.
    EXPECT_EQ(recorded(client, Model::Gemini3Flash), 0u);
  }
}

TEST(GeminiClientServed, ReplyThatEchoesTheKeyGivesAFailureTextWithoutIt) {
  struct Case {
    std::string key;
    nlohmann::json reply;  // served with status 200
    std::string expected;
    bool prefix = false;   // `expected` is the text's beginning only
  };
  const std::string key = kKey;
  // Each occurrence of the key is replaced with "***". With key "*", "a*b**" becomes a + *** + b +
  // ****** = "a***b******". With key "**", the scan runs left to right without overlap, so "*****"
  // gives *** + *** + the leftover * = 7 stars.
  const Case cases[] = {
      {key, {{"usageMetadata", {{"totalTokenCount", key}}}},
       "Failed to parse response: Failed to read JSON: invalid type: string \"***\", expected u32", true},
      {key, {{"error", {{"message", "key " + key + " is not valid; " + key}}}},
       "API error: key *** is not valid; ***"},
      {key, {{"error", {{"status", key}}}}, "API error: ***"},
      // A key that the replacement itself holds: each occurrence is replaced once, and it ends.
      {"*", {{"error", {{"message", "a*b**"}}}}, "API error: a***b******"},
      {"**", {{"error", {{"message", "*****"}}}}, "API error: *******"},
  };
  for (const auto& c : cases) {
    FakeGemini fake;
    fake.push_json(c.reply);
    GeminiClient client(c.key);
    auto r = client.generate_content(Model::Gemini3Flash, simple_request());
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(c.prefix ? r.error().substr(0, c.expected.size()) : r.error(), c.expected);
    // The absence check runs only for the real key, because with the star keys the replacement
    // itself contains the key.
    if (c.key == key) {
      EXPECT_EQ(r.error().find(key), std::string::npos) << r.error();
    }
  }
}

TEST(GeminiClientServed, NetworkFailureNamesTheKindWithoutTheKey) {
  std::string base;
  {
    // The fake is destroyed at the end of this scope, so the saved base URL points at a port that
    // no longer has a server, producing a connection failure.
    FakeGemini gone;
    base = gone.base_url();
  }
  test::ScopedEnv env("QUILLHARBOUR_API_BASE", base.c_str());
  GeminiClient client(kKey);
  auto r = client.generate_content(Model::Gemini25Flash, simple_request());
  ASSERT_FALSE(r);
  // Only the prefix is compared, because the failure kind may be followed by further detail.
  EXPECT_EQ(r.error().rfind("API request failed: Connection Failed", 0), 0u) << r.error();
  EXPECT_EQ(r.error().find(kKey), std::string::npos);
  auto outcome = client.attempt(Model::Gemini25Flash, simple_request());
  ASSERT_TRUE(std::holds_alternative<RequestFailure>(outcome));
  EXPECT_EQ(std::get<RequestFailure>(outcome).source, FailureSource::Transfer);
  EXPECT_EQ(recorded(client, Model::Gemini25Flash), 0u);
}

TEST(GeminiClientServed, FractionsTravelInTheirShortestForm) {
  FakeGemini fake;
  fake.push_text("ok");
  Content model_turn;
  model_turn.role = "model";
  model_turn.parts.push_back(
      Part::make_function_call("f", nlohmann::json{{"n", 1e-7}, {"m", nlohmann::json::array({0.25, 1e20, 3})}}));
  auto req = GenerateRequest::make("sys", {Content::user({Part::make_text("hi")}), model_turn}, std::nullopt,
                                   Model::Gemini3Flash, 4096, 1e-5f);
  GeminiClient client(kKey);
  ASSERT_TRUE(client.generate_content(Model::Gemini3Flash, req));
  auto ex = fake.exchanges();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_NE(ex[0].body.find(R"("args":{"m":[0.25,1e20,3],"n":1e-7})"), std::string::npos) << ex[0].body;
  // Temperature is a float, so 1e-5f widens to the double 9.999999747378752e-6, and that value is
  // written in its shortest form.
  EXPECT_NE(ex[0].body.find(R"("temperature":9.999999747378752e-6)"), std::string::npos) << ex[0].body;
}

TEST(GeminiClientServed, PlainHttpBaseOnlyForLoopbackHosts) {
  FakeGemini fake;
  // Everything after the last colon is the port followed by the path, so appending it to a
  // loopback base keeps the fake's path.
  const std::string port = fake.base_url().substr(fake.base_url().rfind(':') + 1);  // "PORT/v1beta/models"
  const std::vector<std::string> reach_the_fake = {
      "http://127.0.0.1:" + port,
      "HTTP://LocalHost:" + port,
  };
  for (const auto& base : reach_the_fake) {
    test::ScopedEnv env("QUILLHARBOUR_API_BASE", base.c_str());
    fake.push_text("ok");
    GeminiClient client(kKey);
    auto r = client.generate_content(Model::Gemini3Flash, simple_request());
    EXPECT_TRUE(r) << base << ": " << r.error();
  }
  // Each loopback base reached the fake exactly once.
  EXPECT_EQ(fake.exchanges().size(), reach_the_fake.size());

  // Accepted values are returned unchanged: https with any host, any address in 127/8, [::1],
  // localhost with no port, and a query or fragment after the host.
  const std::vector<std::string> accepted = {"https://example.invalid/v1beta/models", "http://127.255.0.9/x",
                                             "http://[::1]:8080/x", "http://localhost", "http://127.0.0.1?x#y"};
  for (const auto& base : accepted) {
    test::ScopedEnv env("QUILLHARBOUR_API_BASE", base.c_str());
    auto got = api_base_url();
    ASSERT_TRUE(got) << base;
    EXPECT_EQ(*got, base);
  }

  // Refused values include a non-loopback http host, loopback names used as a prefix or as
  // userinfo, octal, shortened or percent-encoded addresses, a bad port, a missing or non-http
  // scheme, and a single slash.
  const std::vector<std::string> refused = {
      "http://example.invalid/v1beta/models", "http://10.0.0.1:" + port, "http://127.0.0.1.example.invalid/",
      "http://127.0.0.1@example.invalid/",    "http://127.0.0.1:80@example.invalid/", "http://localhost.example.invalid/",
      "http://0177.0.0.1/",                   "http://127.1/", "http://127.0.0.1.1/", "http://[::2]/",
      "http://%31%32%37.0.0.1/",              "http://127.0.0.1:8x/", "127.0.0.1:" + port,
      "ftp://127.0.0.1/",                     "http:/127.0.0.1/",
  };
  for (const auto& base : refused) {
    test::ScopedEnv env("QUILLHARBOUR_API_BASE", base.c_str());
    GeminiClient client(kKey);
    auto r = client.generate_content(Model::Gemini3Flash, simple_request());
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(r.error(),
              "API request failed: Bad URL: QUILLHARBOUR_API_BASE must be an https address; http is accepted only "
              "for a loopback host (127.0.0.0/8, localhost, [::1])")
        << base;
    EXPECT_EQ(recorded(client, Model::Gemini3Flash), 0u);
  }
  // No refused base sent anything to the fake, and nothing was recorded against the model.
  EXPECT_EQ(fake.exchanges().size(), reach_the_fake.size());
}

TEST(GeminiClientServed, WaitsOnlyForWholeSecondsAndStopsAtTheDayLimit) {
  FakeGemini fake;
  auto now = steady_clock::time_point() + hours(100);
  // The clock is injected, and the replaced sleep both logs each wait and advances that clock, so
  // the waits are observable and deterministic.
  GeminiClient client(kKey, [&] { return now; });
  std::vector<nanoseconds> slept;
  client.sleep = [&](nanoseconds d) {
    slept.push_back(d);
    now += d;
  };
  RateLimiter& lim = client.limiter(Model::Gemini31Pro);
  // Rebuilds both windows with five requests at 1 s spacing. For example, fill_minute(59500)
  // records requests at 59.5, 58.5, 57.5, 56.5 and 55.5 s before now, and the clock is restored
  // after each record.
  auto fill_minute = [&](int oldest_ms) {
    lim.minute_requests.clear();
    lim.day_requests.clear();
    for (int i = 0; i < 5; ++i) {
      auto saved = now;
      now -= milliseconds(oldest_ms - i * 1000);
      lim.record_request();
      now = saved;
    }
  };
  // The oldest of five is 59.5 s old -> a wait of 0.5 s is not slept.
  fill_minute(59500);
  fake.push_json(nlohmann::json::object());
  ASSERT_TRUE(client.generate_content(Model::Gemini31Pro, simple_request()));
  EXPECT_TRUE(slept.empty());
  // The oldest is 58.5 s old -> the whole 1.5 s is slept.
  fill_minute(58500);
  fake.push_json(nlohmann::json::object());
  ASSERT_TRUE(client.generate_content(Model::Gemini31Pro, simple_request()));
  ASSERT_EQ(slept.size(), 1u);
  EXPECT_EQ(slept[0], nanoseconds(milliseconds(1500)));

  while (lim.day_requests.size() < 25) lim.record_request();
  auto before = fake.exchanges().size();
  auto r = client.generate_content(Model::Gemini31Pro, simple_request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Gemini 3.1 Pro daily limit exhausted");
  auto outcome = client.attempt(Model::Gemini31Pro, simple_request());
  ASSERT_TRUE(std::holds_alternative<RequestFailure>(outcome));
  // An exhausted daily allowance is reported as a Local failure.
  EXPECT_EQ(std::get<RequestFailure>(outcome).source, FailureSource::Local);
  // The refused calls never reached the fake, because the daily check stops them before any
  // request is sent.
  EXPECT_EQ(fake.exchanges().size(), before);
}

}  // namespace
}  // namespace qh::gemini
