// Keeps livekit-server running on the LAN address, restarting it when it ends or the address moves.
#pragma once

#include <string>

#include "config/config.h"
#include "core/scope.h"

namespace belvane {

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
  virtual void Run(const Scope& scope, Store& store) = 0;
  // "ws://<nodeIP>:7880", empty until the first start.
  virtual std::string URL() = 0;
  virtual LiveKitStatus Status() = 0;
};

std::unique_ptr<MediaServer> NewLiveKit(std::string dir);

}  // namespace belvane
