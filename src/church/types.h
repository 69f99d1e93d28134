// Records of the church service protocol.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace belvane {

struct DanteChannel {
  std::int64_t N = 0;  // "n", counted from 1
  std::string Name;    // "name", always empty from this bridge
};

struct Report {
  std::string URL;                     // "url"
  std::string DeviceName;              // "deviceName"
  std::vector<DanteChannel> Channels;  // "channels", [] when empty
};

struct FeedPlan {
  std::string FeedID;             // "feedId"
  std::int64_t DanteChannel = 0;  // "danteChannel"
  std::string Label;              // "label"
  std::string Room;               // "room"
  std::string Token;              // "token"
  std::string ClosesAt;           // "closesAt"
};

struct Paired {
  std::string Token;     // "token"
  std::string BridgeID;  // "bridgeId"
  std::string Church;    // "church"
};

// The one "not paired" error, recognised by identity: err.is(notPairedKind()).
const void* notPairedKind();
Error notPaired();

}  // namespace belvane
