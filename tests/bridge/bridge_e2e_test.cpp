// The coordinator with the real church client against the stand-in church service
// (tools/church_service.py): pairing, heartbeats with room tokens, unpairing by 401, service errors
// and the 20-second bound of a stalled heartbeat. The supervisor and publisher are recording fakes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bridge/bridge.h"
#include "bridge/bridge_fakes.h"
#include "support/church_stand_in.h"
#include "support/files.h"
#include "support/wait.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::FakeMedia;
using testing::FakePublisher;
using testing::TempStore;
using testsupport::ChurchStandIn;
using testsupport::readText;
using testsupport::waitUntil;

// The claims of a JWT, read without checking its signature.
Json jwtClaims(const std::string& token) {
  // Without a first dot, first + 1 wraps to 0 and the second search fails too, so a token with no
  // dots reaches the null return.
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return nullptr;
  std::string b64 = token.substr(first + 1, second - first - 1);
  // JWTs use the URL form of base64, so '-' and '_' are mapped back to the '+' and '/' of the
  // alphabet below.
  for (auto& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b64.size() % 4 != 0) b64.push_back('=');
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // bits counts how far the collected bits exceed one byte, starting 8 short. For "ey", 'e' is 30
  // and bits becomes -2; 'y' is 50, so val is 30 * 64 + 50 = 1970 and bits is 4. 1970 >> 4 is 123,
  // the character '{', and bits drops to -4.
  int val = 0, bits = -8;
  for (char c : b64) {
    if (c == '=') break;
    val = (val << 6) + static_cast<int>(alphabet.find(c));
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  auto v = readFirstJson(out);
  // Unreadable claims become null, which the caller catches with is_object.
  return v.ok() ? *v : Json(nullptr);
}

class BridgeWithStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.ok()) << service.error();
    ASSERT_TRUE(tmp.ok());
    media->set("ws://192.168.77.2:7880", {true, "192.168.77.2", ""});
    ASSERT_TRUE(tmp.store()
                    .Update([&](Config& c) {
                      // The added slash checks that joining the base and the path gives no double
                      // slash, which the recorded heartbeat path would show.
                      c.Quoril = service.base() + "/";
                      c.Device = "Dante Virtual Soundcard";
                    })
                    .ok());
    BridgeParts parts;
    parts.livekit = media;
    parts.publisher = publisher;
    // Three channels here become entries 1 to 3 in the heartbeat body.
    parts.probe = [](const Scope&, const std::string&) -> Result<int> { return 3; };
    // The angle brackets and ampersand are there to test how the heartbeat's JSON escapes them.
    parts.hostName = [] { return std::string("Hall <Mac> & Co"); };
    parts.firstHeartbeat = 50ms;
    parts.heartbeatPeriod = 1h;  // nudges drive these tests
    bridge = newBridgeWith(tmp.store(), std::move(parts));
    runner = std::thread([this] { bridge->Run(root); });
  }

  void TearDown() override {
    // Run returns only after the cancel, so it must precede the join. The joinable check covers a
    // SetUp that failed before the thread was started.
    root.cancel();
    if (runner.joinable()) runner.join();
  }

  void pair() {
    // Waiting here fixes the numbering for the tests: call 1 is the unpaired pass and call 2 the
    // first heartbeat after pairing.
    ASSERT_TRUE(publisher->waitForCalls(1));  // the unpaired first heartbeat
    auto r = bridge->Pair(Scope::background().withTimeout(30s), "314159");
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  ChurchStandIn service{{"--code", "314159", "--church", "St Mark's", "--can-subscribe", "false"}};
  TempStore tmp;
  // Declared before media and publisher because members are built in declaration order and both
  // are constructed from it.
  EventLog events;
  std::shared_ptr<FakeMedia> media = std::make_shared<FakeMedia>(events);
  std::shared_ptr<FakePublisher> publisher = std::make_shared<FakePublisher>(events);
  Scope root = Scope::background().child();
  std::unique_ptr<Bridge> bridge;
  std::thread runner;
};

