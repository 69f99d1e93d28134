// Who counts as a listener in the room service's answer, and what the tokens carry.
#include "media/room_service.h"

#include <gtest/gtest.h>

namespace belvane {
namespace {

// A participant as livekit-server's ListParticipants writes it (the proto's field names, every
// field present).
Json participant(const std::string& identity, const std::string& state, bool canSubscribe,
                 const std::string& kind = "STANDARD", bool hidden = false) {
  return Json{{"sid", "PA_" + identity},
              {"identity", identity},
              {"state", state},
              {"tracks", Json::array()},
              {"metadata", ""},
              {"joined_at", 1766066400},
              {"name", identity},
              {"version", 3},
              {"permission",
               {{"can_subscribe", canSubscribe},
                {"can_publish", true},
                {"can_publish_data", true},
                {"can_publish_sources", Json::array()},
                {"hidden", hidden},
                {"recorder", false},
                {"can_update_metadata", false},
                {"agent", false}}},
              {"region", ""},
              {"is_publisher", false},
              {"kind", kind}};
}

Json answer(std::vector<Json> ps) { return Json{{"participants", Json(std::move(ps))}}; }

TEST(CountListeners, ParticipantsThatListenBesideTheBridge) {
  struct Case {
    const char* what;
    Json answer;
    int want;
  } cases[] = {
      {"the bridge alone, though it may subscribe", answer({participant("desk", "ACTIVE", true)}),
       0},
      {"phones joining, joined and connected count",
       answer({participant("desk", "ACTIVE", false), participant("p1", "JOINING", true),
               participant("p2", "JOINED", true), participant("p3", "ACTIVE", true)}),
       3},
      {"a phone that left no longer counts",
       answer({participant("p1", "DISCONNECTED", true), participant("p2", "ACTIVE", true)}), 1},
      {"a participant that may not subscribe hears nothing",
       answer({participant("p1", "ACTIVE", false), participant("p2", "ACTIVE", true)}), 1},
      {"recorders, ingress, agents and hidden participants are no people",
       answer({participant("rec", "ACTIVE", true, "EGRESS"),
               participant("in", "ACTIVE", true, "INGRESS"),
               participant("bot", "ACTIVE", true, "AGENT"),
               participant("ghost", "ACTIVE", true, "STANDARD", true),
               participant("phone", "ACTIVE", true, "SIP"), participant("p", "ACTIVE", true)}),
       2},
      {"an empty room's list may be left out", Json::object(), 0},
      {"camel-case names are read too",
       answer({Json{
           {"identity", "p1"}, {"state", "ACTIVE"}, {"permission", {{"canSubscribe", true}}}}}),
       1},
      {"a participant without permissions is not counted",
       answer({Json{{"identity", "p1"}, {"state", "ACTIVE"}}}), 0},
  };
  for (const auto& c : cases) {
    auto n = countListeners(c.answer, "desk");
    ASSERT_TRUE(n.ok()) << c.what << ": " << n.error().message();
    EXPECT_EQ(*n, c.want) << c.what;
  }
  EXPECT_FALSE(countListeners(Json{{"participants", "many"}}, "desk").ok());
}

TEST(TokenIdentity, TheSubjectOfAJwtOrNothing) {
  const MediaKeys keys{"APIk", "secret"};
  // roomAdminToken has no subject; its claims are read the same way.
  EXPECT_EQ(tokenIdentity(roomAdminToken(keys, "r", std::chrono::system_clock::now())), "");
  // {"alg":"HS256","typ":"JWT"} . {"sub":"desk-1","iss":"k"} . signature
  EXPECT_EQ(
      tokenIdentity("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJkZXNrLTEiLCJpc3MiOiJrIn0."
                    "c2ln"),
      "desk-1");
  // A subject whose base64 needs the URL-safe letters and one padding byte: {"sub":"ü>?"}
  EXPECT_EQ(tokenIdentity("x.eyJzdWIiOiLDvD4_In0.y"), "ü>?");
  for (const char* bad : {"", "no-dots", "a.b", "a.!!!.c", "a.bm90IGpzb24.c"}) {
    EXPECT_EQ(tokenIdentity(bad), "") << bad;
  }
}

TEST(RoomAdminToken, ClaimsForOneRoomSignedWithTheSecret) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1766066400));
  // Worked out apart (Python's hmac and base64): an admin grant for room-a, from 5 s before now
  // to 5 minutes after, issued under the key.
  EXPECT_EQ(
      roomAdminToken({"APIk", "secret"}, "room-a", now),
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
      "eyJpc3MiOiJBUElrIiwibmJmIjoxNzY2MDY2Mzk1LCJleHAiOjE3NjYwNjY3MDAsInZpZGVvIjp7InJvb21BZG1p"
      "biI6dHJ1ZSwicm9vbSI6InJvb20tYSJ9fQ."
      "Ji7mYVMh_eEG-wyl399sPN954A7luCx46FNbltKi7xg");
}

}  // namespace
}  // namespace belvane
