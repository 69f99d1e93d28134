#include "bridge/bridge.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/build_config.h"
#include "core/log.h"
#include "core/sys.h"
#include "media/room_service.h"

namespace belvane {

namespace {

constexpr std::int64_t kMaxReportedChannels = 128;

// What the page says about the chosen input after a failed probe. A probe cut short by its
// caller (a pairing past its time limit, the program stopping) learnt nothing about the input,
// and the scope's own error is no sentence for a person.
std::string probeFailure(const Scope& scope, const std::string& device, const Error& err) {
  switch (scope.reason()) {
    case CancelReason::None:
      return err.message();
    case CancelReason::DeadlineExceeded:
      return "The input " + quote(device) + " wasn't checked: its time ran out first.";
    case CancelReason::Cancelled:
      break;
  }
  return "The input " + quote(device) + " wasn't checked: the check was stopped.";
}

// A ticker whose ticks fall at start + k*period and never pile up beyond one: a tick missed while
// the loop was busy is served once, at the next wait.
class Ticker {
 public:
  explicit Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}

  Clock::time_point next() const { return next_; }

  // Takes the pending tick, if one is due.
  bool take(Clock::time_point now) {
    if (stopped_ || now < next_) return false;
    while (next_ <= now) next_ += period_;
    return true;
  }

  void stop() { stopped_ = true; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
  bool stopped_ = false;
};

Json feedToJson(const FeedStatus& f) {
  Json row = Json::object();
  row["label"] = f.Label;
  row["room"] = f.Room;
  row["live"] = f.Live;
  if (!f.Error.empty()) row["error"] = f.Error;
  return row;
}

class BridgeImpl final : public Bridge {
 public:
  BridgeImpl(Store& store, BridgeParts parts)
      : store_(store),
        quoril_(std::move(parts.quoril)),
        livekit_(std::move(parts.livekit)),
        publisher_(std::move(parts.publisher)),
        probe_(std::move(parts.probe)),
        hostName_(parts.hostName ? std::move(parts.hostName) : systemHostName),
        listeners_(std::move(parts.listeners)),
        firstHeartbeat_(parts.firstHeartbeat),
        heartbeatPeriod_(parts.heartbeatPeriod),
        heartbeatLimit_(parts.heartbeatLimit),
        listenerCountLimit_(parts.listenerCountLimit) {}

  void Run(const Scope& root) override;
  Result<void> Pair(const Scope& scope, const std::string& code) override;
  belvane::Status Status() override;
  void Nudge() override;

 private:
  enum class Wake { Nudge, Tick, Cancelled };

  void heartbeat(const Scope& root);
  Report report(const Scope& scope);
  Wake waitForWork(const Scope& root, Ticker& ticker);
  void askForCount();
  void countLoop(const Scope& root);
  void countListeners(const Scope& root);
  void rememberBridgeIdentities(const std::vector<FeedPlan>& plan);

  Store& store_;
  const Quoril quoril_;
  const std::shared_ptr<MediaServer> livekit_;
  const std::shared_ptr<FeedPublisher> publisher_;
  const std::function<Result<int>(const Scope&, const std::string&)> probe_;
  const std::function<std::string()> hostName_;
  const std::function<Result<int>(const Scope&, const std::string&, const std::string&)> listeners_;
  const Clock::duration firstHeartbeat_;
  const Clock::duration heartbeatPeriod_;
  const Clock::duration heartbeatLimit_;
  const Clock::duration listenerCountLimit_;

  // The nudge queue: one slot, guarded by its own leaf mutex.
  std::mutex nudgeMu_;
  std::condition_variable_any nudgeCv_;
  bool nudged_ = false;

  // The counter's request: one slot, guarded by its own leaf mutex like the nudge.
  std::mutex countMu_;
  std::condition_variable_any countCv_;
  bool countAsked_ = false;

