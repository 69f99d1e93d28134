#include "web/handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/json.h"
#include "core/url.h"
#include "feeds/audio.h"
#include "web/page.h"

namespace belvane {
namespace {

constexpr auto kPairingBound = std::chrono::seconds(30);

constexpr char kPolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'";
constexpr char kRefusal[] = "Only this computer can change the comms bridge.\n";
constexpr char kBadAddress[] = "Enter Quoril's address, starting https://";
constexpr char kUnpaired[] = "This computer is no longer the church's comms bridge.";

struct Route {
  const char* path;
  bool get;  // GET, and HEAD with it; otherwise POST
};
constexpr std::array<Route, 6> kRoutes{{
    {"/", true},
    {"/status.json", true},
    {"/pair", false},
    {"/device", false},
    {"/quoril", false},
    {"/unpair", false},
}};

const Route* findRoute(std::string_view path) {
  for (const auto& r : kRoutes) {
    if (path == r.path) return &r;
  }
  return nullptr;
}

bool takes(const Route& r, const std::string& method) {
  if (r.get) return method == "GET" || method == "HEAD";
  return method == "POST";
}

// The part of the request target after "?", as the client sent it.
std::string rawQuery(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

bool hasBody(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

void plainText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text, "text/plain; charset=utf-8");
}

// Path escaping for a redirect's Location: the bytes a path may hold stay, the rest become %XX.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The length of the UTF-8 white-space character at the start (or end) of `s`, or 0.
std::size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto w : kWide) {
    if (s.substr(0, w.size()) == w) return w.size();
  }
  return 0;
}

std::size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s.back());
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n) {
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return std::string(text);
}

std::string splitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return "missing port in address";
  std::size_t j = 0;
  std::size_t k = 0;
  if (hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return "missing ']' in address";
    if (end + 1 == hostport.size()) return "missing port in address";
    if (end + 1 != colon) {
      return hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address";
    }
    host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hostport.substr(0, colon));
    if (host.find(':') != std::string::npos) {
      host.clear();
      return "too many colons in address";
    }
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    host.clear();
    return "unexpected '[' in address";
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    host.clear();
    return "unexpected ']' in address";
  }
  port = std::string(hostport.substr(colon + 1));
  return "";
}

bool isLoopbackPeer(std::string_view ip) {
  std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    auto seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // A trailing slash is kept, as it names a different resource.
  if (path.back() == '/') out += '/';
  return out;
}

namespace {

// The first value of a header, whole: httplib's get_header_value ends it at a NUL byte, and the
// guard compares the bytes that came.
std::string firstHeader(const httplib::Request& req, const char* key) {
  auto range = req.headers.equal_range(key);
  return range.first == range.second ? std::string() : range.first->second;
}

}  // namespace

bool sameMachine(const httplib::Request& req) {
  // Headers can be forged by any program on the network; the peer address cannot.
  if (!isLoopbackPeer(req.remote_addr)) return false;
  if (req.get_header_value_count("Host") != 1) return false;
  const std::string full = firstHeader(req, "Host");
  std::string host;
  std::string port;
  if (!splitHostPort(full, host, port).empty()) host = full;
  if (host != "127.0.0.1" && host != "localhost") return false;
  if (req.method == "GET") return true;
  std::string from = firstHeader(req, "Origin");
  if (from.empty()) from = firstHeader(req, "Referer");
  auto url = parseUrl(from);
  if (!url) return false;
  return url->host == full;
}

