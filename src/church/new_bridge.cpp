// The real bridge's wiring, apart from the coordinator so that tests of the coordinator link
// without the real supervisor, publisher and probe.
#include "church/bridge.h"
#include "church/plan_publisher.h"
#include "feeds/audio.h"

namespace belvane {

std::unique_ptr<Bridge> NewBridge(Store& store, const std::string& dir) {
  BridgeParts parts;
  parts.livekit = NewLiveKit(dir);
  parts.publisher = std::make_shared<PlanPublisher>();
  parts.probe = [](const Scope& scope, const std::string& device) {
    return DeviceChannels(scope, device);
  };
  return newBridgeWith(store, std::move(parts));
}

}  // namespace belvane
