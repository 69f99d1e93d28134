// macOS takes its audio inputs from ffmpeg alone: there is no sound-server backend here, so no
// stored name is this backend's and none of it is ever called.
#include "feeds/sound_server.h"

namespace belvane::soundserver {

bool supported() { return false; }

std::vector<AudioInput> inputs(const Scope&) { return {}; }

Result<int> channels(const Scope&, const std::string& device) { return noServer(device); }

Result<void> capture(const Scope&, const std::string& device, std::int64_t, const PacketSink&) {
  return noServer(device);
}

}  // namespace belvane::soundserver
