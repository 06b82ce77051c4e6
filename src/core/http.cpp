#include "core/http.h"

#include <curl/curl.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/os_error.h"
#include "core/text.h"

namespace qh::core {
namespace {

void ensure_curl_global_init() {
  // curl_global_init is not thread-safe itself; a function-local static runs it exactly once.
  static const bool ok = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
    return true;
  }();
  (void)ok;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

const char* kind_name(HttpFailureKind kind) {
  switch (kind) {
    case HttpFailureKind::Dns: return "Dns Failed";
    case HttpFailureKind::Connection: return "Connection Failed";
    case HttpFailureKind::Tls: return "Tls Failed";
    case HttpFailureKind::Timeout: return "Timeout";
    case HttpFailureKind::TooManyRedirects: return "Too Many Redirects";
    case HttpFailureKind::Status: return "Status";
    case HttpFailureKind::Body: return "Body";
    case HttpFailureKind::Network: return "Network Error";
    case HttpFailureKind::InvalidUrl: return "Bad URL";
  }
  return "Network Error";
}

HttpFailureKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailureKind::Dns;
    case CURLE_COULDNT_CONNECT:
      return HttpFailureKind::Connection;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpFailureKind::Tls;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailureKind::Timeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpFailureKind::TooManyRedirects;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpFailureKind::InvalidUrl;
    default:
      return HttpFailureKind::Network;
  }
}

// Belt and braces: curl's messages name the host at most, but an address (whose query may carry
// an API key) must never reach a failure text.
void scrub_url(std::string& text, std::string_view url) {
  if (url.empty()) return;
  replace_all(text, url, "[url]");
  std::size_t q = url.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    replace_all(text, query, "[query]");
  }
}

// Whether the certificate store curl checks against holds anything: a non-empty bundle file or a
// folder with entries. Without one every TLS check fails, and the plain TLS error hides why.
bool has_trusted_roots(CURL* curl, std::string& where) {
  char* file = nullptr;
  char* folder = nullptr;
  (void)curl_easy_getinfo(curl, CURLINFO_CAINFO, &file);
  (void)curl_easy_getinfo(curl, CURLINFO_CAPATH, &folder);
  if (!file && !folder) return true;  // a store of the TLS library's own: nothing to look at
  struct stat st;
  if (file && ::stat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return true;
  if (folder) {
    if (DIR* dir = ::opendir(folder)) {
      bool any = false;
      while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
          any = true;
          break;
        }
      }
      ::closedir(dir);
      if (any) return true;
    }
  }
  where = file && folder ? std::string(file) + " or " + folder : std::string(file ? file : folder);
  return false;
}

// One exchange's state, shared with curl's callbacks.
struct Exchange {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  const std::function<bool(const HttpResponseHead&)>* accept_head = nullptr;

  HttpResponseHead head;   // the response whose head is being read or was read last
  bool in_head = false;    // between a status line and its blank line
  bool head_final = false; // the last complete head is the one whose body we keep
  bool is_redirect = false;

  std::string body;
  bool failed_status = false;
  bool declined = false;
  bool too_big = false;
  bool abandoned = false;

  void fill_location() {
    char* url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) head.url = url;
    long redirects = 0;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK)
      head.redirected = redirects > 0;
  }

  // Returns false to abort the exchange.
  bool on_header_line(std::string_view line) {
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      head.status = 0;
      head.headers.clear();
      in_head = true;
      head_final = false;
      std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos)
        head.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
      return true;
    }
    if (!in_head) return true;  // trailers after a chunked body
    std::string_view content = trim_ows(line);
    if (content.empty()) return on_head_end();
    if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
      if (!head.headers.empty()) head.headers.back().second += " " + std::string(content);
      return true;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    head.headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(trim_ows(line.substr(colon + 1))));
    return true;
  }

  bool on_head_end() {
    in_head = false;
    if (head.status < 200) return true;  // interim response; the real one follows
    // A redirect that curl follows: its body is not the answer.
    if (head.status >= 300 && head.status < 400 && head.header("Location") && head.status != 304)
      return true;
    head_final = true;
    fill_location();
    if (head.status >= 400) {
      failed_status = true;
      return false;
    }
    if (accept_head && *accept_head && !(*accept_head)(head)) {
      declined = true;
      return false;
    }
    reserve_body();
    return true;
  }

  // Growing a large body step by step costs more than the transfer itself on loopback.
  void reserve_body() {
    auto length = head.header("Content-Length");
    if (!length) return;
    char* end = nullptr;
    unsigned long long n = std::strtoull(length->c_str(), &end, 10);
    if (end == length->c_str()) return;
    unsigned long long cap = request->max_body_bytes ? *request->max_body_bytes : MAX_RESERVE;
    body.reserve(static_cast<std::size_t>(std::min({n, cap, MAX_RESERVE})));
  }
  static constexpr unsigned long long MAX_RESERVE = 64ull << 20;

  bool on_body(const char* data, std::size_t size) {
    if (!head_final) return true;  // the body of a redirect being followed
    if (request->max_body_bytes && body.size() + size > *request->max_body_bytes) {
      too_big = true;
      return false;
    }
    body.append(data, size);
    return true;
  }
};

