// The bridge as NewBridge wires it (real media server supervisor and livekit-server, the real feed
// publisher and church client) inside a network namespace of the test's own whose en0 carries
// 192.168.77.2, against the stand-in church service started with the settings' token, key and
// secret.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/bridge.h"
#include "core/sys.h"
#include "core/url.h"
#include "support/church_stand_in.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/wait.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testsupport::ChurchStandIn;
using testsupport::NetNamespace;
using testsupport::readText;
using testsupport::waitUntil;

// Processes whose command line mentions `needle`, as an outside observer finds them.
int processesMentioning(const std::string& needle) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string cmdline = readText(e.path().string() + "/cmdline");
    for (auto& c : cmdline) c = c == '\0' ? ' ' : c;
    if (cmdline.find(needle) != std::string::npos) ++n;
  }
  return n;
}

class BridgeInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NetNamespace::Create();
    ASSERT_TRUE(made.ok()) << made.error().message();
    ns = std::move(*made);
    ASSERT_TRUE(ns->addVeth("en0", "en1", "192.168.77.2/24").ok());

    char tmpl[] = "/tmp/belvane-bridge-XXXXXX";
    dir = mkdtemp(tmpl);
    auto opened = Store::OpenStore(dir + "/data");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store = std::move(*opened);
    ASSERT_TRUE(store
                    ->Update([](Config& c) {
                      c.Token = "tok-in-comms";
                      c.Church = "St Mark's";
                    })
                    .ok());
    // The stand-in takes the token, key and secret from the settings file, as in the demo.
    service =
        ChurchStandIn::Inside(*ns, {"--comms", store->path(), "--feed", "2:Pulpit:room-pulpit"});
    ASSERT_TRUE(service->ok()) << service->error();
    ASSERT_TRUE(store->Update([&](Config& c) { c.Quoril = service->base(); }).ok());
  }

  void TearDown() override {
    root.cancel();
    if (runner.joinable()) runner.join();
    service.reset();
    store.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  Result<Json> control(const std::string& method, const std::string& path,
                       const std::string& body = "") {
    return service->control(method, path, body);
  }
  Json heartbeats() {
    auto seen = control("GET", "/control/requests?kind=heartbeat");
    if (!seen.ok()) ADD_FAILURE() << seen.error().message();
    return seen.ok() ? *seen : Json::array();
  }

  std::unique_ptr<NetNamespace> ns;
  std::string dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<ChurchStandIn> service;
  Scope root = Scope::background().child();
  std::thread runner;
};

TEST_F(BridgeInNamespace, StartsTheServerReportsAfterTwoSecondsAndUnpairsOn401) {
  auto bridge = NewBridge(*store, dir + "/data");
  const auto startedWall = std::chrono::system_clock::now();
  runner = ns->run([&] { return std::thread([&] { bridge->Run(root); }); });

  ASSERT_TRUE(waitUntil([&] { return bridge->Status().ServerRunning; }, 15s))
      << bridge->Status().ServerError;
  EXPECT_EQ(bridge->Status().ServerURL, "ws://192.168.77.2:7880");

  ASSERT_TRUE(waitUntil([&] { return heartbeats().size() >= 1; }, 10s));
  Json hb = heartbeats()[0];
  const double after = hb["time"].get<double>() -
                       std::chrono::duration<double>(startedWall.time_since_epoch()).count();
  EXPECT_GE(after, 1.9);
  EXPECT_LT(after, 4.0);
  EXPECT_EQ(hb["body"], R"({"url":"ws://192.168.77.2:7880","deviceName":")" + systemHostName() +
                            R"(","channels":[]})");
  bool bearer = false;
  for (const auto& h : hb["headers"])
    if (h[0] == "Authorization") bearer = h[1] == "Bearer tok-in-comms";
  EXPECT_TRUE(bearer);

  // The plan shows in the status; the room token it carried is one the media server accepts.
  ASSERT_TRUE(waitUntil([&] { return bridge->Status().Feeds.size() == 1; }, 5s));
  Status st = bridge->Status();
  EXPECT_EQ(st.Feeds[0].Label, "Pulpit");
  EXPECT_EQ(st.Feeds[0].Room, "room-pulpit");
  EXPECT_EQ(st.LastError, "");
  EXPECT_FALSE(st.LastHeartbeat.empty());
  auto answer = readFirstJson(hb["answer"].get<std::string>());
  ASSERT_TRUE(answer.ok());
  const std::string roomToken = (*answer)["feeds"][0]["token"];
  for (const auto& [token, want] : {std::pair{roomToken, 200}, std::pair{roomToken + "x", 401}}) {
    const std::string& tokenText = token;  // clang 14 cannot capture a structured binding
    auto resp = ns->run([&] {
      HttpRequest req;
      req.url = "http://192.168.77.2:7880/rtc/validate?access_token=" + queryEscape(tokenText);
      return httpDo(Scope::background(), req, HttpOptions{10s, 0});
    });
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, want) << resp->body;
  }

  // The service forgets the bridge: the next heartbeat unpairs it and stops the feeds.
  ASSERT_TRUE(control("POST", "/control/forget", "{}").ok());
  bridge->Nudge();
  ASSERT_TRUE(waitUntil(
      [&] {
        auto s = bridge->Status();
        return !s.Paired && s.Feeds.empty();
      },
      10s))
      << bridge->Status().LastError << " " << writeJson(heartbeats());
  st = bridge->Status();
  EXPECT_EQ(st.LastError, "Quoril no longer knows this bridge. Pair it again from Varer setup.");
  EXPECT_TRUE(st.Feeds.empty());
  const std::string comms = readText(store->path());
  EXPECT_EQ(comms.find("\"token\""), std::string::npos) << comms;
  EXPECT_EQ(comms.find("\"church\""), std::string::npos) << comms;

  // Stopping ends the loop and the media server with it.
  const auto stopAt = Clock::now();
  root.cancel();
  runner.join();
  EXPECT_LT(Clock::now() - stopAt, 5s);
  EXPECT_EQ(processesMentioning(dir + "/data/livekit.yaml"), 0);
}

}  // namespace
}  // namespace belvane
