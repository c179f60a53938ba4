/*
 * Runs a table of deltas through validate and checks which are accepted and, for the rest, which
 * of the two messages comes back. Several cases sit right at a bound or just past it.
 */
#include "src/meta/store/history/delta.h"

#include <gtest/gtest.h>

namespace qel::meta::store::history {
namespace {

// The completion time is fixed at 0, since validate looks only at the completion's revision.
RemovedRequest removed(const char* caller, const char* request, std::uint64_t revision) {
  return RemovedRequest{model::RequestKey(caller, request), {0, revision}};
}

TEST(Delta, ValidationTable) {
  const char* kCount = "invalid history cleanup revision/count";
  const char* kOrder = "invalid history cleanup identity/order";
  struct Case {
    const char* name;
    Delta delta;
    const char* error;  // nullptr: valid
  };
  std::vector<RemovedRequest> many;
  for (std::size_t i = 0; i < kMaxRemovedRequests + 1; ++i) {
    // Starting at 1000000 keeps the numbers seven digits long, so their text order matches their
    // numeric order and the list is strictly ascending. With mixed lengths "10" would sort before
    // "9" and the order check would fail.
    many.push_back(removed("c", std::to_string(1000000 + i).c_str(), 1));
  }
  // One fewer than many, exactly kMaxRemovedRequests, which is still allowed.
  std::vector<RemovedRequest> full(many.begin(), many.end() - 1);
  // Delta values run revision, prepared time, watermark before, watermark after, removals. In the
  // first case 2 <= 7 <= 9 holds and the watermark moves, so no removal is needed.
  const Case cases[] = {
      {"only raises watermark", {9, 0, 2, 7, {}}, nullptr},
      {"equal watermarks need a removal", {9, 0, 7, 7, {}}, kCount},
      {"equal watermarks with removal", {9, 0, 7, 7, {removed("a", "b", 3)}}, nullptr},
      {"watermark goes down", {9, 0, 7, 6, {removed("a", "b", 3)}}, kCount},
      {"watermark above revision", {9, 0, 2, 10, {}}, kCount},
      {"completion at delta revision", {9, 0, 2, 2, {removed("a", "b", 9)}}, nullptr},
      {"completion revision zero", {9, 0, 2, 2, {removed("a", "b", 0)}}, kOrder},
      {"completion above revision", {9, 0, 2, 2, {removed("a", "b", 10)}}, kOrder},
      {"empty caller", {9, 0, 2, 2, {removed("", "b", 3)}}, kOrder},
      {"empty request", {9, 0, 2, 2, {removed("a", "", 3)}}, kOrder},
      {"duplicate key", {9, 0, 2, 2, {removed("a", "b", 3), removed("a", "b", 4)}}, kOrder},
      {"out of order", {9, 0, 2, 2, {removed("a", "c", 3), removed("a", "b", 4)}}, kOrder},
      {"shorter prefix first",
       {9, 0, 2, 2, {removed("a", "b", 3), removed("a", "bb", 4)}},
       nullptr},
      {"caller decides before request",
       {9, 0, 2, 2, {removed("a", "z", 3), removed("b", "a", 4)}},
       nullptr},
      {"65536 removals", {9, 0, 2, 2, full}, nullptr},
      {"65537 removals", {9, 0, 2, 2, many}, kCount},
  };
  for (const Case& tc : cases) {
    auto r = tc.delta.validate();
    if (tc.error == nullptr) {
      EXPECT_TRUE(r) << tc.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().message(), tc.error) << tc.name;
      EXPECT_EQ(r.error().code(), qel_error::code::META_CATALOG_INVALID_REQUEST);
    }
  }
}

}  // namespace
}  // namespace qel::meta::store::history
