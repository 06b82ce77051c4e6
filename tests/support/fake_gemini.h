#pragma once
// A scripted generateContent endpoint on loopback. While it lives, QUILLHARBOUR_API_BASE points
// the client at it. Replies are served in the order they were pushed; once the script runs out
// every request gets a 500, so a test that sends more than it expects fails visibly. A request
// whose function declarations the service would refuse gets its 400 and fails the test.
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.h"
#include "support/temp_dir.h"

namespace qh::test {

struct GeminiExchange {
  std::string model;  // API id from the path
  std::string key;    // the "key" query parameter
  std::string body;   // raw request body
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class FakeGemini {
 public:
  FakeGemini();
  ~FakeGemini();

  void push(HttpServerResponse reply);
  void push_json(const nlohmann::json& body, int status = 200);
  // A model reply with the given parts and usage counts (prompt, output, total, thoughts).
  void push_parts(const nlohmann::json& parts, unsigned total_tokens = 100);
  void push_text(const std::string& text, unsigned total_tokens = 100);
  void push_calls(const std::vector<std::pair<std::string, nlohmann::json>>& calls, unsigned total_tokens = 100);
  void push_status(int status);

  std::vector<GeminiExchange> exchanges() const;
  std::string base_url() const;
  HttpServer& server() { return *server_; }

 private:
  mutable std::mutex mu_;
  std::deque<HttpServerResponse> script_;
  std::vector<GeminiExchange> exchanges_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace qh::test
