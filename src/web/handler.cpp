/*
 * Answers the settings site's requests in two stages. `route` applies the loopback guard,
 * redirects unclean paths and checks the path and method, then answers page and status requests
 * itself. For a form action it returns false, and `action` runs once the body has been read,
 * relying on the checks already made. Every action ends in a redirect to "/" carrying its outcome
 * as `msg`, which `page` reads back and shows. Settings are changed through the store, while the
 * bridge supplies the status and does the pairing.
 */
#include "web/handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "feeds/audio.h"
#include "web/page.h"
#include "web/single_flight.h"

namespace belvane {
namespace {

// The longest one "/pair" request may wait for its pairing.
constexpr auto kPairingBound = std::chrono::seconds(30);
// A listing this recent serves a page load again: a reload shows the same inputs, and a page
// elsewhere that loads ours in a loop starts at most one listing every two seconds.
constexpr auto kListingReuse = std::chrono::seconds(2);

// With 'none' as the default, the browser runs no script and loads no image or outside style.
// Inline styles, forms posting back to this site and nothing else are allowed, and no other page
// can frame this one to lure clicks.
constexpr char kPolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'";
constexpr char kRefusal[] = "Only this computer can change the comms bridge.\n";
constexpr char kBadAddress[] = "Enter Quoril's address, starting https://";
constexpr char kUnpaired[] = "This computer is no longer the church's comms bridge.";

struct Route {
  const char* path;
  bool get;  // GET, and HEAD with it; otherwise POST
};
// Each POST path here needs its branch in `action`. A further GET path needs one in `route`, which
// answers any GET route other than "/" with the status.
constexpr std::array<Route, 6> kRoutes{{
    {"/", true},
    {"/status.json", true},
    {"/pair", false},
    {"/device", false},
    {"/quoril", false},
    {"/unpair", false},
}};

// Matches the whole path exactly, so "/pair/" is not "/pair". The result points into the constant
// table and stays valid; null means no such path.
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

void plainText(WebResponse& res, int status, const std::string& text) {
  res.status = status;
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setContent(text, "text/plain; charset=utf-8");
}

}  // namespace

// Works on decoded bytes, so "%" itself becomes "%25" and a "?" from the path becomes "%3F"
// instead of starting a query. The bytes are taken as unsigned to keep the table index in range:
// 0xC3 gives 12 and 3, hence "%C3".
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // strchr finds the terminating NUL too, which must be escaped like any control byte.
    if (std::isalnum(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One pass over the input, so the "&" of an entity just written is not escaped again.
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

// The last colon marks the port. "[::1]:80" gives host "::1" and port "80", while "a:b:80" is
// refused because its host part still holds a colon. On every error both outputs are left empty.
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
  // `j` and `k` skip the brackets already accepted: for "[::1]:80" the searches start at 1 and 5,
  // so only a stray bracket is found.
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
    // A mapped IPv4 address sits in the last four bytes, so byte 12 is its first octet.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// "/a//b/../c/" keeps the segments "a" and "c" and becomes "/a/c/". A ".." with nothing left to
// remove is ignored, so the result never climbs above "/".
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

bool sameMachine(const WebRequest& req) {
  // Headers can be forged by any program on the network; the peer address cannot.
  if (!isLoopbackPeer(req.remoteAddr)) return false;
  // Two Host fields could be read differently by different code, so exactly one is required.
  if (req.headerCount("Host") != 1) return false;
  const std::string full = req.header("Host");
  std::string host;
  std::string port;
  // A Host without a port fails the split and is then compared whole.
  if (!splitHostPort(full, host, port).empty()) host = full;
  if (host != "127.0.0.1" && host != "localhost") return false;
  if (req.method == "GET") return true;
  std::string from = req.header("Origin");
  if (from.empty()) from = req.header("Referer");
  auto url = parseUrl(from);
  if (!url) return false;
  // Compared with the whole Host, port included, so a page served from another port of this
  // computer cannot post here.
  return url->host == full;
}

// Nothing is returned when the text does not parse or lacks the key; a key present with an empty
// value returns "".
std::optional<std::string> firstFormValue(std::string_view encoded, std::string_view key) {
  auto form = parseForm(encoded);
  if (!form) return std::nullopt;
  auto it = form->find(std::string(key));
  if (it == form->end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

struct WebHandler::Inputs {
  SingleFlight<std::vector<AudioInput>> flight{AudioInputs, kListingReuse};
};

WebHandler::WebHandler(Bridge& bridge, Store& store)
    : bridge_(bridge), store_(store), inputs_(std::make_unique<Inputs>()) {}

// Defined here, where `Inputs` is complete, as the unique_ptr must be able to delete it.
WebHandler::~WebHandler() = default;

void WebHandler::stop() { inputs_->flight.stop(); }

bool WebHandler::route(const WebRequest& req, WebResponse& res, RequestContext& ctx) {
  // The guard precedes everything else, so a refused caller cannot learn even which paths exist.
  if (!sameMachine(req)) {
    plainText(res, 403, kRefusal);
    return true;
  }
  res.setHeader("Content-Security-Policy", kPolicy);
  res.setHeader("Cache-Control", "no-store");

  // A CONNECT names a host, not a path.
  const std::string clean = req.method == "CONNECT" ? req.path : cleanPath(req.path);
  // Redirecting before the lookup lets the routes be compared exactly. "//status.json?x=1" goes to
  // "/status.json?x=1", with the query kept as sent.
  if (clean != req.path) {
    std::string location = escapePath(clean);
    if (auto q = req.rawQuery(); !q.empty()) location += "?" + q;
    res.status = 301;
    res.setHeader("Location", location);
    if (req.method == "GET" || req.method == "HEAD") {
      res.setContent("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n",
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
    res.setHeader("Allow", r->get ? "GET, HEAD" : "POST");
    plainText(res, 405, "Method Not Allowed\n");
    return true;
  }
  // The headers set above stay in `res` for the answer that `action` completes.
  if (!r->get) return false;
  if (req.path == "/") {
    page(req, res, ctx);
  } else {
    status(res);
  }
  return true;
}

void WebHandler::action(const WebRequest& req, WebResponse& res, RequestContext& ctx,
                        const std::string& body, bool bodyComplete) {
  // A field in a complete form body wins, even when empty; otherwise the query is consulted.
  // Parameters such as "; charset=utf-8" are cut from the type before it is compared.
  auto field = [&](std::string_view key) {
    std::string type = req.header("Content-Type");
    type = type.substr(0, type.find(';'));
    type = lowerAscii(trimSpace(type));
    if (bodyComplete && type == "application/x-www-form-urlencoded") {
      if (auto v = firstFormValue(body, key)) return *v;
    }
    return firstFormValue(req.rawQuery(), key).value_or("");
  };
  if (req.path == "/pair") {
    pair(std::string(trimSpace(field("code"))), res, ctx);
  } else if (req.path == "/device") {
    device(std::string(trimSpace(field("device"))), res);
  } else if (req.path == "/quoril") {
    quoril(field("quoril"), res);
  } else if (req.path == "/unpair") {
    unpair(res);
  }
}

void WebHandler::page(const WebRequest& req, WebResponse& res, RequestContext& ctx) {
  PageData data;
  auto devices = inputs_->flight.get(ctx.scope);
  if (devices) {
    for (auto& in : *devices) {
      // The label is stored first because its key is the name, which the next statement moves
      // away.
      if (in.Label != in.Name) data.DeviceLabels[in.Name] = std::move(in.Label);
      data.Devices.push_back(std::move(in.Name));
    }
  } else {
    // A failed listing does not fail the page: it is still sent with status 200 and shows the
    // error.
    data.DeviceListError = devices.error().message();
  }
  data.S = bridge_.Status();
  data.Msg = firstFormValue(req.rawQuery(), "msg").value_or("");
  res.status = 200;
  res.setContent(renderPage(data), "text/html; charset=utf-8");
}

void WebHandler::status(WebResponse& res) {
  res.status = 200;
  res.setContent(writeJson(statusToJson(bridge_.Status()), JsonLayout::Compact) + "\n",
                 "application/json");
}

void WebHandler::pair(const std::string& code, WebResponse& res, RequestContext& ctx) {
  Scope scope = ctx.scope.withTimeout(kPairingBound);
  auto paired = bridge_.Pair(scope, code);
  back(res, paired ? std::string("Paired.") : paired.error().message());
  scope.cancel();
}

void WebHandler::device(const std::string& device, WebResponse& res) {
  auto saved = store_.Update([&](Config& c) { c.Device = device; });
  if (!saved) {
    back(res, saved.error().message());
    return;
  }
  bridge_.Nudge();
  back(res, "Saved.");
}

// Keeps only the scheme and host, so a path or query typed after them is dropped. Plain http is
// accepted only for this computer's own names.
void WebHandler::quoril(const std::string& address, WebResponse& res) {
  std::string text(trimSpace(address));
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto url = parseUrl(text);
  std::string scheme;
  if (url) {
    scheme = lowerAscii(url->scheme);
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

// Only the pairing is cleared; the chosen device and Quoril's address stay.
void WebHandler::unpair(WebResponse& res) {
  auto saved = store_.Update([](Config& c) {
    c.Token.clear();
    c.Church.clear();
  });
  // The change is in memory either way, so the feeds stop either way.
  bridge_.Nudge();
  // A failed save is told: the old pairing would come back at the next start.
  back(res, saved ? std::string(kUnpaired) : saved.error().message());
}

// 303 makes the browser fetch "/" with GET, so reloading the result does not repeat the action.
// Escaping keeps an "&" or "#" in an error text from cutting the message short.
void WebHandler::back(WebResponse& res, const std::string& message) {
  res.status = 303;
  res.setHeader("Location", "/?msg=" + queryEscape(message));
}

}  // namespace belvane
