#include "feeds/publish.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.h"

namespace belvane {

namespace {

const char* const kNoDevice = "choose the Dante Virtual Soundcard in Varer settings";

// --- the real client behind the seam ---

class RealTrack final : public RtcTrack {
 public:
  explicit RealTrack(std::shared_ptr<rtc::LocalSampleTrack> t) : t_(std::move(t)) {}
  Result<void> WriteSample(const OpusPacket& p) override {
    return t_->WriteSample({p.Data, p.Duration});
  }
  rtc::LocalSampleTrack& track() { return *t_; }

 private:
  std::shared_ptr<rtc::LocalSampleTrack> t_;
};

class RealRoom final : public RtcRoom {
 public:
  explicit RealRoom(std::unique_ptr<rtc::Room> r) : r_(std::move(r)) {}
  Result<std::unique_ptr<RtcTrack>> CreateTrack(const rtc::CodecCapability& codec) override {
    auto t = rtc::LocalSampleTrack::Create(codec);
    if (!t.ok()) return t.error();
    return std::unique_ptr<RtcTrack>(new RealTrack(std::move(*t)));
  }
  Result<void> PublishTrack(const Scope& scope, RtcTrack& track,
                            const rtc::PublishOptions& options) override {
    return r_->PublishTrack(scope, static_cast<RealTrack&>(track).track(), options);
  }
  void Leave(rtc::DisconnectReason reason) override { r_->Leave(reason); }

