// The real bridge's wiring, apart from the coordinator so that tests of the coordinator link
// without the real supervisor, publisher and probe.
#include "bridge/bridge.h"
#include "feeds/audio.h"
#include "feeds/publisher.h"

namespace belvane {

std::unique_ptr<Bridge> NewBridge(Store& store, const std::string& dir) {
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
  return newBridgeWith(store, std::move(parts));
}

}  // namespace belvane
