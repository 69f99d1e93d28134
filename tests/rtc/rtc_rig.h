// The real parts a publishing test needs, inside a network namespace of the test's own: a
// livekit-server with the configuration the program writes, access tokens signed with its key,
// the RoomService API as an oracle, the ffmpeg stand-in first on PATH, and a real subscriber
// (tests/node/subscriber.mjs on @livekit/rtc-node).
#pragma once

#include <dirent.h>
#include <glib.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/env.h"
#include "../support/netns.h"
#include "core/http.h"
#include "core/json.h"
#include "core/process.h"
#include "core/result.h"
#include "core/scope.h"
#include "media/livekit.h"

namespace belvane::rig {

using namespace std::chrono_literals;

inline std::string base64url(const std::string& raw) {
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), raw.size());
  std::string s(b);
  g_free(b);
  for (auto& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// A JWT signed HS256 with `secret`, as LiveKit checks it.
inline std::string signJwt(const std::string& secret, const Json& claims) {
  std::string input = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump());
  GHmac* h =
      g_hmac_new(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(secret.data()), secret.size());
  g_hmac_update(h, reinterpret_cast<const guchar*>(input.data()),
                static_cast<gssize>(input.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_hmac_get_digest(h, digest, &len);
  g_hmac_unref(h);
  return input + "." + base64url(std::string(reinterpret_cast<char*>(digest), len));
}

enum class Subscribe { Omitted, False, True };

// A publishing participant's token, as the church service issues them: canSubscribe either
// false or left out.
inline std::string roomToken(const std::string& key, const std::string& secret,
                             const std::string& identity, const std::string& room,
                             Subscribe subscribe = Subscribe::False, long ttl = 3600) {
  long now = static_cast<long>(std::time(nullptr));
  Json video = {{"room", room}, {"roomJoin", true}, {"canPublish", true}};
  if (subscribe == Subscribe::False) video["canSubscribe"] = false;
  if (subscribe == Subscribe::True) video["canSubscribe"] = true;
  Json claims = {{"iss", key},     {"sub", identity},  {"name", identity},
                 {"nbf", now - 5}, {"exp", now + ttl}, {"video", video}};
  return signJwt(secret, claims);
}

inline std::string adminToken(const std::string& key, const std::string& secret,
                              const std::string& room) {
  long now = static_cast<long>(std::time(nullptr));
  Json claims = {{"iss", key},
                 {"nbf", now - 5},
                 {"exp", now + 3600},
                 {"video", {{"roomList", true}, {"roomAdmin", true}, {"room", room}}}};
  return signJwt(secret, claims);
}

inline int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}
inline int threadCount() { return countEntries("/proc/self/task"); }
inline int fdCount() { return countEntries("/proc/self/fd"); }

// Reads JSON lines from a descriptor until `stop` says so, EOF, or the deadline.
template <typename F>
void readJsonLines(int fd, Clock::time_point deadline, F&& onLine) {
  std::string buf;
  char chunk[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(1, std::min<long long>(left, 200))));
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      auto v = readFirstJson(line);
      if (v.ok() && !onLine(*v)) return;
    }
  }
}

inline Result<HttpResponse> httpIn(const testsupport::NetNamespace& ns, const std::string& method,
                                   const std::string& url, const std::string& bearer,
                                   const std::string& body, HttpHeaders extra = {}) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  if (!bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + bearer});
  if (!body.empty() && extra.empty()) req.headers.push_back({"Content-Type", "application/json"});
  for (auto& h : extra) req.headers.push_back(h);
  HttpOptions opt;
  opt.timeout = 5s;
  return ns.run([&] { return httpDo(Scope::background(), req, opt); });
}

