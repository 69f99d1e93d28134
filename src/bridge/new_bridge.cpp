// The real bridge's wiring, apart from the coordinator so that tests of the coordinator link
// without the real supervisor, publisher and probe.
#include "bridge/bridge.h"
#include "feeds/audio.h"
#include "feeds/publisher.h"
#include "media/room_service.h"

namespace belvane {

BridgeParts realBridgeParts(Store& store, const std::string& dir) {
  BridgeParts parts;
  parts.livekit = NewLiveKit(dir);
  PublisherSources sources;
  // The media server on this computer, reached on the loopback whatever address it announces.
  sources.ServerURL = [] { return std::string("ws://127.0.0.1:7880"); };
  sources.Device = [&store] { return store.Get().Device; };
  parts.publisher = NewPublisher(std::move(sources));
  parts.probe = [](const Scope& scope, const std::string& device) {
    return DeviceChannels(scope, device);
  };
  parts.listeners = [&store, limit = parts.listenerCountLimit](
                        const Scope& scope, const std::string& room, const std::string& bridge) {
    const Config cfg = store.Get();
    return roomListeners(scope, MediaKeys{cfg.APIKey, cfg.APISecret}, room, bridge, limit);
  };
  return parts;
}

std::unique_ptr<Bridge> NewBridge(Store& store, const std::string& dir) {
  return newBridgeWith(store, realBridgeParts(store, dir));
}

}  // namespace belvane