  std::mutex mu_;  // guards the fields below
  std::chrono::system_clock::time_point lastHeartbeat_{};
  std::string lastError_;
  std::int64_t channels_ = 0;
  std::string deviceError_;
  std::map<std::string, std::string> bridgeIdentity_;  // by room, from the latest plan
  std::map<std::string, std::int64_t> listening_;      // by room, from the latest count
};

void BridgeImpl::Run(const Scope& root) {
  std::thread supervisor([this, root] {
    livekit_->Run(root, [this] {
      const Config cfg = store_.Get();
      return MediaKeys{cfg.APIKey, cfg.APISecret};
    });
  });
  // Its own task, so that a slow room service never holds up a heartbeat's report.
  std::thread counter([this, root] { countLoop(root); });
  // Started before the first wait so regular heartbeats fall 30, 60, 90 ... s after the start.
  Ticker ticker(heartbeatPeriod_);

  if (!root.sleepFor(firstHeartbeat_)) {
    ticker.stop();
    counter.join();
    supervisor.join();
    return;
  }
  do {
    heartbeat(root);
  } while (waitForWork(root, ticker) != Wake::Cancelled);

  // The root scope is cancelled by now; stopping the feeds needs a scope that is not.
  publisher_->Apply(Scope::background(), {});
  publisher_->Wait();
  ticker.stop();
  counter.join();
  supervisor.join();
}

void BridgeImpl::askForCount() {
  {
    std::lock_guard lock(countMu_);
    countAsked_ = true;  // a request already waiting absorbs this one
  }
  countCv_.notify_all();
}

void BridgeImpl::countLoop(const Scope& root) {
  for (;;) {
    {
      std::unique_lock lock(countMu_);
      if (!root.wait(countCv_, lock, [this] { return countAsked_; })) return;
      countAsked_ = false;
    }
    countListeners(root);
  }
}

// Asks the media server who is in each live feed's room. Rooms it doesn't answer for in time
// show no count; the counts of the previous round are replaced whole.
void BridgeImpl::countListeners(const Scope& root) {
  std::map<std::string, std::string> identities;
  {
    std::lock_guard lock(mu_);
    identities = bridgeIdentity_;
  }
  std::map<std::string, std::int64_t> counted;
  if (listeners_) {
    const Scope round = root.withTimeout(listenerCountLimit_);
    for (const auto& row : publisher_->Status()) {
      if (!row.Live || round.cancelled()) continue;
      auto n = listeners_(round, row.Room, identities[row.Room]);
      if (n) counted[row.Room] = *n;
    }
    round.cancel();
  }
  std::lock_guard lock(mu_);
  listening_ = std::move(counted);
}

void BridgeImpl::rememberBridgeIdentities(const std::vector<FeedPlan>& plan) {
  std::map<std::string, std::string> identities;
  for (const auto& p : plan) identities[p.Room] = tokenIdentity(p.Token);
  std::lock_guard lock(mu_);
  bridgeIdentity_ = std::move(identities);
}

BridgeImpl::Wake BridgeImpl::waitForWork(const Scope& root, Ticker& ticker) {
  std::unique_lock lock(nudgeMu_);
  for (;;) {
    // Cancellation first: a heartbeat on a cancelled scope would only record a bogus failure.
    if (root.cancelled()) return Wake::Cancelled;
    if (nudged_) {
      nudged_ = false;
      return Wake::Nudge;
    }
    if (ticker.take(Clock::now())) return Wake::Tick;
    root.waitFor(nudgeCv_, lock, ticker.next() - Clock::now(), [this] { return nudged_; });
  }
}

void BridgeImpl::Nudge() {
  {
    std::lock_guard lock(nudgeMu_);
    nudged_ = true;  // a token already waiting absorbs this one
  }
  nudgeCv_.notify_all();
}

void BridgeImpl::heartbeat(const Scope& root) {
  // Counted beside the report, from the feeds the last plan made live.
  askForCount();
  const Config cfg = store_.Get();
  if (cfg.Token.empty()) {
    publisher_->Apply(root, {});
    return;
  }
  const Report rep = report(root);
  if (rep.URL.empty()) return;  // the media server has not started yet

  const Scope hb = root.withTimeout(heartbeatLimit_);
  auto plan = quoril_.Heartbeat(hb, cfg.Quoril, cfg.Token, rep);
  hb.cancel();

  if (plan) {
    {
      std::lock_guard lock(mu_);
      lastError_.clear();
      lastHeartbeat_ = std::chrono::system_clock::now();
    }
    rememberBridgeIdentities(*plan);
    publisher_->Apply(root, *plan);
    return;
  }
  if (!plan.error().is(notPairedKind())) {
    std::lock_guard lock(mu_);
    lastError_ = "Can't reach Quoril: " + plan.error().message();
    return;
  }

  // The 401 concerns the token this heartbeat sent; a pairing made while it was in flight
  // stored a new one, which must survive (its nudge brings the next heartbeat at once).
  if (store_.Get().Token == cfg.Token) {
    // Said before the settings change, so a status showing "not paired" always has the reason.
    {
      std::lock_guard lock(mu_);
      lastError_ = "Quoril no longer knows this bridge. Pair it again from Varer setup.";
    }
    auto saved = store_.Update([&](Config& c) {
      if (c.Token != cfg.Token) return;
      c.Token.clear();
      c.Church.clear();
    });
    // The store keeps the change in memory, so the bridge stays unpaired until it stops; only a
    // restart before the next successful save would bring the refused pairing back.
    if (!saved) {
      logf("couldn't save the unpairing after Quoril refused this bridge: %v", saved.error());
    }
  }
  // Feeds of the rejected pairing stop either way.
  publisher_->Apply(root, {});
}

Report BridgeImpl::report(const Scope& scope) {
  const Config cfg = store_.Get();
  Report rep;
  rep.URL = livekit_->URL();
  rep.DeviceName = hostName_();
  if (cfg.Device.empty()) return rep;

  auto count = probe_(scope, cfg.Device);
  const std::int64_t n = count ? *count : 0;
  {
    std::lock_guard lock(mu_);
    channels_ = n;
    deviceError_ = count ? "" : probeFailure(scope, cfg.Device, count.error());
  }
  const std::int64_t listed = std::min(n, kMaxReportedChannels);
  for (std::int64_t i = 1; i <= listed; ++i) rep.Channels.push_back(DanteChannel{i, ""});
  return rep;
}

Result<void> BridgeImpl::Pair(const Scope& scope, const std::string& code) {
  if (code.empty()) return Error("Type the pairing code from Varer setup.");
  const Report rep = report(scope);
  if (rep.URL.empty()) return Error("The audio server isn't running yet; try again in a moment.");

  const Config cfg = store_.Get();
  auto answer = quoril_.Pair(scope, cfg.Quoril, code, cfg, rep);
  if (!answer) return answer.error();
  // Storing an empty token would report "Paired." while the bridge stays unpaired.
  if (answer->Token.empty()) {
    return Error("Quoril didn't send this computer a pairing token. Try again with a new code.");
  }
  auto saved = store_.Update([&](Config& c) {
    c.Token = answer->Token;
    c.Church = answer->Church;
  });
  if (!saved) return saved.error();
  Nudge();
  return {};
}

belvane::Status BridgeImpl::Status() {
  const Config cfg = store_.Get();
  const LiveKitStatus server = livekit_->Status();

  belvane::Status st;
  st.Version = BELVANE_VERSION;
  st.Quoril = cfg.Quoril;
  st.Paired = !cfg.Token.empty();
  st.Church = cfg.Church;
  st.Device = cfg.Device;
  st.ServerRunning = server.running;
  st.ServerError = server.err;

  std::lock_guard lock(mu_);
  st.ServerURL = livekit_->URL();
  st.Feeds = publisher_->Status();
  st.Channels = channels_;
  st.DeviceError = deviceError_;
  st.LastError = lastError_;
  st.Listening = listening_;
  if (lastHeartbeat_ != std::chrono::system_clock::time_point{}) {
    st.LastHeartbeat = clockTime12(lastHeartbeat_);
  }
  return st;
}

}  // namespace

Json statusToJson(const Status& s) {
  Json j = Json::object();
  j["version"] = s.Version;
  j["quoril"] = s.Quoril;
  j["paired"] = s.Paired;
  j["church"] = s.Church;
  j["device"] = s.Device;
  j["channels"] = s.Channels;
  if (!s.DeviceError.empty()) j["deviceError"] = s.DeviceError;
  j["serverRunning"] = s.ServerRunning;
  j["serverUrl"] = s.ServerURL;
  if (!s.ServerError.empty()) j["serverError"] = s.ServerError;
  if (!s.LastHeartbeat.empty()) j["lastHeartbeat"] = s.LastHeartbeat;
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
  Json feeds = Json::array();
  for (const auto& f : s.Feeds) feeds.push_back(feedToJson(f));
  j["feeds"] = std::move(feeds);
  return j;
}

std::unique_ptr<Bridge> newBridgeWith(Store& store, BridgeParts parts) {
  return std::make_unique<BridgeImpl>(store, std::move(parts));
}

std::string clockTime12(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return "";
  int hour = local.tm_hour % 12;
  if (hour == 0) hour = 12;
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%d:%02d:%02d %s", hour, local.tm_min, local.tm_sec,
                local.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

}  // namespace belvane
