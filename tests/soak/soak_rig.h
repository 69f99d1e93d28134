// What the fault tests share: a network namespace with a LAN address, the stand-in church service
// on its loopback, the ffmpeg stand-in first on PATH, the built program started inside with a data
// folder that is already paired, and the oracles an outsider has: the status document, the media
// server's RoomService, the process table and the program's log.
//
// The thread that creates a ChurchRig is inside the namespace until the rig is destroyed; the
// program is started from it too, so it must outlive the program (the parent-death signal is tied
// to the starting thread).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/fd.h"
#include "core/http.h"
#include "core/json.h"
#include "core/process.h"
#include "core/scope.h"
#include "rtc/rtc_rig.h"
#include "support/church_stand_in.h"
#include "support/env.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/wait.h"

namespace belvane::soak {

using namespace std::chrono_literals;

using testsupport::EnvGuard;
using testsupport::readText;
using testsupport::waitUntil;
// The name the fault tests know it by.
using EnvSetting = testsupport::EnvGuard;

inline double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Ends the test program when a test outlives its bound, so that a hang shows as a crash with the
// stacks of its threads in the log at once rather than as ctest's timeout much later.
class Watchdog {
 public:
  explicit Watchdog(Clock::duration limit) {
    thread_ = std::thread([this, limit] {
      if (!scope_.sleepFor(limit)) return;
      std::fprintf(
          stderr, "the test did not end within %lld s; its threads:\n",
          static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
      const std::string gdb = lookPath("gdb");
      if (!gdb.empty()) {
        auto bt = runCollect(
            Scope::background().withTimeout(60s),
            {gdb, "-p", std::to_string(::getpid()), "-batch", "-ex", "thread apply all bt"});
        if (bt.ok()) std::fprintf(stderr, "%s\n", bt->out.c_str());
      }
      std::abort();
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    scope_.cancel();
    thread_.join();
  }

 private:
  Scope scope_ = Scope::background().child();
  std::thread thread_;
};

// One line of the process table.
struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  std::string comm;
};

inline std::optional<ProcInfo> procInfo(pid_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so take the last ')'.
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) {
    return std::nullopt;
  }
  ProcInfo p;
  p.pid = pid;
  p.comm = stat.substr(open + 1, close - open - 1);
  p.state = stat[close + 2];
  p.ppid = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
  return p;
}

inline std::vector<ProcInfo> allProcesses() {
  std::vector<ProcInfo> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = procInfo(std::stoi(name))) out.push_back(*p);
  }
  return out;
}

inline std::string cmdline(pid_t pid) {
  std::string raw = readText("/proc/" + std::to_string(pid) + "/cmdline");
  for (auto& c : raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

inline ino_t netnsInode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Processes named `comm` ("" for all) whose network namespace is `ns`; zombies left out.
inline std::vector<ProcInfo> processesIn(ino_t ns, const std::string& comm) {
  std::vector<ProcInfo> out;
  for (const auto& p : allProcesses()) {
    if (!comm.empty() && p.comm != comm) continue;
    if (p.state == 'Z') continue;
    if (netnsInode("/proc/" + std::to_string(p.pid) + "/ns/net") != ns) continue;
    out.push_back(p);
  }
  return out;
}

// Children of this test process that have ended and were never reaped.
inline std::vector<ProcInfo> ownZombies() {
  std::vector<ProcInfo> out;
  for (const auto& p : allProcesses()) {
    if (p.ppid == ::getpid() && p.state == 'Z') out.push_back(p);
  }
  return out;
}

// A raw HTTP/1.1 exchange on 127.0.0.1 (no redirect following): the status and the Location.
struct RawAnswer {
  int status = 0;
  std::string location;
  std::string body;
};

inline Result<RawAnswer> rawHttp(int port, const std::string& request,
                                 Clock::duration limit = 10s) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error("socket failed");
  timeval tv{};
  tv.tv_sec = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Error("connect failed");
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return Error("send failed");
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) return Error("no whole answer");
    if (n == 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  RawAnswer a;
  if (in.rfind("HTTP/1.", 0) != 0 || in.size() < 12) return Error("no answer");
  a.status = std::atoi(in.c_str() + 9);
  const auto headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos) return Error("the answer's header did not end");
  const std::string head = in.substr(0, headEnd);
  a.body = in.substr(headEnd + 4);
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 10 && strncasecmp(line.c_str(), "Location:", 9) == 0) {
      a.location = line.substr(9);
      a.location.erase(0, a.location.find_first_not_of(' '));
    }
  }
  return a;
}

