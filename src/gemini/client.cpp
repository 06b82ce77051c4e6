#include "gemini/client.h"

#include <cstdlib>
#include <thread>

#include "core/http.h"
#include "core/text.h"

namespace qh::gemini {

using namespace std::chrono;

RateLimiter::RateLimiter(std::uint32_t per_minute, std::uint32_t per_day, core::MonotonicClock clock)
    : requests_per_minute(per_minute), requests_per_day(per_day), clock_(std::move(clock)) {}

steady_clock::time_point RateLimiter::now() const { return core::now_of(clock_); }

namespace {
// Age of an entry; an entry later than now counts as age 0.
nanoseconds age(steady_clock::time_point now, steady_clock::time_point t) {
  return now > t ? duration_cast<nanoseconds>(now - t) : nanoseconds(0);
}
}  // namespace

void RateLimiter::prune() {
  auto n = now();
  // Entries are appended in time order, so the aged-out ones are at the front.
  while (!minute_requests.empty() && age(n, minute_requests.front()) >= seconds(60)) minute_requests.pop_front();
  while (!day_requests.empty() && age(n, day_requests.front()) >= seconds(86400)) day_requests.pop_front();
}

std::optional<nanoseconds> RateLimiter::wait_time() {
  prune();
  if (day_requests.size() >= requests_per_day) return std::nullopt;
  if (!minute_requests.empty() && minute_requests.size() >= requests_per_minute) {
    auto a = age(now(), minute_requests.front());
    return a >= seconds(60) ? nanoseconds(0) : nanoseconds(seconds(60)) - a;
  }
  return nanoseconds(0);
}

bool RateLimiter::has_room() {
  prune();
  return minute_requests.size() < requests_per_minute && day_requests.size() < requests_per_day;
}

void RateLimiter::record_request() {
  auto n = now();
  minute_requests.push_back(n);
  day_requests.push_back(n);
}

std::uint32_t RateLimiter::remaining_today() {
  prune();
  return day_requests.size() >= requests_per_day ? 0 : requests_per_day - static_cast<std::uint32_t>(day_requests.size());
}

namespace {

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  return url.size() >= scheme.size() && core::ascii_iequals(url.substr(0, scheme.size()), scheme);
}

// Four decimal parts without leading zeros (a leading zero can be read as octal), the first 127.
bool is_loopback_ipv4(std::string_view host) {
  for (int index = 0; index < 4; ++index) {
    const std::size_t dot = host.find('.');
    if ((index < 3) != (dot != std::string_view::npos)) return false;
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (index == 0 && value != 127)) return false;
    host.remove_prefix(index < 3 ? dot + 1 : host.size());
  }
  return true;
}

// The authority of an http address names a loopback host, optionally with a port, and nothing
// else (no user part, no escapes that could hide another host).
bool is_loopback_authority(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return host == "[::1]" || core::ascii_iequals(host, "localhost") || is_loopback_ipv4(host);
}

}  // namespace

core::Result<std::string> api_base_url() {
  const char* v = std::getenv("QUILLHARBOUR_API_BASE");
  if (!v || !*v) return std::string("https://generativelanguage.googleapis.com/v1beta/models");
  std::string_view base(v);
  // The key travels in the query, so it may cross the network only encrypted.
  if (starts_with_scheme(base, "https://")) return std::string(base);
  if (starts_with_scheme(base, "http://") && is_loopback_authority(base.substr(7))) return std::string(base);
  return core::fail(
      "Bad URL: QUILLHARBOUR_API_BASE must be an https address; http is accepted only for a loopback host "
      "(127.0.0.0/8, localhost, [::1])");
}

GeminiClient::GeminiClient(std::string key, core::MonotonicClock clock)
    : api_key(std::move(key)), sleep([](nanoseconds d) { std::this_thread::sleep_for(d); }) {
  for (const auto& row : MODEL_TABLE) limiters.emplace_back(row.requests_per_minute, row.requests_per_day, clock);
}

core::Result<GenerateResponse> GeminiClient::generate_content(Model model, const GenerateRequest& request) {
  RequestOutcome outcome = attempt(model, request);
  if (auto* failure = std::get_if<RequestFailure>(&outcome)) return core::fail(std::move(failure->text));
  return std::get<GenerateResponse>(std::move(outcome));
}

