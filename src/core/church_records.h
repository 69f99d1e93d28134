// The records of the church service protocol that more than one subsystem shares: the church
// service client writes and reads them, the coordinator passes them on and the feed publisher
// works from the plan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace belvane
