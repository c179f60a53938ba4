// The namespace operations through a real store on the memory log: access
// rules, rename's kind matrix and its commit-time cycle check, listing pages,
// replay of retried requests, the reserved lazy attribute and the bound on
// extended attributes.

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "src/meta/dfs/access/access.h"
#include "src/meta/dfs/replay/replay.h"
#include "src/meta/dfs/test_fixture.h"

namespace qel::meta::dfs {
namespace {

namespace code = qel_error::code;
using qel::dfs::InodeAttributes;
using qel::dfs::to_bytes;

// A caller with its uid, main group and optional supplementary groups.
CallerContext user(std::uint32_t uid, std::uint32_t gid, std::vector<std::uint32_t> more = {}) {
  return CallerContext{uid, gid, std::move(more)};
}
const CallerContext kRoot = user(0, 0);

// Builds a record in memory for the access rules, which take the inode as an argument and need no
// store. The ids, link count and revision are fixed because these tests vary mode, owner, group
// and kind.
InodeRecord inode_with(std::uint32_t mode, std::uint32_t uid, std::uint32_t gid,
                       qel::dfs::InodeKind kind = qel::dfs::InodeKind::File{}) {
  InodeRecord r;
  r.namespace_id = qel::dfs::NamespaceId("ns");
  r.inode_id = qel::dfs::InodeId("i");
  r.kind = kind;
  r.attributes.mode = mode;
  r.attributes.uid = uid;
  r.attributes.gid = gid;
  r.attributes.nlink = 1;
  r.revision = 1;
  return r;
}

// Maps success to an empty string, so that a table can state "allowed" and a refusal message in
// the same column.
std::string failure(const qel_error::Status& s) { return s ? "" : s.error().message(); }

// Creating an entry needs both write and search, bits 2 and 1, in the single class that applies to
// the caller. The first matching class decides: under 0070 the owner is refused although the
// group, to which it also belongs, has full access.
TEST(DfsAccess, DirectoryCreateAccessByClass) {
  // Parent owned by uid 10, group 20.
  struct Case {
    std::uint32_t mode;
    CallerContext caller;
    bool allowed;
  } cases[] = {
      {0700, user(10, 99), true},          // owner with wx
      {0500, user(10, 99), false},         // owner without w
      {0070, user(10, 20), false},         // owner class decides, even in the group
      {0030, user(11, 20), true},          // group member with wx
      {0030, user(11, 1, {5, 20}), true},  // supplementary group
      {0020, user(11, 20), false},         // group without search
      {0003, user(11, 1), true},           // other
      {0073, user(11, 1), true},           // other class only
      {0770, user(11, 1), false},          // other without bits
      {0000, user(0, 0), true},            // uid 0
      {0000, user(11, 0), false},          // gid 0 grants nothing
  };
  for (const auto& c : cases) {
    // Prints the mode in octal, as the table writes it, so that a failing row can be found.
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << " uid " << std::dec << c.caller.uid);
    auto s = access::ensure_directory_create_access(
        c.caller, inode_with(c.mode, 10, 20, qel::dfs::InodeKind::Directory{}));
    EXPECT_EQ(s.has_value(), c.allowed);
    if (!s) {
      EXPECT_EQ(s.error().code(), code::IO_PERMISSION_DENIED);
    }
  }
}

// In a sticky directory an entry may be removed by its own owner, by the directory's owner or by
// uid 0. The same stranger, uid 200, passes without the sticky bit and also when no parent is
// given.
TEST(DfsAccess, StickyDirectoriesAllowOwnersOnly) {
  const InodeRecord dir = inode_with(01777, 100, 100, qel::dfs::InodeKind::Directory{});
  const InodeRecord open_dir = inode_with(0777, 100, 100, qel::dfs::InodeKind::Directory{});
  const InodeRecord victim = inode_with(0644, 300, 300);
  EXPECT_TRUE(access::ensure_sticky_parent_allows(user(100, 1), &dir, victim));
  EXPECT_TRUE(access::ensure_sticky_parent_allows(user(300, 1), &dir, victim));
  EXPECT_TRUE(access::ensure_sticky_parent_allows(kRoot, &dir, victim));
  EXPECT_TRUE(access::ensure_sticky_parent_allows(user(200, 1), &open_dir, victim));
  EXPECT_TRUE(access::ensure_sticky_parent_allows(user(200, 1), nullptr, victim));
  auto s = access::ensure_sticky_parent_allows(user(200, 1), &dir, victim);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), code::IO_PERMISSION_DENIED);
}

// The stored file has mode 0640, uid 10 and gid 20, and each row applies one update as one caller.
// Messages are compared and not just codes, because the refusals share the subject of permission
// and the text shows which rule answered.
TEST(DfsAccess, AttributeUpdateRules) {
  const InodeRecord file = inode_with(0640, 10, 20);
  // Starts from an empty update and lets the row set its fields, so that unset fields stay unset.
  auto upd = [](auto f) {
    InodeAttributeUpdate u;
    f(u);
    return u;
  };
  struct Case {
    const char* what;
    CallerContext caller;
    InodeAttributeUpdate update;
    const char* refusal;  // empty: allowed
  } cases[] = {
      {"root chowns", kRoot, upd([](auto& u) { u.uid = 7; }), ""},
      {"owner restates uid", user(10, 1), upd([](auto& u) { u.uid = 10; }), ""},
      {"owner gives away", user(10, 1), upd([](auto& u) { u.uid = 11; }),
       "DFS chown requires privileged caller context"},
      {"owner chgrp to supplementary", user(10, 1, {30}), upd([](auto& u) { u.gid = 30; }), ""},
      {"owner chgrp to current", user(10, 1), upd([](auto& u) { u.gid = 20; }), ""},
      {"owner chgrp to foreign", user(10, 1), upd([](auto& u) { u.gid = 31; }),
       "DFS chgrp requires owner with target group membership or privileged caller context"},
      {"member chgrp", user(11, 30), upd([](auto& u) { u.gid = 30; }),
       "DFS chgrp requires owner with target group membership or privileged caller context"},
      {"owner chmod", user(10, 1), upd([](auto& u) { u.mode = 0600; }), ""},
      {"other chmod", user(11, 20), upd([](auto& u) { u.mode = 0600; }),
       "DFS chmod requires owner or privileged caller context"},
      {"gid 0 chmod", user(11, 0), upd([](auto& u) { u.mode = 0600; }),
       "DFS chmod requires owner or privileged caller context"},
      {"other explicit times", user(11, 1), upd([](auto& u) { u.mtime_unix_ms = 5; }),
       "DFS explicit timestamps require owner or privileged caller context"},
      {"group member now without group w", user(11, 20),
       upd([](auto& u) { u.mtime_unix_ms = 5, u.timestamps_now = true; }),
       "DFS caller lacks inode permission bits for metadata operation"},
      {"ctime alone needs nothing", user(11, 1), upd([](auto& u) { u.ctime_unix_ms = 5; }), ""},
      {"empty update", user(11, 1), InodeAttributeUpdate{}, ""},
      {"chown refused before chmod", user(11, 1), upd([](auto& u) { u.uid = 3, u.mode = 0; }),
       "DFS chown requires privileged caller context"},
  };
  // The last row asks for a new owner and a new mode at once; its expected message fixes that the
  // owner rule is tested first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure(access::validate_attr_update_permission(c.caller, file, c.update)),
              c.refusal);
  }
  // With timestamps_now a group member is judged by the group write bit only.
  InodeAttributeUpdate now;
  now.atime_unix_ms = 1;
  now.timestamps_now = true;
  // With 0602 the group has no bits, so the group member is refused although others may write.
  // With 0620 the same member passes, and under 0602 a caller outside the group passes through the
  // write bit of others.
  EXPECT_FALSE(
      access::validate_attr_update_permission(user(11, 20), inode_with(0602, 10, 20), now));
  EXPECT_TRUE(access::validate_attr_update_permission(user(11, 20), inode_with(0620, 10, 20), now));
  EXPECT_TRUE(access::validate_attr_update_permission(user(11, 1), inode_with(0602, 10, 20), now));
}

