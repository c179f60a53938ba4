/*
 * Checks the byte totals of texts, lists and maps against hand-computed numbers, then drives the
 * overflow paths and confirms that the error is right and the total stays at its start.
 */
#include "src/meta/store/history/charge.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>

namespace qel::meta::store::history {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Charge, TextsListsAndMapsFollowTheFixedRules) {
  Charge c;
  ASSERT_TRUE(c.value(std::string()));
  EXPECT_EQ(c.total(), 0u);
  ASSERT_TRUE(c.value(std::string("abc")));
  EXPECT_EQ(c.total(), 3u);  // exactly sized: length, not capacity
  ASSERT_TRUE(c.value(std::optional<std::string>()));
  EXPECT_EQ(c.total(), 3u);

  Charge list;
  // An empty list has a slot term of zero, so it charges nothing.
  ASSERT_TRUE(list.texts({}));
  EXPECT_EQ(list.total(), 0u);
  ASSERT_TRUE(list.texts({"abcde", "abcdefg"}));
  EXPECT_EQ(list.total(), 2 * 24 + 5 + 7u);

  Charge map;
  std::map<std::string, std::string> m{{"k01", std::string(10, 'v')},
                                       {"k02", std::string(10, 'w')}};
  ASSERT_TRUE(map.byte_map(m));
  // Two entries of 1152 make 2304, and each adds a 3-byte key and a 10-byte value: 2304 + 26 =
  // 2330.
  EXPECT_EQ(map.total(), 2330u);
}

TEST(Charge, OverflowsFailWithTheirMessagesAndKeepTheTotal) {
  struct Case {
    const char* name;
    std::uint64_t start;
    std::function<qel_error::Status(Charge&)> op;
    const char* message;
  };
  // The slots and map counts are the smallest whose product passes 2^64-1. In the slot sum case
  // the product, 24, fits and only the addition to kMax - 10 wraps, so the message comes from add.
  const Case cases[] = {
      {"add", kMax - 2, [](Charge& c) { return c.add(3); }, "history owned byte overflow"},
      {"slots", 0, [](Charge& c) { return c.sequence_slots(kMax / 24 + 1, 24); },
       "history vector capacity overflow"},
      {"map", 0, [](Charge& c) { return c.map_entries(kMax / 1152 + 1); },
       "history map capacity overflow"},
      {"slot sum", kMax - 10, [](Charge& c) { return c.sequence_slots(1, 24); },
       "history owned byte overflow"},
  };
  for (const auto& tc : cases) {
    Charge c(tc.start);
    auto r = tc.op(c);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message(), tc.message) << tc.name;
    EXPECT_EQ(r.error().code(), qel_error::code::META_CATALOG_INVALID_REQUEST) << tc.name;
    EXPECT_EQ(r.error().kind(), qel_error::kind::ErrorKind::InvalidArgument) << tc.name;
    EXPECT_EQ(c.total(), tc.start) << tc.name;
  }
  // Landing exactly on 2^64-1 is not an overflow.
  Charge exact(kMax - 3);
  EXPECT_TRUE(exact.add(3));
  EXPECT_EQ(exact.total(), kMax);
}

}  // namespace
}  // namespace qel::meta::store::history
