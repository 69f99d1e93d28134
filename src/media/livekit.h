// Keeps livekit-server running on the LAN address, restarting it when it ends or the address moves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/scope.h"

namespace belvane {

// The media server's API key and secret, the pair that signs the rooms' access tokens.
struct MediaKeys {
  std::string apiKey;
  std::string apiSecret;
};

// Gives the current key and secret; read before every start of the server, so that a change takes
// effect at the next start.
using MediaKeysSource = std::function<MediaKeys()>;

struct LiveKitStatus {
  bool running = false;
  std::string nodeIP;
  std::string err;
};

// What the bridge needs of the supervisor; a fake stands in for it in the coordinator's tests.
class MediaServer {
 public:
  virtual ~MediaServer() = default;
  // The supervisor loop; returns once `scope` is cancelled and the server has ended.
  virtual void Run(const Scope& scope, const MediaKeysSource& keys) = 0;
  // "ws://<nodeIP>:7880", empty until the first start.
  virtual std::string URL() = 0;
  virtual LiveKitStatus Status() = 0;
};

// The supervisor's timings and its two look-ups; tests shorten the one and replace the other.
struct LiveKitOptions {
  std::chrono::milliseconds restartDelay{3000};
  std::chrono::milliseconds addressCheckEvery{15000};
  std::function<std::string(const std::string& name)> findTool;  // platform findTool when empty
  std::function<std::string()> lanIP;                            // media lanIP when empty
};

inline constexpr int kMediaServerPort = 7880;

// The bytes of livekit.yaml for a LAN address and an API key and secret.
std::string liveKitConfig(const std::string& nodeIP, const std::string& apiKey,
                          const std::string& apiSecret);

std::unique_ptr<MediaServer> NewLiveKit(std::string dir);
std::unique_ptr<MediaServer> NewLiveKit(std::string dir, LiveKitOptions opts);

}  // namespace belvane
