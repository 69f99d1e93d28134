#include "church/plan_publisher.h"

namespace belvane {

void PlanPublisher::Apply(const Scope&, const std::vector<FeedPlan>& plans) {
  std::map<std::string, FeedStatus> rows;
  // One row per room, the last plan for a room winning, as the publisher keys feeds by room.
  for (const auto& p : plans) rows[p.Room] = FeedStatus{p.Label, p.Room, false, ""};
  std::lock_guard lock(mu_);
  rows_ = std::move(rows);
}

std::vector<FeedStatus> PlanPublisher::Status() {
  std::lock_guard lock(mu_);
  std::vector<FeedStatus> out;
  out.reserve(rows_.size());
  for (const auto& [room, row] : rows_) out.push_back(row);
  return out;
}

}  // namespace belvane