// Fixes the edges of the name rules: the longest accepted length beside the first refused one, and
// the special names beside their nearest valid neighbours.
TEST(DfsAccess, NamesTargetsAndXattrNames) {
  EXPECT_TRUE(access::validate_name(Bytes(255, 'a')));
  // The name is both too long and made of slashes. The expected code shows that length is tested
  // before content.
  EXPECT_EQ(access::validate_name(Bytes(256, '/')).error().code(), code::IO_NAME_TOO_LONG);
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(access::validate_name(to_bytes(bad)).error().message(),
              "DFS name must be one non-empty path component")
        << bad;
  }
  // Three dots are an ordinary name, unlike "." and "..".
  EXPECT_TRUE(access::validate_name(to_bytes("...")));
  // One zero byte is a valid name: names are counted bytes and do not end at a zero.
  EXPECT_TRUE(access::validate_name(Bytes{0}));
  EXPECT_TRUE(access::validate_symlink_target(Bytes(4096, 'x')));
  EXPECT_EQ(access::validate_symlink_target(Bytes(4097, 'x')).error().code(),
            code::IO_NAME_TOO_LONG);
  EXPECT_EQ(access::validate_symlink_target({}).error().code(), code::META_CATALOG_INVALID_REQUEST);
  // The prefix alone is accepted as a key, while "user" without the dot is not. The prefix is also
  // case-sensitive, as "USER.x" below shows.
  EXPECT_TRUE(access::xattr_key(to_bytes("user.")));
  for (const char* bad : {"user", "security.x", "USER.x", "trusted.a"}) {
    EXPECT_EQ(access::xattr_key(to_bytes(bad)).error().code(), code::IO_NOT_SUPPORTED) << bad;
  }
  Bytes long_name = to_bytes("user.");
  // The resize gives 256 bytes in all, prefix included.
  long_name.resize(256, 'a');
  EXPECT_EQ(access::xattr_key(long_name).error().code(), code::IO_NAME_TOO_LONG);
}

// Inode ids are derived from the request's identity, so that a retry arrives at the same id.
TEST(DfsReplay, InodeIdsAndDigestsFollowTheRequestIdentity) {
  // Both pairs join to "abc". Different ids show that the boundary between the two parts enters
  // the derivation.
  EXPECT_NE(replay::namespace_inode_id("a", "bc"), replay::namespace_inode_id("ab", "c"));
  EXPECT_EQ(replay::namespace_inode_id("a", "bc"), replay::namespace_inode_id("a", "bc"));
  EXPECT_EQ(replay::namespace_inode_id("a", "bc").size(), 6u + 64u);
  CreateFileRequest r;
  r.name = to_bytes("hi");
  std::string json;
  ASSERT_TRUE(json_append(r, json));
  // Names are written as arrays of byte values, "hi" as 104 and 105, since a name need not be
  // valid text.
  EXPECT_NE(json.find("\"name\":[104,105]"), std::string::npos) << json;
  // Searching backwards from position 0 can match just at the start, so this tests a prefix and
  // thereby the order of the first fields.
  EXPECT_EQ(json.rfind("{\"caller_id\":\"\",\"owner_session_id\":\"\",", 0), 0u) << json;
}

// The service over a real store.
class DfsNamespace : public ::testing::Test, public testing::ServiceFixture {
 protected:
  std::uint64_t op_ = 0;
  // Gives every call its own operation id within a test. Without this a second request would be
  // taken for a retry of the first.
  std::string next_op() { return "op-" + std::to_string(++op_); }

  // An empty `op` draws a fresh id. Tests of retries pass a fixed one and repeat it.
  qel_error::Result<InodeRecord> mkdir(std::string parent, std::string name,
                                       CallerContext caller = kRoot, std::uint32_t mode = 0755,
                                       std::string op = {}) {
    InodeAttributes a;
    a.mode = mode;
    return run(svc().mkdir(qel::dfs::MkdirRequest{
        "node-a", qel::dfs::OperationId(op.empty() ? next_op() : op), qel::dfs::NamespaceId("ns"),
        qel::dfs::InodeId(parent), to_bytes(name), a, caller}));
  }
  // The caller node and session are fixed to "node-a" and "s1", which the lazy binding test relies
  // on when it names the write owner.
  qel_error::Result<CreateResult> create(std::string parent, std::string name,
                                         std::uint32_t mode = 0644, std::string op = {},
                                         std::uint64_t lease = 30) {
    CreateFileRequest r;
    r.caller_id = "node-a";
    r.owner_session_id = "s1";
    r.operation_id = qel::dfs::OperationId(op.empty() ? next_op() : op);
    r.namespace_id = qel::dfs::NamespaceId("ns");
    r.parent_inode_id = qel::dfs::InodeId(parent);
    r.name = to_bytes(name);
    r.attributes.mode = mode;
    r.attributes.nlink = 1;
    r.lease_seconds = lease;
    return run(svc().create(std::move(r)));
  }
  qel_error::Result<RenameOutcome> rename(std::string from_parent, std::string from,
                                          std::string to_parent, std::string to,
                                          qel::dfs::RenameMode mode = qel::dfs::RenameMode::Replace,
                                          CallerContext caller = kRoot, std::string op = {}) {
    return run(svc().rename(qel::dfs::RenameRequest{
        "node-a", qel::dfs::OperationId(op.empty() ? next_op() : op), qel::dfs::NamespaceId("ns"),
        qel::dfs::InodeId(from_parent), to_bytes(from), qel::dfs::InodeId(to_parent), to_bytes(to),
        mode, caller}));
  }
  // Builds the request without running it, because unlink and rmdir take the same type.
  qel::dfs::UnlinkRequest removal(std::string parent, std::string name,
                                  CallerContext caller = kRoot, std::string op = {}) {
    return qel::dfs::UnlinkRequest{"node-a",
                                   qel::dfs::OperationId(op.empty() ? next_op() : op),
                                   qel::dfs::NamespaceId("ns"),
                                   qel::dfs::InodeId(parent),
                                   to_bytes(name),
                                   caller};
  }
  // For records that must exist: value() ends the test with an exception when the read failed.
  InodeRecord inode(const std::string& id) { return run(svc().get_inode(id)).value(); }
  std::optional<InodeRecord> lookup(const std::string& parent, const std::string& name) {
    return run(svc().lookup("ns", parent, to_bytes(name))).value();
  }
};

