// The whole program as a new user meets it, inside a namespace: paired with the stand-in church
// service whose plan holds one feed (room R, channel 3, label L), the feed goes live, the media
// server lists an audio track named L from the microphone, a subscriber hears 600 Hz, and when
// the plan drops R the participant leaves and the row goes.
#include <gtest/gtest.h>

#include <thread>

#include "rtc/rtc_rig.h"
#include "support/church_stand_in.h"
#include "support/files.h"
#include "support/program_rig.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;

TEST(PublishProgram, PlannedFeedIsLiveHeardAndGoesWithThePlan) {
  auto ns = testsupport::NetNamespace::Create();
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  ASSERT_TRUE((*ns)->addVeth("en0", "en1", "192.168.77.2/24").ok());
  testsupport::TempDir dir("belvane-program");
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_symlink(std::string(BELVANE_SOURCE_DIR) + "/tools/ffmpeg-standin",
                                  dir / "bin/ffmpeg");
  rig::PathFirst path(dir / "bin");
  auto scope = Scope::background().child();

  // The stand-in church service, with the plan of one feed.
  auto service =
      testsupport::ChurchStandIn::Inside(**ns, {"--code", "123456", "--feed", "3:Pulpit:R"});
  ASSERT_TRUE(service->ok()) << service->error();

  auto program = testsupport::ProgramRig::Start(**ns, scope, dir / "data");
  ASSERT_TRUE(program.ok()) << program.error().message();
  auto& settings = **program;
  ASSERT_TRUE(settings.waitUp()) << "the settings server did not come up";
  ASSERT_TRUE(settings.post("/quoril", "quoril=" + service->base()).ok());
  ASSERT_TRUE(settings.post("/device", "device=Dante+Virtual+Soundcard").ok());
  auto paired = settings.post("/pair", "code=123456");
  ASSERT_TRUE(paired.ok()) << paired.error().message();
  auto pairedAt = Clock::now();

  // Within 10 s the status shows the feed live.
  Json feedRow;
  while (Clock::now() - pairedAt < 10s) {
    Json s = settings.status();
    if (s.contains("feeds") && s["feeds"].is_array()) {
      for (const auto& f : s["feeds"]) {
        if (f.value("room", "") == "R" && f.value("live", false)) feedRow = f;
      }
    }
    if (!feedRow.is_null()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(feedRow.is_null()) << "not live 10 s after pairing: " << settings.status().dump();
  EXPECT_EQ(feedRow.value("label", ""), "Pulpit");
  EXPECT_FALSE(feedRow.contains("error"));

  // The program's key and secret, as it handed them to the service.
  auto cfg = settings.comms();
  ASSERT_TRUE(cfg.ok());
  std::string key, secret;
  (void)readString(*cfg, "apiKey", key);
  (void)readString(*cfg, "apiSecret", secret);
  ASSERT_FALSE(key.empty());

  std::vector<Json> ps;
  auto deadline = Clock::now() + 5s;
  const Json* bridge = nullptr;
  while (Clock::now() < deadline) {
    auto l = rig::listParticipants(**ns, key, secret, "R");
    if (l.ok()) ps = *l;
    bridge = nullptr;
    for (const auto& p : ps) {
      if (p.contains("tracks") && p["tracks"].size() == 1) bridge = &p;
    }
    if (bridge != nullptr) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(bridge, nullptr) << "no participant with a track in R";
  const std::string identity = bridge->value("identity", "");
  const Json& track = (*bridge)["tracks"][0];
  EXPECT_EQ(track.value("name", ""), "Pulpit");
  EXPECT_EQ(track.value("type", ""), "AUDIO");
  EXPECT_EQ(track.value("source", ""), "MICROPHONE");

  auto sub = rig::startSubscriber(**ns, scope, key, secret, "R", "Pulpit", 5);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  Json summary;
  rig::readJsonLines((*sub)->stdoutFd(), Clock::now() + 40s, [&](const Json& j) {
    auto ev = j.value("event", "");
    if (ev == "summary" || ev == "error") {
      summary = j;
      return false;
    }
    return true;
  });
  (*sub)->wait();
  EXPECT_NEAR(summary.value("dominantHz", 0), 600, 10) << summary.dump();

  // The service drops R; a saved input choice asks for a heartbeat at once.
  auto dropped = service->control("POST", "/control/plan", R"({"feeds": []})");
  ASSERT_TRUE(dropped.ok()) << dropped.error().message();
  ASSERT_TRUE(settings.post("/device", "device=Dante+Virtual+Soundcard").ok());
  bool rowGone = false;
  deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && !rowGone) {
    Json s = settings.status();
    rowGone = s.contains("feeds") && s["feeds"].is_array() && s["feeds"].empty();
    if (!rowGone) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(rowGone) << settings.status().dump();
  auto goneAt = Clock::now();
  bool left = false;
  while (Clock::now() - goneAt < 2s && !left) {
    auto l = rig::listParticipants(**ns, key, secret, "R");
    left = l.ok() && rig::findParticipant(*l, identity) == nullptr;
    if (!left) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(left) << "the bridge was still in R 2 s after its row went";

  scope.cancel();
  settings.process().wait();
}

}  // namespace
}  // namespace belvane
