// The coordinator: keeps the bridge in step with the church service (heartbeat every 30 s and on
// nudges), pairs for the settings page, and assembles the status record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "church/quoril.h"
#include "config/config.h"
#include "core/json.h"
#include "core/scope.h"
#include "feeds/publisher.h"
#include "media/livekit.h"

namespace belvane {

// How long a stop waits for the coordinator's Run to return; the settings server shuts down after
// it either way.
inline constexpr std::chrono::seconds kStopGrace{5};

// The whole bridge's status, in the order status.json writes it.
struct Status {
  std::string Version;            // "version"
  std::string Quoril;             // "quoril"
  bool Paired = false;            // "paired"
  std::string Church;             // "church"
  std::string Device;             // "device"
  std::int64_t Channels = 0;      // "channels"
  std::string DeviceError;        // "deviceError", omitted when empty
  bool ServerRunning = false;     // "serverRunning"
  std::string ServerURL;          // "serverUrl"
  std::string ServerError;        // "serverError", omitted when empty
  std::string LastHeartbeat;      // "lastHeartbeat", omitted when empty ("4:15:09 PM")
  std::string LastError;          // "lastError", omitted when empty
  std::vector<FeedStatus> Feeds;  // "feeds", [] when empty
  // How many listen in each live feed's room, by room, as the media server counted them at the
  // latest heartbeat; a room it didn't answer for is absent. Shown on the page only: status.json
  // keeps its rows as other programs read them.
  std::map<std::string, std::int64_t> Listening;
};

Json statusToJson(const Status& status);

class Bridge {
 public:
  virtual ~Bridge() = default;
  // Returns once `root` is cancelled, every feed task has ended and the supervisor has returned.
  virtual void Run(const Scope& root) = 0;
  // Pairs with the code typed on the settings page; the error text is shown as it is.
  virtual Result<void> Pair(const Scope& scope, const std::string& code) = 0;
  virtual belvane::Status Status() = 0;
  // Asks for an early heartbeat; never blocks.
  virtual void Nudge() = 0;
};

// The real bridge: store, church client, a LiveKit supervisor in `dir`, and a publisher joining
// ws://127.0.0.1:7880 with the input chosen in the settings.
std::unique_ptr<Bridge> NewBridge(Store& store, const std::string& dir);

// What a coordinator is made of; NewBridge fills it with the real parts, tests with fakes.
struct BridgeParts {
  std::shared_ptr<MediaServer> livekit;
  std::shared_ptr<FeedPublisher> publisher;
  Quoril quoril;  // without a client of its own
  // The chosen input's channel count (DeviceChannels); 0 with the error on failure.
  std::function<Result<int>(const Scope&, const std::string& device)> probe;
  std::function<std::string()> hostName;  // empty: the system's host name
  // How many listen in a room besides the participant `bridgeIdentity` (the media server's room
  // service, bounded by the scope). Empty: no counts.
  std::function<Result<int>(const Scope&, const std::string& room,
                            const std::string& bridgeIdentity)>
      listeners;
  Clock::duration firstHeartbeat = std::chrono::seconds(2);
  Clock::duration heartbeatPeriod = std::chrono::seconds(30);
  Clock::duration heartbeatLimit = std::chrono::seconds(20);
  // The bound of one heartbeat's count of listeners, all rooms together.
  Clock::duration listenerCountLimit = std::chrono::seconds(5);
};

std::unique_ptr<Bridge> newBridgeWith(Store& store, BridgeParts parts);

// The real parts NewBridge wires, for a test that shortens their timers.
BridgeParts realBridgeParts(Store& store, const std::string& dir);

// Local time on a 12-hour clock: "4:15:09 PM", "12:30:00 AM".
std::string clockTime12(std::chrono::system_clock::time_point t);

}  // namespace belvane
