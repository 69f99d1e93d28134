/*
 * Reduces a bridge status to one line of text by testing its fields in a fixed order.
 */
#include "tray/status.h"

#include <algorithm>

#include "core/log.h"

namespace belvane {

// The first match wins: with LastError set, two live feeds go unmentioned, and ServerError counts
// only while the server isn't running.
std::string statusLabel(const Status& s) {
  if (!s.Paired) return "not paired with a church yet";
  if (!s.LastError.empty()) return "can't reach Quoril";
  if (s.ServerRunning) {
    const auto live =
        std::count_if(s.Feeds.begin(), s.Feeds.end(), [](const FeedStatus& f) { return f.Live; });
    if (live == 0) return s.Church + " · ready";
    if (live == 1) return s.Church + " · 1 feed live";
    return format("%s · %d feeds live", s.Church, live);
  }
  if (!s.ServerError.empty()) return "audio server stopped";
  return "starting…";
}

}  // namespace belvane