// Nothing creates the root beforehand. The first change stores it as one commit and then updates
// it as the parent of the new directory in another.
TEST_F(DfsNamespace, FirstMkdirStoresTheRootThenChangesIt) {
  auto d = mkdir("1", "d");
  ASSERT_TRUE(d) << d.error().message();
  // A new directory starts with two links, and it adds one to its parent.
  EXPECT_EQ(d->attributes.nlink, 2u);
  EXPECT_EQ(d->revision, 1u);
  const InodeRecord root = inode("1");
  EXPECT_EQ(root.namespace_id.str(), "ns");
  // Revision 1 comes from the claim and 2 from the added entry. The link count goes from 2 to 3
  // for the same entry.
  EXPECT_EQ(root.revision, 2u);
  EXPECT_EQ(root.attributes.nlink, 3u);
  EXPECT_EQ(root.attributes.mtime_unix_ms, 1'700'000'000'000u);
  // Another namespace may not claim the stored root.
  auto other = run(svc().mkdir(qel::dfs::MkdirRequest{"node-a",
                                                      qel::dfs::OperationId("x"),
                                                      qel::dfs::NamespaceId("other"),
                                                      qel::dfs::InodeId("1"),
                                                      to_bytes("d"),
                                                      {},
                                                      kRoot}));
  ASSERT_FALSE(other);
  // The second namespace finds a stored root, so no claim is attempted and the ownership check
  // after the read refuses it.
  EXPECT_EQ(other.error().message(), "DFS root already belongs to another configured namespace");
}

// The refusal comes after the claim has already been committed on its own, so the root stays.
TEST_F(DfsNamespace, RootIsClaimedEvenWhenTheOperationFails) {
  auto denied = mkdir("1", "d", user(5, 5));  // root is 0755 owned by 0
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code(), code::IO_PERMISSION_DENIED);
  // Reads the store directly, so that the assertion is about a stored record and not about an
  // answer of the service.
  auto snap = run(store()->read(store::state::read::kind::DfsInode{"1"})).value();
  ASSERT_TRUE(snap.entity);
  EXPECT_EQ(snap.entity->as<InodeRecord>()->namespace_id.str(), "ns");
}

// New entries belong to the caller, but under a set-group-ID directory they take the group of the
// parent.
TEST_F(DfsNamespace, CreationTakesOwnerFromCallerAndGroupFromSetgidParent) {
  // The bit 02000 makes the parent hand down its group; 0777 lets the unprivileged caller create
  // entries in it.
  auto p = mkdir("1", "p", kRoot, 02777);
  ASSERT_TRUE(p);
  // Moves the parent to group 50, so that an inherited group can be told from the caller's 100.
  // The set-ID bits survive this change because the inode is a directory.
  ASSERT_TRUE(run(
      svc().set_inode_attributes("node-a", next_op(), kRoot, p->inode_id.str(), p->revision, [] {
        InodeAttributeUpdate u;
        u.gid = 50;
        return u;
      }())));
  auto d = mkdir(p->inode_id.str(), "d", user(1000, 100), 0755);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->attributes.uid, 1000u);
  EXPECT_EQ(d->attributes.gid, 50u);
  // The requested 0755 gains 02000 from the parent, so the inheritance goes on in the new
  // directory.
  EXPECT_EQ(d->attributes.mode, 02755u);
  // The request carries owner, group and link values of 9 to show that they are replaced.
  auto l = run(svc().symlink(qel::dfs::SymlinkRequest{
      "node-a", qel::dfs::OperationId(next_op()), qel::dfs::NamespaceId("ns"), p->inode_id,
      to_bytes("l"), to_bytes("target"), InodeAttributes{0777, 9, 9, 9, 1, 2, 3},
      user(1000, 100)}));
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->attributes.gid, 50u);
  // The symlink takes the group of the parent but not its set-group-ID bit, which goes to
  // directories.
  EXPECT_EQ(l->attributes.mode, 0777u);
  EXPECT_EQ(l->attributes.nlink, 1u);
  // The modification time of the request is kept here, whereas mknod below replaces it with the
  // server's time.
  EXPECT_EQ(l->attributes.mtime_unix_ms, 2u);
  EXPECT_EQ(run(svc().read_link("ns", l->inode_id.str())).value(), to_bytes("target"));
  // Devices need uid 0; FIFOs do not; mknod stamps the server's time.
  auto mknod = [&](qel::dfs::SpecialNode kind, CallerContext caller) {
    return run(svc().mknod(qel::dfs::MknodRequest{
        "node-a", qel::dfs::OperationId(next_op()), qel::dfs::NamespaceId("ns"), p->inode_id,
        to_bytes(next_op()), kind, InodeAttributes{0644, 0, 0, 0, 1, 1, 1}, caller}));
  };
  auto fifo = mknod(qel::dfs::SpecialNode::Fifo{}, user(1000, 100));
  ASSERT_TRUE(fifo);
  EXPECT_EQ(fifo->attributes.ctime_unix_ms, 1'700'000'000'000u);
  EXPECT_EQ(mknod(qel::dfs::SpecialNode::CharDevice{1}, user(1000, 100)).error().code(),
            code::IO_OPERATION_NOT_PERMITTED);
  // The number is 2 to the power of 32, one above the largest 32-bit value. Uid 0 is used so that
  // the privilege rule cannot answer first.
  EXPECT_EQ(mknod(qel::dfs::SpecialNode::BlockDevice{4294967296ull}, kRoot).error().message(),
            "DFS device number exceeds the FUSE representable range");
}

