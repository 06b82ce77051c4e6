#pragma once
// One generateContent request at a time, under the per-model request limits.
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "gemini/model.h"
#include "gemini/request.h"

namespace qh::gemini {

class RateLimiter {
 public:
  RateLimiter(std::uint32_t per_minute, std::uint32_t per_day, core::MonotonicClock clock = nullptr);

  void prune();
  // nullopt: used up for the day; otherwise the wait (possibly zero).
  std::optional<std::chrono::nanoseconds> wait_time();
  bool has_room();
  void record_request();
  // requests_per_day minus the day entries, never below 0 (prunes first).
  std::uint32_t remaining_today();

  std::uint32_t requests_per_minute;
  std::uint32_t requests_per_day;
  std::deque<std::chrono::steady_clock::time_point> minute_requests;
  std::deque<std::chrono::steady_clock::time_point> day_requests;

 private:
  std::chrono::steady_clock::time_point now() const;
  core::MonotonicClock clock_;
};

// The endpoint base; QUILLHARBOUR_API_BASE replaces it when set and not empty. The override must
// be https, or http to a loopback host (127.0.0.0/8, localhost, [::1]); anything else fails with
// a text that names the variable and shows nothing of its value.
core::Result<std::string> api_base_url();
inline constexpr long REQUEST_TIMEOUT_SECS = 120;
// The failure of a request refused or abandoned because `abandon` answered true.
inline constexpr std::string_view ABANDONED_REQUEST = "Request abandoned: the session has ended";

// What made a request fail. Callers choose between retry, fallback and giving up by this, never by
// the words or digits of the text, which quote the reader, the transfer library and the service.
enum class FailureSource {
  Local,       // decided here: the day limit, the body, the address, an abandoned request
  Status,      // the service answered with a status of 400 or above (`status`)
  Transfer,    // the exchange broke: no connection, a time-out, a reset, TLS, a redirect loop
  Unreadable,  // the reply is not a response we can read
  ApiError,    // the reply holds an "error" object (`status`: its "code", 0 when it has none)
};

struct RequestFailure {
  FailureSource source = FailureSource::Local;
  std::uint32_t status = 0;
  std::string text;  // what generate_content fails with
};

// A response, or why there is none.
using RequestOutcome = std::variant<GenerateResponse, RequestFailure>;

class GeminiClient {
 public:
  explicit GeminiClient(std::string api_key, core::MonotonicClock clock = nullptr);

  // Every failure text has each occurrence of api_key replaced by "***".
  core::Result<GenerateResponse> generate_content(Model model, const GenerateRequest& request);
  // The same request, with the source of a failure kept beside its text.
  RequestOutcome attempt(Model model, const GenerateRequest& request);

  RateLimiter& limiter(Model m) { return limiters[index_of(m)]; }

  std::string api_key;
  std::vector<RateLimiter> limiters;
  // Sleeps for waits of a second or more; replaceable in tests.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // When set, asked before each request and while it runs: true sends nothing more and abandons
  // the exchange in flight (ABANDONED_REQUEST).
  std::function<bool()> abandon;

 private:
  // attempt before the key is taken out of its failure text.
  RequestOutcome exchange(Model model, const GenerateRequest& request);
};

std::pair<std::vector<std::string>, std::vector<FunctionCall>> extract_texts_and_calls(
    const std::vector<Candidate>& candidates);

// The first candidate's content as the conversation keeps it: with the role "model" and without
// the parts that hold only an empty text, which the service refuses in a later request (as it
// refuses a content with no parts: then there is nothing to keep).
std::optional<Content> reply_to_keep(const std::vector<Candidate>& candidates);

}  // namespace qh::gemini
