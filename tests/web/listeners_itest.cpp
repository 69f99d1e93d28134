// The bridge as NewBridge wires it (real supervisor and livekit-server, real publisher over the
// ffmpeg stand-in, real church client against the stand-in service), with heartbeats every few
// seconds, inside a network namespace of the test's own; real subscribers join and leave its feed.
// What the settings page and status.json show of them, and the sockets the media server opens.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "bridge/bridge.h"
#include "rtc/rtc_rig.h"
#include "support/church_stand_in.h"
#include "support/netns.h"
#include "support/wait.h"
#include "web/page.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testsupport::ChurchStandIn;
using testsupport::NetNamespace;
using testsupport::waitUntil;

constexpr char kRoom[] = "room-pulpit";
constexpr auto kHeartbeat = 3s;
// A count is due at the first heartbeat after a change, plus the round of asking itself; the slack
// is for a loaded machine, not for the bridge.
constexpr auto kWithinOneHeartbeat = kHeartbeat + 3s;

class ListenersOnThePage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NetNamespace::Create();
    ASSERT_TRUE(made.ok()) << made.error().message();
    ns = std::move(*made);
    ASSERT_TRUE(ns->addVeth("en0", "en1", "192.168.77.2/24").ok());

    char tmpl[] = "/tmp/belvane-listeners-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/bin");
    std::filesystem::create_symlink(std::string(BELVANE_SOURCE_DIR) + "/tools/ffmpeg-standin",
                                    dir + "/bin/ffmpeg");
    path.emplace(dir + "/bin");
    auto opened = Store::OpenStore(dir + "/data");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store = std::move(*opened);
    ASSERT_TRUE(store
                    ->Update([](Config& c) {
                      c.Token = "tok-in-comms";
                      c.Church = "St Mark's";
                      c.Device = "Dante Virtual Soundcard";
                    })
                    .ok());
    // Its room tokens leave canSubscribe out, so the bridge itself may subscribe: only its
    // identity tells it apart from a listener.
    service = ChurchStandIn::Inside(
        *ns, {"--comms", store->path(), "--feed", std::string("2:Pulpit:") + kRoom});
    ASSERT_TRUE(service->ok()) << service->error();
    ASSERT_TRUE(store->Update([&](Config& c) { c.Quoril = service->base(); }).ok());

    BridgeParts parts = realBridgeParts(*store, dir + "/data");
    parts.firstHeartbeat = 500ms;
    parts.heartbeatPeriod = kHeartbeat;
    bridge = newBridgeWith(*store, std::move(parts));
    runner = ns->run([&] { return std::thread([&] { bridge->Run(root); }); });
    ASSERT_TRUE(waitUntil(
        [&] {
          auto feeds = bridge->Status().Feeds;
          return feeds.size() == 1 && feeds[0].Live;
        },
        30s))
        << statusToJson(bridge->Status()).dump();
  }

  void TearDown() override {
    root.cancel();
    if (runner.joinable()) runner.join();
    service.reset();
    store.reset();
    path.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::string page() {
    PageData d;
    d.S = bridge->Status();
    return renderPage(d);
  }

  // The page's line for the feed, from "Pulpit:" to the end of its item.
  std::string feedLine() {
    const std::string p = page();
    const auto at = p.find("<li>Pulpit: ");
    if (at == std::string::npos) return "";
    return p.substr(at, p.find("</li>", at) + 5 - at);
  }

  std::string lineWith(const std::string& count) {
    return "<li>Pulpit: <span class=\"good\">live</span>, <span class=\"muted\">" + count +
           "</span></li>";
  }

  // A listener as a phone joins: a token of its own that may subscribe.
  std::unique_ptr<Process> listener(const Scope& scope, double seconds) {
    const Config cfg = store->Get();
    auto sub =
        rig::startSubscriber(*ns, scope, cfg.APIKey, cfg.APISecret, kRoom, "Pulpit", seconds);
    if (!sub.ok()) ADD_FAILURE() << sub.error().message();
    return sub.ok() ? std::move(*sub) : nullptr;
  }

  // The room's participants as the media server lists them, when the list has `n` that aren't the
  // bridge; false when that doesn't come within `limit`.
  bool othersInRoom(std::size_t n, Clock::duration limit) {
    const Config cfg = store->Get();
    return waitUntil(
        [&] {
          auto ps = rig::listParticipants(*ns, cfg.APIKey, cfg.APISecret, kRoom);
          if (!ps.ok()) return false;
          std::size_t others = 0;
          for (const auto& p : *ps) {
            others += p.value("identity", "").rfind("listener-", 0) == 0 ? 1 : 0;
          }
          return others == n;
        },
        limit);
  }

  std::unique_ptr<NetNamespace> ns;
  std::string dir;
  std::optional<rig::PathFirst> path;
  std::unique_ptr<Store> store;
  std::unique_ptr<ChurchStandIn> service;
  std::unique_ptr<Bridge> bridge;
  Scope root = Scope::background().child();
  std::thread runner;
};