// A create stores the file and its write lease together, and a retry with the same id has to
// return both as they were.
TEST_F(DfsNamespace, CreateHoldsALeaseAndReplaysItsOutcome) {
  auto f = create("1", "f", 0640, "c1", 10);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->inode.revision, 1u);
  EXPECT_EQ(f->lease.lease_epoch, 1u);
  EXPECT_EQ(f->lease.owner_session_id, "s1");
  // The clock stands at 1,700,000,000,000 ms and the lease lasts 10 s, which adds 10,000 ms.
  EXPECT_EQ(f->lease.expires_at_unix_ms, 1'700'000'010'000u);
  // The lost reply is retried after the clock moved and the file was removed.
  clock().advance(std::chrono::seconds(5));
  ASSERT_TRUE(run(svc().unlink(removal("1", "f"))));
  auto again = create("1", "f", 0640, "c1", 10);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->inode, f->inode);
  // Five seconds have passed, so a newly granted lease would expire later. Equality shows that the
  // saved one is returned.
  EXPECT_EQ(again->lease, f->lease);
  // The retry answers from the record and does not bring the removed file back.
  EXPECT_FALSE(lookup("1", "f"));
  // The same id with other content, or for another operation, is refused.
  EXPECT_EQ(create("1", "f", 0600, "c1", 10).error().message(),
            "DFS namespace retry differs from the recorded request or lacks its identity proof");
  // The saved outcome also remembers its operation, so an id used for a create cannot answer a
  // mkdir.
  EXPECT_EQ(mkdir("1", "f", kRoot, 0755, "c1").error().message(),
            "DFS operation_id was already used for another operation");
  // A taken name is a conflict after one attempt; lease_seconds 0 is refused.
  ASSERT_TRUE(create("1", "g"));
  // A fresh id, so no saved outcome applies and the taken name is met by the commit condition.
  EXPECT_EQ(create("1", "g").error().message(), "DFS metadata condition changed during create");
  EXPECT_EQ(create("1", "h", 0644, {}, 0).error().message(),
            "lease_seconds must be greater than zero");
}

// Eight creates compete for the same parent record, which each of them changes. They use different
// names, so a loser can succeed on a new attempt.
TEST_F(DfsNamespace, ConcurrentCreatesInOneDirectoryAllCommit) {
  // Each create changes the parent; the losers see only drift and retry.
  auto d = mkdir("1", "d").value();
  std::vector<std::future<qel_error::Result<CreateResult>>> running;
  for (int i = 0; i < 8; ++i) {
    CreateFileRequest r;
    r.caller_id = "node-" + std::to_string(i);
    r.owner_session_id = "s";
    // The operation id is the same in all eight requests; they differ by caller, which is part of
    // the identity of a request.
    r.operation_id = qel::dfs::OperationId("c");
    r.namespace_id = qel::dfs::NamespaceId("ns");
    r.parent_inode_id = d.inode_id;
    r.name = to_bytes("f" + std::to_string(i));
    r.lease_seconds = 5;
    // The tasks are started first and waited for afterwards. Waiting inside this loop would run
    // them one after another and no conflict would arise.
    running.push_back(start(svc().create(std::move(r))));
  }
  for (auto& f : running) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().message();
  }
  const InodeRecord after = inode(d.inode_id.str());
  // Eight commits raise the revision by exactly 8, so no update was lost and none was applied
  // twice.
  EXPECT_EQ(after.revision, d.revision + 8);
  // Files do not add to the link count of their directory.
  EXPECT_EQ(after.attributes.nlink, 2u);
}

// Between the request and its retry the directory is removed, so a correct answer can come just
// from the saved outcome.
TEST_F(DfsNamespace, MkdirRetriedAfterALostReplyAnswersTheSavedInode) {
  auto d = mkdir("1", "d", kRoot, 0755, "m1");
  ASSERT_TRUE(d);
  ASSERT_TRUE(run(svc().rmdir(removal("1", "d"))));
  auto again = mkdir("1", "d", kRoot, 0755, "m1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *d);
  // The caller is still uid 0 and could create the directory. A different gid alone makes it
  // another request under a used id.
  EXPECT_EQ(mkdir("1", "d", user(0, 1), 0755, "m1").error().code(),
            code::META_CATALOG_INVALID_REQUEST);  // other credentials: another request
  ASSERT_TRUE(mkdir("1", "e"));
  // An existing name seen by a fresh request has its own code, unlike the conflict that create
  // reports.
  EXPECT_EQ(mkdir("1", "e").error().code(), code::IO_ALREADY_EXISTS);
}

// Runs through the combinations of source and target kinds in one growing tree. Later steps depend
// on the names left by earlier ones, so steps cannot be reordered without tracing those names
// again.
TEST_F(DfsNamespace, RenameKindMatrix) {
  auto P = mkdir("1", "P").value();
  auto Q = mkdir("1", "Q").value();
  const std::string p = P.inode_id.str(), q = Q.inode_id.str();
  auto file = [&](const std::string& parent, const std::string& name) {
    return create(parent, name).value().inode;
  };
  using qel::dfs::RenameMode;

  // File onto a missing name in the same directory.
  auto a = file(p, "a");
  // Taken before the move, to show that a move within one directory raises its revision once and
  // leaves its link count alone.
  auto before = inode(p);
  auto r = rename(p, "a", p, "b");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->replaced_inode);
  EXPECT_EQ(r->inode.revision, a.revision + 1);
  EXPECT_EQ(inode(p).attributes.nlink, before.attributes.nlink);
  EXPECT_EQ(inode(p).revision, before.revision + 1);
  EXPECT_FALSE(lookup(p, "a"));
  EXPECT_EQ(lookup(p, "b")->inode_id, a.inode_id);

  // Onto itself: nothing changes, the outcome is saved.
  auto self = rename(p, "b", p, "b", RenameMode::NoReplace, kRoot, "self");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->inode.revision, a.revision + 1);
  // The second call reuses the id "self" and gets the saved outcome, which is why even a rename
  // without effect has to be recorded.
  EXPECT_EQ(rename(p, "b", p, "b", RenameMode::NoReplace, kRoot, "self")->inode, self->inode);

  // File onto a file: the victim loses one link and stays stored.
  auto c = file(p, "c");
  r = rename(p, "b", p, "c");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->replaced_inode);
  // The replaced file had one link. Its record remains readable with a count of 0.
  EXPECT_EQ(r->replaced_inode->attributes.nlink, 0u);
  EXPECT_EQ(inode(c.inode_id.str()).attributes.nlink, 0u);
  // The moved file, now called "c", goes on to "x", a free name, so NoReplace permits it and
  // reports nothing replaced.
  EXPECT_EQ(rename(p, "c", p, "x", RenameMode::NoReplace).value().replaced_inode, std::nullopt);
  file(p, "y");
  EXPECT_EQ(rename(p, "x", p, "y", RenameMode::NoReplace).error().code(), code::IO_ALREADY_EXISTS);

  // Directory moves change both parents' link counts.
  auto d = mkdir(p, "d").value();
  // Counted while "d" is still in p, so that p_links includes the link of one subdirectory.
  const auto p_links = inode(p).attributes.nlink, q_links = inode(q).attributes.nlink;
  ASSERT_TRUE(rename(p, "d", q, "d"));
  EXPECT_EQ(inode(p).attributes.nlink, p_links - 1);
  EXPECT_EQ(inode(q).attributes.nlink, q_links + 1);
  // Onto an empty directory in the new parent: that parent keeps its count.
  auto e = mkdir(p, "e").value();
  // q loses "d" and returns to its first count. p loses "e" and gains "d", so its count matches
  // the time when "d" lived there. The moved directory is called "e" from here on.
  ASSERT_TRUE(rename(q, "d", p, "e"));
  EXPECT_EQ(inode(q).attributes.nlink, q_links);
  EXPECT_EQ(inode(p).attributes.nlink, p_links);
  EXPECT_EQ(inode(e.inode_id.str()).attributes.nlink, 0u);
  // Onto an empty directory in the same parent: the replaced one's link goes.
  mkdir(p, "f").value();
  // "e" and "f" are now both in p, one more than at the time of counting.
  EXPECT_EQ(inode(p).attributes.nlink, p_links + 1);
  // After this the directory created as "d" is called "f", and p again holds one subdirectory.
  ASSERT_TRUE(rename(p, "e", p, "f"));
  EXPECT_EQ(inode(p).attributes.nlink, p_links);

  // Refusals.
  mkdir(p, "full").value();
  auto full = lookup(p, "full").value();
  // Makes "full" non-empty, which is the single thing that distinguishes its refusal from the
  // permitted replacements above.
  file(full.inode_id.str(), "z");
  mkdir(p, "g").value();
  struct Refusal {
    std::string from, to;
    const char* message;
  } refusals[] = {
      {"g", "full", "DFS rename cannot replace a non-empty directory"},
      {"g", "y", "DFS rename cannot replace a directory with a non-directory"},
      {"y", "g", "DFS rename cannot replace a non-directory with a directory"},
      {"missing", "q", "DFS rename source was not found"},
  };
  // "g" is an empty directory and "y" a file, so the rows cover a full target, both mixed kinds
  // and a missing source.
  for (const auto& x : refusals) {
    EXPECT_EQ(rename(p, x.from, p, x.to).error().message(), x.message) << x.from;
  }
  // Into itself or below itself.
  auto inner = mkdir(d.inode_id.str(), "inner").value();
  // d now lives in p under the name "f".
  EXPECT_EQ(rename(p, "f", d.inode_id.str(), "x").error().message(),
            "DFS cannot rename a directory below itself");
  EXPECT_EQ(rename(p, "f", inner.inode_id.str(), "x").error().message(),
            "DFS cannot rename a directory below itself");
  // Another caller in a sticky directory may not move an entry it does not own.
  ASSERT_TRUE(run(svc().set_inode_attributes("node-a", next_op(), kRoot, p, inode(p).revision, [] {
    InodeAttributeUpdate u;
    u.mode = 01777;
    return u;
  }())));
  EXPECT_EQ(rename(p, "y", p, "y2", RenameMode::Replace, user(200, 200)).error().code(),
            code::IO_PERMISSION_DENIED);
}