// A form posted to the settings page the way a browser on this computer sends it.
inline Result<RawAnswer> postForm(const std::string& path, const std::string& body) {
  const std::string request = "POST " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1:4457\r\n"
                              "Origin: http://127.0.0.1:4457\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return rawHttp(4457, request);
}

struct PlannedFeed {
  int channel = 0;
  std::string label;
  std::string room;
};

inline const std::vector<PlannedFeed>& threeFeeds() {
  static const std::vector<PlannedFeed> feeds = {
      {1, "Stage left", "stage-left"}, {3, "Pastor", "pastor"}, {5, "Band", "band"}};
  return feeds;
}

class ChurchRig {
 public:
  struct Options {
    std::vector<PlannedFeed> feeds = threeFeeds();
    std::string lan = "192.168.77.2/24";
    // The stand-in's Dante input; fewer channels than the real 64 keep the synthetic source cheap.
    int channels = 8;
    std::string code = "424242";
  };

  static Result<std::unique_ptr<ChurchRig>> Create(Options o) {
    if (::access("/usr/local/bin/livekit-server", X_OK) != 0) {
      return Error("livekit-server is not installed (scripts/setup)");
    }
    auto ns = testsupport::NetNamespace::Create();
    if (!ns) return ns.error();
    if (auto r = (*ns)->addVeth("en0", "en1", o.lan); !r) return r.error();
    std::unique_ptr<ChurchRig> rig(new ChurchRig(std::move(*ns), std::move(o)));
    if (auto r = rig->prepare(); !r) return r.error();
    return rig;
  }

  ChurchRig(const ChurchRig&) = delete;
  ChurchRig& operator=(const ChurchRig&) = delete;

