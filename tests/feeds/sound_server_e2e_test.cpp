// The whole program on Linux as a new user meets it, with a real sound server (PipeWire, started
// by the test) holding a 32-channel input "Stage Box 32" whose channel k carries k x 200 Hz: the
// input is chosen on the settings page from the server's list, the page shows "32 channels.",
// a feed planned on channel 3 is heard at 600 Hz by a real LiveKit subscriber, unplugging the
// input shows an error on the feed's row, and plugging it back makes the feed live again.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/url.h"
#include "rtc/rtc_rig.h"
#include "support/church_stand_in.h"
#include "support/files.h"
#include "support/pipewire_rig.h"
#include "support/program_rig.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;

// What a subscriber hears in room R for `seconds`: its summary line.
Json listen(const testsupport::NetNamespace& ns, const Scope& scope, const std::string& key,
            const std::string& secret, double seconds) {
  auto sub = rig::startSubscriber(ns, scope, key, secret, "R", "Pulpit", seconds);
  if (!sub.ok()) return Json{{"error", sub.error().message()}};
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
  return summary;
}

TEST(SoundServerProgram, InputChosenFromTheServerIsHeardLostWhenUnpluggedAndBackWhenPluggedIn) {
  // The sound server runs outside the namespace, as a user's session does; its socket is a path,
  // which the program inside reaches all the same.
  auto pw = testsupport::PipeWireRig::Start();
  ASSERT_TRUE(pw.ok()) << pw.error().message();
  ASSERT_TRUE((*pw)->addInput("stagebox", "Stage Box 32").ok());

  auto ns = testsupport::NetNamespace::Create();
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  ASSERT_TRUE((*ns)->addVeth("en0", "en1", "192.168.77.2/24").ok());
  testsupport::TempDir dir("belvane-pwprogram");
  auto scope = Scope::background().child();

  auto service =
      testsupport::ChurchStandIn::Inside(**ns, {"--code", "123456", "--feed", "3:Pulpit:R"});
  ASSERT_TRUE(service->ok()) << service->error();

  auto program = testsupport::ProgramRig::Start(**ns, scope, dir / "data");
  ASSERT_TRUE(program.ok()) << program.error().message();
  auto& settings = **program;
  auto row = [&] { return settings.feedRow("R"); };
  // Polls until `pred` holds for the feed's row; the last row seen.
  auto waitRow = [&](Clock::duration within, auto pred) {
    Json last;
    const auto deadline = Clock::now() + within;
    do {
      last = row();
      if (!last.is_null() && pred(last)) return last;
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < deadline);
    return last;
  };

  ASSERT_TRUE(settings.waitUp()) << "the settings server did not come up";
  ASSERT_TRUE(settings.post("/quoril", "quoril=" + service->base()).ok());

  // The drop-down lists the server's input by its description; its option submits the name kept
  // in the settings.
  const std::string before = settings.page();
  std::smatch option;
  ASSERT_TRUE(std::regex_search(before, option,
                                std::regex("<option value=\"([^\"]+)\">Stage Box 32</option>")))
      << before;
  EXPECT_EQ(option[1].str(), "pulse:stagebox");
  ASSERT_TRUE(settings.post("/device", "device=" + queryEscape(option[1].str())).ok());
  auto paired = settings.post("/pair", "code=123456");
  ASSERT_TRUE(paired.ok()) << paired.error().message();

  Json live = waitRow(15s, [](const Json& r) { return r.value("live", false); });
  ASSERT_TRUE(live.value("live", false))
      << "not live 15 s after pairing: " << settings.status().dump();
  EXPECT_EQ(settings.status().value("channels", 0), 32);
  const std::string after = settings.page();
  EXPECT_NE(after.find("<option value=\"pulse:stagebox\" selected>Stage Box 32</option>"),
            std::string::npos);
  EXPECT_NE(after.find("32 channels."), std::string::npos);

  auto cfg = settings.comms();
  ASSERT_TRUE(cfg.ok());
  std::string key, secret, device;
  (void)readString(*cfg, "apiKey", key);
  (void)readString(*cfg, "apiSecret", secret);
  (void)readString(*cfg, "device", device);
  EXPECT_EQ(device, "pulse:stagebox");

  Json heard = listen(**ns, scope, key, secret, 5);
  EXPECT_NEAR(heard.value("dominantHz", 0), 600, 10) << heard.dump();

  // Unplugged: the row says so within seconds.
  (*pw)->removeInput("stagebox");
  Json lost = waitRow(10s, [](const Json& r) {
    return !r.value("live", true) &&
           r.value("error", "").find("has gone away") != std::string::npos;
  });
  EXPECT_EQ(lost.value("error", ""),
            "The audio input \"Stage Box 32\" has gone away (it was unplugged or the sound server "
            "removed it).")
      << lost.dump();

  // Plugged back in: live again at the next retry, without a restart, and heard again.
  ASSERT_TRUE((*pw)->addInput("stagebox", "Stage Box 32").ok());
  Json back = waitRow(20s, [](const Json& r) { return r.value("live", false); });
  ASSERT_TRUE(back.value("live", false)) << settings.status().dump();
  heard = listen(**ns, scope, key, secret, 3);
  EXPECT_NEAR(heard.value("dominantHz", 0), 600, 10) << heard.dump();
  // Heard while the row stayed live: the capture of that attempt is the one delivering.
  back = row();
  EXPECT_TRUE(back.value("live", false)) << back.dump();
  EXPECT_FALSE(back.contains("error")) << back.dump();

  scope.cancel();
  settings.process().wait();
}

}  // namespace
}  // namespace belvane