// A store that holds every rename commit until `parties` of them arrived,
// so that each has read the namespace before any commits.
class RendezvousStore final : public store::MetaStore {
 public:
  // `parties` has to equal the number of rename commits that arrive together. With fewer, those
  // that did arrive would wait without end.
  RendezvousStore(std::shared_ptr<store::MetaStore> inner, std::ptrdiff_t parties)
      : inner_(std::move(inner)), barrier_(parties) {}
  asio::awaitable<qel_error::Status> health() override { return inner_->health(); }
  asio::awaitable<store::model::BackendReadiness> backend_readiness() override {
    return inner_->backend_readiness();
  }
  asio::awaitable<qel_error::Result<store::MetaReadView>> read_view() override {
    return inner_->read_view();
  }
  asio::awaitable<qel_error::Result<store::MetaSnapshot>> read(store::MetaRead r) override {
    return inner_->read(std::move(r));
  }
  asio::awaitable<qel_error::Result<store::txn::TxnOutcome>> compare_and_commit(
      store::txn::MetaTxn txn) override {
    // The wait blocks the thread and does not suspend the coroutine, so the renames have to run on
    // different threads. The barrier starts over after each round, so a further rename commit
    // would again need a partner.
    if (txn.operation == StoreOperation::DfsRename) barrier_.arrive_and_wait();
    return inner_->compare_and_commit(std::move(txn));
  }
  asio::awaitable<qel_error::Result<store::txn::TxnOutcome>> compare_and_commit_background(
      store::txn::MetaTxn txn) override {
    return inner_->compare_and_commit_background(std::move(txn));
  }
  asio::awaitable<qel_error::Result<store::model::WatchBatch>> watch(store::model::StoreRevision a,
                                                                     std::uint64_t l) override {
    return inner_->watch(a, l);
  }
  asio::awaitable<qel_error::Result<store::txn::TxnOutcome>> register_node_session(
      store::model::RequestKey k, store::model::NodeSessionLease s) override {
    return inner_->register_node_session(std::move(k), std::move(s));
  }
  asio::awaitable<qel_error::Result<store::RootRecoveryScan>> scan_roots_for_recovery(
      std::string o) override {
    return inner_->scan_roots_for_recovery(std::move(o));
  }
  asio::awaitable<qel_error::Result<store::OwnerRootRecoveryScan>> scan_owner_roots_for_recovery(
      std::string o) override {
    return inner_->scan_owner_roots_for_recovery(std::move(o));
  }

 private:
  // The wrapped store holds the tree prepared by the test; this class keeps no state of its own
  // besides the barrier.
  std::shared_ptr<store::MetaStore> inner_;
  std::barrier<> barrier_;
};

TEST_F(DfsNamespace, ConcurrentMovesThatWouldFormACycleCommitOnce) {
  // /p/a/d and /q/b/c; moving a below c and b below d at once would make a
  // and b each other's ancestors. Neither move touches a record the other
  // reads, so only the ancestry test at commit can stop the second.
  auto p = mkdir("1", "p").value(), q = mkdir("1", "q").value();
  auto a = mkdir(p.inode_id.str(), "a").value(), b = mkdir(q.inode_id.str(), "b").value();
  auto d = mkdir(a.inode_id.str(), "d").value(), c = mkdir(b.inode_id.str(), "c").value();
  // Wraps the store after the tree has been built; the new store keeps using the same data.
  use_store(std::make_shared<RendezvousStore>(store(), 2));
  auto move = [&](const InodeRecord& from, const char* name, const InodeRecord& into,
                  const char* op) {
    return start(svc().rename(qel::dfs::RenameRequest{
        "node-a", qel::dfs::OperationId(op), qel::dfs::NamespaceId("ns"), from.inode_id,
        to_bytes(name), into.inode_id, to_bytes(name), qel::dfs::RenameMode::NoReplace, kRoot}));
  };
  // Both moves have to be running before either is waited for, since each commit is held until the
  // other arrives.
  auto first = move(p, "a", c, "m1");
  auto second = move(q, "b", d, "m2");
  auto r1 = first.get(), r2 = second.get();
  // Exactly one of the two succeeds. Which one it is depends on timing, so the loser is picked
  // from the results.
  ASSERT_NE(r1.has_value(), r2.has_value());
  const auto& lost = r1 ? r2 : r1;
  EXPECT_EQ(lost.error().message(), "DFS metadata condition changed during rename");
  EXPECT_EQ(lost.error().code(), code::META_DFS_CONFLICT);
}

