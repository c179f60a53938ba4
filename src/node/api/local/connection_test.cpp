#include "src/node/api/local/connection.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel::node::api::local {
namespace {

// The 1025th request of a connection waits; each freed place goes to the
// first waiter in arrival order, and only a place nobody waits for is
// given back.
TEST(LocalApiConnection, RequestsBeyondTheLimitWaitInArrivalOrder) {
  Connection c(std::nullopt);
  std::vector<int> started;
  for (std::size_t i = 0; i < kConnectionRequests; ++i) {
    std::move_only_function<void()> f = [] {};
    ASSERT_TRUE(c.take_or_wait(f)) << i;
  }
  for (int i = 0; i < 2; ++i) {
    std::move_only_function<void()> f = [&started, i] { started.push_back(i); };
    EXPECT_FALSE(c.take_or_wait(f));
  }
  EXPECT_EQ(c.running(), kConnectionRequests);
  for (int i = 0; i < 2; ++i) {
    auto next = c.release();
    ASSERT_TRUE(next.has_value());
    (*next)();
    EXPECT_EQ(c.running(), kConnectionRequests);  // handed over, not freed
  }
  EXPECT_EQ(started, (std::vector<int>{0, 1}));
  EXPECT_FALSE(c.release().has_value());
  EXPECT_EQ(c.running(), kConnectionRequests - 1);
  std::move_only_function<void()> f = [] {};
  EXPECT_TRUE(c.take_or_wait(f));
}

}  // namespace
}  // namespace qel::node::api::local
