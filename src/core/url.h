// URL parsing and form/query escaping for the web server and the church client.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace belvane {

struct Url {
  std::string scheme;    // as written (callers lower-case when they need to)
  std::string host;      // host with ":port" when present; IPv6 in brackets
  std::string path;      // decoded path
  std::string rawQuery;  // without "?"
  std::string fragment;  // decoded, without "#"
  std::string opaque;    // what follows "scheme:" when it is not "//host" or "/path" ("mailto:x")
  std::string hostname() const;  // host without port and brackets
  std::string port() const;      // port text or empty
};

// Parses an absolute or relative reference; the error reads `the address "<text>" is not valid:
// <why>.`
Result<Url> parseUrl(std::string_view text);

// Query escaping as for form values: space as "+", unreserved kept, the rest %XX upper-case.
std::string queryEscape(std::string_view text);
// Reverses queryEscape; fails on a bad % escape.
Result<std::string> queryUnescape(std::string_view text);

// application/x-www-form-urlencoded decoding: key -> values in order of appearance; "+" is a
// blank and a key without "=" has an empty value. A pair that does not decode (a bad % escape, or a
// ";" inside: no separator any more) is left out. Fails only beyond 10000 pairs.
using FormValues = std::map<std::string, std::vector<std::string>>;
Result<FormValues> parseForm(std::string_view text);

}  // namespace belvane