std::optional<std::string> firstFormValue(std::string_view encoded, std::string_view key) {
  auto form = parseForm(encoded);
  if (!form) return std::nullopt;
  auto it = form->find(std::string(key));
  if (it == form->end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

bool WebHandler::route(const httplib::Request& req, httplib::Response& res, RequestContext& ctx) {
  if (hasBody(req)) ctx.closeAfter = true;  // until a form action reads it
  if (!sameMachine(req)) {
    plainText(res, 403, kRefusal);
    return true;
  }
  res.set_header("Content-Security-Policy", kPolicy);
  res.set_header("Cache-Control", "no-store");

  // A CONNECT names a host, not a path.
  const std::string clean = req.method == "CONNECT" ? req.path : cleanPath(req.path);
  if (clean != req.path) {
    std::string location = escapePath(clean);
    if (auto q = rawQuery(req); !q.empty()) location += "?" + q;
    res.status = 301;
    res.set_header("Location", location);
    if (req.method == "GET" || req.method == "HEAD") {
      res.set_content("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n",
                      "text/html; charset=utf-8");
    }
    return true;
  }
  const Route* r = findRoute(req.path);
  if (r == nullptr) {
    plainText(res, 404, "404 page not found\n");
    return true;
  }
  if (!takes(*r, req.method)) {
    res.set_header("Allow", r->get ? "GET, HEAD" : "POST");
    plainText(res, 405, "Method Not Allowed\n");
    return true;
  }
  if (!r->get) return false;
  if (req.path == "/") {
    page(req, res, ctx);
  } else {
    status(res);
  }
  return true;
}

void WebHandler::action(const httplib::Request& req, httplib::Response& res, RequestContext& ctx,
                        const std::string& body, bool bodyComplete) {
  ctx.closeAfter = !bodyComplete;
  auto field = [&](std::string_view key) {
    std::string type = req.get_header_value("Content-Type");
    type = type.substr(0, type.find(';'));
    type = trimSpace(type);
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (bodyComplete && type == "application/x-www-form-urlencoded") {
      if (auto v = firstFormValue(body, key)) return *v;
    }
    return firstFormValue(rawQuery(req), key).value_or("");
  };
  if (req.path == "/pair") {
    pair(trimSpace(field("code")), res, ctx);
  } else if (req.path == "/device") {
    device(trimSpace(field("device")), res);
  } else if (req.path == "/quoril") {
    quoril(field("quoril"), res);
  } else if (req.path == "/unpair") {
    unpair(res);
  }
}

void WebHandler::page(const httplib::Request& req, httplib::Response& res, RequestContext& ctx) {
  PageData data;
  auto devices = AudioDevices(ctx.scope);
  if (devices) {
    data.Devices = std::move(*devices);
  } else {
    data.DeviceListError = devices.error().message();
  }
  data.S = bridge_.Status();
  data.Msg = firstFormValue(rawQuery(req), "msg").value_or("");
  res.status = 200;
  res.set_content(renderPage(data), "text/html; charset=utf-8");
}

void WebHandler::status(httplib::Response& res) {
  res.status = 200;
  res.set_content(writeJson(statusToJson(bridge_.Status()), JsonLayout::Compact) + "\n",
                  "application/json");
}

void WebHandler::pair(const std::string& code, httplib::Response& res, RequestContext& ctx) {
  Scope scope = ctx.scope.withTimeout(kPairingBound);
  auto paired = bridge_.Pair(scope, code);
  back(res, paired ? std::string("Paired.") : paired.error().message());
  scope.cancel();
}

void WebHandler::device(const std::string& device, httplib::Response& res) {
  auto saved = store_.Update([&](Config& c) { c.Device = device; });
  if (!saved) {
    back(res, saved.error().message());
    return;
  }
  bridge_.Nudge();
  back(res, "Saved.");
}

void WebHandler::quoril(const std::string& address, httplib::Response& res) {
  std::string text = trimSpace(address);
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto url = parseUrl(text);
  std::string scheme;
  if (url) {
    scheme = url->scheme;
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const bool acceptable =
      url && !url->host.empty() &&
      (scheme == "https" ||
       (scheme == "http" && (url->hostname() == "127.0.0.1" || url->hostname() == "localhost")));
  if (!acceptable) {
    back(res, kBadAddress);
    return;
  }
  const std::string base = scheme + "://" + url->host;
  // A failed save is told: the old address would come back at the next start.
  auto saved = store_.Update([&](Config& c) { c.Quoril = base; });
  back(res, saved ? std::string("Saved.") : saved.error().message());
}

void WebHandler::unpair(httplib::Response& res) {
  auto saved = store_.Update([](Config& c) {
    c.Token.clear();
    c.Church.clear();
  });
  // The change is in memory either way, so the feeds stop either way.
  bridge_.Nudge();
  // A failed save is told: the old pairing would come back at the next start.
  back(res, saved ? std::string(kUnpaired) : saved.error().message());
}

void WebHandler::back(httplib::Response& res, const std::string& message) {
  res.status = 303;
  res.set_header("Location", "/?msg=" + queryEscape(message));
}

}  // namespace belvane
