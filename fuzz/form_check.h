// Query unescaping and form decoding against a plain model, with the settings server's field
// reading (first value, white space trimmed); query escaping round trips; URL parsing keeps its
// invariants on any text and takes apart addresses built from the input.
//
// Input: a flags byte, then text. The text is decoded as it is; split at NUL bytes its pieces
// make the pairs of a built form and the parts of a built address.
#pragma once

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "core/text.h"
#include "core/url.h"
#include "web/handler.h"

namespace belvane::fuzz {

namespace form_detail {

// Gives 0 to 15 for either letter case and -1 for anything else, so callers must test the sign
// before combining two digits.
inline int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One malformed escape voids the whole text: the result is nullopt, which callers must keep apart
// from an empty string, the valid result of empty input.
inline std::optional<std::string> unescapeModel(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must exist before they are read, and the short-circuit order ensures it. "%4"
      // has size 2, so 0 + 2 >= 2 refuses it; "%41" passes and gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

inline std::optional<FormValues> formModel(std::string_view text) {
  // The limit counts separators, not usable pairs: 9999 of them pass, 10000 refuse the whole form
  // even if every pair is empty.
  if (std::count(text.begin(), text.end(), '&') >= 10000) return std::nullopt;
  FormValues values;
  for (const std::string& pair : splitOn(text, '&')) {
    // The semicolon test runs on the still-escaped pair, so a raw ';' drops that pair alone while
    // "%3B" decodes normally.
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    const auto eq = pair.find('=');
    // Without '=', eq is npos and substr takes the whole pair as the key, so "a" gives key "a"
    // with an empty value. Only the first '=' splits: "a=b=c" gives "b=c" as the value.
    auto key = unescapeModel(std::string_view(pair).substr(0, eq));
    auto value =
        unescapeModel(eq == std::string::npos ? "" : std::string_view(pair).substr(eq + 1));
    // A bad escape in either half loses this pair only. Repeated keys append in text order, which
    // the first-value check in checkForm depends on.
    if (key && value) values[*key].push_back(*value);
  }
  return values;
}

inline std::string showForm(const FormValues& form) {
  std::string out = "{";
  for (const auto& [k, vs] : form) {
    out += show(k) + ":[";
    for (const auto& v : vs) out += show(v) + " ";
    out += "] ";
  }
  return out + "}";
}

// Stricter than hex(): lower-case digits are refused, because this judges what queryEscape writes
// rather than what a reader accepts.
inline bool isHexUpper(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Models a queryEscape'd text after percent-decoding that leaves '+' alone, as expected of URL
// paths and fragments: "a b+c" is escaped to "a+b%2Bc" and comes back as "a+b+c".
inline std::string spacesAsPlus(std::string s) {
  std::replace(s.begin(), s.end(), ' ', '+');
  return s;
}

// Refusing a text is a valid outcome here as long as the error carries its prefix; the remaining
// properties apply only to addresses that parsed.
inline std::string urlInvariants(const std::string& text) {
  auto url = parseUrl(text);
  if (!url) {
    if (url.error().message().rfind("the address \"", 0) != 0) {
      return "parseUrl error without its prefix: " + show(url.error().message());
    }
    return "";
  }
  // Only the part before the first '#' must be free of control bytes. With no '#', find gives npos
  // and substr keeps the whole text.
  for (char c : std::string_view(text).substr(0, text.find('#'))) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return "parseUrl accepted a control byte: " + show(text);
    }
  }
  const std::string& scheme = url->scheme;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character must be a letter, later ones may also be digits, '+', '-' or '.'. An
    // empty scheme passes, since the loop never runs.
    if (!letter && (i == 0 || !other)) return "parseUrl gave scheme " + show(scheme);
  }
  if (!url->opaque.empty() && (scheme.empty() || !url->host.empty() || !url->path.empty())) {
    return "an opaque address with more parts: " + show(text);
  }
  if (const std::string port = url->port(); !port.empty()) {
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return "port " + show(port) + " of " + show(text);
    }
    const std::string& host = url->host;
    // The size test must come first, or the unsigned subtraction below could wrap. For host "a:80"
    // and port "80" the comparison starts at 4 - 2 - 1 = 1 and sees ":80".
    if (host.size() <= port.size() ||
        host.compare(host.size() - port.size() - 1, std::string::npos, ":" + port) != 0) {
      return "port " + show(port) + " not at the end of host " + show(host);
    }
  }
  return "";
}

