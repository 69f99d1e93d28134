// The settings server's paths from any request target: the decoded path (decodePath), its clean
// form (cleanPath) and the redirect to it (escapePath, through the router). A clean path never
// leaves the site (one leading "/", no "." or ".." segment, no doubled slash) and is its own
// clean form; a redirect's Location holds no control character or blank, stays on this site
// (never "//" or "/\" at its start, which browsers read as another host) and decodes back to the
// clean path.
//
// Input: the request target, as a client sends it.
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>
#include <string_view>

#include "common.h"
#include "config/config.h"
#include "web/handler.h"
#include "web/http_message.h"

namespace belvane::fuzz {

namespace path_detail {

// The router never reaches the bridge for a redirect; this one refuses whatever it is asked.
class NoBridge final : public Bridge {
 public:
  void Run(const Scope&) override {}
  Result<void> Pair(const Scope&, const std::string&) override { return Error("not here"); }
  belvane::Status Status() override { return {}; }
  void Nudge() override {}
};

class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  ssize_t read(char* buf, std::size_t size) override {
    std::size_t n = bytes_.copy(buf, size, pos_);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// One handler for the whole run, over a store in a folder of its own.
inline WebHandler& handler() {
  static NoBridge bridge;
  static std::unique_ptr<Store> store = [] {
    char dir[] = "/tmp/belvane-fuzz-path-XXXXXX";
    const char* made = ::mkdtemp(dir);
    auto s = Store::OpenStore(made != nullptr ? made : "/tmp/belvane-fuzz-path");
    if (!s) require("no settings store for the handler: " + s.error().message());
    return std::move(*s);
  }();
  static WebHandler h(bridge, *store);
  return h;
}

inline bool hasSegment(std::string_view path, std::string_view seg) {
  for (const auto& s : splitOn(path, '/')) {
    if (s == seg) return true;
  }
  return false;
}

inline std::string checkClean(std::string_view path, const std::string& clean) {
  const std::string where = " for the path " + show(path);
  if (clean.empty() || clean.front() != '/') return "the clean path " + show(clean) + where;
  if (clean.find("//") != std::string::npos) return "a doubled slash in " + show(clean) + where;
  // The segments between the first and a trailing slash.
  std::string_view inner = std::string_view(clean).substr(1);
  if (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
  if (hasSegment(inner, "..") || hasSegment(inner, ".")) {
    return "a dot segment in " + show(clean) + where;
  }
  if (cleanPath(clean) != clean) return "the clean path " + show(clean) + " is not clean" + where;
  return "";
}

}  // namespace path_detail

inline std::string checkPath(Input in) {
  using namespace path_detail;
  const std::string target = Bytes(in).rest();

  // decodePath and cleanPath on the bytes themselves.
  std::string decoded;
  if (decodePath(target, decoded)) {
    if (auto broke = checkClean(decoded, cleanPath(decoded)); !broke.empty()) return broke;
  }
  // escapePath on its own: whatever it is given, its output is printable and decodes back.
  const std::string escaped = escapePath(target);
  for (char ch : escaped) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return "escapePath left " + show(escaped);
  }
  std::string back;
  if (!decodePath(escaped, back) || back != target) {
    return "escapePath(" + show(target) + ") = " + show(escaped) + " does not decode back";
  }

  // The whole way: a request for the target, and the router's answer.
  StringSource source("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:4457\r\n\r\n");
  MessageReader reader(source);
  WebRequest req;
  RequestFraming framing;
  if (readRequestHead(reader, req, framing).result != ReadResult::Done) return "";
  req.remoteAddr = "127.0.0.1";
  // A line break in the target ends the request line early, and what follows it may end the head
  // before our Host: the guard then answers, and its answer is the guard fuzzer's to check.
  if (!sameMachine(req)) return "";
  const std::string clean = cleanPath(req.path);
  if (auto broke = checkClean(req.path, clean); !broke.empty()) return broke;
  // A clean path goes to the page or a 404; only a redirect is looked at here.
  if (clean == req.path) return "";
  WebResponse res;
  RequestContext ctx;
  handler().route(req, res, ctx);
  if (res.status != 301) return "status " + std::to_string(res.status) + " for " + show(target);
  const std::string location = res.header("Location");
  for (char ch : location) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return "the Location " + show(location) + " for " + show(target);
  }
  if (location.size() < 1 || location[0] != '/' ||
      (location.size() > 1 && (location[1] == '/' || location[1] == '\\'))) {
    return "the Location " + show(location) + " leaves the site, for " + show(target);
  }
  std::string locationPath;
  if (!decodePath(std::string_view(location).substr(0, location.find('?')), locationPath) ||
      locationPath != clean) {
    return "the Location " + show(location) + " is not the clean path " + show(clean);
  }
  return "";
}

}  // namespace belvane::fuzz
