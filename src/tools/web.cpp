/*
 * Fetches a web page for the model with one GET request and returns its body as text. URLs that
 * are not http(s), or that contain a local-host marker in any letter case, are refused. The
 * content type is judged from the response head inside a callback, so the body of a type that is
 * neither text nor JSON is never read. HTML bodies go through html_to_text, a single forward scan
 * that drops tags and the contents of skip-listed elements and collapses whitespace runs. The text
 * is then cut to MAX_FETCH_TEXT_BYTES at a character boundary.
 */
#include "tools/web.h"

#include <optional>

#include "core/http.h"
#include "core/text.h"
#include "tools/conventions.h"
#include "tools/tools.h"

namespace qh::tools {
namespace {

// `s` begins with `lower_name` when its letters A-Z are folded to lower case.
bool starts_with_folded(std::string_view s, std::string_view lower_name) {
  // Only `s` is folded, so `lower_name` must already be lower case.
  if (s.size() < lower_name.size()) return false;
  for (std::size_t i = 0; i < lower_name.size(); ++i)
    if (core::ascii_lower(s[i]) != lower_name[i]) return false;
  return true;
}

bool contains_folded(std::string_view haystack, std::string_view lower_needle) {
  // Tries every start position, so a marker matches wherever it sits in the URL and whatever its
  // letter case.
  for (std::size_t i = 0; i + lower_needle.size() <= haystack.size(); ++i)
    if (starts_with_folded(haystack.substr(i), lower_needle)) return true;
  return false;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Header values and curl's texts may hold any bytes; JSON needs valid UTF-8.
nlohmann::json fetch_error(const std::string& message) {
  return error_result(core::lossy_utf8(message));
}

}  // namespace

std::string html_to_text(std::string_view s) {
  const std::size_t n = s.size();
  std::string out;
  out.reserve(n / 2);
  bool in_tag = false;
  std::optional<std::string_view> skip;
  bool last_space = false;
  // Emits at most one space per run of whitespace or tag ends, and also closes any open tag.
  auto white_space = [&] {
    if (!last_space) out.push_back(' ');
    last_space = true;
    in_tag = false;
  };

  std::size_t i = 0;
  while (i < n) {
    if (!in_tag && !skip && s[i] == '<') {
      for (std::string_view name : HTML_SKIP_TAGS) {
        // The name is only a prefix: "<script src=...>", "<SCRIPT>" and "<styles>" all match.
        if (n - i >= 1 + name.size() && starts_with_folded(s.substr(i + 1), name)) {
          in_tag = true;
          skip = name;
          break;
        }
      }
      // Once a skip tag matches, skip mode consumes everything up to the matching close tag,
      // including the rest of the opening tag.
      if (skip) {
        ++i;
        continue;
      }
    }
    if (skip) {
      const std::size_t len = skip->size();
      // The close tag must be exactly "</name>" with no spaces, in any case. For "script",
      // "</SCRIPT>" is 9 bytes, which is len + 3. The bound keeps the index of '>' inside the
      // input.
      if (i + 2 + len < n && s[i] == '<' && s[i + 1] == '/' &&
          starts_with_folded(s.substr(i + 2), *skip) && s[i + 2 + len] == '>') {
        i += len + 3;
        in_tag = false;
        skip.reset();
      } else {
        ++i;
      }
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '<') {
      in_tag = true;
      ++i;
    } else if (c == '>') {
      white_space();
      ++i;
    } else if (in_tag) {
      ++i;
    } else if (c < 0x80) {
      if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') {
        white_space();
      } else {
        out.push_back(static_cast<char>(c));
        last_space = false;
      }
      ++i;
    } else {
      // Non-ASCII text is decoded so that Unicode whitespace also collapses; any other character
      // is copied as its original bytes.
      char32_t cp = 0;
      const std::size_t len = core::decode_char(s, i, cp);
      if (core::is_white_space(cp)) {
        white_space();
      } else {
        out.append(s.substr(i, len));
        last_space = false;
      }
      i += len;
    }
  }
  // Collapsing leaves at most one space at each end, so one erase on each side suffices.
  if (!out.empty() && out.front() == ' ') out.erase(0, 1);
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

ToolResultValue web_fetch(const nlohmann::json& args) {
  std::optional<std::string> url_arg = text_arg(args, "url");
  if (!url_arg) return missing_arg("url");
  const std::string& url = *url_arg;

  // The scheme test is case-sensitive.
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return error_result("URL must start with http:// or https://");
  for (std::string_view marker : LOCAL_HOST_MARKERS)
    if (contains_folded(url, marker)) return error_result("Cannot fetch localhost URLs");

  core::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"User-Agent", std::string(USER_AGENT)}};
  request.timeout_secs = FETCH_TIMEOUT_SECS;
  request.max_body_bytes = MAX_FETCH_BODY_BYTES;

  std::string content_type;
  bool refused_type = false;
  core::HttpResult response = core::http_request(request, [&](const core::HttpResponseHead& head) {
    // Without a Content-Type header, DEFAULT_CONTENT_TYPE is used for both the test and the
    // result.
    content_type = head.header("Content-Type").value_or(std::string(DEFAULT_CONTENT_TYPE));
    // This is a plain substring test. "text/html; charset=utf-8" and "application/json" pass,
    // while "image/png" is refused.
    refused_type = !contains(content_type, "text") && !contains(content_type, "json");
    return !refused_type;  // a refused type's body is not read
  });

  if (!response.ok) {
    const core::HttpFailure& f = response.failure;
    switch (f.kind) {
      case core::HttpFailureKind::Status: {
        // Names the final URL after any redirects, plus the requested URL when it differs through
        // a redirect.
        std::string cause = f.head.url + ": status code " + std::to_string(f.head.status);
        if (f.head.redirected) cause += " (redirected from " + url + ")";
        return fetch_error("Failed to fetch " + url + ": " + cause);
      }
      case core::HttpFailureKind::Body:
        return fetch_error("Failed to read response: " + f.text);
      default:
        return fetch_error("Failed to fetch " + url + ": " + f.text);
    }
  }
  if (refused_type) {
    // Unlike other failures, this result also carries the URL.
    nlohmann::json result = fetch_error("Cannot process content type: " + content_type);
    result["url"] = url;
    return result;
  }

  std::string text = core::lossy_utf8(response.body);
  response.body = std::string();  // hold the page at most twice
  // The HTML test is a case-sensitive substring test on the content type, made after the bytes
  // were made valid UTF-8.
  if (contains(content_type, "html")) text = html_to_text(text);
  // The limit applies to the text after HTML stripping, not to the downloaded body.
  const bool truncated = text.size() > MAX_FETCH_TEXT_BYTES;
  // The cut keeps a multibyte character from being split, so the text can be slightly shorter than
  // the limit.
  if (truncated) text.resize(core::cut_at_boundary(text, MAX_FETCH_TEXT_BYTES).size());

  return nlohmann::json{{"content", std::move(text)},
                        {"content_type", core::lossy_utf8(content_type)},
                        {"truncated", truncated},
                        {"url", url}};
}

}  // namespace qh::tools
