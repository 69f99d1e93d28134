// The plan-keeping publisher: its rows are the latest plan, one per room, none of them live.
#include "church/plan_publisher.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace belvane {
namespace {

std::vector<FeedStatus> sorted(std::vector<FeedStatus> rows) {
  std::sort(rows.begin(), rows.end(),
            [](const FeedStatus& a, const FeedStatus& b) { return a.Room < b.Room; });
  return rows;
}

TEST(PlanPublisher, RowsFollowTheLatestPlanOnePerRoomNotLive) {
  PlanPublisher p;
  EXPECT_TRUE(p.Status().empty());

  p.Apply(Scope::background(), {{"f1", 1, "Pulpit", "r1", "jwt-1", ""},
                                {"f2", 2, "Choir", "r2", "jwt-2", ""},
                                {"f3", 3, "Choir (new)", "r2", "jwt-3", ""}});
  auto rows = sorted(p.Status());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Label, "Pulpit");
  EXPECT_EQ(rows[1].Label, "Choir (new)");
  for (const auto& r : rows) {
    EXPECT_FALSE(r.Live);
    EXPECT_EQ(r.Error, "");
  }

  p.Apply(Scope::background(), {{"f2", 2, "Choir", "r2", "jwt-4", ""}});
  rows = p.Status();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Room, "r2");

  p.Apply(Scope::background(), {});
  EXPECT_TRUE(p.Status().empty());
  p.Wait();  // no task to wait for: returns
}

}  // namespace
}  // namespace belvane
