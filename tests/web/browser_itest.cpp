// The settings page in real Chromium, driven by tests/web/browser.mjs through playwright-core:
// pairing with the stand-in church service through the form, choosing an input from the ffmpeg
// stand-in's list, changing the service address, unpairing, a cross-site post refused, and the
// colours and measures in light and dark. Screenshots go to <build>/artifacts/web/.
#include <gtest/gtest.h>

#include <filesystem>

#include "bridge/bridge.h"
#include "bridge/bridge_fakes.h"
#include "core/process.h"
#include "feeds/audio.h"
#include "feeds/audio_testutil.h"
#include "support/church_stand_in.h"
#include "web/web_testutil.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::FakeBridge;
using testing::FakeMedia;
using testing::FakePublisher;
using testing::ServerUnderTest;
using testing::StandinOnPath;
using testing::TempDir;
using testsupport::ChurchStandIn;

const std::string kArtifacts = std::string(BELVANE_BINARY_DIR) + "/artifacts/web";

// Runs browser.mjs with `args`; the result's text is everything it printed.
::testing::AssertionResult runBrowser(std::vector<std::string> args) {
  const std::string modules = std::string(BELVANE_SOURCE_DIR) + "/tests/node/node_modules";
  if (!std::filesystem::exists(modules + "/playwright-core/package.json")) {
    return ::testing::AssertionFailure()
           << "playwright-core is not installed in " << modules << ": run scripts/setup";
  }
  const std::string node = lookPath("node");
  if (node.empty())
    return ::testing::AssertionFailure() << "node is not on PATH: run scripts/setup";
  std::vector<std::string> argv = {node,
                                   std::string(BELVANE_SOURCE_DIR) + "/tests/web/browser.mjs"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = runCollect(Scope::background().withTimeout(180s), argv);
  if (!out) return ::testing::AssertionFailure() << out.error().message();
  if (!out->status.success()) {
    return ::testing::AssertionFailure() << "browser.mjs " << out->status.describe() << "\n"
                                         << out->out << out->err;
  }
  return ::testing::AssertionSuccess() << out->out;
}

TEST(BrowserTest, PairChooseChangeAndUnpairThroughThePage) {
  StandinOnPath ffmpeg;
  ChurchStandIn service({"--code", "123456", "--church", "St. Mark's <Chapel> & \"Hall\""});
  ASSERT_TRUE(service.ok()) << service.error();
  ASSERT_TRUE(service
                  .control("POST", "/control/plan",
                           R"({"feeds":[{"feedId":"f-1","danteChannel":3,)"
                           R"("label":"Pulpit <mic> & \"Band\"","room":"room-a",)"
                           R"("closesAt":"2030-01-01T10:00:00Z"}]})")
                  .ok());

  TempDir dir;
  auto store = Store::OpenStore(dir.path());
  ASSERT_TRUE(store.ok()) << store.error().message();
  // The real coordinator and church client; the media server and the feeds are stand-ins that
  // report a running server and a live feed per planned room.
  EventLog events;
  auto media = std::make_shared<FakeMedia>(events);
  media->set("ws://192.168.77.2:7880", {true, "192.168.77.2", ""});
  auto publisher = std::make_shared<FakePublisher>(events);
  BridgeParts parts;
  parts.livekit = media;
  parts.publisher = publisher;
  parts.probe = DeviceChannels;
  parts.hostName = [] { return std::string("Hall Mac"); };
  parts.firstHeartbeat = 50ms;
  parts.heartbeatPeriod = 1h;  // the page's nudges drive the heartbeats
  auto bridge = newBridgeWith(**store, std::move(parts));
  Scope root = Scope::background().child();
  std::thread runner([&] { bridge->Run(root); });

  {
    ServerUnderTest server(*bridge, **store);
    ASSERT_TRUE(server.ok()) << server.error();
    EXPECT_TRUE(runBrowser(
        {"flow", "http://" + server.address() + "/", "123456", service.base(), kArtifacts}));
  }
  root.cancel();
  runner.join();

  const Config cfg = (*store)->Get();
  EXPECT_EQ(cfg.Token, "");
  EXPECT_EQ(cfg.Church, "");
  EXPECT_EQ(cfg.Device, "Dante Virtual Soundcard");
  EXPECT_EQ(cfg.Quoril, service.base());

  // The codes typed into the field reached the service as typed.
  auto seen = service.control("GET", "/control/requests");
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  std::vector<std::string> codes;
  for (const auto& r : *seen) {
    if (r.value("endpoint", "") != "pair") continue;
    auto body = readFirstJson(r.value("body", ""));
    if (body.ok()) codes.push_back(body->value("code", ""));
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"999999", "123456"}));
}

TEST(BrowserTest, ColoursAndMeasuresInLightAndDark) {
  StandinOnPath ffmpeg;
  TempDir dir;
  auto store = Store::OpenStore(dir.path());
  ASSERT_TRUE(store.ok()) << store.error().message();
  FakeBridge bridge;
  Status s;
  s.Version = "1.0.1";
  s.Quoril = "https://quoril.example";
  s.Paired = true;
  s.Church = "Grace Chapel";
  s.LastError = "Can't reach Quoril: no answer from quoril.example within 20 seconds.";
  s.Device = "Dante Virtual Soundcard";
  s.DeviceError = "Dante Virtual Soundcard: Input/output error";
  s.ServerRunning = true;
  s.ServerURL = "ws://192.168.1.20:7880";
  s.Feeds = {{"Pulpit", "room-a", true, ""},
             {"Band", "room-b", false, "ffmpeg ended: exit status 1"},
             {"Choir", "room-c", false, ""}};
  bridge.setStatus(s);
  ServerUnderTest server(bridge, **store);
  ASSERT_TRUE(server.ok()) << server.error();
  EXPECT_TRUE(runBrowser({"looks", "http://" + server.address() + "/", kArtifacts}));
}

}  // namespace
}  // namespace belvane
