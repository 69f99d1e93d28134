// One publishing task per planned room: join, publish the label's Opus track, capture, retry.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/church_records.h"
#include "core/scope.h"
#include "feeds/audio.h"

namespace belvane {

struct FeedStatus {
  std::string Label;  // "label"
  std::string Room;   // "room"
  bool Live = false;  // "live"
  std::string Error;  // "error", omitted when empty
};

// What the bridge needs of a publisher; the coordinator's tests drive it with a fake.
class FeedPublisher {
 public:
  virtual ~FeedPublisher() = default;
  // Makes the feed tasks match `plans`; returns at once. New tasks live under `scope`.
  virtual void Apply(const Scope& scope, const std::vector<FeedPlan>& plans) = 0;
  // Returns when every feed task has returned.
  virtual void Wait() = 0;
  // One row per task, in no fixed order; empty when none runs.
  virtual std::vector<FeedStatus> Status() = 0;
};

struct PublisherSources {
  std::function<std::string()> ServerURL;
  std::function<std::string()> Device;
  CaptureFn Capture;  // empty: the ffmpeg capture
};

std::unique_ptr<FeedPublisher> NewPublisher(PublisherSources sources);

}  // namespace belvane