// RoomService ListParticipants of the server on 127.0.0.1:7880 inside `ns`: the server's own
// view, no WebRTC involved.
inline Result<std::vector<Json>> listParticipants(const testsupport::NetNamespace& ns,
                                                  const std::string& key, const std::string& secret,
                                                  const std::string& room) {
  auto r = httpIn(ns, "POST", "http://127.0.0.1:7880/twirp/livekit.RoomService/ListParticipants",
                  adminToken(key, secret, room), Json{{"room", room}}.dump());
  if (!r) return r.error();
  if (r->status != 200) return Error("ListParticipants: " + r->statusText + ": " + r->body);
  auto v = readFirstJson(r->body);
  if (!v) return v.error();
  std::vector<Json> out;
  if (const Json* ps = findMember(*v, "participants"); ps && ps->is_array()) {
    for (const auto& p : *ps) out.push_back(p);
  }
  return out;
}

// The subscriber, started inside `ns` against ws://127.0.0.1:7880 with a token of its own; its
// JSON lines come on stdoutFd(). A `niceLevel` other than 0 starts it under nice(1) at that level.
inline Result<std::unique_ptr<Process>> startSubscriber(
    const testsupport::NetNamespace& ns, const Scope& scope, const std::string& key,
    const std::string& secret, const std::string& room, const std::string& track, double seconds,
    std::vector<std::string> extra = {}, int niceLevel = 0) {
  static std::atomic<int> listeners{0};
  std::string script = std::string(BELVANE_SOURCE_DIR) + "/tests/node/subscriber.mjs";
  std::string modules =
      std::string(BELVANE_SOURCE_DIR) + "/tests/node/node_modules/@livekit/rtc-node";
  if (::access(modules.c_str(), R_OK) != 0) {
    return Error("tests/node/node_modules is missing: run npm ci in tests/node");
  }
  Invocation inv;
  inv.argv = {
      lookPath("node"),
      script,
      "--url",
      "ws://127.0.0.1:7880",
      "--token",
      roomToken(key, secret, "listener-" + std::to_string(++listeners), room, Subscribe::True),
      "--track",
      track,
      "--seconds",
      std::to_string(seconds)};
  inv.argv.insert(inv.argv.end(), extra.begin(), extra.end());
  if (niceLevel != 0) {
    inv.argv.insert(inv.argv.begin(), {lookPath("nice"), "-n", std::to_string(niceLevel)});
  }
  inv.stdoutMode = StdoutMode::Pipe;
  inv.stderrMode = StderrMode::Inherit;
  return ns.start(scope, inv);
}

// One namespace with en0 = 192.168.77.2/24, a livekit-server on it, and a scratch directory.
class MediaServer {
 public:
  static constexpr const char* kKey = "APIbelvaneTestKey";
  static constexpr const char* kSecret = "a-test-secret-that-is-long-enough-0123456789";

  static Result<std::unique_ptr<MediaServer>> Start(const std::string& cidr = "192.168.77.2/24") {
    auto ns = testsupport::NetNamespace::Create();
    if (!ns) return ns.error();
    if (auto r = (*ns)->addVeth("en0", "en1", cidr); !r) return r.error();
    std::unique_ptr<MediaServer> m(new MediaServer(std::move(*ns)));
    m->ip_ = cidr.substr(0, cidr.find('/'));
    char tmpl[] = "/tmp/belvane-rtc-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Error("mkdtemp failed");
    m->dir_ = tmpl;
    // The stand-in answers for the Dante Virtual Soundcard; the real ffmpeg does the encoding.
    std::filesystem::create_directories(m->dir_ + "/bin");
    std::filesystem::create_symlink(std::string(BELVANE_SOURCE_DIR) + "/tools/ffmpeg-standin",
                                    m->dir_ + "/bin/ffmpeg");
    if (auto r = m->startServer(); !r) return r.error();
    return m;
  }

