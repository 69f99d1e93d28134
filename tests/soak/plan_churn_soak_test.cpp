// 500 plan changes adding and dropping feeds, through the coordinator with the real supervisor
// (livekit-server), the real publisher (ffmpeg stand-in, real-time client), the real probe and
// the stand-in church service; heartbeats are asked for by nudges instead of waiting 30 s each.
// Afterwards no ffmpeg is left, no child is a zombie, and the process's descriptors and threads
// are back to their count after a warm-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "bridge/bridge.h"
#include "feeds/audio.h"
#include "feeds/publisher.h"
#include "media/livekit.h"
#include "soak/soak_rig.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using soak::ChurchRig;
using soak::PlannedFeed;
using soak::secondsBetween;
using soak::waitUntil;

constexpr int kWarmUp = 20;
constexpr int kChanges = 500;

std::set<std::string> rooms(const std::vector<PlannedFeed>& plan) {
  std::set<std::string> out;
  for (const auto& f : plan) out.insert(f.room);
  return out;
}

// What the process holds, by kind: thread names and descriptor targets with their counts.
std::string holdings() {
  std::map<std::string, int> threads, fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name = soak::readText(e.path().string() + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    ++threads[name];
  }
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // "socket:[123]" and "pipe:[456]" by kind only.
    if (auto b = target.find(":["); b != std::string::npos && target.rfind("anon_inode", 0) != 0) {
      target.resize(b);
    }
    ++fds[target];
  }
  std::string out = "threads:";
  for (const auto& [k, n] : threads) out += " " + k + " x" + std::to_string(n);
  out += "; descriptors:";
  for (const auto& [k, n] : fds) out += " " + k + " x" + std::to_string(n);
  return out;
}