// Unicode's White_Space characters, as trimSpace removes them.
inline bool spaceRune(std::uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The code point of the well-formed sequence of `n` bytes at s[i].
inline std::uint32_t runeAt(std::string_view s, std::size_t i, std::size_t n) {
  // Indexed by sequence length, so n must be 1 to 4; callers rule out 0 first. For E3 80 80, n is
  // 3, the lead leaves 3, and two shifts by six give 0x3000.
  static constexpr unsigned char kLead[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t r = static_cast<unsigned char>(s[i]) & kLead[n];
  for (std::size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return r;
}

// Runes are taken from the front, and from the back by stepping over continuation bytes to the
// sequence that ends the text; a byte that starts no whole sequence ends the trimming.
inline std::string trimModel(std::string_view s) {
  for (;;) {
    if (s.empty()) return "";
    std::size_t n = utf8Length(s, 0);
    if (n == 0 || !spaceRune(runeAt(s, 0, n))) break;
    s.remove_prefix(n);
  }
  // The text can't become empty in this loop: the first loop stopped at a front sequence that is
  // not white space, and this one stops there too. That keeps s.size() - 1 from wrapping.
  for (;;) {
    std::size_t start = s.size() - 1;
    // A sequence has at most four bytes, so the search backwards looks no further than the last
    // four.
    const std::size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = utf8Length(s, start);
    // The sequence found must reach exactly to the end. In "a \x80" the search lands on the space
    // at 1, but 1 + 1 is not 3, so the stray byte stops the trimming and the space stays.
    if (n == 0 || start + n != s.size()) n = 0;
    if (n == 0 || !spaceRune(runeAt(s, start, n))) break;
    s.remove_suffix(n);
  }
  return std::string(s);
}

}  // namespace form_detail

// Returns at the first broken property. The raw text is checked first; the built form and address
// come later because they are made with queryEscape, whose output and round trip are tested before
// them.
inline std::string checkForm(Input in) {
  using namespace form_detail;
  Bytes bytes(in);
  const std::uint8_t flags = bytes.byte();
  const std::string text = bytes.rest();

  {
    auto got = queryUnescape(text);
    auto want = unescapeModel(text);
    // Success must agree before values are compared; when both sides refuse the text, the check
    // passes.
    if (got.ok() != want.has_value() || (got && *got != *want)) {
      return "queryUnescape(" + show(text) + ") gave " +
             (got ? show(*got) : "error " + got.error().message());
    }
  }
  {
    auto got = parseForm(text);
    auto want = formModel(text);
    if (got.ok() != want.has_value() || (got && *got != *want)) {
      return "parseForm(" + show(text) + ") gave " +
             (got ? showForm(*got) : "error " + got.error().message());
    }
  }
  {
    const std::string escaped = queryEscape(text);
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      const char c = escaped[i];
      if (c == '%') {
        if (i + 2 >= escaped.size() || !isHexUpper(escaped[i + 1]) || !isHexUpper(escaped[i + 2])) {
          return "queryEscape wrote a bad escape: " + show(escaped);
        }
        i += 2;
      } else if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' &&
                 c != '~' && c != '+') {
        return "queryEscape left " + show(std::string(1, c)) + " unescaped";
      }
    }
    auto back = queryUnescape(escaped);
    if (!back || *back != text) return "queryEscape does not round trip: " + show(escaped);
  }
  if (auto f = urlInvariants(text); !f.empty()) return f;
  if (std::string got(trimSpace(text)), want = trimModel(text); got != want) {
    return "trimSpace(" + show(text) + ") gave " + show(got) + ", expected " + show(want);
  }

  // splitOn gives at least one piece even for empty text, so pieces[0] below always exists.
  const std::vector<std::string> pieces = splitOn(text, '\0');

  // A form of the pieces taken two by two, as a browser encodes it.
  {
    std::string encoded;
    FormValues want;
    for (std::size_t i = 0; i < pieces.size(); i += 2) {
      const std::string& key = pieces[i];
      // With an odd number of pieces the last key gets an empty value.
      const std::string value = i + 1 < pieces.size() ? pieces[i + 1] : "";
      std::string pair = queryEscape(key);
      // Flag bit 1 drops the '=' of an empty value, so an empty key then yields an empty pair;
      // with the bit clear the pair is "=", which does carry an empty key and value.
      if (!value.empty() || !(flags & 2)) pair += "=" + queryEscape(value);
      // The doubled separator puts an empty pair between real ones, which parseForm must skip
      // without adding a key.
      if (i > 0) encoded += (flags & 1) ? "&&" : "&";
      encoded += pair;
      if (!pair.empty()) want[key].push_back(value);  // an empty pair carries nothing
    }
    auto got = parseForm(encoded);
    if (!got || *got != want) {
      return "parseForm of a built form " + show(encoded) + " gave " +
             (got ? showForm(*got) : "error " + got.error().message());
    }
  }

  // A field as the settings server reads it: the first value of its name.
  {
    const std::string& key = pieces[0];
    // Stays empty when the form is refused or lacks the key, which differs from a key present with
    // an empty value.
    std::optional<std::string> want;
    if (auto form = formModel(text)) {
      if (auto it = form->find(key); it != form->end()) want = it->second.front();
    }
    if (auto got = firstFormValue(text, key); got != want) {
      return "firstFormValue(" + show(text) + ", " + show(key) + ") gave " +
             (got ? show(*got) : "nothing");
    }
  }

  // An address of the pieces: host, path, query, fragment.
  {
    std::string host;
    for (char c : pieces[0]) {
      // Keeping only these characters stops the input from adding a ':' or '/' that would move the
      // host's boundaries.
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') host += c;
    }
    if (host.empty()) host = "localhost";
    const std::string port = std::to_string(flags);
    auto part = [&](std::size_t i) { return i < pieces.size() ? pieces[i] : std::string(); };
    const std::string path = part(1);
    const std::string query = part(2);
    const std::string fragment = part(3);
    const std::string address = ((flags & 1) ? "HTTPS://" : "http://") + host + ":" + port + "/" +
                                queryEscape(path) + "?" + queryEscape(query) + "#" +
                                queryEscape(fragment);
    auto url = parseUrl(address);
    if (!url) return "parseUrl(" + show(address) + ") failed: " + url.error().message();
    // The scheme must keep its written case and host must include the port. Path and fragment are
    // compared percent-decoded, while rawQuery must still be escaped.
    if (url->scheme != ((flags & 1) ? "HTTPS" : "http") || url->host != host + ":" + port ||
        url->hostname() != host || url->port() != port || url->path != "/" + spacesAsPlus(path) ||
        url->rawQuery != queryEscape(query) || url->fragment != spacesAsPlus(fragment) ||
        !url->opaque.empty()) {
      return "parseUrl took " + show(address) + " apart wrongly: host " + show(url->host) +
             ", path " + show(url->path) + ", query " + show(url->rawQuery) + ", fragment " +
             show(url->fragment);
    }
  }
  return "";
}

}  // namespace belvane::fuzz
