/*
 * Takes the inode and handle tables through a whole life of entries, then checks the mount
 * helpers: the parsing of mountinfo text and the bounds on mount options. The bounds are tried at
 * the edge and one step past it where possible.
 */
#include "src/node/fuse/state.h"

#include <gtest/gtest.h>

#include "src/node/fuse/mount.h"

namespace qel::node::fuse {
namespace {

TEST(FuseState, InodeTableCountsLookupsAndNeverReusesNumbers) {
  state::FuseState s(77);
  EXPECT_EQ(s.backend_inode(1), 77u);
  EXPECT_EQ(s.remember_entry(77), 1u);
  // Forgetting the root is ignored whatever the count, so inode 1 still resolves afterwards.
  s.forget(1, 100);
  EXPECT_EQ(s.backend_inode(1), 77u);

  std::uint64_t a = s.remember_entry(500);
  EXPECT_EQ(a, 2u);
  // Both entries share number 2 and raise its count to 2, so the first forget below keeps the
  // inode and the second removes it.
  EXPECT_EQ(s.remember_entry(500), a);
  EXPECT_EQ(s.lookups(a), 2u);
  s.forget(a, 1);
  EXPECT_EQ(s.backend_inode(a), 500u);
  s.forget(a, 1);
  EXPECT_FALSE(s.backend_inode(a).has_value());
  // The removal also cleared the reverse entry, so the same backend inode now gets the next
  // number, 3.
  std::uint64_t b = s.remember_entry(500);
  EXPECT_NE(b, a);
  s.forget(b, 99);  // more than counted: removed, not negative
  EXPECT_FALSE(s.backend_inode(b).has_value());
  // A readdir entry is remembered without a count.
  std::uint64_t c = s.remember_backend_inode(600);
  EXPECT_EQ(s.lookups(c), 0u);
  s.forget(12345, 1);  // unknown: ignored

  std::uint64_t fh = s.add_handle(9, state::HandleKind::Directory);
  EXPECT_EQ(fh, 1u);
  EXPECT_FALSE(s.handle(fh)->is_file());
  EXPECT_EQ(s.add_handle(10, state::HandleKind::File), 2u);
  EXPECT_TRUE(s.take_handle(fh).has_value());
  EXPECT_FALSE(s.take_handle(fh).has_value());
}

TEST(FuseMountHelpers, MountinfoDecodingAndIds) {
  // Octal 040 is 32, a space.
  EXPECT_EQ(mount::decode_mountinfo_path("/a\\040b").value(), "/a b");
  // Octal 400 is 256, which does not fit in a byte; the next case has two digits where three are
  // needed.
  EXPECT_FALSE(mount::decode_mountinfo_path("/a\\400").has_value());
  EXPECT_FALSE(mount::decode_mountinfo_path("/a\\04").has_value());
  EXPECT_EQ(mount::decode_mountinfo_path("/a\\400").error().message(),
            "malformed mountinfo escape in '/a\\400'");
  // Two mounts share /mnt/x, and the expected ID is 31 from the later line, which also ends in a
  // carriage return. A path that is not listed is a success without an ID, while malformed text is
  // an error.
  std::string info =
      "20 1 0:5 / /mnt/x rw - fuse qel rw\n"
      "31 20 0:6 / /mnt/x rw - fuse qel rw\r\n"
      "40 1 0:7 / /other rw - tmpfs t rw\n";
  EXPECT_EQ(mount::mount_id_in(info, "/mnt/x").value(), 31u);
  EXPECT_FALSE(mount::mount_id_in(info, "/mnt/y").value().has_value());
  EXPECT_EQ(mount::mount_id_in("1 2 3\n", "/x").error().message(), "malformed mountinfo");
  EXPECT_EQ(mount::mount_id_in("zz 1 0:5 / /x rw\n", "/x").error().message(), "invalid mount ID");
}

TEST(FuseMountHelpers, OptionBounds) {
  policy::FuseMountOptions ok;
  // 16 MiB is the largest readahead accepted; one byte more is refused below.
  ok.max_readahead_bytes = 16777216;
  EXPECT_TRUE(mount::check_mount_options(ok).has_value());
  auto bad = [](auto change) {
    policy::FuseMountOptions o;
    change(o);
    auto s = mount::check_mount_options(o);
    return !s && s.error().message() == "FUSE mount options exceed supported bounds";
  };
  // Each call changes a single field of the default options, so the refusal comes from that field.
  EXPECT_TRUE(bad([](auto& o) { o.threads = 0; }));
  EXPECT_TRUE(bad([](auto& o) { o.threads = 65; }));
  EXPECT_TRUE(bad([](auto& o) { o.workers = 1025; }));
  EXPECT_TRUE(bad([](auto& o) { o.max_tasks = 65537; }));
  EXPECT_TRUE(bad([](auto& o) { o.max_readahead_bytes = 16777217; }));

  mount::DfsMountOptions dfs;
  EXPECT_TRUE(dfs.validate().has_value());
  // One byte below the 8 MiB minimum.
  dfs.write_queue_bytes = 8388608 - 1;
  EXPECT_EQ(dfs.validate().error().message(), "FUSE mount options exceed supported bounds");
  // 1 TiB is accepted, and with the queue size valid again the next refusal can come only from the
  // pipeline timeout.
  dfs.write_queue_bytes = 1099511627776ULL;
  EXPECT_TRUE(dfs.validate().has_value());
  dfs.read_pipeline.task_timeout_ms = 0;
  EXPECT_EQ(dfs.validate().error().message(),
            "read pipeline requires RPC/disk/batch limits 1..=128, reply bytes 8MiB..=1GiB and "
            "timeout 1..=60000ms");
}

}  // namespace
}  // namespace qel::node::fuse
