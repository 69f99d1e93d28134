#include "core/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <memory>

#include "core/log.h"

namespace belvane {

namespace {

constexpr std::size_t kMaxFormPairs = 10000;
constexpr char kNotInBrackets[] = "only an IPv6 address may stand in brackets";

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes every % escape; a query component also reads "+" as a blank.
Result<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        return Error(quote(s.substr(i, 3)) + " is not a valid % escape");
      }
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// libcurl decodes any escape in a server name and then lets "%41" stand for "A", and even "%25"
// for a "%" it refuses as it is. A server name may escape only bytes beyond ASCII (a name in
// another script): otherwise a person reading the address and the Host check comparing it would
// see different names. In brackets, "%25" starts the zone of an IPv6 address, an interface name,
// which may escape letters, digits and "-._~" besides.
Result<std::string> unescapeHost(std::string_view host) {
  auto decoded = unescape(host, false);
  if (!decoded) return decoded;
  const bool bracketed = !host.empty() && host[0] == '[';
  bool zone = false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] != '%') continue;
    std::string_view escape = host.substr(i, 3);
    auto value = static_cast<unsigned char>(hexValue(host[i + 1]) * 16 + hexValue(host[i + 2]));
    bool startsZone = bracketed && !zone && escape == "%25";
    bool allowed =
        value >= 0x80 || startsZone ||
        (zone && (isAlnum(value) || std::string_view("-._~").find(static_cast<char>(value)) !=
                                        std::string_view::npos));
    if (!allowed) return Error(quote(escape) + " is not a valid % escape");
    zone = zone || startsZone;
    i += 2;
  }
  return decoded;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The text after the server name where a port belongs: ":x" in "h:x", "x" in "[::1]x".
std::string_view portText(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    return close == std::string_view::npos ? std::string_view() : host.substr(close + 1);
  }
  auto colon = host.find(':');
  return colon == std::string_view::npos ? std::string_view() : host.substr(colon);
}

// Why libcurl refused the server part, in the terms of the address as written.
std::string serverCause(CURLUcode code, std::string_view host) {
  switch (code) {
    case CURLUE_BAD_PORT_NUMBER:
      return quote(portText(host)) + " after the server is not a port number";
    case CURLUE_BAD_IPV6:
      if (host.find(']') == std::string_view::npos)
        return "the \"[\" before the server is not closed";
      return kNotInBrackets;
    case CURLUE_BAD_LOGIN:
    case CURLUE_BAD_USER:
    case CURLUE_BAD_PASSWORD:
      return "the user name or password holds a character that is not allowed";
    case CURLUE_OUT_OF_MEMORY:
      return "this computer ran out of memory reading it";
    case CURLUE_BAD_HOSTNAME:
      for (char c : host.substr(0, host.size() - portText(host).size())) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && !isAlnum(u) &&
            std::string_view("-._~%").find(c) == std::string_view::npos) {
          return "the server name holds " + quote(std::string_view(&c, 1));
        }
      }
      return "the server name is not one a computer can look up";
    default:
      return "its server part does not read as a server name and port";
  }
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The server part: libcurl checks the user name and password, the server name, an IPv6 address
// in brackets and the port. Gives the host as written, decoded; the user information is checked
// but not kept, as nothing here sends it.
Result<std::string> parseAuthority(std::string_view authority) {
  auto at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // libcurl reads "x[::1]" as a bad port, which would send a person looking at the wrong part.
  if (auto open = host.rfind('['); open != std::string_view::npos && open > 0) {
    return Error(kNotInBrackets);
  }
  auto decoded = unescapeHost(host);
  if (!decoded) return decoded;

  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return Error("this computer ran out of memory reading it");
  // The same rules hold for the server part whatever the scheme: only web addresses are asked for.
  const std::string whole = "http://" + std::string(authority) + "/";
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, whole.c_str(), 0);
  // An address may name no server ("http://:80"); the callers that need one say so. libcurl
  // stops there, so the port is looked at here.
  if (code == CURLUE_NO_HOST && !validOptionalPort(portText(host))) {
    code = CURLUE_BAD_PORT_NUMBER;
  }
  if (code != CURLUE_OK && code != CURLUE_NO_HOST) return Error(serverCause(code, host));

  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    auto colon = userinfo.find(':');
    if (auto r = unescape(userinfo.substr(0, colon), false); !r) return r.error();
    if (colon != std::string_view::npos) {
      if (auto r = unescape(userinfo.substr(colon + 1), false); !r) return r.error();
    }
  }
  return decoded;
}

// The scheme and the rest, or an empty scheme when the text does not start with one.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("it starts with \":\" where a scheme such as https belongs");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view(), raw};
}

// libcurl takes only absolute addresses, while a Referer, a redirect or a request target may be a
// relative reference ("/path", "../up", "//server/path"), so the parts are split here and the
// server part alone goes to libcurl.
Result<Url> parseWithoutFragment(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Error("it holds a control character");
    }
  }
  Url url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  auto split = splitScheme(raw);
  if (!split) return split.error();
  auto [scheme, rest] = *split;
  url.scheme = std::string(scheme);

  // A lone "?" at the end asks for an empty query, which is what an absent one gives here too.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    // "cache_object:foo/bar" is a malformed scheme, not a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error("its first part holds \":\" without being a scheme");
    }
  }

  if (rest.substr(0, 2) == "//" && (!scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!authority.empty()) {
      auto host = parseAuthority(authority);
      if (!host) return host.error();
      url.host = std::move(*host);
    }
  }

  auto path = unescape(rest, false);
  if (!path) return path.error();
  url.path = std::move(*path);
  return url;
}

// `the address "x" is not valid: <why>.`
Error invalidAddress(std::string_view text, const Error& why) {
  return Error("the address " + quote(text) + " is not valid: " + why.message() + ".");
}

}  // namespace

std::string Url::hostname() const {
  std::string h = host;
  auto colon = h.rfind(':');
  if (colon != std::string::npos && validOptionalPort(std::string_view(h).substr(colon))) {
    h.resize(colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::string Url::port() const {
  auto colon = host.rfind(':');
  if (colon != std::string::npos && validOptionalPort(std::string_view(host).substr(colon))) {
    return host.substr(colon + 1);
  }
  return {};
}

Result<Url> parseUrl(std::string_view text) {
  auto hash = text.find('#');
  std::string_view withoutFragment = text.substr(0, hash);
  auto url = parseWithoutFragment(withoutFragment);
  if (!url) return invalidAddress(withoutFragment, url.error());
  if (hash != std::string_view::npos) {
    auto fragment = unescape(text.substr(hash + 1), false);
    if (!fragment) return invalidAddress(text, fragment.error());
    url->fragment = std::move(*fragment);
  }
  return url;
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 0xF];
    }
  }
  return out;
}

Result<std::string> queryUnescape(std::string_view text) { return unescape(text, true); }

Result<FormValues> parseForm(std::string_view text) {
  if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) + 1 > kMaxFormPairs) {
    return Error("the form has more than " + std::to_string(kMaxFormPairs) + " fields");
  }
  FormValues values;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // ";" no longer separates pairs; a pair holding one is dropped rather than guessed at.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    if (!key) continue;
    auto value =
        queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    values[std::move(*key)].push_back(std::move(*value));
  }
  return values;
}

}  // namespace belvane
