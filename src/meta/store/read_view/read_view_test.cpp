/*
 * Checks the finite limits of a read budget and how pinned views draw on it. The first test takes
 * each limit to its edge through both validate and create. The second pins two equal states,
 * follows the free pages and views as they fall and return, then closes the budget and expects a
 * refusal.
 */
#include "src/meta/store/read_view/read_view.h"

#include <gtest/gtest.h>

#include <atomic>

namespace qel::meta::store::read_view {
namespace {

using namespace std::chrono_literals;

struct TestAuthority final : Authority {
  std::atomic<bool> down{false};
  bool failed() const override { return down.load(); }
};

TEST(ReadLimits, Bounds) {
  struct Case {
    std::size_t views;
    std::uint64_t bytes;
    std::chrono::nanoseconds pin;
    std::chrono::nanoseconds reap;
    bool ok;
  };
  // Bytes are accepted from one 4096-byte page up to just under 17592186044416, which is 2^32
  // pages. With a 30 s lifetime, a reap interval of 30 s passes and one nanosecond more fails.
  const Case cases[] = {
      {0, 4096, 30s, 100ms, false},
      {4097, 4096, 30s, 100ms, false},
      {4096, 4096, 30s, 100ms, true},
      {1, 4095, 30s, 100ms, false},
      {1, 17592186044415ull, 30s, 100ms, true},
      {1, 17592186044416ull, 30s, 100ms, false},
      {1, 4096, 0s, 0s, false},
      {1, 4096, 60s, 100ms, true},
      {1, 4096, 60s + 1ns, 100ms, false},
      {1, 4096, 30s, 0s, false},
      {1, 4096, 30s, 30s, true},
      {1, 4096, 30s, 30s + 1ns, false},
  };
  for (const auto& c : cases) {
    ReadLimits l{c.views, c.bytes, c.pin, c.reap};
    auto r = l.validate();
    EXPECT_EQ(r.has_value(), c.ok)
        << c.views << " " << c.bytes << " " << c.pin.count() << " " << c.reap.count();
    if (!r) {
      EXPECT_EQ(r.error().message(), "invalid finite Meta read-view limits");
    }
    EXPECT_EQ(ReadBudget::create(l).has_value(), c.ok);
  }
}

TEST(ReadBudget, PagesAreChargedPerDistinctStateAndReturnedOnDrop) {
  ReadLimits l;
  l.max_bytes = 1 << 30;
  auto budget = ReadBudget::create(l).value();
  auto visible = std::make_shared<TestAuthority>();
  state::State s;
  ASSERT_TRUE(s.ensure_history_index());
  s.rebuild_derived_indexes();
  auto charge = s.pin_charge();
  ASSERT_TRUE(charge) << charge.error().message();
  // Rounds up to whole pages: a charge of 4097 bytes takes two.
  const std::uint64_t pages = (*charge + 4095) / 4096;
  auto a = std::make_shared<const state::State>(s);
  auto b = std::make_shared<const state::State>(s);
  const auto full = budget->free_pages();
  {
    auto v1 = budget->pin(a, visible);
    auto v2 = budget->pin(a, visible);
    ASSERT_TRUE(v1 && v2);
    EXPECT_EQ(budget->free_pages(), full - pages);
    // b equals a in content but is another object, so its pages are charged again.
    auto v3 = budget->pin(b, visible);
    ASSERT_TRUE(v3);
    EXPECT_EQ(budget->free_pages(), full - 2 * pages);
    EXPECT_EQ(budget->free_views(), l.max_views - 3);
  }
  EXPECT_EQ(budget->free_pages(), full);
  EXPECT_EQ(budget->free_views(), l.max_views);
  // All views are back by now, so the refusal below comes from closing and not from use.
  budget->fail_closed();
  auto refused = budget->pin(a, visible);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Meta read view count exhausted");
}

}  // namespace
}  // namespace qel::meta::store::read_view
