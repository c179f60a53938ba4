/*
 * Pins down how paths are split and how the comparisons treat whole components, including pairs
 * that differ only in slashes or "." parts.
 */
#include "src/config/path_text.h"

#include <gtest/gtest.h>

namespace qel::config::path_text {
namespace {

TEST(PathText, ComponentsDropEmptyAndInnerDotParts) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(components("/a//b/./c/"), (V{"a", "b", "c"}));
  EXPECT_EQ(components("/"), V{});
  // ".." is kept as a component and not resolved against "a".
  EXPECT_EQ(components("/a/../b"), (V{"a", "..", "b"}));
  EXPECT_EQ(components("./a"), (V{".", "a"}));
}

TEST(PathText, SameInsideAndOverlapByWholeComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same, inside, overlap;
  };
  // The second and third rows swap the same pair: `inside` depends on the order, `overlap` does
  // not. "/srv/ab" against "/srv/a" would wrongly match under a plain character prefix test.
  const Case cases[] = {
      {"/srv/a", "/srv/a/", true, true, true},    {"/srv/a/b", "/srv/a", false, true, true},
      {"/srv/a", "/srv/a/b", false, false, true}, {"/srv/ab", "/srv/a", false, false, false},
      {"/a", "a", false, false, false},           {"/x/./y", "/x/y", true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(inside(c.a, c.b), c.inside) << c.a << " " << c.b;
    EXPECT_EQ(overlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
  }
  EXPECT_TRUE(has_parent_traversal("/a/../b"));
  // A component that merely begins with two dots is an ordinary name.
  EXPECT_FALSE(has_parent_traversal("/a/..b"));
}

}  // namespace
}  // namespace qel::config::path_text