  ~MediaServer() {
    stopServer();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  const testsupport::NetNamespace& ns() const { return *ns_; }
  const std::string& ip() const { return ip_; }
  const std::string& dir() const { return dir_; }
  std::string binDir() const { return dir_ + "/bin"; }
  std::string url() const { return "ws://127.0.0.1:7880"; }

  // The configuration exactly as the program writes it, but for the log level when one is asked.
  std::string config() const {
    std::string yaml = liveKitConfig(ip_, kKey, kSecret);
    const std::string level = "  level: warn\n";
    if (const auto at = yaml.find(level); at != std::string::npos && logLevel() != "warn") {
      yaml.replace(at, level.size(), "  level: " + logLevel() + "\n");
    }
    return yaml;
  }

  // warn, as the program writes it; BELVANE_TEST_LIVEKIT_LOG=debug when chasing a failure.
  static std::string logLevel() {
    const char* l = std::getenv("BELVANE_TEST_LIVEKIT_LOG");
    return l != nullptr && *l != 0 ? l : "warn";
  }

  Result<void> startServer() {
    {
      std::ofstream f(dir_ + "/livekit.yaml");
      f << config();
    }
    serverScope_ = Scope::background().child();
    Invocation inv;
    inv.argv = {"/usr/local/bin/livekit-server", "--config", dir_ + "/livekit.yaml"};
    inv.stderrMode = StderrMode::Inherit;
    inv.stdoutMode = StdoutMode::Inherit;
    auto p = ns_->start(*serverScope_, inv);
    if (!p) return p.error();
    server_ = std::move(*p);
    auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
      auto r = http("GET", "http://127.0.0.1:7880/", "", "");
      if (r.ok() && r->status == 200) return {};
      std::this_thread::sleep_for(50ms);
    }
    return Error("livekit-server did not come up");
  }

  void stopServer() {
    if (serverScope_) serverScope_->cancel();
    if (server_) server_->wait();
    server_.reset();
    serverScope_.reset();
  }

  Result<HttpResponse> http(const std::string& method, const std::string& url,
                            const std::string& bearer, const std::string& body) const {
    return httpIn(*ns_, method, url, bearer, body);
  }

  Result<std::vector<Json>> participants(const std::string& room) const {
    return listParticipants(*ns_, kKey, kSecret, room);
  }

  // Polls the participant list until `pred` holds for it, or the time is up; the last list.
  template <typename P>
  std::vector<Json> waitParticipants(const std::string& room, Clock::duration within,
                                     P pred) const {
    std::vector<Json> last;
    auto deadline = Clock::now() + within;
    do {
      if (auto ps = participants(room); ps.ok()) {
        last = *ps;
        if (pred(last)) return last;
      }
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < deadline);
    return last;
  }

  std::string token(const std::string& identity, const std::string& room,
                    Subscribe subscribe = Subscribe::False) const {
    return roomToken(kKey, kSecret, identity, room, subscribe);
  }

  // The subscriber, started inside the namespace; its JSON lines come on stdoutFd().
  Result<std::unique_ptr<Process>> subscriber(const Scope& scope, const std::string& room,
                                              const std::string& track, double seconds,
                                              std::vector<std::string> extra = {}) const {
    return startSubscriber(*ns_, scope, kKey, kSecret, room, track, seconds, std::move(extra));
  }

 private:
  explicit MediaServer(std::unique_ptr<testsupport::NetNamespace> ns) : ns_(std::move(ns)) {}

  std::unique_ptr<testsupport::NetNamespace> ns_;
  std::string ip_;
  std::string dir_;
  std::optional<Scope> serverScope_;
  std::unique_ptr<Process> server_;
};

// The participant of `identity` in a list, or null.
inline const Json* findParticipant(const std::vector<Json>& ps, const std::string& identity) {
  for (const auto& p : ps) {
    if (p.value("identity", "") == identity) return &p;
  }
  return nullptr;
}

// Puts `dir` first on PATH for this process while alive.
class PathFirst {
 public:
  explicit PathFirst(const std::string& dir) : path_("PATH", dir + ":" + current()) {}

 private:
  static std::string current() {
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "";
  }
  testsupport::EnvGuard path_;
};

}  // namespace belvane::rig
