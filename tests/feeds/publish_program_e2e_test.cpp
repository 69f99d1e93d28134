// The whole program as a new user meets it, inside a namespace: paired with the stand-in church
// service whose plan holds one feed (room R, channel 3, label L), the feed goes live, the media
// server lists an audio track named L from the microphone, a subscriber hears 600 Hz, and when
// the plan drops R the participant leaves and the row goes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "rtc/rtc_rig.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;

std::string readLine(int fd, Clock::duration within) {
  std::string line;
  auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

TEST(PublishProgram, PlannedFeedIsLiveHeardAndGoesWithThePlan) {
  auto ns = testsupport::NetNamespace::Create();
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  ASSERT_TRUE((*ns)->addVeth("en0", "en1", "192.168.77.2/24").ok());
  char tmpl[] = "/tmp/belvane-program-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/bin");
  std::filesystem::create_symlink(std::string(BELVANE_SOURCE_DIR) + "/tools/ffmpeg-standin",
                                  dir + "/bin/ffmpeg");
  rig::PathFirst path(dir + "/bin");
  auto scope = Scope::background().child();

  // The stand-in church service, with the plan of one feed.
  Invocation svc;
  svc.argv = {lookPath("python3"),
              std::string(BELVANE_SOURCE_DIR) + "/tools/church_service.py",
              "--port",
              "0",
              "--code",
              "123456",
              "--feed",
              "3:Pulpit:R"};
  svc.stdoutMode = StdoutMode::Pipe;
  auto service = (*ns)->start(scope, svc);
  ASSERT_TRUE(service.ok()) << service.error().message();
  const std::string port = readLine((*service)->stdoutFd(), 10s);
  ASSERT_FALSE(port.empty()) << "the church service did not start";
  const std::string serviceURL = "http://127.0.0.1:" + port;

  Invocation prog;
  prog.argv = {BELVANE_PROGRAM, "-no-tray", "-data", dir + "/data"};
  auto program = (*ns)->start(scope, prog);
  ASSERT_TRUE(program.ok()) << program.error().message();

  // The settings page's forms, as the browser on this computer sends them.
  HttpHeaders form = {{"Content-Type", "application/x-www-form-urlencoded"},
                      {"Origin", "http://127.0.0.1:4457"}};
  auto post = [&](const std::string& path, const std::string& body) {
    return rig::httpIn(**ns, "POST", "http://127.0.0.1:4457" + path, "", body, form);
  };
  auto status = [&]() -> Json {
    auto r = rig::httpIn(**ns, "GET", "http://127.0.0.1:4457/status.json", "", "");
    if (!r.ok() || r->status != 200) return Json();
    auto v = readFirstJson(r->body);
    return v.ok() ? *v : Json();
  };
  auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline && status().is_null()) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(status().is_null()) << "the settings server did not come up";
  ASSERT_TRUE(post("/quoril", "quoril=" + serviceURL).ok());
  ASSERT_TRUE(post("/device", "device=Dante+Virtual+Soundcard").ok());
  auto paired = post("/pair", "code=123456");
  ASSERT_TRUE(paired.ok()) << paired.error().message();
  auto pairedAt = Clock::now();

  // Within 10 s the status shows the feed live.
  Json feedRow;
  while (Clock::now() - pairedAt < 10s) {
    Json s = status();
    if (s.contains("feeds") && s["feeds"].is_array()) {
      for (const auto& f : s["feeds"]) {
        if (f.value("room", "") == "R" && f.value("live", false)) feedRow = f;
      }
    }
    if (!feedRow.is_null()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(feedRow.is_null()) << "not live 10 s after pairing: " << status().dump();
  EXPECT_EQ(feedRow.value("label", ""), "Pulpit");
  EXPECT_FALSE(feedRow.contains("error"));

  // The program's key and secret, as it handed them to the service.
  std::ifstream cfgFile(dir + "/data/comms.json");
  std::stringstream cfgText;
  cfgText << cfgFile.rdbuf();
  auto cfg = readFirstJson(cfgText.str());
  ASSERT_TRUE(cfg.ok());
  std::string key, secret;
  (void)readString(*cfg, "apiKey", key);
  (void)readString(*cfg, "apiSecret", secret);
  ASSERT_FALSE(key.empty());

  std::vector<Json> ps;
  deadline = Clock::now() + 5s;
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
  auto dropped = rig::httpIn(**ns, "POST", serviceURL + "/control/plan", "", R"({"feeds": []})");
  ASSERT_TRUE(dropped.ok() && dropped->status == 200);
  ASSERT_TRUE(post("/device", "device=Dante+Virtual+Soundcard").ok());
  bool rowGone = false;
  deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && !rowGone) {
    Json s = status();
    rowGone = s.contains("feeds") && s["feeds"].is_array() && s["feeds"].empty();
    if (!rowGone) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(rowGone) << status().dump();
  auto goneAt = Clock::now();
  bool left = false;
  while (Clock::now() - goneAt < 2s && !left) {
    auto l = rig::listParticipants(**ns, key, secret, "R");
    left = l.ok() && rig::findParticipant(*l, identity) == nullptr;
    if (!left) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(left) << "the bridge was still in R 2 s after its row went";

  scope.cancel();
  (*program)->wait();
  (*service)->wait();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace belvane