RequestOutcome GeminiClient::attempt(Model model, const GenerateRequest& request) {
  RequestOutcome outcome = exchange(model, request);
  // The key travels in the query, and a reply may echo it in any field: no failure text, whatever
  // its cause, may carry it.
  if (auto* failure = std::get_if<RequestFailure>(&outcome); failure && !api_key.empty())
    core::replace_all(failure->text, api_key, "***");
  return outcome;
}

namespace {

RequestFailure failure_of(FailureSource source, std::string text, std::uint32_t status = 0) {
  return RequestFailure{source, status, std::move(text)};
}

// The source of a failed exchange: only an address we cannot use is decided here.
FailureSource source_of(const core::HttpFailure& failure) {
  switch (failure.kind) {
    case core::HttpFailureKind::Status: return FailureSource::Status;
    case core::HttpFailureKind::InvalidUrl: return FailureSource::Local;
    default: return FailureSource::Transfer;
  }
}

}  // namespace

RequestOutcome GeminiClient::exchange(Model model, const GenerateRequest& request) {
  const auto abandoned = [&] { return abandon && abandon(); };
  if (abandoned()) return failure_of(FailureSource::Local, std::string(ABANDONED_REQUEST));
  RateLimiter& lim = limiter(model);
  auto wait = lim.wait_time();
  if (!wait) return failure_of(FailureSource::Local, std::string(display_name(model)) + " daily limit exhausted");
  if (*wait >= seconds(1)) sleep(*wait);

  auto base = api_base_url();
  if (!base) return failure_of(FailureSource::Local, "API request failed: " + base.error());

  std::string body;
  try {
    body = request.body();
  } catch (const std::exception& e) {
    return failure_of(FailureSource::Local, std::string("Serialize error: ") + e.what());
  }

  core::HttpRequest http;
  http.method = "POST";
  http.url = *base + "/" + std::string(api_id(model)) + ":generateContent?key=" + api_key;
  http.headers = {{"Content-Type", "application/json"}};
  http.body = std::move(body);
  http.timeout_secs = REQUEST_TIMEOUT_SECS;
  http.abandon = abandon;
  core::HttpResult res = core::http_request(http);
  if (abandoned()) return failure_of(FailureSource::Local, std::string(ABANDONED_REQUEST));
  if (!res.ok) {
    const FailureSource source = source_of(res.failure);
    const auto status = source == FailureSource::Status ? static_cast<std::uint32_t>(res.failure.head.status) : 0u;
    // A time-out or reset while the body was arriving shows as a reading failure; it is still the
    // transfer that broke.
    if (res.failure.kind == core::HttpFailureKind::Body)
      return failure_of(source, "Failed to parse response: " + res.failure.text);
    return failure_of(source, "API request failed: " + res.failure.text, status);
  }

  auto parsed = parse_response(res.body);
  if (!parsed)
    return failure_of(FailureSource::Unreadable, "Failed to parse response: Failed to read JSON: " + parsed.error());
  if (parsed->error) {
    const ApiError& e = *parsed->error;
    std::string text = e.message ? *e.message : e.status ? *e.status : "Unknown API error";
    return failure_of(FailureSource::ApiError, "API error: " + text, e.code.value_or(0));
  }
  lim.record_request();
  return std::move(parsed).value();
}

std::pair<std::vector<std::string>, std::vector<FunctionCall>> extract_texts_and_calls(
    const std::vector<Candidate>& candidates) {
  std::pair<std::vector<std::string>, std::vector<FunctionCall>> out;
  for (const auto& c : candidates) {
    if (!c.content) continue;
    for (const auto& p : c.content->parts) {
      if (p.kind == Part::Kind::Text)
        out.first.push_back(p.text);
      else if (p.kind == Part::Kind::FunctionCall)
        out.second.push_back(p.function_call);
    }
  }
  return out;
}

namespace {

// The service refuses a part whose "data" is unset: a text part with an empty text and nothing
// beside it. A signature beside it is data the model wants back.
bool holds_only_an_empty_text(const Part& part) {
  return part.kind == Part::Kind::Text && part.text.empty() && !part.thought_signature;
}

}  // namespace

std::optional<Content> reply_to_keep(const std::vector<Candidate>& candidates) {
  if (candidates.empty() || !candidates.front().content) return std::nullopt;
  Content kept;
  kept.role = "model";
  for (const Part& part : candidates.front().content->parts)
    if (!holds_only_an_empty_text(part)) kept.parts.push_back(part);
  if (kept.parts.empty()) return std::nullopt;
  return kept;
}

}  // namespace qh::gemini