  ~ChurchRig() {
    stopProgram();
    service_.reset();
    // Nothing the rig started may outlive it.
    for (const char* name : {"livekit-server", "ffmpeg", "node"}) {
      for (const auto& p : processesIn(nsInode_, name)) ::kill(p.pid, SIGKILL);
    }
    inside_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  const testsupport::NetNamespace& ns() const { return *ns_; }
  ino_t nsInode() const { return nsInode_; }
  const std::string& dataDir() const { return data_; }
  std::string commsPath() const { return data_ + "/comms.json"; }
  const Config& initialConfig() const { return initial_; }
  const std::string& apiKey() const { return initial_.APIKey; }
  const std::string& apiSecret() const { return initial_.APISecret; }
  const std::vector<PlannedFeed>& feeds() const { return feeds_; }
  int servicePort() const { return port_; }
  const std::string& code() const { return opts_.code; }
  testsupport::ChurchStandIn& service() { return *service_; }

  // --- the church service ---

  void stopService() { service_.reset(); }
  Result<void> startService() {
    service_.emplace(serviceArgs());
    if (!service_->ok()) return Error("the stand-in church service: " + service_->error());
    return {};
  }
  Result<void> setPlan(const std::vector<PlannedFeed>& feeds) {
    Json list = Json::array();
    for (const auto& f : feeds) {
      list.push_back({{"feedId", "feed-" + f.room},
                      {"danteChannel", f.channel},
                      {"label", f.label},
                      {"room", f.room}});
    }
    auto r = service_->control("POST", "/control/plan", Json{{"feeds", list}}.dump());
    if (!r) return r.error();
    feeds_ = feeds;
    return {};
  }
  // The heartbeats the service has answered, oldest first.
  std::vector<Json> heartbeats() {
    std::vector<Json> out;
    auto r = service_->control("GET", "/control/requests?kind=heartbeat");
    if (!r || !r->is_array()) return out;
    for (const auto& h : *r) out.push_back(h);
    return out;
  }

  // --- the program ---

  Result<void> startProgram() {
    programScope_ = Scope::background().child();
    Invocation inv;
    inv.argv = {BELVANE_PROGRAM, "-no-tray", "-data", data_};
    inv.stdoutMode = StdoutMode::Null;
    inv.stderrMode = StderrMode::Capture;
    auto p = Process::start(*programScope_, std::move(inv));
    if (!p) return p.error();
    program_ = std::move(*p);
    if (!waitUntil([&] { return status().ok() || !programAlive(); }, 20s) || !programAlive()) {
      return Error("the program did not answer on 127.0.0.1:4457; its log:\n" + log());
    }
    return {};
  }

  // Starts the program and waits until every planned feed is live.
  Result<void> startProgramLive(Clock::duration within = std::chrono::seconds(30)) {
    if (auto started = startProgram(); !started) return started;
    if (!waitUntil([&] { return feedsLive(); }, within)) {
      return Error("the feeds never went live; log:\n" + log());
    }
    return {};
  }

  pid_t programPid() const { return program_ ? program_->pid() : -1; }
  bool programAlive() const {
    if (!program_) return false;
    auto p = procInfo(program_->pid());
    return p && p->state != 'Z';
  }
  std::string log() const { return program_ ? program_->stderrText() : lastLog_; }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

  // An orderly stop (SIGTERM); SIGKILL when it takes more than `grace`. True when it ended by
  // itself.
  bool stopProgram(Clock::duration grace = 15s) {
    if (!program_) return true;
    ::kill(program_->pid(), SIGTERM);
    bool inTime = waitUntil([&] { return !programAlive(); }, grace);
    if (!inTime) programScope_->cancel();
    program_->wait();
    lastLog_ = program_->stderrText();
    program_.reset();
    expectNoCaptureCutForSilence(lastLog_);
    return inTime;
  }
  // kill -9, and reaped.
  ExitStatus killProgram() {
    ::kill(program_->pid(), SIGKILL);
    ExitStatus st = program_->wait();
    lastLog_ = program_->stderrText();
    program_.reset();
    expectNoCaptureCutForSilence(lastLog_);
    return st;
  }

  // The stand-in's input never goes quiet here: a capture ended for silence is a healthy feed
  // cut under the faults' load.
  static void expectNoCaptureCutForSilence(const std::string& log) {
    EXPECT_EQ(log.find("No sound has come from"), std::string::npos)
        << "a capture that was delivering was cut; the program's log:\n"
        << log;
  }

  // The program's livekit-server, or -1.
  pid_t mediaServerPid() const {
    for (const auto& p : processesIn(nsInode_, "livekit-server")) {
      if (p.ppid == programPid()) return p.pid;
    }
    return -1;
  }
  std::vector<ProcInfo> captures() const { return processesIn(nsInode_, "ffmpeg"); }
  // The captures once there is one per planned feed, or after `limit` whatever there is. One read
  // of /proc can miss a capture that is just being started (the stand-in execs into ffmpeg), or
  // still list one that is being reaped.
  std::vector<ProcInfo> settledCaptures(Clock::duration limit = std::chrono::seconds(10)) const {
    waitUntil([&] { return captures().size() == feeds_.size(); }, limit,
              std::chrono::milliseconds(20));
    return captures();
  }
  // The capture of Dante channel `channel` (1-based), or -1.
  pid_t capturePid(int channel) const {
    const std::string pan = "c0=c" + std::to_string(channel - 1) + ",";
    for (const auto& p : captures()) {
      const std::string cmd = cmdline(p.pid);
      if (cmd.find("libopus") != std::string::npos && cmd.find(pan) != std::string::npos) {
        return p.pid;
      }
    }
    return -1;
  }

  // --- the oracles ---

  static Result<Json> status() {
    HttpRequest req;
    req.url = "http://127.0.0.1:4457/status.json";
    auto r = httpDo(Scope::background(), req, HttpOptions{5s, 0});
    if (!r) return r.error();
    if (r->status != 200) return Error("status.json answered " + r->statusText);
    return readFirstJson(r->body);
  }

  // The status document as text, for failure messages.
  static std::string statusText() {
    auto st = status();
    return st ? st->dump() : "(no status: " + st.error().message() + ")";
  }

  // Every planned feed has its row, live and without an error.
  static bool allLive(const Json& st, std::size_t n) {
    const Json* rows = findMember(st, "feeds");
    if (rows == nullptr || !rows->is_array() || rows->size() != n) return false;
    for (const auto& r : *rows) {
      if (!r.value("live", false) || r.contains("error")) return false;
    }
    return true;
  }
  static const Json* row(const Json& st, const std::string& room) {
    const Json* rows = findMember(st, "feeds");
    if (rows == nullptr || !rows->is_array()) return nullptr;
    for (const auto& r : *rows) {
      if (r.value("room", "") == room) return &r;
    }
    return nullptr;
  }

  // The media server's own list of the room's participants.
  Result<std::vector<Json>> participants(const std::string& room) const {
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:7880/twirp/livekit.RoomService/ListParticipants";
    req.headers = {{"Authorization", "Bearer " + rig::adminToken(apiKey(), apiSecret(), room)},
                   {"Content-Type", "application/json"}};
    req.body = Json{{"room", room}}.dump();
    auto r = httpDo(Scope::background(), req, HttpOptions{5s, 0});
    if (!r) return r.error();
    std::vector<Json> out;
    if (r->status == 404) return out;  // a room nobody is in any more is closed
    if (r->status != 200) return Error("ListParticipants: " + r->statusText + ": " + r->body);
    auto v = readFirstJson(r->body);
    if (!v) return v.error();
    if (const Json* ps = findMember(*v, "participants"); ps && ps->is_array()) {
      for (const auto& p : *ps) out.push_back(p);
    }
    return out;
  }
  // The bridge's track in `room` as the media server lists it: named after the label, audio.
  bool published(const PlannedFeed& f) const {
    auto ps = participants(f.room);
    if (!ps) return false;
    for (const auto& p : *ps) {
      if (p.value("state", "") != "ACTIVE") continue;
      for (const auto& t : p.value("tracks", Json::array())) {
        if (t.value("name", "") == f.label && t.value("type", "") == "AUDIO") return true;
      }
    }
    return false;
  }
  bool allPublished() const {
    for (const auto& f : feeds_) {
      if (!published(f)) return false;
    }
    return true;
  }
  bool mediaServerAnswers() const {
    HttpRequest req;
    req.url = "http://127.0.0.1:7880/";
    auto r = httpDo(Scope::background(), req, HttpOptions{2s, 0});
    return r.ok() && r->status == 200;
  }

  // Every planned feed live in the status, published on the media server, and captured (the row
  // shows live a moment before ffmpeg starts).
  bool feedsLive() const {
    auto st = status();
    if (!st || !allLive(*st, feeds_.size()) || !allPublished()) return false;
    for (const auto& f : feeds_) {
      if (capturePid(f.channel) <= 0) return false;
    }
    return true;
  }

  // A real subscriber on `f`'s room for `seconds`: its summary line, or an error line.
  Json listen(const PlannedFeed& f, double seconds) const {
    std::string modules =
        std::string(BELVANE_SOURCE_DIR) + "/tests/node/node_modules/@livekit/rtc-node";
    if (::access(modules.c_str(), R_OK) != 0) {
      return Json{{"event", "error"}, {"message", "tests/node/node_modules is missing"}};
    }
    Scope scope = Scope::background().child();
    Invocation inv;
    inv.argv = {lookPath("node"),
                std::string(BELVANE_SOURCE_DIR) + "/tests/node/subscriber.mjs",
                "--url",
                "ws://127.0.0.1:7880",
                "--token",
                rig::roomToken(apiKey(), apiSecret(), "listener", f.room, rig::Subscribe::True),
                "--track",
                f.label,
                "--seconds",
                std::to_string(seconds)};
    inv.stdoutMode = StdoutMode::Pipe;
    inv.stderrMode = StderrMode::Null;
    auto p = Process::start(scope, std::move(inv));
    if (!p) return Json{{"event", "error"}, {"message", p.error().message()}};
    Json last;
    rig::readJsonLines((*p)->stdoutFd(), Clock::now() + 30s + std::chrono::seconds(int(seconds)),
                       [&](const Json& j) {
                         const std::string ev = j.value("event", "");
                         if (ev == "summary" || ev == "error") {
                           last = j;
                           return false;
                         }
                         return true;
                       });
    scope.cancel();
    (*p)->wait();
    return last;
  }

 private:
  ChurchRig(std::unique_ptr<testsupport::NetNamespace> ns, Options o)
      : ns_(std::move(ns)), opts_(std::move(o)), feeds_(opts_.feeds) {}

  std::vector<std::string> serviceArgs() const {
    // Generated credentials are base64url and may start with '-': they go as --name=value so the
    // stand-in's option parser can't take one for an option.
    std::vector<std::string> args = {"--port",
                                     std::to_string(port_),
                                     "--code",
                                     opts_.code,
                                     "--church",
                                     "Grace Chapel",
                                     "--token=" + initial_.Token,
                                     "--api-key=" + initial_.APIKey,
                                     "--api-secret=" + initial_.APISecret,
                                     "--can-subscribe",
                                     "false"};
    for (const auto& f : feeds_) {
      args.push_back("--feed");
      args.push_back(std::to_string(f.channel) + ":" + f.label + ":" + f.room);
    }
    return args;
  }

  Result<void> prepare() {
    nsInode_ = netnsInode(ns_->path());
    inside_.emplace(ns_->enter());
    char tmpl[] = "/tmp/belvane-soak-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Error("mkdtemp failed");
    dir_ = tmpl;
    data_ = dir_ + "/data";
    const std::string bin = dir_ + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(std::string(BELVANE_SOURCE_DIR) + "/tools/ffmpeg-standin",
                                    bin + "/ffmpeg");
    const char* path = std::getenv("PATH");
    env_.emplace_back(std::make_unique<EnvSetting>(
        "PATH", bin + ":" + (path ? path : "/usr/local/bin:/usr/bin:/bin")));
    env_.emplace_back(std::make_unique<EnvSetting>(
        "BELVANE_STANDIN_DEVICES",
        "Dante Virtual Soundcard=" + std::to_string(opts_.channels) + ";MacBook Pro Microphone=1"));

    // Already paired: the service knows the token, the key and the secret of this data folder.
    initial_.Token = randomString(24);
    initial_.Church = "Grace Chapel";
    initial_.APIKey = "QRL" + randomString(9);
    initial_.APISecret = randomString(32);
    initial_.Device = "Dante Virtual Soundcard";
    if (auto r = startService(); !r) return r;
    port_ = std::atoi(service_->base().substr(service_->base().rfind(':') + 1).c_str());
    initial_.Quoril = service_->base();

    std::filesystem::create_directories(data_);
    ::chmod(data_.c_str(), 0700);
    {
      std::ofstream f(commsPath(), std::ios::binary);
      f << encodeConfig(initial_);
    }
    ::chmod(commsPath().c_str(), 0600);
    return {};
  }

  std::unique_ptr<testsupport::NetNamespace> ns_;
  Options opts_;
  std::vector<PlannedFeed> feeds_;
  ino_t nsInode_ = 0;
  std::optional<testsupport::NetNamespace::Inside> inside_;
  std::vector<std::unique_ptr<EnvSetting>> env_;
  std::string dir_;
  std::string data_;
  Config initial_;
  int port_ = 0;
  std::optional<testsupport::ChurchStandIn> service_;
  std::optional<Scope> programScope_;
  std::unique_ptr<Process> program_;
  std::string lastLog_;
};

}  // namespace belvane::soak