// Five names are listed in byte order, where capitals come before small letters: "B", "a", "ab",
// "b", "c".
TEST_F(DfsNamespace, ReadDirPages) {
  auto d = mkdir("1", "d").value();
  const std::string id = d.inode_id.str();
  for (const char* n : {"b", "a", "B", "ab", "c"}) ASSERT_TRUE(create(id, n));
  auto names = [](const DirPage& page) {
    std::vector<std::string> out;
    for (const auto& e : page.entries) out.emplace_back(e.name.begin(), e.name.end());
    return out;
  };
  // The page holds two of five names, so eof is false and the next call continues after "a".
  auto page = run(svc().read_dir_page("ns", id, {}, 2)).value();
  EXPECT_EQ(names(page), (std::vector<std::string>{"B", "a"}));
  EXPECT_FALSE(page.eof);
  page = run(svc().read_dir_page("ns", id, to_bytes("a"), 3)).value();  // exactly the rest
  EXPECT_EQ(names(page), (std::vector<std::string>{"ab", "b", "c"}));
  EXPECT_TRUE(page.eof);
  // "aa" lies between "a" and "ab". The result equals that of the call before, so the position is
  // a point in the order and not a stored entry.
  page = run(svc().read_dir_page("ns", id, to_bytes("aa"), 0)).value();  // not a stored name
  EXPECT_EQ(names(page), (std::vector<std::string>{"ab", "b", "c"}));
  EXPECT_TRUE(page.eof);
  EXPECT_TRUE(page.entries[0].kind.is_file());
  // The root of a fresh namespace lists empty; a file is not a directory.
  EXPECT_TRUE(run(svc().read_dir_page("ns", "1", {}, 0)).value().eof);
  auto file = lookup(id, "a").value();
  EXPECT_EQ(run(svc().read_dir_page("ns", file.inode_id.str(), {}, 0)).error().code(),
            code::IO_NOT_DIRECTORY);
}

// Follows one file through two names and one directory through its removal, checking link counts
// and the refusals on the way.
TEST_F(DfsNamespace, RemovalAndLinks) {
  auto d = mkdir("1", "d").value();
  const std::string id = d.inode_id.str();
  auto f = create(id, "f").value().inode;
  auto l = run(svc().link(qel::dfs::LinkRequest{"node-a", qel::dfs::OperationId("l1"),
                                                qel::dfs::NamespaceId("ns"), f.inode_id, f.revision,
                                                d.inode_id, to_bytes("g"), kRoot}));
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->attributes.nlink, 2u);
  EXPECT_EQ(lookup(id, "g")->inode_id, f.inode_id);
  // Still carries the revision from before the first link was made. Linking raised it, so this
  // request is refused.
  auto stale = run(svc().link(qel::dfs::LinkRequest{"node-a", qel::dfs::OperationId("l2"),
                                                    qel::dfs::NamespaceId("ns"), f.inode_id,
                                                    f.revision, d.inode_id, to_bytes("h"), kRoot}));
  EXPECT_EQ(stale.error().message(), "DFS hardlink target inode revision changed");
  // Removing one name leaves the other and a count of 1; removing the second brings it to 0.
  EXPECT_EQ(run(svc().unlink(removal(id, "f"))).value().attributes.nlink, 1u);
  EXPECT_EQ(run(svc().unlink(removal(id, "g"))).value().attributes.nlink, 0u);
  EXPECT_EQ(inode(f.inode_id.str()).attributes.nlink, 0u);  // the record stays
  // The two removal calls do not stand in for each other: unlink refuses a directory.
  EXPECT_EQ(run(svc().unlink(removal("1", "d"))).error().code(), code::IO_IS_DIRECTORY);
  ASSERT_TRUE(create(id, "x"));
  // One entry is enough to refuse the removal. After "x" is unlinked the same directory can go.
  EXPECT_EQ(run(svc().rmdir(removal("1", "d"))).error().code(), code::IO_DIRECTORY_NOT_EMPTY);
  ASSERT_TRUE(run(svc().unlink(removal(id, "x"))));
  const auto root_links = inode("1").attributes.nlink;
  auto gone = run(svc().rmdir(removal("1", "d", kRoot, "rm")));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->attributes.nlink, 0u);
  EXPECT_EQ(inode("1").attributes.nlink, root_links - 1);
  // The name no longer exists, so the equal answer comes from the outcome saved under "rm".
  EXPECT_EQ(run(svc().rmdir(removal("1", "d", kRoot, "rm"))).value(), *gone);  // replayed
  EXPECT_EQ(run(svc().unlink(removal("1", "d", kRoot, "rm"))).error().message(),
            "DFS operation_id was already used for another operation");
  // The directory's record is still stored with no links. directory_for_mutation refuses it, so
  // nothing can be created in a removed directory.
  EXPECT_EQ(mkdir(id, "q").error().message(), "DFS namespace parent has been removed");
}

// One update sets an owner and two times on a file with set-ID bits, then the same id is used
// again with different arguments.
TEST_F(DfsNamespace, AttributeChangesAndTheirReplay) {
  auto f = create("1", "f", 06755).value().inode;
  InodeAttributeUpdate u;
  // The file should keep uid 0; naming the owner at all is what clears the bits, so 06755 becomes
  // 0755 without a mode in the update.
  u.uid = 0;
  u.mtime_unix_ms = 5;
  u.ctime_unix_ms = 9;
  auto next =
      run(svc().set_inode_attributes("node-a", "a1", kRoot, f.inode_id.str(), f.revision, u));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->attributes.mode, 0755u);  // set-ID bits cleared on an owner change
  EXPECT_EQ(next->attributes.mtime_unix_ms, 5u);
  // The 9 in the update is ignored and the server's clock is stored.
  EXPECT_EQ(next->attributes.ctime_unix_ms, 1'700'000'000'000u);
  EXPECT_EQ(next->revision, f.revision + 1);
  // A retry answers the saved record even with another update.
  u.mode = 0;
  // Revision 77 and the changed mode would both matter to a new request. The saved record is
  // returned before either is looked at.
  EXPECT_EQ(run(svc().set_inode_attributes("node-a", "a1", kRoot, f.inode_id.str(), 77, u)).value(),
            *next);
  // The new id finds no saved result, so the outdated revision is now compared and refused.
  EXPECT_EQ(run(svc().set_inode_attributes("node-a", "a2", kRoot, f.inode_id.str(), f.revision, u))
                .error()
                .message(),
            "DFS inode revision changed before setattr");
}