 private:
  std::unique_ptr<rtc::Room> r_;
};

class RealClient final : public RtcClient {
 public:
  Result<std::unique_ptr<RtcRoom>> Join(const Scope& scope, const std::string& url,
                                        const std::string& token) override {
    rtc::JoinOptions options;
    options.autoSubscribe = false;
    auto r = rtc::Room::Join(scope, url, token, options);
    if (!r.ok()) return r.error();
    return std::unique_ptr<RtcRoom>(new RealRoom(std::move(*r)));
  }
};

// --- the publisher ---

// The state of one feed task.
struct feedRun {
  FeedPlan plan;  // the plan it started with; only Token is replaced later
  std::function<void()> cancel;
  bool live = false;
  std::string err;
};

// Counts the feed tasks that have not returned yet.
class TaskCounter {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  // The task's very last touch of the publisher.
  void done() {
    std::lock_guard lock(mu_);
    --n_;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

class Publisher final : public FeedPublisher {
 public:
  Publisher(PublisherSources sources, PublisherOptions options)
      : ServerURL(std::move(sources.ServerURL)),
        Device(std::move(sources.Device)),
        Capture(sources.Capture ? std::move(sources.Capture) : CaptureFn(belvane::Capture)),
        client_(options.client ? std::move(options.client) : realRtcClient()),
        retryDelay_(options.retryDelay),
        watchdog_(options.watchdog) {}

  // Tasks are stopped and waited for: none outlives the publisher.
  ~Publisher() override {
    {
      std::lock_guard lock(mu);
      if (running) {
        for (auto& [room, run] : *running) run->cancel();
        running->clear();
      }
    }
    feeds.wait();
  }

  void Apply(const Scope& scope, const std::vector<FeedPlan>& plans) override {
    std::lock_guard lock(mu);
    if (!running) running.emplace();
    std::map<std::string, FeedPlan> wanted;
    for (const auto& p : plans) wanted.insert_or_assign(p.Room, p);
    for (auto it = running->begin(); it != running->end();) {
      if (wanted.count(it->first) == 0) {
        it->second->cancel();
        it = running->erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [room, plan] : wanted) {
      if (auto it = running->find(room); it != running->end()) {
        it->second->plan.Token = plan.Token;
        continue;
      }
      Scope taskScope = scope.child();
      auto run = std::make_shared<feedRun>();
      run->plan = plan;
      run->cancel = [taskScope] { taskScope.cancel(); };
      running->emplace(room, run);
      feeds.add();
      // Owned through `feeds`: the destructor cancels every task and waits for the count
      // (docs/THREADS.md).
      std::thread([this, taskScope, run] {
        keep(taskScope, run);
        feeds.done();
      }).detach();
    }
  }

  void Wait() override { feeds.wait(); }

  std::vector<FeedStatus> Status() override {
    std::lock_guard lock(mu);
    std::vector<FeedStatus> rows;
    if (!running) return rows;
    rows.reserve(running->size());
    for (const auto& [room, run] : *running) {
      rows.push_back(FeedStatus{run->plan.Label, run->plan.Room, run->live, run->err});
    }
    return rows;
  }

 private:
  void keep(const Scope& scope, const std::shared_ptr<feedRun>& run) {
    while (!scope.cancelled()) {
      FeedPlan plan;
      {
        std::lock_guard lock(mu);
        plan = run->plan;
      }
      publishOnce(scope, *run, plan);
      scope.sleepFor(retryDelay_);
    }
  }

  // One attempt. Its end is recorded before the room is left, which can take a while: the row
  // stops saying live as soon as the audio has stopped.
  void publishOnce(const Scope& scope, feedRun& run, const FeedPlan& plan) {
    const std::string device = Device ? Device() : std::string();
    if (device.empty()) return failed(scope, run, plan, Error(kNoDevice));
    auto joined = client_->Join(scope, ServerURL ? ServerURL() : std::string(), plan.Token);
    if (!joined.ok()) return failed(scope, run, plan, joined.error());
    std::unique_ptr<RtcRoom> room = std::move(*joined);
    // Every way out from here leaves the room.
    struct Leaver {
      RtcRoom& room;
      ~Leaver() { room.Leave(rtc::DisconnectReason::ClientInitiated); }
    } leaver{*room};

    auto track = room->CreateTrack({"audio/opus", 48000, 2, "", {}});
    if (!track.ok()) return failed(scope, run, plan, track.error());
    rtc::PublishOptions options;
    options.name = plan.Label;
    options.source = rtc::TrackSource::Microphone;
    if (auto p = room->PublishTrack(scope, **track, options); !p.ok()) {
      return failed(scope, run, plan, p.error());
    }
    set(run, true, "");

    RtcTrack& t = **track;
    PacketSink sink = [&t](const OpusPacket& packet) { return t.WriteSample(packet); };
    auto captured = captureWatched(scope, Capture, device, plan.DanteChannel, sink, watchdog_);
    if (!captured.ok()) return failed(scope, run, plan, captured.error());
    // Only a stand-in capture ends without an error; the feed is not live any more.
    set(run, false, "");
  }

  // Recorded only while the task is still wanted: Apply cancels under the same lock, so an error
  // that comes with or after the cancellation is neither recorded nor logged.
  void failed(const Scope& scope, feedRun& run, const FeedPlan& plan, const Error& err) {
    {
      std::lock_guard lock(mu);
      if (scope.cancelled()) return;
      run.live = false;
      run.err = err.message();
    }
    logf("feed %s: %v", plan.Label, err);
  }

  void set(feedRun& run, bool live, const std::string& err) {
    std::lock_guard lock(mu);
    run.live = live;
    run.err = err;
  }

  std::function<std::string()> ServerURL;
  std::function<std::string()> Device;
  CaptureFn Capture;
  std::mutex mu;  // guards running and the plan, live and err of every feedRun in it
  std::optional<std::map<std::string, std::shared_ptr<feedRun>>> running;
  TaskCounter feeds;

  std::shared_ptr<RtcClient> client_;
  Clock::duration retryDelay_;
  WatchdogLimits watchdog_;
};

}  // namespace

std::shared_ptr<RtcClient> realRtcClient() { return std::make_shared<RealClient>(); }

std::unique_ptr<FeedPublisher> newPublisherWith(PublisherSources sources,
                                                PublisherOptions options) {
  return std::make_unique<Publisher>(std::move(sources), std::move(options));
}

std::unique_ptr<FeedPublisher> NewPublisher(PublisherSources sources) {
  return newPublisherWith(std::move(sources), {});
}

}  // namespace belvane
