// The DfsMeta namespace methods end to end: a node client over mutual TLS,
// the real router and call pipeline, the DFS service and a store on the
// memory log.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "src/meta/dfs/test_fixture.h"
#include "src/meta/rpc/dfs/loopback_test_support.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::rpc {
namespace {

namespace v1 = qel::meta::v1;
namespace code = qel_error::code;
using namespace std::chrono_literals;

// Bases are destroyed in reverse order, so the loopback with its server and handler goes before
// the service fixture that the handler uses.
class DfsMetaLoopback : public ::testing::Test,
                        public dfs::testing::ServiceFixture,
                        public testing::DfsRpcLoopback {
 protected:
  void SetUp() override {
    // The loopback's certificate is trusted as "node-a", so requests in these tests must carry
    // that caller id to be accepted.
    auto handler =
        std::make_shared<DfsMetaRpc>(service(), node_identity("node-a"), pool().get_executor());
    // A fatal failure in SetUp makes gtest skip the test body, so client_ is not used when the
    // server did not start.
    ASSERT_TRUE(serve(std::move(handler)));
  }
  void TearDown() override { stop_serving(); }

  // An empty message, whose unset numeric fields read as zero. Assigning it through mutable_caller
  // still marks the field as present, which is what mkdir checks for.
  static v1::DfsCallerContext root() { return v1::DfsCallerContext{}; }
};

// Each step uses ids or revisions from earlier replies, so the order matters: make d, create f in
// it, rename f to g, link h to the same inode, then remove everything again.
TEST_F(DfsMetaLoopback, NamespaceRoundTrip) {
  v1::DfsMkdirRequest mk;
  mk.set_caller_id("node-a");
  mk.set_operation_id("mk");
  mk.set_namespace_id("ns");
  mk.set_parent_inode_id("1");
  mk.set_name("d");
  mk.mutable_attributes()->set_mode(0755);
  *mk.mutable_caller() = root();
  auto dir = client_->mkdir(mk);
  ASSERT_TRUE(dir) << dir.error().display();
  const std::string d = dir->inode().inode_id();
  EXPECT_EQ(dir->inode().kind(), v1::DFS_INODE_KIND_DIRECTORY);
  // A new directory has two links: its entry in the parent and its own ".".
  EXPECT_EQ(dir->inode().attributes().nlink(), 2u);

  v1::DfsCreateRequest cr;
  cr.set_caller_id("node-a");
  cr.set_operation_id("cr");
  cr.set_namespace_id("ns");
  cr.set_parent_inode_id(d);
  cr.set_name("f");
  cr.mutable_attributes()->set_mode(0644);
  cr.mutable_attributes()->set_nlink(1);
  cr.set_owner_session_id("s1");
  cr.set_lease_seconds(30);
  auto file = client_->create(cr);
  ASSERT_TRUE(file) << file.error().display();
  // The request gives only a session as owner; the node in the lease is the calling one.
  EXPECT_EQ(file->write_lease().owner_node_id(), "node-a");
  EXPECT_EQ(file->write_lease().lease_epoch(), 1u);

  v1::DfsRenameRequest rn;
  rn.set_caller_id("node-a");
  rn.set_operation_id("rn");
  rn.set_namespace_id("ns");
  rn.set_old_parent_inode_id(d);
  rn.set_old_name("f");
  rn.set_new_parent_inode_id(d);
  rn.set_new_name("g");
  // The name g is free, so the rename succeeds without replacing anything and keeps the inode id.
  rn.set_mode(v1::DFS_RENAME_MODE_NO_REPLACE);
  *rn.mutable_caller() = root();
  auto moved = client_->rename(rn);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_FALSE(moved->replaced());
  EXPECT_EQ(moved->inode().inode_id(), file->inode().inode_id());

  v1::DfsLinkRequest ln;
  ln.set_caller_id("node-a");
  ln.set_operation_id("ln");
  ln.set_namespace_id("ns");
  ln.set_existing_inode_id(file->inode().inode_id());
  // Taken from the rename's reply, the latest state of the inode seen here, rather than from the
  // older reply to create.
  ln.set_expected_inode_revision(moved->inode().revision());
  ln.set_parent_inode_id(d);
  ln.set_name("h");
  *ln.mutable_caller() = root();
  auto linked = client_->link(ln);
  ASSERT_TRUE(linked) << linked.error().display();
  // The file was created with one link, under the name that is now g; h makes it two.
  EXPECT_EQ(linked->inode().attributes().nlink(), 2u);

  v1::DfsReadDirRequest rd;
  rd.set_namespace_id("ns");
  rd.set_parent_inode_id(d);
  auto listing = client_->read_dir(rd);
  ASSERT_TRUE(listing) << listing.error().display();
  // Only g and h: the old name f went with the rename. Both fit in one reply, hence eof.
  ASSERT_EQ(listing->entries_size(), 2);
  EXPECT_EQ(listing->entries(0).name(), "g");
  EXPECT_EQ(listing->entries(1).name(), "h");
  EXPECT_EQ(listing->entries(0).kind(), v1::DFS_INODE_KIND_REGULAR_FILE);
  EXPECT_TRUE(listing->eof());

  // Both names must go before rmdir, which needs an empty directory. Each unlink has its own
  // operation id, "un-g" and "un-h", so the second is not taken for a retry of the first.
  for (const char* name : {"g", "h"}) {
    v1::DfsUnlinkRequest un;
    un.set_caller_id("node-a");
    un.set_operation_id(std::string("un-") + name);
    un.set_namespace_id("ns");
    un.set_parent_inode_id(d);
    un.set_name(name);
    *un.mutable_caller() = root();
    auto gone = client_->unlink(un);
    ASSERT_TRUE(gone) << gone.error().display();
  }
  v1::DfsRmdirRequest rm;
  rm.set_caller_id("node-a");
  rm.set_operation_id("rm");
  rm.set_namespace_id("ns");
  rm.set_parent_inode_id("1");
  rm.set_name("d");
  *rm.mutable_caller() = root();
  auto removed = client_->rmdir(rm);
  ASSERT_TRUE(removed) << removed.error().display();
  // Removal takes the directory from two links straight to none.
  EXPECT_EQ(removed->inode().attributes().nlink(), 0u);

  v1::DfsLookupRequest lk;
  lk.set_namespace_id("ns");
  lk.set_parent_inode_id("1");
  lk.set_name("d");
  auto found = client_->lookup(lk);
  ASSERT_TRUE(found);
  // A missing name is a successful lookup with found false, not an error.
  EXPECT_FALSE(found->found());
}

TEST_F(DfsMetaLoopback, CallerIdOfAnotherNodeIsRefused) {
  v1::DfsMkdirRequest mk;
  mk.set_caller_id("node-b");
  mk.set_operation_id("mk");
  mk.set_namespace_id("ns");
  mk.set_parent_inode_id("1");
  mk.set_name("d");
  // Marks the attributes as present without setting a value, so the request is complete and only
  // the caller id can be the reason for the refusal.
  mk.mutable_attributes();
  *mk.mutable_caller() = root();
  auto r = client_->mkdir(mk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), code::CLIENT_PERMISSION_DENIED);
  EXPECT_EQ(r.error().message(), "authenticated node node-a does not match caller_id node-b");
  // Nothing was stored, not even the root.
  auto snap = run(store()->read(store::state::read::kind::DfsInode{"1"})).value();
  EXPECT_FALSE(snap.entity);
  // Required parts are checked before the service runs.
  mk.set_caller_id("node-a");
  // With the caller id corrected, the request gets past the identity check, and the missing
  // context is the next thing to fail.
  mk.clear_caller();
  r = client_->mkdir(mk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "DFS mkdir requires caller context");
}

}  // namespace
}  // namespace qel::meta::rpc