// Fills one inode with attributes up to its total limit, then checks the reserved name and the
// permission rules on that same inode.
TEST_F(DfsNamespace, XattrsAreBoundedAndTheLazyNameIsReserved) {
  auto f = create("1", "f", 0644).value().inode;
  const std::string id = f.inode_id.str();
  std::uint64_t rev = f.revision;
  auto set = [&](const std::string& name, std::size_t size, std::string op = {}) {
    auto r = run(svc().set_xattr("node-a", op.empty() ? next_op() : op, kRoot, id, rev,
                                 to_bytes(name), Bytes(size, 'v'), SetXattrMode::Set));
    // Follows the stored revision after successful changes, so that a later refusal is about size
    // or mode and not about an outdated revision.
    if (r) rev = r->revision;
    return r;
  };
  // One value as large as Linux allows passes; one byte more does not.
  ASSERT_TRUE(set("user.big", kMaxXattrValue));
  auto over = set("user.bigger", kMaxXattrValue + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), code::IO_CAPACITY);
  // The total of one inode stays well below a reply message.
  int stored = 1;
  qel_error::Result<InodeRecord> r;
  while ((r = set("user.v" + std::to_string(stored), kMaxXattrValue))) ++stored;
  EXPECT_EQ(r.error().code(), code::IO_CAPACITY);
  EXPECT_EQ(r.error().message(), "DFS inode xattrs exceed the supported total size");
  // The stored values fit within the total, and the names use up a little of it as well. The lower
  // bound below keeps the limit from shrinking unnoticed.
  EXPECT_LT(stored * kMaxXattrValue, kMaxXattrTotal + kMaxXattrValue);
  EXPECT_GE(stored, 15);
  // `rev` holds the last successful change, so equality means that the refused one wrote nothing.
  EXPECT_EQ(inode(id).revision, rev);  // refusals changed nothing
  auto names = run(svc().list_xattr(kRoot, id)).value();
  EXPECT_EQ(names.size(), static_cast<std::size_t>(stored));
  // The lazy binding's name: refused before the inode is even read.
  for (const char* target : {id.c_str(), "inode:missing"}) {
    auto s = run(svc().set_xattr("node-a", next_op(), kRoot, target, rev,
                                 to_bytes("user.qel.lazy.v1"), {}, SetXattrMode::Set));
    EXPECT_EQ(s.error().message(), "lazy source attribute is reserved");
    auto rm = run(
        svc().remove_xattr("node-a", next_op(), kRoot, target, rev, to_bytes("user.qel.lazy.v1")));
    EXPECT_EQ(rm.error().code(), code::IO_OPERATION_NOT_PERMITTED);
  }
  // Permission and kind rules of reads.
  EXPECT_EQ(run(svc().get_xattr(user(5, 5), id, to_bytes("user.big"))).value().size(),
            kMaxXattrValue);  // other class has read
  EXPECT_EQ(run(svc().get_xattr(kRoot, id, to_bytes("user.none"))).error().code(),
            code::IO_NO_DATA);
  // The inode is nearly full, yet replacing a full-size value with one byte passes, because the
  // total is taken after the replacement.
  EXPECT_EQ(set("user.v1", 1).value().xattrs.at(to_bytes("user.v1")).size(), 1u);
  auto create_only = run(svc().set_xattr("node-a", next_op(), kRoot, id, rev, to_bytes("user.v1"),
                                         {}, SetXattrMode::CreateOnly));
  EXPECT_EQ(create_only.error().code(), code::IO_ALREADY_EXISTS);
  // Mode 0644 gives other callers read but not write, so uid 5 could read above and is refused
  // here.
  auto denied = run(svc().set_xattr("node-a", next_op(), user(5, 5), id, rev, to_bytes("user.n"),
                                    {}, SetXattrMode::Set));
  EXPECT_EQ(denied.error().code(), code::IO_PERMISSION_DENIED);
}

// Goes from the refusals to the one successful binding and then to repeated ones. The order
// matters, since a bound inode can no longer reach the earlier checks.
TEST_F(DfsNamespace, LazyBindingIsWrittenOnceByTheWriteOwner) {
  // Mode 0444 has no write bits, as a binding requires. The create also grants the lease to
  // "node-a" and "s1", which the request below names as its owner.
  auto f = create("1", "lazy", 0444).value().inode;
  qel::dfs::lazy_source::BindLazySourceRequest b;
  b.caller_id = "node-a";
  b.caller_session_id = "s1";
  b.operation_id = qel::dfs::OperationId("b1");
  b.inode_id = f.inode_id;
  b.expected_inode_revision = f.revision;
  b.source.binding.kind = "http";
  b.source.binding.payload = to_bytes("x");
  // Without a registered session the commit's session condition fails.
  auto r = run(svc().bind_lazy_source(b));
  ASSERT_FALSE(r);
  // The file and lease checks pass here, so the refusal comes from the transaction and its session
  // condition.
  EXPECT_EQ(r.error().message(), "DFS metadata condition changed during commit");
  // The file has no committed version, so a declared length of 1 cannot match. This is found
  // before the lease is read.
  b.source.length = 1;
  b.operation_id = qel::dfs::OperationId("b2");
  EXPECT_EQ(run(svc().bind_lazy_source(b)).error().message(),
            "lazy source requires committed length");
  // With the caller's session current the binding commits once.
  store::model::NodeSessionLease session;
  session.node_id = "node-a";
  session.session_id = "s1";
  session.lease_ttl_seconds = 3600;
  // Registered straight in the store, under its own request key, with the same node and session
  // that hold the lease.
  ASSERT_TRUE(
      run(store()->register_node_session(store::model::RequestKey("node-a", "reg"), session)));
  b.source.length = 0;
  b.operation_id = qel::dfs::OperationId("b3");
  auto bound = run(svc().bind_lazy_source(b));
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->revision, f.revision + 1);
  auto value = run(svc().get_xattr(kRoot, f.inode_id.str(), to_bytes("user.qel.lazy.v1")));
  ASSERT_TRUE(value);
  // The stored value is the serialized source itself; the payload "x" appears as its byte value
  // 120.
  EXPECT_EQ(std::string(value->begin(), value->end()),
            R"({"length":0,"binding":{"kind":"http","payload":[120]}})");
  // The same binding again answers the record; another one is refused.
  b.operation_id = qel::dfs::OperationId("b4");
  // The request still carries the revision from before the binding. It succeeds because an
  // identical value is answered before revisions are compared.
  EXPECT_EQ(run(svc().bind_lazy_source(b)).value(), *bound);
  b.source.binding.payload = to_bytes("y");
  b.operation_id = qel::dfs::OperationId("b5");
  // One different payload byte makes the serialized values unequal, and the existing binding
  // stays.
  EXPECT_EQ(run(svc().bind_lazy_source(b)).error().message(), "lazy source is immutable");
}