std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->on_header_line(std::string_view(data, size * n)) ? size * n : 0;
}

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->on_body(data, size * n) ? size * n : 0;
}

int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  ex->abandoned = ex->request->abandon();
  return ex->abandoned ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

HttpResult failure(HttpFailureKind kind, std::string text, HttpResponseHead head = {}) {
  HttpResult r;
  r.failure.kind = kind;
  r.failure.text = std::move(text);
  r.failure.head = std::move(head);
  return r;
}

HttpResult abandoned_result() { return failure(HttpFailureKind::Network, "Network Error: abandoned"); }

// The curl message and the OS error behind it, joined by ": ".
std::string details(CURL* curl, CURLcode code, const char* errbuf) {
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  long os_errno = 0;
  if (curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
    std::string os_text = os_error_text(static_cast<int>(os_errno));
    std::string desc = os_text.substr(0, os_text.rfind(" (os error "));
    if (text.find(desc) != std::string::npos)
      text += " (os error " + std::to_string(os_errno) + ")";
    else
      text += ": " + os_text;
  }
  return text;
}

// One handle with what it points to for the length of the exchange.
struct Handle {
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// Sets every option of the exchange: method and body, headers, limits, and the callbacks into `ex`.
void set_up(Handle& h, const HttpRequest& request, Exchange* ex) {
  CURL* curl = h.curl.get();
  bool has_user_agent = false;
  auto add_header = [&](const std::string& line) {
    if (curl_slist* list = curl_slist_append(h.headers.get(), line.c_str())) {
      (void)h.headers.release();
      h.headers.reset(list);
    }
  };
  for (const auto& [name, value] : request.headers) {
    if (ascii_iequals(name, "User-Agent")) has_user_agent = true;
    // "Name;" is curl's way of sending a header with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // Without this curl holds large POST bodies back for a second waiting for "100 Continue".
  add_header("Expect:");

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, h.errbuf);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, h.headers.get());
  if (!has_user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, "quillharbour/" QH_VERSION);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.timeout_secs);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, ex);
  if (request.abandon) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, ex);
  }
}

// The result of a finished transfer: the refused status, the declined or too-big body, the
// response, or the failure with every address scrubbed from its text.
HttpResult build_result(CURL* curl, CURLcode code, Exchange& ex, const HttpRequest& request,
                        const char* errbuf) {
  if (ex.abandoned) return abandoned_result();
  if (ex.failed_status)
    return failure(HttpFailureKind::Status, "status code " + std::to_string(ex.head.status),
                   std::move(ex.head));
  if (ex.declined) {
    HttpResult r;
    r.ok = true;
    r.head = std::move(ex.head);
    return r;
  }
  if (ex.too_big)
    return failure(HttpFailureKind::Body,
                   "response too big: more than " + std::to_string(*request.max_body_bytes) +
                       " bytes",
                   std::move(ex.head));
  if (code == CURLE_OK) {
    if (!ex.head_final) {
      // No final head seen (should not happen with HTTP); report what curl knows.
      ex.fill_location();
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &ex.head.status);
    }
    HttpResult r;
    r.ok = true;
    r.head = std::move(ex.head);
    r.body = std::move(ex.body);
    return r;
  }

  std::string text;
  HttpFailureKind kind = kind_of(code);
  if (ex.head_final) {
    // The head was accepted; what went wrong went wrong while reading the body.
    text = code == CURLE_OPERATION_TIMEDOUT ? "timed out reading response"
                                            : "error reading response: " + details(curl, code, errbuf);
    kind = HttpFailureKind::Body;
  } else {
    text = std::string(kind_name(kind)) + ": ";
    if (std::string where; kind == HttpFailureKind::Tls && !has_trusted_roots(curl, where))
      text += "no trusted root certificates were found (in " + where + "): ";
    text += details(curl, code, errbuf);
  }
  scrub_url(text, request.url);
  char* effective = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    scrub_url(text, effective);
  HttpResponseHead head;
  if (ex.head_final) head = std::move(ex.head);
  return failure(kind, std::move(text), std::move(head));
}

}  // namespace

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return std::nullopt;
}

HttpResult http_request(const HttpRequest& request,
                        const std::function<bool(const HttpResponseHead&)>& accept_head) {
  ensure_curl_global_init();
  Handle h;
  h.curl.reset(curl_easy_init());
  if (!h.curl) return failure(HttpFailureKind::Network, "Network Error: cannot create a handle");
  CURL* curl = h.curl.get();

  Exchange ex;
  ex.curl = curl;
  ex.request = &request;
  ex.accept_head = &accept_head;

  if (request.method != "GET" && request.method != "POST")
    return failure(HttpFailureKind::Network, "Network Error: unsupported method " + request.method);

  set_up(h, request, &ex);
  if (request.abandon && request.abandon()) return abandoned_result();
  const CURLcode code = curl_easy_perform(curl);
  return build_result(curl, code, ex, request, h.errbuf);
}

}  // namespace qh::core
