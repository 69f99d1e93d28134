// A publisher that only keeps the table of planned feeds, every row not live. It stands in for the
// feed publisher until that is built, so the status shows the plan.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "feeds/publisher.h"

namespace belvane {

class PlanPublisher final : public FeedPublisher {
 public:
  void Apply(const Scope& scope, const std::vector<FeedPlan>& plans) override;
  void Wait() override {}  // it runs no tasks
  std::vector<FeedStatus> Status() override;

 private:
  std::mutex mu_;
  std::map<std::string, FeedStatus> rows_;  // by room
};

}  // namespace belvane
