// kill -9 of the program while the settings page saves: 200 saves of the service address, sent in
// bursts of up to five per run of the program, each run killed at a random moment of its burst
// (every other run once the feeds are live, the others right after start-up). After every kill
// comms.json parses and holds either the last acknowledged record or the one being saved, and no
// livekit-server or ffmpeg of the dead program is left running.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <random>

#include "soak/soak_rig.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using soak::ChurchRig;
using soak::postForm;
using soak::waitUntil;

constexpr int kSaves = 200;
constexpr int kSavesPerRun = 5;

std::string formEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

TEST(KilledWhileSaving, CommsJsonStaysWholeAndNothingIsOrphaned) {
  soak::Watchdog watchdog(500s);
  auto made = ChurchRig::Create({});
  ASSERT_TRUE(made.ok()) << made.error().message();
  ChurchRig& rig = **made;
  const std::string port = std::to_string(rig.servicePort());
  const std::string addresses[2] = {"http://127.0.0.1:" + port, "http://localhost:" + port};
  std::mt19937 rng(7321);

  std::string onDisk = rig.initialConfig().Quoril;
  int runs = 0, saves = 0, acked = 0, killedInFlight = 0, heldOld = 0, heldNew = 0, orphans = 0;
  double meanSaveMs = 10;
  for (int run = 0; saves < kSaves; ++run) {
    ++runs;
    ASSERT_TRUE(rig.startProgram().ok()) << "run " << run;
    const bool withFeeds = run % 2 == 0;
    if (withFeeds) {
      // Each run is a new process, which makes its DTLS key before its first connection: up to
      // ~30 s on a busy computer, on top of the first heartbeat and the joins.
      ASSERT_TRUE(waitUntil([&] { return rig.feedsLive(); }, 45s))
          << "run " << run << ": feeds not live; status: " << ChurchRig::statusText() << "\nlog:\n"
          << rig.log();
      const auto captures = rig.settledCaptures();
      std::string listed;
      for (const auto& p : captures) listed += soak::cmdline(p.pid) + "\n";
      ASSERT_EQ(captures.size(), rig.feeds().size()) << "run " << run << ": the captures:\n"
                                                     << listed << "log:\n"
                                                     << rig.log();
    }
    ASSERT_TRUE(waitUntil([&] { return rig.mediaServerPid() > 0; }, 10s, 10ms)) << "run " << run;

    // The saves, one after another as a person clicking would; `inFlight` is the value of the
    // request sent but not yet answered.
    std::mutex mu;
    std::string lastAcked = onDisk;
    std::optional<std::string> inFlight;
    std::atomic<bool> stop{false};
    std::thread saver([&] {
      for (int k = 0; k < kSavesPerRun && !stop; ++k) {
        {
          std::lock_guard lock(mu);
          if (saves == kSaves) return;
        }
        const std::string value = addresses[(run * kSavesPerRun + k) % 2];
        {
          std::lock_guard lock(mu);
          inFlight = value;
          ++saves;
        }
        const auto began = Clock::now();
        auto answer = postForm("/quoril", "quoril=" + formEscape(value));
        std::lock_guard lock(mu);
        if (!answer.ok() || answer->location != "/?msg=Saved.") return;  // killed meanwhile
        lastAcked = value;
        inFlight.reset();
        ++acked;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        meanSaveMs = meanSaveMs * 0.9 + ms * 0.1;
      }
    });
    double burstMs;
    {
      std::lock_guard lock(mu);
      burstMs = kSavesPerRun * meanSaveMs;
    }
    std::uniform_real_distribution<double> when(0, burstMs);
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(when(rng)));
    rig.killProgram();
    stop = true;
    saver.join();

    const std::string text = soak::readText(rig.commsPath());
    Json strict = Json::parse(text, nullptr, false);
    Config file;
    ASSERT_FALSE(strict.is_discarded()) << "run " << run << ": comms.json is not JSON:\n" << text;
    ASSERT_TRUE(decodeConfig(text, file)) << "run " << run;
    const Config& was = rig.initialConfig();
    EXPECT_EQ(file.Token, was.Token) << "run " << run;
    EXPECT_EQ(file.Church, was.Church) << "run " << run;
    EXPECT_EQ(file.APIKey, was.APIKey) << "run " << run;
    EXPECT_EQ(file.APISecret, was.APISecret) << "run " << run;
    EXPECT_EQ(file.Device, was.Device) << "run " << run;
    if (inFlight) ++killedInFlight;
    if (file.Quoril == lastAcked) {
      ++heldOld;
    } else if (inFlight && file.Quoril == *inFlight) {
      ++heldNew;
    } else {
      ADD_FAILURE() << "run " << run << ": comms.json holds " << file.Quoril
                    << ", neither the acknowledged " << lastAcked << " nor the one being saved";
    }
    onDisk = file.Quoril;

    // The dead program's children die with it.
    const bool clean = waitUntil(
        [&] {
          return soak::processesIn(rig.nsInode(), "livekit-server").empty() &&
                 rig.captures().empty();
        },
        3s, 20ms);
    if (!clean) {
      for (const char* name : {"livekit-server", "ffmpeg"}) {
        for (const auto& p : soak::processesIn(rig.nsInode(), name)) {
          ++orphans;
          ADD_FAILURE() << "run " << run << ": " << name << " " << p.pid << " outlived the program";
          ::kill(p.pid, SIGKILL);
        }
      }
      waitUntil([&] { return soak::processesIn(rig.nsInode(), "livekit-server").empty(); }, 5s);
    }
  }
  std::printf(
      "kill -9 during saves: %d saves sent (%d acknowledged) over %d runs, each killed; "
      "%d kills with a save unanswered; comms.json parsed %d/%d times (held the "
      "acknowledged record %d, the one being saved %d); orphans left: %d\n",
      saves, acked, runs, killedInFlight, heldOld + heldNew, runs, heldOld, heldNew, orphans);
  EXPECT_GT(killedInFlight, 0) << "no kill came while a save was under way: nothing was tested";
  EXPECT_EQ(orphans, 0);
}

}  // namespace
}  // namespace belvane
