/*
 * Performs one HTTP exchange and follows its redirects. httpDo checks the address and headers,
 * then loops: a HopCarrier performs a single hop, and the answer is either returned or used to set
 * up the next hop. The method, body and headers are adjusted between hops according to the
 * redirect status and the new host. Each error httpDo creates carries httpFailureKind, while a
 * status such as 404 is an ordinary answer for the caller to judge.
 */
#include "core/http.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include "core/http_hop.h"
#include "core/log.h"
#include "core/text.h"
#include "core/url.h"

namespace belvane {

namespace {

// The address as an error may show it: a password in it becomes "***".
std::string redactPassword(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto start = scheme + 3;
  // The search for "@" must end where the path, query or fragment begins, as an "@" there does not
  // belong to the login.
  auto end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  // Taking the last "@" hides a password that contains one: "user:p@w@host" becomes
  // "user:***@host".
  auto at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return url;
  auto colon = url.find(':', start);
  // A colon after the "@" introduces a port, so there is no password to hide.
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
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

// Takes an unsigned char because isalnum is undefined for negative values, which a plain char may
// hold.
bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// False for a header that could not go out as one header line (a line break in a value would
// start a new header).
bool sendableHeader(const std::string& name, const std::string& value) {
  bool nameOk = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
  if (!nameOk) return false;
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Tabs and bytes from 0x80 up are allowed, so UTF-8 text in a value passes.
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// "sub.example.com" is within "example.com"; an IPv6 address is only within itself.
bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string::npos) return false;
  // There must be room for a dot and at least one character before it: ".example.com" has 12
  // characters against 11 + 1 and is refused.
  if (sub.size() <= parent.size() + 1) return false;
  // The dot keeps "badexample.com" from passing as part of "example.com", although the endings
  // match.
  return sub.compare(sub.size() - parent.size(), parent.size(), parent) == 0 &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// Checks an address before it is asked for; gives the cause of a refusal, to follow the
// address's description ("the address "ftp://x/"", "x redirected to an address that").
std::optional<std::string> refuseAddress(const Url& url) {
  // Schemes are compared without letter case. httpDo applies this check to redirect targets too,
  // so a redirect cannot lead to another kind of address.
  std::string scheme = lowerAscii(url.scheme);
  if (scheme != "http" && scheme != "https") return "does not start with http:// or https://.";
  if (url.host.empty()) return "names no server.";
  return std::nullopt;
}

// "20 seconds", "1 second", "300 milliseconds".
std::string limitText(Clock::duration limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // Anything but whole seconds stays in milliseconds: 1500 gives "1500 milliseconds", 1000 gives
  // "1 second".
  if (ms % 1000 != 0) return std::to_string(ms) + (ms == 1 ? " millisecond" : " milliseconds");
  auto s = ms / 1000;
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

Error failure(std::string text) { return Error(std::move(text), httpFailureKind()); }

}  // namespace

// A code without an entry gives an empty phrase, which httpDo takes as a sign to show the number
// alone.
std::string_view httpReasonPhrase(int code) {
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

// Recognised by the address of the static, so the value it holds does not matter.
const void* httpFailureKind() {
  static const char kind = 0;
  return &kind;
}

// The first match wins. A missing header and one with an empty value look the same to the caller.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFoldAscii(key, name)) return value;
  }
  return {};
}

Result<HttpResponse> httpDo(const Scope& scope, const HttpRequest& request,
                            const HttpOptions& options) {
  const std::string method = request.method.empty() ? "GET" : request.method;
  const std::string shown = quote(redactPassword(request.url));

  auto first = parseUrl(request.url);
  if (!first) return failure("the address " + shown + " is not a valid web address.");
  if (auto refused = refuseAddress(*first)) return failure("the address " + shown + " " + *refused);
  // The server as failures name it: the host (and port) the caller asked for.
  const std::string server = first->host;
  for (const auto& [name, value] : request.headers) {
    // The value is never shown: it may be a credential.
    if (!sendableHeader(name, value)) {
      return failure("the request to " + server + " was not sent: its header " + quote(name) +
                     " holds a line break or another control character.");
    }
  }
  const std::string firstHost = first->host;
  // The hostname leaves out the port that `host` may carry, so the credentials check below can
  // match names even when the port differs.
  const std::string firstHostname = lowerAscii(first->hostname());

  // The time limit covers every hop and the bodies: one deadline scope for the whole exchange.
  std::optional<Clock::time_point> deadline;
  // A limit of zero or less sets no deadline, leaving only the caller's scope to end the exchange.
  if (options.timeout > Clock::duration::zero()) deadline = Clock::now() + options.timeout;
  const Scope exchange = deadline ? scope.withDeadline(*deadline) : scope.child();

  HopCarrier carrier;
  if (!carrier.ok()) return failure("this computer could not send the request to " + server + ".");

  HttpHop hop;
  hop.method = method;
  hop.server = server;
  hop.limit = limitText(options.timeout);
  hop.timeout = options.timeout;
  // What libcurl cannot take as written is left for it to report.
  auto normalized = resolveReference(request.url, "");
  hop.url = normalized ? *normalized : request.url;
  hop.headers = request.headers;
  // Points into the caller's request instead of copying, so the request must stay alive throughout
  // the call. A POST with an empty body still gets a pointer, which keeps "empty body" distinct
  // from "no body".
  hop.body =
      request.body.empty() && (method == "GET" || method == "HEAD") ? nullptr : &request.body;
  bool stripSensitive = false;
  bool bodyDropped = false;

  for (int redirects = 0;; ++redirects) {
    auto result = carrier.perform(exchange, hop, deadline);
    // Wrapped again so that the carrier's error also gets the kind callers test for.
    if (!result) return failure(result.error().message());
    HopAnswer& got = *result;

    int status = got.status;
    // Other 3xx codes, such as 304, are final answers and are returned as they are.
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::string location;
    for (const auto& [name, value] : got.headers) {
      if (equalFoldAscii(name, "Location")) {
        location = value;
        break;
      }
    }
    // A redirect status without a Location leaves nowhere to go, so it is returned like any other
    // answer.
    if (!redirect || location.empty()) {
      HttpResponse response;
      response.status = status;
      // The server's own wording comes first, then the table: a 404 without a reason reads "404
      // Not Found", an unlisted 599 just "599".
      std::string reason = got.reason.empty() ? std::string(httpReasonPhrase(status)) : got.reason;
      response.statusText = std::to_string(status);
      if (!reason.empty()) response.statusText += " " + reason;
      response.headers = std::move(got.headers);
      response.body = std::move(got.body);
      return response;
    }

    const std::string redirected = server + " redirected to " + quote(redactPassword(location));
    // Resolved against the current hop and not the first address, so a relative Location still
    // works after a change of site.
    auto next = resolveReference(hop.url, location);
    if (!next) return failure(redirected + ", which is not a valid web address.");
    // `redirects` counts those already followed. With a maximum of 10 the tenth is followed at the
    // value 9 and the eleventh fails at 10; a maximum of 0 refuses the first.
    if (redirects >= options.maxRedirects) {
      return failure(server + " redirected more than " + std::to_string(options.maxRedirects) +
                     " times in a row.");
    }
    auto nextUrl = parseUrl(*next);
    if (!nextUrl) return failure(redirected + ", which is not a valid web address.");
    if (auto refused = refuseAddress(*nextUrl)) {
      return failure(redirected + ", an address that " + *refused);
    }

    // 307 and 308 repeat the request with its method and body. The other three turn a POST into a
    // GET without a body, while a HEAD stays a HEAD.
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
      // From "example.com" a redirect to "api.example.com" keeps the credentials, and one to
      // "other.org" drops them.
      stripSensitive = true;
    }
    HttpHeaders headers;
    // Filtered afresh from the caller's full list each time; since neither flag is ever reset, a
    // header once left out stays out.
    for (const auto& header : request.headers) {
      if (stripSensitive && isSensitiveHeader(header.first)) continue;
      if (bodyDropped && isBodyHeader(header.first)) continue;
      headers.push_back(header);
    }
    hop.headers = std::move(headers);
    hop.url = std::move(*next);
    // Only the hop takes the new name; redirect errors in this loop go on naming the first server.
    hop.server = nextUrl->host;
  }
}

}  // namespace belvane