// Tests of the configuration records that a filesystem stores when it is first initialized.
class DfsPolicies : public DfsNamespace {
 protected:
  static constexpr qel::dfs::ReplicationConfig kThree{3, 2, 2, 1,
                                                      qel::dfs::LocalCopyPolicy::Preferred};
  // Builds a new service over the same store, so each call acts like a restart with the given
  // configuration; what carries over is in the store.
  std::shared_ptr<DfsService> start_with(qel::dfs::ReplicationConfig r,
                                         qel::dfs::DfsDurabilityPolicy d = {},
                                         std::string_view random = kRandomSource) {
    return DfsService::with_durability_policy(store(), clock_ptr(), r, std::move(d), random);
  }
  template <class T>
  bool stored(store::MetaRead q) {
    // True when the record exists and has the asked type. A failed read throws through value() and
    // is not mistaken for an absent record.
    auto snap = run(store()->read(std::move(q))).value();
    return snap.entity && snap.entity->template as<T>() != nullptr;
  }
};

TEST_F(DfsPolicies, WrittenOnceAndRefusedWhenTheConfigurationDiffers) {
  namespace k = store::state::read::kind;
  // One initialization stores three records: durability, replica failure and replication.
  // Repeating it with equal values succeeds.
  ASSERT_TRUE(run(start_with(kThree)->initialize_replication_config()));
  EXPECT_TRUE(stored<qel::dfs::DfsDurabilityPolicy>(k::DfsDurabilityPolicy{}));
  EXPECT_TRUE(stored<qel::dfs::ReplicaFailureConfig>(k::DfsReplicaFailureConfig{}));
  EXPECT_TRUE(stored<qel::dfs::ReplicationConfig>(k::DfsReplicationConfig{}));
  EXPECT_TRUE(run(start_with(kThree)->initialize_replication_config()));  // same again
  auto other = kThree;
  // One changed field is enough to be refused, with different messages for initializing and for
  // reading.
  other.desired_copies = 4;
  EXPECT_EQ(run(start_with(other)->initialize_replication_config()).error().message(),
            "DFS replication config is immutable; reinitialize the filesystem to change it");
  EXPECT_EQ(run(start_with(other)->current_replication_config()).error().message(),
            "DFS replication config differs from the initialized filesystem");
  EXPECT_EQ(run(start_with(kThree)->current_replication_config()).value(), kThree);
  const qel::dfs::ReplicationConfig single{1, 1, 1, 1, qel::dfs::LocalCopyPolicy::Required};
  // Both the replication and the durability settings differ from the stored ones here. The message
  // shows that durability is compared first.
  EXPECT_EQ(run(start_with(single, qel::dfs::DfsDurabilityPolicy::External{"s3", "g1"})
                    ->initialize_replication_config())
                .error()
                .message(),
            "DFS durability policy is immutable; reinitialize the filesystem to change it");
}

TEST_F(DfsPolicies, AReplicatedFilesystemWithoutDurabilityRecordStaysReplicated) {
  // An older filesystem: the replication record alone.
  store::txn::MetaTxn t;
  // Written by hand through the store, because the service would add the durability record that
  // this case has to lack.
  t.request_key = store::model::RequestKey::meta("seed");
  t.operation = StoreOperation::DfsInitializeReplicationConfig;
  t.conditions.push_back(store::txn::cond::RequestOutcomeAbsent{t.request_key});
  t.mutations.push_back(store::txn::mutation::Put{store::model::MetaEntity(kThree)});
  t.mutations.push_back(store::txn::mutation::RecordOutcome{
      store::txn::RequestOutcome{t.request_key, t.operation, OperationResult{}}});
  ASSERT_TRUE(run(store()->compare_and_commit(std::move(t))));
  const qel::dfs::ReplicationConfig single{1, 1, 1, 1, qel::dfs::LocalCopyPolicy::Required};
  // The stored replication record alone is enough to refuse a change to external durability.
  EXPECT_EQ(run(start_with(single, qel::dfs::DfsDurabilityPolicy::External{"s3", "g1"})
                    ->initialize_replication_config())
                .error()
                .message(),
            "existing Node-replicated filesystem cannot become an external filesystem");
  // Starting with the matching configuration adds the missing durability record.
  ASSERT_TRUE(run(start_with(kThree)->initialize_replication_config()));
  EXPECT_TRUE(
      stored<qel::dfs::DfsDurabilityPolicy>(store::state::read::kind::DfsDurabilityPolicy{}));
}

// Each row has one invalid setting, and the expected message tells which check refused it. The
// first one has a valid configuration but a random source that cannot be opened.
TEST_F(DfsPolicies, ConfigurationChecksComeBeforeTheStore) {
  struct Case {
    qel::dfs::ReplicationConfig replication;
    qel::dfs::DfsDurabilityPolicy durability;
    std::string_view random;
    const char* message;
  } cases[] = {
      {kThree,
       {},
       "/nonexistent/random",
       "Meta cannot initialize read authority without OS entropy"},
      {{3, 0, 1, 1, qel::dfs::LocalCopyPolicy::Required},
       {},
       kRandomSource,
       "DFS replication config is invalid"},
      {{2, 1, 3, 1, qel::dfs::LocalCopyPolicy::Required},
       {},
       kRandomSource,
       "DFS replication config is invalid"},
      {{2, 1, 1, 1, qel::dfs::LocalCopyPolicy::Preferred},
       qel::dfs::DfsDurabilityPolicy::External{"s3", "g1"},
       kRandomSource,
       "external durability requires the fixed single-copy configuration"},
      {{1, 1, 1, 1, qel::dfs::LocalCopyPolicy::Required},
       qel::dfs::DfsDurabilityPolicy::External{"..", "g1"},
       kRandomSource,
       "invalid external store identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto s = start_with(c.replication, c.durability, c.random);
    EXPECT_EQ(run(s->initialize_replication_config()).error().message(), c.message);
  }
  auto zero = start_with(kThree);
  // The lower end of the permitted range is 1, so 0 is the nearest invalid value.
  zero->set_replica_failure({qel::dfs::ReplicaFailurePolicy::Degrade, 0});
  EXPECT_EQ(run(zero->initialize_replication_config()).error().message(),
            "DFS min_degraded_copies must be in 1..=sync_required_copies");
  // Looked up after all the refused attempts: none of them left a durability record behind.
  EXPECT_FALSE(
      stored<qel::dfs::DfsDurabilityPolicy>(store::state::read::kind::DfsDurabilityPolicy{}));
  // Without a record the configured policy answers when node-replicated.
  EXPECT_TRUE(run(start_with(kThree)->current_durability_policy()));
  const qel::dfs::ReplicationConfig single{1, 1, 1, 1, qel::dfs::LocalCopyPolicy::Required};
  // An external policy is not answered from the configuration alone; it needs its stored record.
  EXPECT_EQ(run(start_with(single, qel::dfs::DfsDurabilityPolicy::External{"s3", "g1"})
                    ->current_durability_policy())
                .error()
                .message(),
            "DFS durability policy is not initialized");
}

}  // namespace
}  // namespace qel::meta::dfs
