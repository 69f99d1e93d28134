// The feed publisher's seam to the real-time client, so that the publisher's own rules (the
// plan, the retries, the rows) can be driven with a stand-in client.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "core/scope.h"
#include "feeds/audio.h"
#include "feeds/publisher.h"
#include "feeds/watchdog.h"
#include "rtc/room.h"

namespace belvane {

class RtcTrack {
 public:
  virtual ~RtcTrack() = default;
  virtual Result<void> WriteSample(const OpusPacket& packet) = 0;
};

class RtcRoom {
 public:
  virtual ~RtcRoom() = default;
  virtual Result<std::unique_ptr<RtcTrack>> CreateTrack(const rtc::CodecCapability& codec) = 0;
  virtual Result<void> PublishTrack(const Scope& scope, RtcTrack& track,
                                    const rtc::PublishOptions& options) = 0;
  virtual void Leave(rtc::DisconnectReason reason) = 0;
};

class RtcClient {
 public:
  virtual ~RtcClient() = default;
  // No callbacks, no automatic subscription to other participants' tracks.
  virtual Result<std::unique_ptr<RtcRoom>> Join(const Scope& scope, const std::string& url,
                                                const std::string& token) = 0;
};

// The client of rtc/room.h.
std::shared_ptr<RtcClient> realRtcClient();

struct PublisherOptions {
  std::shared_ptr<RtcClient> client;  // empty: realRtcClient()
  Clock::duration retryDelay = std::chrono::seconds(5);
  WatchdogLimits watchdog;  // how long a capture may go without a packet
};

std::unique_ptr<FeedPublisher> newPublisherWith(PublisherSources sources, PublisherOptions options);

}  // namespace belvane
