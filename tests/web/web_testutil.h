// Helpers for the settings server tests: a bridge that records what the site asks of it, a real
// server on an ephemeral port over a real store in a temporary directory, and an HTTP client that
// sends exactly the bytes a test writes (forged Host, Origin and Referer included).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "config/config.h"
#include "core/result.h"
#include "support/files.h"
#include "web/web.h"

namespace belvane::testing {

class FakeBridge : public Bridge {
 public:
  void Run(const Scope&) override {}

  Result<void> Pair(const Scope& scope, const std::string& code) override {
    std::function<Result<void>(const Scope&, const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      codes_.push_back(code);
      hook = onPair;
    }
    if (hook) return hook(scope, code);
    return {};
  }

  belvane::Status Status() override {
    std::lock_guard lock(mu_);
    return status_;
  }

  void Nudge() override { nudges_.fetch_add(1); }

  void setStatus(belvane::Status s) {
    std::lock_guard lock(mu_);
    status_ = std::move(s);
  }
  std::vector<std::string> codes() {
    std::lock_guard lock(mu_);
    return codes_;
  }
  int nudges() const { return nudges_.load(); }

  // Set before requests are made.
  std::function<Result<void>(const Scope&, const std::string&)> onPair;

 private:
  std::mutex mu_;
  belvane::Status status_;
  std::vector<std::string> codes_;
  std::atomic<int> nudges_{0};
};

using testsupport::TempDir;

// NewWeb over a bridge and a store, serving on its own thread until destroyed.
class ServerUnderTest {
 public:
  ServerUnderTest(Bridge& bridge, Store& store, const std::string& listen = "127.0.0.1:0") {
    auto l = WebListener::Listen(listen);
    if (!l) {
      error_ = l.error().message();
      return;
    }
    listener_ = std::move(*l);
    web_ = NewWeb(bridge, store);
    serving_ = std::thread([this] {
      auto r = web_->Serve(*listener_);
      std::lock_guard lock(mu_);
      served_ = r.ok() ? "" : r.error().message();
      returned_ = true;
    });
  }
  ~ServerUnderTest() { stop(std::chrono::seconds(2)); }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string address() const { return listener_->LocalAddress(); }
  std::string port() const { return address().substr(address().rfind(':') + 1); }
  Web& web() { return *web_; }

  // Shuts down and waits for Serve to return; the result is Serve's error text ("" for none).
  std::string stop(Clock::duration grace) {
    if (web_ && !stopped_) {
      stopped_ = true;
      web_->Shutdown(grace);
      serving_.join();
    }
    std::lock_guard lock(mu_);
    return served_;
  }
  bool serveReturned() {
    std::lock_guard lock(mu_);
    return returned_;
  }

 private:
  std::string error_;
  std::unique_ptr<WebListener> listener_;
  std::unique_ptr<Web> web_;
  std::thread serving_;
  std::mutex mu_;
  std::string served_;
  bool returned_ = false;
  bool stopped_ = false;
};

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
  }
};

// A connected TCP socket to "ip:port" (IPv4 or [IPv6]), optionally from a given source address.
inline int connectTo(const std::string& address, const std::string& from = "") {
  auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  int port = std::stoi(address.substr(colon + 1));
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family = AF_INET;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.size() - 2);
    family = AF_INET6;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return -1;
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) return -1;
    len = sizeof *in;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!from.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes (or `limit` passes); returns what arrived and whether it closed.
inline std::pair<std::string, bool> readUntilClosed(
    int fd, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  std::string all;
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return {all, false};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {all, true};
    all.append(buf, static_cast<std::size_t>(n));
  }
}

inline RawResponse parseResponse(const std::string& raw) {
  RawResponse r;
  auto headEnd = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, headEnd);
  r.body = headEnd == std::string::npos ? "" : raw.substr(headEnd + 4);
  std::size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    auto eol = head.find("\r\n", pos);
    if (eol == std::string::npos) eol = head.size();
    std::string line = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (first) {
      first = false;
      auto sp = line.find(' ');
      if (sp != std::string::npos) r.status = std::atoi(line.c_str() + sp + 1);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  return r;
}

// What a test puts in a request. An unset Host sends none; an empty Origin sends an empty one.
struct RawRequest {
  std::string method = "GET";
  std::string target = "/";
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> referer;
  std::string contentType;
  std::string body;
  std::vector<std::string> extraHeaders;  // whole "Name: value" lines
};

inline std::string requestBytes(const RawRequest& r, bool close = true) {
  std::string out = r.method + " " + r.target + " HTTP/1.1\r\n";
  if (r.host) out += "Host: " + *r.host + "\r\n";
  if (r.origin) out += "Origin: " + *r.origin + "\r\n";
  if (r.referer) out += "Referer: " + *r.referer + "\r\n";
  if (!r.contentType.empty()) out += "Content-Type: " + r.contentType + "\r\n";
  if (!r.body.empty() || r.method == "POST") {
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  for (const auto& h : r.extraHeaders) out += h + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n" + r.body;
  return out;
}

// One request on a fresh connection; status 0 when the exchange failed.
inline RawResponse roundTrip(const std::string& address, const RawRequest& req,
                             const std::string& from = "") {
  int fd = connectTo(address, from);
  if (fd < 0) return {};
  RawResponse r;
  if (sendAll(fd, requestBytes(req))) r = parseResponse(readUntilClosed(fd).first);
  ::close(fd);
  return r;
}

// A form post from the page's own origin, as a browser sends it.
inline RawRequest formPost(const std::string& address, const std::string& path,
                           const std::string& body) {
  RawRequest r;
  r.method = "POST";
  r.target = path;
  r.host = address;
  r.origin = "http://" + address;
  r.contentType = "application/x-www-form-urlencoded";
  r.body = body;
  return r;
}

}  // namespace belvane::testing
