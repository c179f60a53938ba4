// The owner-route seam of the DFS backend: the lock slots and a write open
// under another node's lease reach the route the backend was given, and
// without one they answer as a node without an owner gateway.
#include "src/node/vfs/dfs/owner_route/owner_route.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/node/vfs/dfs/backend.h"
#include "tests/dfs_backend/fake_meta.h"

namespace qel::node::vfs::dfs {
namespace {

namespace code = qel_error::code;
using qel_error::Result;
using qel_error::Status;
using types::CallerContext;

// Records each call and refuses it with the slot's name.
class RecordingRoute final : public owner_route::OwnerRoute {
 public:
  Result<std::optional<LockRequest>> getlk(const CallerContext&, types::BackendInode,
                                           types::FileHandle, const LockRequest&) override {
    return refuse("getlk");
  }
  Status setlk(const CallerContext&, types::BackendInode, types::FileHandle, const LockRequest&,
               const LockWaiterId&) override {
    return refuse("setlk");
  }
  Status cancel_lock_wait(const LockWaiterId&) override { return refuse("cancel_lock_wait"); }
  Status release_locks(const CallerContext&, types::BackendInode, types::FileHandle,
                       const types::FileLockOwner&, bool) override {
    return refuse("release_locks");
  }
  Status release_lock_session(std::string_view) override { return refuse("release_lock_session"); }
  Result<types::FileHandle> open_write(const qel::dfs::InodeRecord&, const qel::dfs::WriteLease&,
                                       std::uint32_t) override {
    return refuse("open_write");
  }
  Result<types::FileAttributes> truncate(const qel::dfs::InodeRecord&, const qel::dfs::WriteLease&,
                                         std::uint64_t) override {
    return refuse("truncate");
  }
  Result<std::size_t> write(types::FileHandle, std::uint64_t,
                            std::span<const std::uint8_t>) override {
    return refuse("write");
  }
  // Slot names in call order; the test compares the last one after each call and the total at the
  // end of a pass.
  std::vector<std::string> calls;

 private:
  // Returning std::unexpected lets one helper serve every override, since it converts to a Status
  // as well as to a Result of whatever value type. The code and the "routed " text differ from the
  // backend's own refusal, so the test can tell which of the two answered.
  std::unexpected<qel_error::Error> refuse(std::string slot) {
    calls.push_back(slot);
    return std::unexpected(qel_error::Error::coded(code::IO_NOT_SUPPORTED, "routed " + slot));
  }
};

// Runs the same table of calls twice, first on a backend without a route and then on one with it.
// The recording route refuses whatever reaches it, so in the second pass a success would mean that
// the backend answered by itself.
TEST(DfsOwnerRoute, LockSlotsAndForeignWriteOpensGoToTheRoute) {
  struct Slot {
    std::string name;
    // Brings the slots to one signature. Those that return a value, getlk and open, drop it and
    // pass on just the error.
    std::function<Status(DistributedFs&, types::BackendInode)> call;
    // Without a route: empty for success, else the refusal's text.
    std::string absent;
  };
  const CallerContext ctx{};
  // Without a route, getlk, setlk and the write open are refused, while the cancel and the two
  // releases succeed: setlk has granted nothing there, so nothing is left to undo. The route's
  // `truncate` and `write` are not exercised by this table.
  const std::vector<Slot> slots = {
      {"getlk",
       [&](DistributedFs& fs, types::BackendInode ino) -> Status {
         auto r = fs.getlk(ctx, ino, 1, LockRequest{});
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "DFS advisory locks needs a part this node does not have yet"},
      {"setlk",
       [&](DistributedFs& fs, types::BackendInode ino) {
         return fs.setlk(ctx, ino, 1, LockRequest{}, LockWaiterId{});
       },
       "DFS advisory locks needs a part this node does not have yet"},
      {"cancel_lock_wait",
       [&](DistributedFs& fs, types::BackendInode) { return fs.cancel_lock_wait(LockWaiterId{}); },
       ""},
      {"release_locks",
       [&](DistributedFs& fs, types::BackendInode ino) {
         return fs.release_locks(ctx, ino, 1, types::FileLockOwner{}, false);
       },
       ""},
      {"release_lock_session",
       [&](DistributedFs& fs, types::BackendInode) { return fs.release_lock_session("s"); }, ""},
      // The file's write lease is held by another node.
      {"open_write",
       [&](DistributedFs& fs, types::BackendInode ino) -> Status {
         auto r = fs.open(ctx, ino, O_WRONLY);
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "DFS write open at the owner node needs a part this node does not have yet"},
  };
  for (const bool routed : {false, true}) {
    auto meta = std::make_shared<testing::FakeMeta>();
    // Differs from the backend's own `node_id` below. That makes the O_WRONLY open a foreign one,
    // which has to go to the lease holder.
    meta->lease_node = "node-b";
    auto route = std::make_shared<RecordingRoute>();
    DistributedFsOptions o;
    o.node_id = "node-a";
    o.session_id = "s1";
    o.meta = meta;
    // The route object exists in both passes but is handed over in one only. In the other it stays
    // behind as a witness whose call list must remain empty.
    if (routed) o.owner_route = route;
    // A new backend and a new FakeMeta per pass keep the first pass from leaving state behind for
    // the second.
    DistributedFs fs(std::move(o));
    const auto id =
        meta->add(qel::dfs::InodeId(std::string("1")), "f", qel::dfs::InodeKind::File{});
    const auto ino = *fs.inode_map().backend_inode(id);
    for (const Slot& s : slots) {
      SCOPED_TRACE(s.name + (routed ? " routed" : " absent"));
      const Status got = s.call(fs, ino);
      if (routed) {
        // Must be an ASSERT, because reading error() from a Status that holds success is
        // undefined.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "routed " + s.name);
        ASSERT_FALSE(route->calls.empty());
        EXPECT_EQ(route->calls.back(), s.name);
      } else if (s.absent.empty()) {
        EXPECT_TRUE(got) << got.error().display();
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code(), code::NODE_VFS_UNIMPLEMENTED);
        EXPECT_EQ(got.error().message(), s.absent);
      }
    }
    // Catches a slot that reaches the route more than once, which the comparison with `back()`
    // would miss: six slots must leave exactly six calls, and the pass without a route none.
    EXPECT_EQ(route->calls.size(), routed ? slots.size() : 0u);
  }
}

}  // namespace
}  // namespace qel::node::vfs::dfs
