/*
 * Checks the line parser and the lookup on hand-built mountinfo text. Lookup cases put one or two
 * generated lines behind a root mount and ask for the source qel-dfs; an empty id means that no
 * mount may be found.
 */
#include "src/node/readiness/mountinfo.h"

#include <gtest/gtest.h>

namespace {

using qel::node::readiness::current_visible_qel_mount_id_in_mountinfo;
using qel::node::readiness::parse_exact_mountinfo_line;

// Its mount point never matches the paths asked for, so the backward scan has a line to step over
// and must end cleanly at the start of the text.
constexpr const char* kRoot = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";

// The mount point goes in as given, so a caller must write the kernel's escapes itself. Each line
// ends in a newline, so lines can be joined directly.
std::string line(int id, const std::string& point, const std::string& type,
                 const std::string& source) {
  return std::to_string(id) + " 22 0:55 / " + point + " rw,nosuid,nodev,relatime shared:9 - " +
         type + " " + source + " rw,user_id=0,group_id=0\n";
}

TEST(Mountinfo, ALineMatchesOnlyItsExactMountPoint) {
  const auto m = parse_exact_mountinfo_line(
      "40 22 0:55 / /mnt/dfs rw,relatime shared:9 - fuse qel-dfs rw,user_id=0", "/mnt/dfs");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->mount_id, "40");
  EXPECT_EQ(m->fstype, "fuse");
  EXPECT_EQ(m->source, "qel-dfs");
  // The source may end the line.
  EXPECT_EQ(parse_exact_mountinfo_line("40 22 0:55 / /m - fuse qel-dfs", "/m")->source, "qel-dfs");
  // The line with too few fields has only four before the separator, so it is refused before any
  // mount point is compared.
  for (const char* bad : {"40 22 0:55 / /mnt/dfs/x rw - fuse qel-dfs rw",  // another point
                          " - fuse qel-dfs rw",                            // separator first
                          "40 22 0:55 /mnt/dfs - fuse qel-dfs rw",         // too few fields
                          "40 22 0:55 / /mnt/dfs rw fuse qel-dfs",         // no separator
                          "40 22 0:55 / /mnt/dfs rw - fuse"}) {            // no source
    EXPECT_FALSE(parse_exact_mountinfo_line(bad, "/mnt/dfs")) << bad;
  }
}

TEST(Mountinfo, OnlyTheLastMountAtThePathCounts) {
  // In the escaped-path case the cut to 80 characters ends the generated line just after "rw,".
  // The source ends at character 76 and stays whole, while the newline is gone.
  struct Case {
    std::string text;
    std::string point;
    std::optional<std::string> id;
  } cases[] = {
      {kRoot + line(40, "/mnt/dfs", "fuse", "qel-dfs"), "/mnt/dfs", "40"},
      {kRoot + line(41, "/mnt/dfs", "fuse.qel", "qel-dfs"), "/mnt/dfs", "41"},
      // Mounted twice: the later one is visible.
      {kRoot + line(40, "/mnt/dfs", "fuse", "qel-dfs") + line(52, "/mnt/dfs", "fuse", "qel-dfs"),
       "/mnt/dfs", "52"},
      // Covered by something else: the node's own mount does not count.
      {kRoot + line(40, "/mnt/dfs", "fuse", "qel-dfs") + line(53, "/mnt/dfs", "ext4", "/dev/sdb"),
       "/mnt/dfs", std::nullopt},
      {kRoot + line(40, "/mnt/dfs", "fuse", "qel-dfs") + line(54, "/mnt/dfs", "fuse", "other"),
       "/mnt/dfs", std::nullopt},
      {kRoot + line(40, "/mnt/dfs", "fuseblk", "qel-dfs"), "/mnt/dfs", std::nullopt},
      {kRoot, "/mnt/dfs", std::nullopt},
      // A space in the path matches only its escaped form; no final newline.
      {kRoot + line(60, "/mnt/my\\040dfs", "fuse", "qel-dfs").substr(0, 80), "/mnt/my dfs", "60"},
      {kRoot + line(61, "/mnt/my dfs", "fuse", "qel-dfs"), "/mnt/my dfs", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(current_visible_qel_mount_id_in_mountinfo(c.text, c.point, "qel-dfs"), c.id)
        << c.text;
  }
}

}  // namespace
