#include "core/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>

#include "core/log.h"

namespace belvane {

namespace {

// What a piece of text is being unescaped as: the rules differ for the host, a zone of an IPv6
// literal, user information, a path or fragment, and a query component.
enum class Part { Host, Zone, UserInfo, Path, Fragment, QueryComponent };

constexpr std::size_t kMaxFormPairs = 10000;

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether an ASCII byte may not stand unescaped in a host name.
bool forbiddenInHost(unsigned char c) {
  if (isAlnum(c)) return false;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    default:
      return true;
  }
}

Result<std::string> unescape(std::string_view s, Part part) {
  bool hostLike = part == Part::Host || part == Part::Zone;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        return Error(quote(s.substr(i, 3)) + " is not a valid % escape");
      }
      std::string_view escape = s.substr(i, 3);
      int value = hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]);
      // A host may escape only non-ASCII bytes (and "%25" before an IPv6 zone); a zone may not
      // escape its way to bytes it could not hold as they are, spaces excepted.
      if (part == Part::Host && value < 0x80 && escape != "%25") {
        return Error(quote(escape) + " is not a valid % escape");
      }
      if (part == Part::Zone && escape != "%25" && value != ' ' && value < 0x80 &&
          forbiddenInHost(static_cast<unsigned char>(value))) {
        return Error(quote(escape) + " is not a valid % escape");
      }
      i += 3;
      continue;
    }
    if (hostLike && c < 0x80 && forbiddenInHost(c)) {
      return Error("the server name holds " + quote(s.substr(i, 1)));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && part == Part::QueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool equalsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

bool validIpv6(const std::string& text) {
  // A zone ("%en0") follows the address itself.
  std::string addr = text.substr(0, text.find('%'));
  if (addr.size() < text.size() && addr.size() + 1 == text.size()) return false;
  in6_addr out{};
  return inet_pton(AF_INET6, addr.c_str(), &out) == 1;
}

constexpr char kNotInBrackets[] = "only an IPv6 address may stand in brackets";

Result<std::string> parseHost(std::string_view scheme, std::string_view host) {
  auto open = host.rfind('[');
  if (open != std::string_view::npos && open > 0) return Error(kNotInBrackets);
  if (open == 0) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Error("the \"[\" before the server is not closed");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Error(quote(colonPort) + " after the server is not a port number");
    }
    std::string_view inner = host.substr(1, close - 1);
    std::string name;
    auto zone = inner.find("%25");
    if (zone != std::string_view::npos) {
      auto hostPart = unescape(inner.substr(0, zone), Part::Host);
      if (!hostPart) return hostPart.error();
      auto zonePart = unescape(inner.substr(zone), Part::Zone);
      if (!zonePart) return zonePart.error();
      name = *hostPart + *zonePart;
    } else {
      auto hostPart = unescape(inner, Part::Host);
      if (!hostPart) return hostPart.error();
      name = *hostPart;
    }
    // Only an IPv6 address may stand in brackets.
    if (!validIpv6(name)) return Error(kNotInBrackets);
    return "[" + name + "]" + std::string(colonPort);
  }
  auto colon = host.find(':');
  if (colon != std::string_view::npos) {
    // Web addresses allow one colon only, before the port; other schemes may list hosts.
    if (!equalsLower(scheme, "http") && !equalsLower(scheme, "https")) colon = host.rfind(':');
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Error(quote(colonPort) + " after the server is not a port number");
    }
  }
  return unescape(host, Part::Host);
}

bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<std::string> parseAuthority(std::string_view scheme, std::string_view authority) {
  auto at = authority.rfind('@');
  auto host =
      parseHost(scheme, at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host;
  if (at != std::string_view::npos) {
    // The user information is checked but not kept: nothing here sends it.
    std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo))
      return Error("the user name or password holds a character that is not allowed");
    auto colon = userinfo.find(':');
    if (auto r = unescape(userinfo.substr(0, colon), Part::UserInfo); !r) return r.error();
    if (colon != std::string_view::npos) {
      if (auto r = unescape(userinfo.substr(colon + 1), Part::UserInfo); !r) return r.error();
    }
  }
  return host;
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
    auto host = parseAuthority(scheme, authority);
    if (!host) return host.error();
    url.host = std::move(*host);
  }

  auto path = unescape(rest, Part::Path);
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
    auto fragment = unescape(text.substr(hash + 1), Part::Fragment);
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

Result<std::string> queryUnescape(std::string_view text) {
  return unescape(text, Part::QueryComponent);
}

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