// Threads whose name starts with `prefix`.
int threadsNamed(const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (soak::readText(e.path().string() + "/comm").rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

class PlanChurn : public ::testing::Test {
 protected:
  soak::Watchdog watchdog_{400s};  // first: it outlives the tear-down

  void SetUp() override {
    ChurchRig::Options o;
    o.feeds = {};
    auto made = ChurchRig::Create(o);
    ASSERT_TRUE(made.ok()) << made.error().message();
    rig_ = std::move(*made);
    auto store = Store::OpenStore(rig_->dataDir());
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);

    BridgeParts parts;
    parts.livekit = NewLiveKit(rig_->dataDir());
    PublisherSources sources;
    sources.ServerURL = [] { return std::string("ws://127.0.0.1:7880"); };
    sources.Device = [this] { return store_->Get().Device; };
    publisher_ = NewPublisher(std::move(sources));
    parts.publisher = publisher_;
    parts.probe = [](const Scope& scope, const std::string& device) {
      return DeviceChannels(scope, device);
    };
    parts.firstHeartbeat = 50ms;
    parts.heartbeatPeriod = 1h;  // nudges drive this test
    bridge_ = newBridgeWith(*store_, std::move(parts));
    runner_ = std::thread([this] { bridge_->Run(root_); });
    for (int ch = 1; ch <= 6; ++ch) {
      pool_.push_back({ch, "Feed " + std::to_string(ch), "room-" + std::to_string(ch)});
    }
  }

  void TearDown() override {
    root_.cancel();
    if (runner_.joinable()) runner_.join();
    bridge_.reset();
    publisher_.reset();
  }

  std::set<std::string> rowRooms() {
    std::set<std::string> out;
    for (const auto& r : bridge_->Status().Feeds) out.insert(r.Room);
    return out;
  }
  bool rowsLive() {
    for (const auto& r : bridge_->Status().Feeds) {
      if (!r.Live || !r.Error.empty()) return false;
    }
    return true;
  }

  // Hands `plan` to the service and asks for a heartbeat; returns once the rows match it (and,
  // with `live`, once every planned feed is live).
  void change(const std::vector<PlannedFeed>& plan, bool live) {
    ASSERT_TRUE(rig_->setPlan(plan).ok());
    bridge_->Nudge();
    const auto want = rooms(plan);
    ASSERT_TRUE(waitUntil([&] { return rowRooms() == want; }, 10s, 5ms))
        << "the rows never matched the plan";
    if (live) {
      ASSERT_TRUE(waitUntil([&] { return rowsLive(); }, 20s, 20ms))
          << "planned feeds did not go live; status: " << statusToJson(bridge_->Status()).dump();
    }
    starts_ += static_cast<int>(std::count_if(
        want.begin(), want.end(), [&](const std::string& r) { return current_.count(r) == 0; }));
    stops_ +=
        static_cast<int>(std::count_if(current_.begin(), current_.end(),
                                       [&](const std::string& r) { return want.count(r) == 0; }));
    current_ = want;
  }

  std::vector<PlannedFeed> randomPlan() {
    std::vector<PlannedFeed> plan;
    for (const auto& f : pool_) {
      if (rng_() % 2 == 0) plan.push_back(f);
    }
    return plan;
  }

  // Waits for the state after the plan went empty: no capture, no zombie, counts back at most to
  // the given ones. Returns whether it got there.
  bool settled(int threads, int fds, Clock::duration limit) {
    return waitUntil(
        [&] {
          return rig_->captures().empty() && soak::ownZombies().empty() &&
                 rig::threadCount() <= threads && rig::fdCount() <= fds;
        },
        limit, 100ms);
  }

  std::unique_ptr<ChurchRig> rig_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<FeedPublisher> publisher_;
  std::unique_ptr<Bridge> bridge_;
  Scope root_ = Scope::background().child();
  std::thread runner_;
  std::vector<PlannedFeed> pool_;
  std::set<std::string> current_;
  std::mt19937 rng_{20240917};
  int starts_ = 0;
  int stops_ = 0;
};

TEST_F(PlanChurn, FiveHundredChangesLeaveNoProcessZombieDescriptorOrThread) {
  ASSERT_TRUE(waitUntil([&] { return rig_->mediaServerAnswers(); }, 20s))
      << "livekit-server did not come up";
  // Warm-up: every kind of thread and descriptor the publisher uses has been made once.
  for (int i = 0; i < kWarmUp; ++i) {
    change(randomPlan(), i % 5 == 0);
    if (HasFatalFailure()) return;
  }
  change({}, false);
  ASSERT_TRUE(settled(1 << 30, 1 << 30, 20s)) << "captures left after the warm-up";
  // Rooms left a moment ago may still be closing: the baseline is taken once none is.
  ASSERT_TRUE(waitUntil([] { return threadsNamed("rtc-room") == 0; }, 20s, 50ms)) << holdings();
  std::this_thread::sleep_for(1s);
  const int threads = rig::threadCount();
  const int fds = rig::fdCount();
  std::printf("after the warm-up: %s\n", holdings().c_str());

  const auto began = Clock::now();
  starts_ = stops_ = 0;
  for (int i = 0; i < kChanges; ++i) {
    // Most changes land while feeds are still joining; every 25th waits for them all live.
    change(randomPlan(), i % 25 == 24);
    if (HasFatalFailure()) return;
  }
  const double took = secondsBetween(began, Clock::now());
  change({}, false);
  const auto emptied = Clock::now();
  const bool clean = settled(threads, fds, 30s);
  const auto captures = rig_->captures();
  const auto zombies = soak::ownZombies();
  std::printf(
      "%d plan changes in %.1f s (%d feed starts, %d stops); after the last: %.1f s to "
      "settle; leftovers: %zu ffmpeg, %zu zombies; threads %d -> %d, descriptors %d -> %d\n",
      kChanges, took, starts_, stops_, secondsBetween(emptied, Clock::now()), captures.size(),
      zombies.size(), threads, rig::threadCount(), fds, rig::fdCount());
  EXPECT_TRUE(clean) << holdings();
  EXPECT_TRUE(captures.empty());
  EXPECT_TRUE(zombies.empty());
  EXPECT_LE(rig::threadCount(), threads);
  EXPECT_LE(rig::fdCount(), fds);
  for (const auto& f : pool_) {
    auto ps = rig_->participants(f.room);
    ASSERT_TRUE(ps.ok()) << ps.error().message();
    EXPECT_TRUE(ps->empty()) << f.room << " still has the bridge in it";
  }
  // The bridge still works after all that.
  change({pool_[2]}, true);
  EXPECT_TRUE(waitUntil([&] { return rig_->published(pool_[2]); }, 5s));
}

}  // namespace
}  // namespace belvane