TEST_F(ListenersOnThePage, TheCountFollowsListenersWithinOneHeartbeatAndStatusJsonKeepsItsRows) {
  // The bridge alone in its room, although its token lets it subscribe.
  ASSERT_TRUE(waitUntil([&] { return feedLine() == lineWith("nobody listening"); }, 2 * kHeartbeat))
      << feedLine();

  Scope subs = root.child();
  auto first = listener(subs, 15);
  auto second = listener(subs, 30);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(othersInRoom(2, 30s)) << "the subscribers did not join";
  EXPECT_TRUE(waitUntil([&] { return feedLine() == lineWith("2 listening"); }, kWithinOneHeartbeat))
      << feedLine();

  // status.json's row is what it always was: label, room, live, and nothing of the count.
  const Status st = bridge->Status();
  ASSERT_EQ(st.Listening.count(kRoom), 1u);
  EXPECT_EQ(writeJson(statusToJson(st)["feeds"]),
            R"([{"label":"Pulpit","room":"room-pulpit","live":true}])");
  std::vector<std::string> keys;
  const Json doc = statusToJson(st);
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  std::vector<std::string> want = {"version",       "quoril",   "paired",        "church",
                                   "device",        "channels", "serverRunning", "serverUrl",
                                   "lastHeartbeat", "feeds"};
  EXPECT_EQ(keys, want) << writeJson(statusToJson(st));

  ASSERT_TRUE(othersInRoom(1, 30s)) << "the first subscriber did not leave";
  EXPECT_TRUE(waitUntil([&] { return feedLine() == lineWith("1 listening"); }, kWithinOneHeartbeat))
      << feedLine();
  ASSERT_TRUE(othersInRoom(0, 30s)) << "the second subscriber did not leave";
  EXPECT_TRUE(
      waitUntil([&] { return feedLine() == lineWith("nobody listening"); }, kWithinOneHeartbeat))
      << feedLine();
  first->wait();
  second->wait();
}

// One socket line of `ss -H -<flags>p` that belongs to livekit-server: its local port.
struct ServerSocket {
  std::string line;
  int port = 0;
};

std::vector<ServerSocket> serverSockets(const NetNamespace& ns, const std::string& flags) {
  auto out = ns.exec({lookPath("ss"), "-H", "-n", "-p", flags});
  if (!out.ok()) {
    ADD_FAILURE() << out.error().message();
    return {};
  }
  std::vector<ServerSocket> found;
  std::istringstream lines(out->out);
  std::string line;
  // State Recv-Q Send-Q Local:Port Peer:Port users:(("livekit-server",pid=...,fd=...))
  const std::regex local(R"(^\S+\s+\d+\s+\d+\s+(\S+):(\d+)\s)");
  while (std::getline(lines, line)) {
    if (line.find("\"livekit-server\"") == std::string::npos) continue;
    std::smatch m;
    if (!std::regex_search(line, m, local)) {
      ADD_FAILURE() << "unreadable: " << line;
      continue;
    }
    found.push_back({line, std::stoi(m[2])});
  }
  return found;
}

TEST_F(ListenersOnThePage, TheServerListensOnlyOnTheFirewallsPorts) {
  // Three peer connections (the bridge's and two listeners') on the shared ports.
  Scope subs = root.child();
  auto first = listener(subs, 20);
  auto second = listener(subs, 20);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(othersInRoom(2, 30s)) << "the subscribers did not join";
  ASSERT_TRUE(waitUntil([&] { return feedLine() == lineWith("2 listening"); }, kWithinOneHeartbeat))
      << feedLine();

  // Every UDP socket, listening or not: the media ports, and only as many as the shared form opens
  // (one per core at most, whatever the connections).
  std::set<int> udpPorts;
  std::string shown;
  for (const auto& s : serverSockets(*ns, "-ua")) {
    EXPECT_TRUE(s.port >= 50000 && s.port <= 50100) << s.line;
    udpPorts.insert(s.port);
    shown += s.line + "\n";
  }
  EXPECT_FALSE(udpPorts.empty());
  EXPECT_LE(udpPorts.size(), std::max(1u, std::thread::hardware_concurrency())) << shown;

  // TCP: the signalling (and room service) port and the TCP media port, nothing else.
  std::set<int> tcpPorts;
  for (const auto& s : serverSockets(*ns, "-tl")) tcpPorts.insert(s.port);
  EXPECT_EQ(tcpPorts, (std::set<int>{7880, 7881}));
  subs.cancel();
  first->wait();
  second->wait();
}

}  // namespace
}  // namespace belvane
