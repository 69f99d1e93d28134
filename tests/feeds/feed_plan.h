// A planned feed as the church service's plan lists it, for the publisher's tests.
#pragma once

#include <cstdint>
#include <string>

#include "core/church_records.h"

namespace belvane::testing {

inline FeedPlan feedPlan(const std::string& room, const std::string& label, std::int64_t channel,
                         const std::string& token) {
  FeedPlan p;
  p.FeedID = "feed-" + room;
  p.Room = room;
  p.Label = label;
  p.DanteChannel = channel;
  p.Token = token;
  return p;
}

}  // namespace belvane::testing
