// The whole program on Linux as a new user meets it, with a real sound server (PipeWire, started
// by the test) holding a 32-channel input "Stage Box 32" whose channel k carries k x 200 Hz: the
// input is chosen on the settings page from the server's list, the page shows "32 channels.",
// a feed planned on channel 3 is heard at 600 Hz by a real LiveKit subscriber, unplugging the
// input shows an error on the feed's row, and plugging it back makes the feed live again.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/url.h"
#include "rtc/rtc_rig.h"
#include "support/pipewire_rig.h"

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
  char tmpl[] = "/tmp/belvane-pwprogram-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto scope = Scope::background().child();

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

  Invocation prog;
  prog.argv = {BELVANE_PROGRAM, "-no-tray", "-data", dir + "/data"};
  auto program = (*ns)->start(scope, prog);
  ASSERT_TRUE(program.ok()) << program.error().message();

  HttpHeaders form = {{"Content-Type", "application/x-www-form-urlencoded"},
                      {"Origin", "http://127.0.0.1:4457"}};
  auto post = [&](const std::string& path, const std::string& body) {
    return rig::httpIn(**ns, "POST", "http://127.0.0.1:4457" + path, "", body, form);
  };
  auto page = [&]() -> std::string {
    auto r = rig::httpIn(**ns, "GET", "http://127.0.0.1:4457/", "", "");
    return r.ok() && r->status == 200 ? r->body : "";
  };
  auto status = [&]() -> Json {
    auto r = rig::httpIn(**ns, "GET", "http://127.0.0.1:4457/status.json", "", "");
    if (!r.ok() || r->status != 200) return Json();
    auto v = readFirstJson(r->body);
    return v.ok() ? *v : Json();
  };
  auto row = [&]() -> Json {
    Json s = status();
    if (s.contains("feeds") && s["feeds"].is_array()) {
      for (const auto& f : s["feeds"]) {
        if (f.value("room", "") == "R") return f;
      }
    }
    return Json();
  };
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

  auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline && status().is_null()) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(status().is_null()) << "the settings server did not come up";
  ASSERT_TRUE(post("/quoril", "quoril=http://127.0.0.1:" + port).ok());

  // The drop-down lists the server's input by its description; its option submits the name kept
  // in the settings.
  const std::string before = page();
  std::smatch option;
  ASSERT_TRUE(std::regex_search(before, option,
                                std::regex("<option value=\"([^\"]+)\">Stage Box 32</option>")))
      << before;
  EXPECT_EQ(option[1].str(), "pulse:stagebox");
  ASSERT_TRUE(post("/device", "device=" + queryEscape(option[1].str())).ok());
  auto paired = post("/pair", "code=123456");
  ASSERT_TRUE(paired.ok()) << paired.error().message();

  Json live = waitRow(15s, [](const Json& r) { return r.value("live", false); });
  ASSERT_TRUE(live.value("live", false)) << "not live 15 s after pairing: " << status().dump();
  EXPECT_EQ(status().value("channels", 0), 32);
  const std::string after = page();
  EXPECT_NE(after.find("<option value=\"pulse:stagebox\" selected>Stage Box 32</option>"),
            std::string::npos);
  EXPECT_NE(after.find("32 channels."), std::string::npos);

  std::ifstream cfgFile(dir + "/data/comms.json");
  std::stringstream cfgText;
  cfgText << cfgFile.rdbuf();
  auto cfg = readFirstJson(cfgText.str());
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
  ASSERT_TRUE(back.value("live", false)) << status().dump();
  heard = listen(**ns, scope, key, secret, 3);
  EXPECT_NEAR(heard.value("dominantHz", 0), 600, 10) << heard.dump();
  // Heard while the row stayed live: the capture of that attempt is the one delivering.
  back = row();
  EXPECT_TRUE(back.value("live", false)) << back.dump();
  EXPECT_FALSE(back.contains("error")) << back.dump();

  scope.cancel();
  (*program)->wait();
  (*service)->wait();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace belvane
