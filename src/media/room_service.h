// The media server's room service (its Twirp JSON API on the loopback): how many listen in a room.
#pragma once

#include <chrono>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/scope.h"
#include "media/livekit.h"

namespace belvane {

// An access token for the room service: HS256 with the API secret, the key as issuer, valid a
// few minutes from `now`, with an admin grant for `room` only.
std::string roomAdminToken(const MediaKeys& keys, const std::string& room,
                           std::chrono::system_clock::time_point now);

// The identity (the "sub" claim) an access token carries; empty when it is no JWT. Its signature
// is not checked: the media server has done that, this only tells which participant is the bridge.
std::string tokenIdentity(const std::string& token);

// The listeners in a ListParticipants answer: participants other than `bridgeIdentity`, still
// connected, allowed to subscribe, and people rather than the server's own helpers (recorders,
// ingress, agents, hidden participants).
Result<int> countListeners(const Json& answer, const std::string& bridgeIdentity);

// Asks ListParticipants of the media server on 127.0.0.1:7880 for `room` and counts its listeners;
// the exchange ends with `scope` and after `limit` at the latest.
Result<int> roomListeners(const Scope& scope, const MediaKeys& keys, const std::string& room,
                          const std::string& bridgeIdentity, Clock::duration limit);

}  // namespace belvane
