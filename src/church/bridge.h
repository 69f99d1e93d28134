// The coordinator: keeps the bridge in step with the church service (heartbeat every 30 s and on
// nudges), pairs for the settings page, and assembles the status record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/json.h"
#include "core/scope.h"
#include "feeds/publisher.h"

namespace belvane {

// The whole bridge's status, in the order status.json writes it.
struct Status {
  std::string Version;        // "version"
  std::string Quoril;         // "quoril"
  bool Paired = false;        // "paired"
  std::string Church;         // "church"
  std::string Device;         // "device"
  std::int64_t Channels = 0;  // "channels"
  std::string DeviceError;    // "deviceError", omitted when empty
  bool ServerRunning = false; // "serverRunning"
  std::string ServerURL;      // "serverUrl"
  std::string ServerError;    // "serverError", omitted when empty
  std::string LastHeartbeat;  // "lastHeartbeat", omitted when empty ("4:15:09 PM")
  std::string LastError;      // "lastError", omitted when empty
  std::vector<FeedStatus> Feeds;  // "feeds", [] when empty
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

}  // namespace belvane
