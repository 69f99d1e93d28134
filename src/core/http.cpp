#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "core/build_config.h"
#include "core/log.h"
#include "core/url.h"

namespace belvane {

namespace {

// ---- RAII owners of libcurl handles ----

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using UrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlString = std::unique_ptr<char, CurlFree>;

class HeaderList {
 public:
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_.get(), line.c_str());
    if (next != nullptr) {
      list_.release();
      list_.reset(next);
    }
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistDeleter> list_;
};

// An easy handle attached to a multi handle for the time of one exchange; detaching comes first
// on every way out.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    ok_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
  }
  ~Attachment() {
    if (ok_) curl_multi_remove_handle(multi_, easy_);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  bool ok() const { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_ = false;
};

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- Small text helpers ----

bool equalFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "POST" -> "Post": how a failed exchange names its method.
std::string methodLabel(const std::string& method) {
  if (method.empty()) return "Get";
  std::string out = method.substr(0, 1);
  out += lowerAscii(method.substr(1));
  return out;
}

// The address as an error may show it: a password in it becomes "***".
std::string redactPassword(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto start = scheme + 3;
  auto end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  auto at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return url;
  auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

const char* standardReason(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Headers that must not follow a redirect to another site, and those that describe a body.
bool isSensitiveHeader(std::string_view name) {
  for (std::string_view s : {"Authorization", "WWW-Authenticate", "Cookie", "Cookie2",
                             "Proxy-Authorization", "Proxy-Authenticate"}) {
    if (equalFoldAscii(name, s)) return true;
  }
  return false;
}

bool isBodyHeader(std::string_view name) {
  for (std::string_view s :
       {"Content-Encoding", "Content-Language", "Content-Location", "Content-Type"}) {
    if (equalFoldAscii(name, s)) return true;
  }
  return false;
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalFoldAscii(h.first, name); });
}

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header that could not go out as one header line (a line break in a value would start a new
// header): the cause of the refusal. The value itself is never shown, it may be a credential.
std::optional<std::string> refuseHeader(const std::string& name, const std::string& value) {
  bool nameOk = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
  if (!nameOk) return "net/http: invalid header field name " + quote(name);
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return "net/http: invalid header field value for " + quote(name);
    }
  }
  return std::nullopt;
}

// "sub.example.com" is within "example.com"; an IPv6 address is only within itself.
bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string::npos) return false;
  if (sub.size() <= parent.size() + 1) return false;
  return sub.compare(sub.size() - parent.size(), parent.size(), parent) == 0 &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// ---- One exchange ----

struct Hop {
  std::string method;
  std::string url;
  HttpHeaders headers;
  const std::string* body = nullptr;  // nullptr: none
};

struct Received {
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  std::string body;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Received*>(user)->body.append(data, size * count);
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after a 100 Continue, say) starts a new header block.
    r->headers.clear();
    r->reason.clear();
    std::string_view rest = line;
    auto sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest = trimSpace(rest.substr(sp + 1));
      auto sp2 = rest.find(' ');
      r->reason = sp2 == std::string_view::npos ? "" : std::string(trimSpace(rest.substr(sp2 + 1)));
    }
    return size * count;
  }
  std::string_view trimmed = trimSpace(line);
  if (trimmed.empty()) return size * count;
  if ((line.front() == ' ' || line.front() == '\t') && !r->headers.empty()) {
    // An obsolete folded continuation of the previous header.
    r->headers.back().second += " ";
    r->headers.back().second += trimmed;
    return size * count;
  }
  auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return size * count;
  r->headers.emplace_back(std::string(trimSpace(trimmed.substr(0, colon))),
                          std::string(trimSpace(trimmed.substr(colon + 1))));
  return size * count;
}

// The outcome of one hop: the answer, or an error cause (without the method/address prefix).
struct HopResult {
  std::optional<Received> answer;
  std::string cause;
};

HopResult performHop(CURLM* multi, const Scope& scope, const Hop& hop,
                     std::optional<Clock::time_point> deadline) {
  HopResult out;
  EasyHandle easy(curl_easy_init());
  if (!easy) {
    out.cause = "curl_easy_init failed";
    return out;
  }
  CURL* h = easy.get();
  Received received;
  char errorBuffer[CURL_ERROR_SIZE] = {0};

  HeaderList headers;
  for (const auto& [name, value] : hop.headers) {
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    headers.add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Send only what the caller asked for: no default Accept, no form Content-Type for a body,
  // no "Expect: 100-continue" round trip.
  if (!hasHeader(hop.headers, "Accept")) headers.add("Accept:");
  if (!hasHeader(hop.headers, "Content-Type")) headers.add("Content-Type:");
  if (!hasHeader(hop.headers, "Expect")) headers.add("Expect:");

  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Belvane/" BELVANE_VERSION);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &received);

  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.body == nullptr && hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (hop.body != nullptr) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
    }
    if (hop.method != "POST" || hop.body == nullptr) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
  }

  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) {
      out.cause = "context deadline exceeded";
      return out;
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  Attachment attached(multi, h);
  if (!attached.ok()) {
    out.cause = "curl_multi_add_handle failed";
    return out;
  }

  // Cancelling the scope wakes the poll below at once, whatever the server is doing.
  CancelHook wake = scope.onCancel([multi] { curl_multi_wakeup(multi); });

  int running = 1;
  for (;;) {
    if (scope.cancelled()) {
      out.cause = scope.err()->message();
      return out;
    }
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      out.cause = curl_multi_strerror(mc);
      return out;
    }
    if (running == 0) break;
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      out.cause = curl_multi_strerror(mc);
      return out;
    }
  }

  CURLcode code = CURLE_OK;
  int pending = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
  }
  if (code != CURLE_OK) {
    if (scope.cancelled()) {
      out.cause = scope.err()->message();
    } else if (code == CURLE_OPERATION_TIMEDOUT && deadline) {
      out.cause = "context deadline exceeded";
    } else {
      out.cause = curl_easy_strerror(code);
      std::string_view detail = trimSpace(errorBuffer);
      if (!detail.empty() && detail != out.cause) {
        out.cause += ": ";
        out.cause += detail;
      }
    }
    return out;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  received.status = static_cast<int>(status);
  out.answer = std::move(received);
  return out;
}