TEST_F(BridgeWithStandIn, PairingHandsOverTheKeysAndHeartbeatsBringRoomTokens) {
  // The plan is set before pairing so that the first real heartbeat already brings it.
  ASSERT_TRUE(service
                  .control("POST", "/control/plan",
                           R"({"feeds":[{"feedId":"f-1","danteChannel":2,"label":"Pulpit",)"
                           R"("room":"room-pulpit","closesAt":"2030-01-01T10:00:00Z"}]})")
                  .ok());
  pair();
  const Config cfg = tmp.store().Get();
  ASSERT_FALSE(cfg.Token.empty());
  EXPECT_EQ(cfg.Church, "St Mark's");

  auto state = service.control("GET", "/control/state");
  ASSERT_TRUE(state.ok());
  // The service and the local store must hold the same key pair, since the room token checked
  // below names this API key as its issuer.
  EXPECT_EQ((*state)["apiKey"], cfg.APIKey);
  EXPECT_EQ((*state)["apiSecret"], cfg.APISecret);

  // The pairing's nudge brings the first real heartbeat and its plan.
  ASSERT_TRUE(publisher->waitForCalls(2));
  auto plans = publisher->calls()[1].plans;
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].FeedID, "f-1");
  EXPECT_EQ(plans[0].DanteChannel, 2);
  EXPECT_EQ(plans[0].Label, "Pulpit");
  EXPECT_EQ(plans[0].Room, "room-pulpit");
  EXPECT_EQ(plans[0].ClosesAt, "2030-01-01T10:00:00Z");
  Json claims = jwtClaims(plans[0].Token);
  ASSERT_TRUE(claims.is_object()) << plans[0].Token;
  EXPECT_EQ(claims["iss"], cfg.APIKey);
  EXPECT_EQ(claims["video"]["room"], "room-pulpit");
  EXPECT_EQ(claims["video"]["roomJoin"], true);
  EXPECT_EQ(claims["video"]["canPublish"], true);
  EXPECT_EQ(claims["video"]["canSubscribe"], false);
  EXPECT_GT(claims["exp"].get<std::int64_t>(), claims["nbf"].get<std::int64_t>());

  auto seen = service.control("GET", "/control/requests?kind=heartbeat");
  ASSERT_TRUE(seen.ok());
  // Exactly one request shows that the unpaired first pass reached the publisher without sending a
  // heartbeat to the service.
  ASSERT_EQ(seen->size(), 1u);
  const Json& hb = (*seen)[0];
  EXPECT_EQ(hb["path"], "/account/api/comms/bridge/heartbeat");
  EXPECT_EQ(hb["body"],
            R"({"url":"ws://192.168.77.2:7880","deviceName":"Hall \u003cMac\u003e \u0026 Co",)"
            R"("channels":[{"n":1,"name":""},{"n":2,"name":""},{"n":3,"name":""}]})");
  // Both flags start false, so a missing header fails just as a wrong value does.
  bool bearer = false, json = false;
  for (const auto& h : hb["headers"]) {
    if (h[0] == "Authorization") bearer = h[1] == "Bearer " + cfg.Token;
    if (h[0] == "Content-Type") json = h[1] == "application/json";
  }
  EXPECT_TRUE(bearer);
  EXPECT_TRUE(json);

  Status st = bridge->Status();
  EXPECT_TRUE(st.Paired);
  EXPECT_FALSE(st.LastHeartbeat.empty());
  EXPECT_EQ(st.LastError, "");
  ASSERT_EQ(st.Feeds.size(), 1u);
  EXPECT_EQ(st.Feeds[0].Room, "room-pulpit");
}

TEST_F(BridgeWithStandIn, AWrongCodeIsShownAsTheServiceSaysIt) {
  ASSERT_TRUE(publisher->waitForCalls(1));
  auto r = bridge->Pair(Scope::background().withTimeout(30s), "000000");
  ASSERT_FALSE(r.ok());
  // The service's wording arrives unchanged, without the "Can't reach Quoril" prefix that failed
  // heartbeats get.
  EXPECT_EQ(r.error().message(), "That pairing code is not valid.");
  EXPECT_EQ(tmp.store().Get().Token, "");
}

TEST_F(BridgeWithStandIn, TheServiceForgettingTheBridgeUnpairsIt) {
  pair();
  ASSERT_TRUE(publisher->waitForCalls(2));
  ASSERT_TRUE(service.control("POST", "/control/forget", "{}").ok());
  bridge->Nudge();
  ASSERT_TRUE(publisher->waitForCalls(3));
  // Unpairing still calls the publisher, with an empty plan, so that no feed is left in place.
  EXPECT_TRUE(publisher->calls()[2].plans.empty());
  Status st = bridge->Status();
  EXPECT_FALSE(st.Paired);
  EXPECT_EQ(st.LastError, "Quoril no longer knows this bridge. Pair it again from Varer setup.");
  // The file itself is read because the keys must be gone from it, not just stored as empty
  // strings.
  const std::string file = readText(tmp.store().path());
  EXPECT_EQ(file.find("\"token\""), std::string::npos);
  EXPECT_EQ(file.find("\"church\""), std::string::npos);
}

TEST_F(BridgeWithStandIn, AServiceErrorIsShownAndTheFeedsStay) {
  ASSERT_TRUE(service
                  .control("POST", "/control/plan",
                           R"({"feeds":[{"danteChannel":1,"label":"A","room":"ra"}]})")
                  .ok());
  pair();
  ASSERT_TRUE(publisher->waitForCalls(2));
  ASSERT_TRUE(service
                  .control("POST", "/control/mode",
                           R"({"for":"heartbeat","mode":"error","status":500,)"
                           R"("error":"Bridge disabled"})")
                  .ok());
  bridge->Nudge();
  // A failed heartbeat makes no publisher call to wait for, so the status is polled instead.
  // LastError was empty after the good heartbeat, so any text comes from this nudge.
  ASSERT_TRUE(waitUntil([&] { return !bridge->Status().LastError.empty(); }));
  EXPECT_EQ(bridge->Status().LastError, "Can't reach Quoril: Bridge disabled");
  EXPECT_EQ(publisher->calls().size(), 2u);
  EXPECT_EQ(bridge->Status().Feeds.size(), 1u);
  EXPECT_TRUE(bridge->Status().Paired);
}

TEST_F(BridgeWithStandIn, AStalledHeartbeatEndsAfterTwentySeconds) {
  pair();
  ASSERT_TRUE(publisher->waitForCalls(2));
  // The 40-second stall outlasts both the 20-second bound and the 30-second wait below, so the
  // test passes only if the client gives up by itself.
  ASSERT_TRUE(
      service.control("POST", "/control/mode", R"({"for":"heartbeat","mode":"stall","seconds":40})")
          .ok());
  const auto started = Clock::now();
  bridge->Nudge();
  ASSERT_TRUE(waitUntil([&] { return !bridge->Status().LastError.empty(); }, 30s));
  const auto took = Clock::now() - started;
  // The range leaves room around 20 seconds for timer differences and a slow machine.
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 28s);
  EXPECT_EQ(bridge->Status().LastError, "Can't reach Quoril: no answer from " +
                                            service.base().substr(7) + " within 20 seconds.");
  EXPECT_EQ(publisher->calls().size(), 2u);
}

}  // namespace
}  // namespace belvane
