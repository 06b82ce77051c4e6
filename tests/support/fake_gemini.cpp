/*
 * Serves scripted replies from a loopback HTTP server: its handler records each request as an
 * exchange, then answers with the next queued reply. mu_ guards the queue and the exchange list,
 * which the handler and the test's push and read calls share. The constructor points
 * QUILLHARBOUR_API_BASE at the server; the destructor restores that variable first, then stops the
 * server.
 */
#include "support/fake_gemini.h"

#include <gtest/gtest.h>

#include "support/schema_check.h"

namespace qh::test {

namespace {
constexpr std::string_view kPrefix = "/v1beta/models/";
}

FakeGemini::FakeGemini() {
  server_ = std::make_unique<HttpServer>([this](const HttpServerRequest& req) {
    GeminiExchange ex;
    std::string_view path = req.path;
    // Example: "/v1beta/models/gemini-x:generateContent?key=abc" gives model "gemini-x" and key
    // "abc"; the key runs to the end of the path, and a path without a colon puts everything after
    // the prefix into model.
    if (path.substr(0, kPrefix.size()) == kPrefix) path.remove_prefix(kPrefix.size());
    auto colon = path.find(':');
    ex.model = std::string(path.substr(0, colon));
    if (auto k = path.find("?key="); k != std::string_view::npos) ex.key = std::string(path.substr(k + 5));
    ex.body = req.body;
    // Declarations the service would refuse fail the request as it does, and the test.
    const std::string refused = refused_declaration(nlohmann::json::parse(req.body, nullptr, false));
    std::lock_guard lock(mu_);
    // Recorded before the check, so a refused request still shows up in exchanges().
    exchanges_.push_back(std::move(ex));
    if (!refused.empty()) {
      ADD_FAILURE() << "the service would refuse this request: " << refused;
      return text_response(400, nlohmann::json{{"error", {{"code", 400}, {"message", refused}}}}.dump(), "application/json");
    }
    // An empty script gives a 500 and nothing is removed, so every further request gets the same
    // answer.
    if (script_.empty()) return text_response(500, R"({"error":{"message":"script exhausted"}})", "application/json");
    HttpServerResponse r = std::move(script_.front());
    script_.pop_front();
    return r;
  });
  env_ = std::make_unique<ScopedEnv>("QUILLHARBOUR_API_BASE", base_url().c_str());
}

FakeGemini::~FakeGemini() {
  env_.reset();
  server_.reset();
}

std::string FakeGemini::base_url() const { return server_->url("/v1beta/models"); }

void FakeGemini::push(HttpServerResponse reply) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(reply));
}

void FakeGemini::push_json(const nlohmann::json& body, int status) {
  push(text_response(status, body.dump(), "application/json"));
}

// Unsigned division rounds down and thoughts take the rest, so the parts add up to the total: 100
// gives 50/25/25, and 7 gives 3/1/3.
void FakeGemini::push_parts(const nlohmann::json& parts, unsigned total_tokens) {
  push_json({{"candidates", {{{"content", {{"role", "model"}, {"parts", parts}}}, {"finishReason", "STOP"}}}},
             {"usageMetadata",
              {{"promptTokenCount", total_tokens / 2},
               {"candidatesTokenCount", total_tokens / 4},
               {"totalTokenCount", total_tokens},
               {"thoughtsTokenCount", total_tokens - total_tokens / 2 - total_tokens / 4}}}});
}

void FakeGemini::push_text(const std::string& text, unsigned total_tokens) {
  push_parts(nlohmann::json::array({{{"text", text}}}), total_tokens);
}

void FakeGemini::push_calls(const std::vector<std::pair<std::string, nlohmann::json>>& calls, unsigned total_tokens) {
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& [name, args] : calls) parts.push_back({{"functionCall", {{"name", name}, {"args", args}}}});
  push_parts(parts, total_tokens);
}

void FakeGemini::push_status(int status) {
  push(text_response(status, R"({"error":{"code":)" + std::to_string(status) + R"(,"message":"refused"}})",
                     "application/json"));
}

// Returns a copy taken under the lock, so the caller can iterate while the server keeps recording.
std::vector<GeminiExchange> FakeGemini::exchanges() const {
  std::lock_guard lock(mu_);
  return exchanges_;
}

}  // namespace qh::test