// `location` taken relative to `base` (or `base` alone when `location` is empty), in the form
// libcurl sends: blanks and non-ASCII bytes in the path percent-encoded.
Result<std::string> resolveReference(const std::string& base, const std::string& location) {
  UrlHandle u(curl_url());
  if (!u) return Error("curl_url failed");
  const unsigned int flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), flags);
  if (rc == CURLUE_OK && !location.empty()) {
    rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), flags);
  }
  char* text = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_URL, &text, 0);
  CurlString owned(text);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  return std::string(owned.get());
}

// Checks an address before it is asked for; gives the cause of a refusal.
std::optional<std::string> refuseAddress(const Url& url) {
  std::string scheme = lowerAscii(url.scheme);
  if (scheme != "http" && scheme != "https") {
    return "unsupported protocol scheme " + quote(url.scheme);
  }
  if (url.host.empty()) return std::string("http: no Host in request URL");
  return std::nullopt;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFoldAscii(key, name)) return value;
  }
  return {};
}

Result<HttpResponse> httpDo(const Scope& scope, const HttpRequest& request,
                            const HttpOptions& options) {
  initCurlOnce();
  const std::string method = request.method.empty() ? "GET" : request.method;
  auto fail = [&](const std::string& cause) {
    return Error(methodLabel(method) + " " + quote(redactPassword(request.url)) + ": " + cause);
  };

  auto first = parseUrl(request.url);
  if (!first) return first.error();
  if (auto refused = refuseAddress(*first)) return fail(*refused);
  for (const auto& [name, value] : request.headers) {
    if (auto refused = refuseHeader(name, value)) return fail(*refused);
  }
  const std::string firstHost = first->host;
  const std::string firstHostname = lowerAscii(first->hostname());

  // The time limit covers every hop and the bodies: one deadline scope for the whole exchange.
  std::optional<Clock::time_point> deadline;
  if (options.timeout > Clock::duration::zero()) deadline = Clock::now() + options.timeout;
  const Scope exchange = deadline ? scope.withDeadline(*deadline) : scope.child();

  MultiHandle multi(curl_multi_init());
  if (!multi) return fail("curl_multi_init failed");

  Hop hop;
  hop.method = method;
  // What libcurl cannot take as written is left for it to report.
  auto normalized = resolveReference(request.url, "");
  hop.url = normalized ? *normalized : request.url;
  hop.headers = request.headers;
  hop.body =
      request.body.empty() && (method == "GET" || method == "HEAD") ? nullptr : &request.body;
  bool stripSensitive = false;
  bool bodyDropped = false;

  for (int redirects = 0;; ++redirects) {
    HopResult result = performHop(multi.get(), exchange, hop, deadline);
    if (!result.answer) return fail(result.cause);
    Received& got = *result.answer;

    int status = got.status;
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::string location;
    for (const auto& [name, value] : got.headers) {
      if (equalFoldAscii(name, "Location")) {
        location = value;
        break;
      }
    }
    if (!redirect || location.empty()) {
      HttpResponse response;
      response.status = status;
      std::string reason = got.reason.empty() ? standardReason(status) : got.reason;
      response.statusText = std::to_string(status);
      if (!reason.empty()) response.statusText += " " + reason;
      response.headers = std::move(got.headers);
      response.body = std::move(got.body);
      return response;
    }

    auto next = resolveReference(hop.url, location);
    if (!next) {
      return fail("failed to parse Location header " + quote(location) + ": " +
                  next.error().message());
    }
    if (redirects >= options.maxRedirects) {
      return fail("stopped after " + std::to_string(options.maxRedirects) + " redirects");
    }
    auto nextUrl = parseUrl(*next);
    if (!nextUrl) {
      return fail("failed to parse Location header " + quote(location) + ": " +
                  nextUrl.error().message());
    }
    if (auto refused = refuseAddress(*nextUrl)) return fail(*refused);

    bool keepBody = status == 307 || status == 308;
    if (!keepBody) {
      // Once a hop has dropped the body, later hops never send it again.
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body = nullptr;
      bodyDropped = true;
    }
    // Credentials go on only to the first host or its subdomains; once dropped, they stay dropped.
    if (!stripSensitive && nextUrl->host != firstHost &&
        !isDomainOrSubdomain(lowerAscii(nextUrl->hostname()), firstHostname)) {
      stripSensitive = true;
    }
    HttpHeaders headers;
    for (const auto& header : request.headers) {
      if (stripSensitive && isSensitiveHeader(header.first)) continue;
      if (bodyDropped && isBodyHeader(header.first)) continue;
      headers.push_back(header);
    }
    hop.headers = std::move(headers);
    hop.url = std::move(*next);
  }
}

}  // namespace belvane
