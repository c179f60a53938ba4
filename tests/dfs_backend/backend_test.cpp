// The DFS backend over an in-process DfsMeta: operation tables, errors and
// their errno, the rename conflict retry, directory paging and the
// namespace check of every returned record.
#include "src/node/vfs/dfs/backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/error/errno.h"
#include "src/node/vfs/common/inode_map.h"
#include "src/node/vfs/common/sharded.h"
#include "src/node/vfs/dfs/core/identity.h"
#include "src/node/vfs/dfs/core/util.h"
#include "tests/dfs_backend/fake_meta.h"

namespace qel::node::vfs::dfs {
namespace {

namespace code = qel_error::code;
using testing::B;
using testing::FakeMeta;
using types::CallerContext;

// Wires the backend to a fake metadata port, a clock that moves only when told to, and a sleep
// that records instead of waiting. Timestamps, operation ids and retry delays can thus be compared
// exactly.
struct Fs {
  explicit Fs(std::string session = "s1") {
    meta = std::make_shared<FakeMeta>();
    // The odd 123 ms show up in ids and timestamps, so a value cut to whole seconds would fail the
    // comparisons.
    clock = std::make_shared<qel::clock::ManualClock>(
        std::chrono::system_clock::time_point{std::chrono::milliseconds(1700000000123)});
    DistributedFsOptions o;
    o.node_id = "node-a";
    o.session_id = std::move(session);
    o.meta = meta;
    o.clock = clock;
    // The callback captures this, so an Fs must stay at the address where it was built and must
    // not be copied or moved.
    o.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d.count()); };
    fs = std::make_shared<DistributedFs>(std::move(o));
  }
  CallerContext ctx(std::uint32_t umask = 022) const {
    CallerContext c;
    c.uid = 1000;
    c.gid = 100;
    // The list repeats the primary gid 100 next to 7; the xattr test expects both to arrive
    // unchanged and in this order.
    c.groups = {100, 7};
    c.umask = umask;
    return c;
  }
  // A file directly under the root, known to the inode map.
  BackendInode file(std::string_view name, qel::dfs::InodeKind kind = qel::dfs::InodeKind::File{}) {
    // The inode is added straight to the fake, past the backend, so it uses up no operation id and
    // does not appear in calls. backend_inode then gives it the next free mount number.
    auto id = meta->add(qel::dfs::InodeId(std::string("1")), name, kind);
    return *fs->inode_map().backend_inode(id);
  }
  std::shared_ptr<FakeMeta> meta;
  std::shared_ptr<qel::clock::ManualClock> clock;
  std::shared_ptr<DistributedFs> fs;
  // Delays in milliseconds that the backend asked for, in order.
  std::vector<long> waits;
};

// An empty message or an err of 0 means that this part is not checked; 0 does not claim that the
// errno is zero. The ASSERT leaves only this helper, so the calling test goes on after a failure.
template <class R>
void expect_error(const R& r, qel_error::ErrorCode c, std::string_view message, int err) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), c) << r.error().display();
  if (!message.empty()) {
    EXPECT_EQ(r.error().message(), message);
  }
  if (err != 0) {
    EXPECT_EQ(qel::error::to_errno(r.error()), err) << r.error().display();
  }
}

TEST(DfsSharding, ShardChoiceIsFixedSipHashAndMapsKeepNumbers) {
  // Reference values: SipHash-1-3 with zero keys (CPython's str/bytes hash
  // with PYTHONHASHSEED=0).
  const std::string one = "1\xff";
  // The trailing 0xff byte belongs to the hashed text: shard_of_text("1") below has to match the
  // hash of "1\xff", so the function adds that byte itself.
  EXPECT_EQ(common::sharded::siphash13_zero(B(one)), 16569625464242099095ULL);
  EXPECT_EQ(common::sharded::siphash13_zero(B("abcdefgh")), 4574395652268504554ULL);
  EXPECT_EQ(common::sharded::siphash13_zero(B("hello world, this is long\xff")),
            13571961601724858674ULL);
  // The mask 63 keeps the low six bits, giving 64 shards. The text "1" lands in shard 23 and the
  // long text in shard 50.
  EXPECT_EQ(common::sharded::shard_of_text("1"), 16569625464242099095ULL & 63);
  EXPECT_EQ(common::sharded::shard_of_text("hello world, this is long"),
            13571961601724858674ULL & 63);

  // snapshot lists shard 0 before shard 63.
  std::string in0, in63;
  // Searches for one key in the first shard and one in the last, keeping the first hit for each.
  // Trying keys avoids writing down names that depend on the hash.
  for (int i = 0; in0.empty() || in63.empty(); ++i) {
    std::string k = "k" + std::to_string(i);
    if (common::sharded::shard_of_text(k) == 0 && in0.empty()) in0 = k;
    if (common::sharded::shard_of_text(k) == 63 && in63.empty()) in63 = k;
  }
  // Shard 63 is filled first, so a snapshot in insertion order would put the value 63 in front and
  // fail below.
  common::sharded::ShardedMap<qel::dfs::InodeId, int> m;
  (void)m.insert(qel::dfs::InodeId(in63), 63);
  (void)m.insert(qel::dfs::InodeId(in0), 0);
  auto snap = m.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].second, 0);
  // Inserting under a known key replaces the value and returns the old one, here 0.
  EXPECT_EQ(m.insert(qel::dfs::InodeId(in0), 5), std::optional<int>(0));

  // A new map already holds the root, id "1" under number 1. The next new ids therefore get 2 and
  // 3, and asking for "a" again returns its 2.
  common::inode_map::InodeMap map;
  EXPECT_EQ(*map.inode_id(1), qel::dfs::InodeId(std::string("1")));
  EXPECT_EQ(**map.lookup(qel::dfs::InodeId(std::string("1"))), 1u);
  EXPECT_EQ(*map.get_or_create(qel::dfs::InodeId(std::string("a"))), 2u);
  EXPECT_EQ(*map.get_or_create(qel::dfs::InodeId(std::string("b"))), 3u);
  EXPECT_EQ(*map.backend_inode(qel::dfs::InodeId(std::string("a"))), 2u);
  // Three ways to be unknown: 0 is below the root, 4 is the next number not yet given out, and 1
  // << 40 is far beyond the assigned range.
  for (BackendInode unknown : {0ULL, 4ULL, 1ULL << 40}) {
    expect_error(map.inode_id(unknown), code::NODE_DFS_STALE_HANDLE,
                 "DFS mount inode is no longer known", 0);
  }
  // Many threads meeting one new id all get one number.
  std::vector<std::thread> threads;
  // Each thread writes its own slot, so the vector needs no lock and the map is the only state
  // they contend for.
  std::vector<BackendInode> got(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back(
        [&map, &got, t] { got[t] = *map.backend_inode(qel::dfs::InodeId(std::string("shared"))); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<BackendInode>(got.begin(), got.end()).size(), 1u);
  // The root, a, b and shared make four. A larger count would mean that a thread which lost the
  // race left an entry of its own.
  EXPECT_EQ(map.len(), 4u);
}

// The counter at the end of an id is shared by all operation names, so mkdir takes 1, rename 2 and
// link 3.
TEST(DfsIdentity, OperationIdsAndNamespaceCheck) {
  auto clock = std::make_shared<qel::clock::ManualClock>(
      std::chrono::system_clock::time_point{std::chrono::milliseconds(1700000000123)});
  identity::NodeIdentity id(qel::dfs::NamespaceId(std::string("default")), "node-a", "s1", clock);
  EXPECT_EQ(id.operation_id("mkdir").str(), "qel1-1700000000123-s1-mkdir-1");
  EXPECT_EQ(id.operation_id("rename").str(), "qel1-1700000000123-s1-rename-2");
  // A wall clock before 1970 is written as 0 and not as a negative or wrapped number. The counter
  // still moves on, so the id stays distinct.
  clock->set_wall(std::chrono::system_clock::time_point{} - std::chrono::seconds(5));
  EXPECT_EQ(id.operation_id("link").str(), "qel1-0-s1-link-3");

  qel::dfs::InodeRecord r;
  // Only the namespace is filled in; the other fields keep their defaults and do not disturb the
  // check.
  r.namespace_id = qel::dfs::NamespaceId(std::string("default"));
  EXPECT_TRUE(id.validate_inode(r).has_value());
  r.namespace_id = qel::dfs::NamespaceId(std::string("other"));
  expect_error(id.validate_inode(r), code::NODE_VFS_INVALID,
               "Meta returned an inode from another DFS namespace", EINVAL);
}

TEST(DfsUtil, TimesBlocksAndLockErrors) {
  EXPECT_EQ(*util::unix_ms_of(types::TimePoint{0, 0}), 0u);
  // 12 s and 345678901 ns become 12000 + 345 ms; the rest of the nanoseconds is cut, not rounded.
  EXPECT_EQ(*util::unix_ms_of(types::TimePoint{12, 345678901}), 12345u);
  // This is one nanosecond before the epoch. Cutting it to milliseconds first would give 0 and
  // hide that the time is negative, so the sign has to be checked before the conversion.
  expect_error(util::unix_ms_of(types::TimePoint{-1, 999999999}), code::NODE_VFS_INVALID,
               "DFS cannot store a time before 1970-01-01", 0);
  expect_error(
      util::unix_ms_of(std::chrono::system_clock::time_point{} - std::chrono::nanoseconds(1)),
      code::NODE_VFS_INVALID, "DFS cannot store a time before 1970-01-01", 0);

  using E = qel::dfs::Extent;
  struct Case {
    std::vector<E> extents;
    std::uint64_t size;
    std::uint64_t blocks;
  };
  // Bytes covered below the size are counted once and rounded up to 512-byte blocks. The first row
  // covers 4097 bytes and gives 9 blocks; in the fourth, 9000 to 10000 leaves 1000 bytes and gives
  // 2.
  const std::vector<Case> cases = {
      {{{0, 4096, {}, 0}, {4096, 1, {}, 0}}, 10000, 9},
      {{{0, 100, {}, 0}, {50, 100, {}, 0}}, 10000, 1},  // overlap counted once
      {{{20000, 4096, {}, 0}}, 10000, 0},               // beyond the size
      {{{9000, 4096, {}, 0}}, 10000, 2},                // cut at the size
      {{{0, 0, {}, 0}}, 10000, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(*util::allocated_blocks(c.extents, c.size), c.blocks);
  // 10 plus the largest 64-bit length would wrap to 9. The overflow is reported although the size
  // of 100 would have cut the extent anyway.
  std::vector<E> overflow = {{10, ~0ULL, {}, 0}};
  expect_error(util::allocated_blocks(overflow, 100), code::NODE_VFS_INVALID,
               "allocated range overflow", 0);

  // The table is indexed by the numeric value of LockError, so reordering that enum breaks it.
  // Values 4 and 5 share EINVAL.
  const int expected[] = {EAGAIN, EDEADLK, EINTR, ENOLCK, EINVAL, EINVAL, EIO};
  for (int i = 0; i < 7; ++i) {
    auto e = util::lock_error(static_cast<locks::LockError>(i));
    EXPECT_EQ(qel::error::to_errno(e), expected[i]) << i;
  }
}

// The backend, not the metadata service, applies the umask and fills in owner, link count and
// times; the test compares what arrives at the port.
TEST(DfsNamespace, CreatingOperationsSendNodeBuiltAttributes) {
  Fs f;
  auto d = f.fs->mkdir(f.ctx(022), 1, "d", 0777);
  ASSERT_TRUE(d) << d.error().display();
  // 0777 under umask 022 gives 0755. A directory starts with two links, and all three times come
  // from the manual clock.
  const qel::dfs::InodeAttributes mk{0755,          1000,          100,          2,
                                     1700000000123, 1700000000123, 1700000000123};
  EXPECT_EQ(*f.meta->last_attributes, mk);
  EXPECT_EQ(d->attr.kind, types::FileKind::Directory);
  // Number 1 is the root, so the first new inode gets 2.
  EXPECT_EQ(d->inode, 2u);
  EXPECT_EQ(f.meta->operation_ids.back(), "qel1-1700000000123-s1-mkdir-1");

  auto s = f.fs->symlink(f.ctx(077), d->inode, "ln", "../target");
  ASSERT_TRUE(s) << s.error().display();
  // The umask 077 has no effect on a symlink: it is sent as 0777 together with the link type bits
  // 0120000.
  EXPECT_EQ(f.meta->last_attributes->mode, 0120777u);
  EXPECT_EQ(s->attr.size, 0u);  // reported as 0 until read again
  auto got = f.fs->getattr(f.ctx(), s->inode, std::nullopt);
  // The size of a symlink is the length of its target, and "../target" has 9 characters.
  EXPECT_EQ(got->size, 9u);
  EXPECT_EQ(*f.fs->readlink(f.ctx(), s->inode), "../target");

  auto n = f.fs->mknod(f.ctx(027), 1, "fifo", types::FileKind::Fifo, 0, 0666);
  ASSERT_TRUE(n) << n.error().display();
  // 0666 under umask 027 leaves 0640.
  EXPECT_EQ(f.meta->last_attributes->mode, 0640u);
  EXPECT_EQ(f.meta->last_attributes->nlink, 1u);
  EXPECT_EQ(n->attr.kind, types::FileKind::Fifo);

  // lookup finds it under the same number; a second lookup keeps it.
  auto l1 = f.fs->lookup(f.ctx(), d->inode, "ln");
  auto l2 = f.fs->lookup(f.ctx(), d->inode, "ln");
  EXPECT_EQ(l1->inode, s->inode);
  EXPECT_EQ(l2->inode, s->inode);
}

TEST(DfsNamespace, ErrorsMapToTheirCodesAndErrno) {
  Fs f;
  const BackendInode file = f.file("f");
  (void)f.file("g");
  // One row is a call with its expected error and its expected traffic. A meta_calls of 0 states
  // that the backend refuses the request by itself, before asking the metadata port.
  struct Case {
    const char* what;
    std::function<qel_error::Status()> run;
    qel_error::ErrorCode code;
    const char* message;
    int err;
    int meta_calls;  // calls expected to reach the port
  };
  // Drops the value of a result and keeps its error, so calls with different return types fit into
  // one table.
  auto st = [](auto r) -> qel_error::Status {
    if (r) return {};
    return std::unexpected(r.error());
  };
  // The rows run in order on one Fs and rely on "f" and "g" still being there. This holds because
  // the refused operations change nothing; a row that succeeded in renaming or removing them would
  // break the later ones.
  const std::vector<Case> cases = {
      {"lookup missing", [&] { return st(f.fs->lookup(f.ctx(), 1, "nope")); },
       code::NODE_VFS_NOT_FOUND, "DFS dentry not found", ENOENT, 1},
      {"unknown parent", [&] { return st(f.fs->lookup(f.ctx(), 99, "x")); },
       code::NODE_DFS_STALE_HANDLE, "DFS mount inode is no longer known", 0, 0},
      {"mkdir unknown parent", [&] { return st(f.fs->mkdir(f.ctx(), 99, "x", 0755)); },
       code::NODE_DFS_STALE_HANDLE, "DFS mount inode is no longer known", 0, 0},
      {"mkdir existing", [&] { return st(f.fs->mkdir(f.ctx(), 1, "f", 0755)); },
       code::IO_ALREADY_EXISTS, "", EEXIST, 1},
      {"rename exchange", [&] { return f.fs->rename(f.ctx(), 1, "f", 1, "g", RENAME_EXCHANGE); },
       code::NODE_VFS_UNIMPLEMENTED,
       "DFS rename supports only default replace and RENAME_NOREPLACE", ENOSYS, 0},
      {"rename noreplace onto existing",
       [&] { return f.fs->rename(f.ctx(), 1, "f", 1, "g", RENAME_NOREPLACE); },
       code::IO_ALREADY_EXISTS, "", EEXIST, 1},
      {"unlink missing", [&] { return f.fs->unlink(f.ctx(), 1, "nope"); }, code::IO_NOT_FOUND, "",
       ENOENT, 1},
      {"opendir of a file", [&] { return st(f.fs->opendir(f.ctx(), file)); },
       code::IO_NOT_DIRECTORY, "", ENOTDIR, 1},
      {"readdir closed", [&] { return st(f.fs->readdir(f.ctx(), 77, 0, 10)); },
       code::NODE_DFS_STALE_HANDLE, "DFS directory handle is no longer open", 0, 0},
      {"fsyncdir closed", [&] { return f.fs->fsyncdir(f.ctx(), 77, false); },
       code::NODE_DFS_STALE_HANDLE, "DFS directory handle is no longer open", 0, 0},
      {"releasedir closed", [&] { return f.fs->releasedir(f.ctx(), 77); },
       code::NODE_DFS_STALE_HANDLE, "DFS directory handle is no longer open", 0, 0},
      {"release closed", [&] { return f.fs->release(f.ctx(), 77); }, code::NODE_DFS_STALE_HANDLE,
       "DFS file handle is no longer open", 0, 0},
      {"capability xattr", [&] { return st(f.fs->getxattr(f.ctx(), file, "security.capability")); },
       code::IO_NOT_SUPPORTED, "DFS currently supports only user.* xattrs", EOPNOTSUPP, 0},
      {"missing xattr", [&] { return st(f.fs->getxattr(f.ctx(), file, "user.none")); },
       code::IO_NO_DATA, "", ENODATA, 1},
      {"setxattr flags 3", [&] { return f.fs->setxattr(f.ctx(), file, "user.a", "v", 3); },
       code::NODE_VFS_INVALID, "invalid DFS xattr set flags", EINVAL, 1},
      {"atime before 1970",
       [&] {
         types::SetAttrChanges c;
         c.atime = types::TimePoint{-1, 0};
         return st(f.fs->setattr(f.ctx(), file, std::nullopt, c));
       },
       code::NODE_VFS_INVALID, "DFS cannot store a time before 1970-01-01", EINVAL, 0},
      {"open of a fifo",
       [&] {
         // Adding the fifo is not logged as a call, so the single expected call belongs to the
         // open. The kind is known only after the inode was read, hence the refusal does not come
         // earlier.
         auto fifo = f.file("p", qel::dfs::InodeKind::Special{
                                     qel::dfs::SpecialNode(qel::dfs::SpecialNode::Fifo{})});
         return st(f.fs->open(f.ctx(), fifo, O_RDONLY));
       },
       code::IO_NOT_SUPPORTED,
       "DFS special inode data path is handled by kernel/local device semantics", 0, 1},
      {"write has no path yet",
       [&] {
         // The open has to succeed, since its handle is used without a check. The two expected
         // calls cover the open and the write together.
         auto h = f.fs->open(f.ctx(), file, O_WRONLY);
         const std::uint8_t byte = 1;
         return st(f.fs->write(f.ctx(), *h, 0, std::span<const std::uint8_t>(&byte, 1)));
       },
       code::NODE_VFS_UNIMPLEMENTED, "", ENOSYS, 2},
  };
  for (const auto& c : cases) {
    // Only the growth of the log counts, as the earlier rows have already added their calls.
    const std::size_t before = f.meta->calls.size();
    auto r = c.run();
    SCOPED_TRACE(c.what);
    expect_error(r, c.code, c.message, c.err);
    EXPECT_EQ(static_cast<int>(f.meta->calls.size() - before), c.meta_calls);
  }
}

TEST(DfsNamespace, RenameRetriesConflictsUnderOneOperationId) {
  struct Case {
    int conflicts;
    bool ok;
    int attempts;
    std::vector<long> waits;
  };
  // One first attempt and up to three retries, with waits growing by 2 ms. Three conflicts mean
  // waits of 2, 4 and 6 and success on the fourth attempt; with four, that attempt's conflict is
  // returned without a further wait.
  for (const Case& c : {Case{0, true, 1, {}}, Case{1, true, 2, {2}}, Case{3, true, 4, {2, 4, 6}},
                        Case{4, false, 4, {2, 4, 6}}}) {
    SCOPED_TRACE(c.conflicts);
    Fs f;
    (void)f.file("a");
    f.meta->rename_conflicts = c.conflicts;
    auto r = f.fs->rename(f.ctx(), 1, "a", 1, "b", 0);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().code(), code::META_DFS_CONFLICT);
    }
    EXPECT_EQ(f.meta->count("rename"), c.attempts);
    EXPECT_EQ(f.waits, c.waits);
    // The set collapses equal ids, so a size of 1 proves that each retry repeated the id of the
    // first attempt. A new id per attempt would make one rename look like several operations.
    EXPECT_EQ(
        std::set<std::string>(f.meta->operation_ids.begin(), f.meta->operation_ids.end()).size(),
        1u);
  }
}

TEST(DfsNamespace, RemovalsLinksAndReplacement) {
  Fs f;
  const BackendInode a = f.file("a");
  (void)f.file("b");
  auto linked = f.fs->link(f.ctx(), a, 1, "a2");
  ASSERT_TRUE(linked) << linked.error().display();
  // A hard link is another name for the same inode, so it must answer with the number already
  // known and not with a new one.
  EXPECT_EQ(linked->inode, a);
  EXPECT_EQ(linked->attr.nlink, 2u);
  ASSERT_TRUE(f.fs->rename(f.ctx(), 1, "a2", 1, "b", 0));  // replaces b
  ASSERT_TRUE(f.fs->unlink(f.ctx(), 1, "a"));
  // The unlinked name is gone; the number of the inode stays valid.
  expect_error(f.fs->lookup(f.ctx(), 1, "a"), code::NODE_VFS_NOT_FOUND, "", ENOENT);
  // "b" now leads to the inode of "a": the rename moved the link "a2" over it, and unlinking "a"
  // removed just one of the two names.
  EXPECT_EQ(f.fs->lookup(f.ctx(), 1, "b")->inode, a);
  auto d = f.fs->mkdir(f.ctx(), 1, "d", 0755);
  ASSERT_TRUE(f.fs->rmdir(f.ctx(), 1, "d"));
  // The root, a, b and d have the ids 1 to 4; the link made no inode. The number of d still
  // resolves after rmdir, so removal does not take entries out of the inode map.
  EXPECT_EQ(*f.fs->inode_map().inode_id(d->inode), qel::dfs::InodeId(std::string("4")));
}

TEST(DfsDirectories, ReadDirPagesAndOffsets) {
  Fs f;
  for (const char* n : {"x", "y", "z"}) (void)f.file(n);
  auto dh = f.fs->opendir(f.ctx(), 1);
  ASSERT_TRUE(dh);
  auto first = f.fs->readdir(f.ctx(), *dh, 0, 10);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 3u);
  // The offset of an entry is the position after it, so passing it back continues with the next
  // one: 1 after "x", 3 after "z".
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*first)[i].offset, i + 1);
  EXPECT_EQ((*first)[2].name, "z");
  EXPECT_EQ(f.meta->count("read_dir_page"), 1);
  // Offset 3 lies behind the last entry. The first page was final, so the handle answers with an
  // empty list and makes no call.
  EXPECT_TRUE(f.fs->readdir(f.ctx(), *dh, 3, 10)->empty());
  EXPECT_EQ(f.meta->count("read_dir_page"), 1);  // the end is known
  // A resumed offset returns the same entry again.
  EXPECT_EQ((*f.fs->readdir(f.ctx(), *dh, 1, 1))[0].name, "y");
  ASSERT_TRUE(f.fs->releasedir(f.ctx(), *dh));

  Fs big;
  auto dir = big.fs->mkdir(big.ctx(), 1, "big", 0755);
  // The names are padded to five digits, so name order equals creation order and the sort check
  // below can detect a page out of place.
  for (int i = 0; i < 2500; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "e%05d", i);
    (void)big.meta->add(big.meta->inode(qel::dfs::InodeId(std::string("2"))).inode_id, name,
                        qel::dfs::InodeKind::File{});
  }
  auto bh = big.fs->opendir(big.ctx(), dir->inode);
  std::vector<std::string> names;
  // The offset advances by the full 100 each time, which fits because 2500 is a multiple of it.
  // The empty page at 2500 ends the loop.
  for (std::uint64_t off = 0;; off += 100) {
    auto page = big.fs->readdir(big.ctx(), *bh, off, 100);
    ASSERT_TRUE(page) << page.error().display();
    if (page->empty()) break;
    for (auto& e : *page) names.push_back(e.name);
  }
  EXPECT_EQ(names.size(), 2500u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // 2500 entries need pages of 1024, 1024 and 452. The page size sent is the backend's own 1024
  // and not the 100 asked for by the caller, so 26 reads cost three calls.
  EXPECT_EQ(big.meta->count("read_dir_page"), 3);
  EXPECT_EQ(big.meta->page_limits, (std::vector<std::uint32_t>{1024, 1024, 1024}));
}

TEST(DfsDirectories, MalformedPagesAreRefused) {
  using Page = meta_port::ReadDirPage;
  const qel::dfs::InodeId id(std::string("9"));
  // kept is the number of entries accepted before the fault, which the handle must still serve
  // afterwards.
  struct Case {
    const char* what;
    std::vector<Page> pages;
    std::size_t kept;
    const char* message;
  };
  // An empty page that promises more gives no name to resume from. In the second row the next page
  // starts with "a" again instead of a name after it; in the third, "ab" sorts before "b". Both
  // leave one good entry.
  const std::vector<Case> cases = {
      {"empty non-final page",
       {Page{{}, false}},
       0,
       "DFS ReadDir returned an empty non-final page"},
      {"repeated resume name",
       {Page{{{B("a"), id, qel::dfs::InodeKind::File{}}}, false},
        Page{{{B("a"), id, qel::dfs::InodeKind::File{}}}, true}},
       1,
       "DFS ReadDir page is out of name order"},
      {"descending inside a page",
       {Page{
           {{B("b"), id, qel::dfs::InodeKind::File{}}, {B("ab"), id, qel::dfs::InodeKind::File{}}},
           true}},
       1,
       "DFS ReadDir page is out of name order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fs f;
    for (const auto& p : c.pages) f.meta->scripted_pages.push_back(p);
    auto dh = f.fs->opendir(f.ctx(), 1);
    expect_error(f.fs->readdir(f.ctx(), *dh, 0, 10), code::NODE_VFS_UNAVAILABLE, c.message, 0);
    // Entries accepted before the fault stay in the handle.
    f.meta->scripted_pages.clear();
    // The limit equals kept, so the entries already held are enough to fill the answer. With kept
    // at 0 the result is not checked.
    auto again = f.fs->readdir(f.ctx(), *dh, 0, c.kept);
    if (c.kept > 0) {
      EXPECT_EQ(again->size(), c.kept);
    }
  }
}

TEST(DfsXattrs, ForwardingFlagsAndListForm) {
  Fs f;
  const BackendInode file = f.file("f");
  EXPECT_TRUE(f.fs->getxattr_is_fixed_local("security.capability"));
  // Only the exact name counts: one character more, one less, another name and the empty name all
  // have to be refused.
  for (std::string_view other : {"security.capabilityx", "security.capabilit", "user.a", ""}) {
    EXPECT_FALSE(f.fs->getxattr_is_fixed_local(other)) << other;
  }
  ASSERT_TRUE(f.fs->setxattr(f.ctx(), file, "user.a", "1", 0));
  EXPECT_EQ(f.meta->last_setxattr->mode, meta_port::SetXattrMode::Set);
  EXPECT_EQ(f.meta->last_setxattr->caller.supplementary_gids, (std::vector<std::uint32_t>{100, 7}));
  // The flags have the values of the Linux setxattr call: 1 creates only and 2 replaces only,
  // while 0 allows both.
  ASSERT_TRUE(f.fs->setxattr(f.ctx(), file, "user.bb", "2", 2));
  EXPECT_EQ(f.meta->last_setxattr->mode, meta_port::SetXattrMode::ReplaceOnly);
  // The expected revision is the one read just before.
  EXPECT_EQ(f.meta->last_setxattr->expected_inode_revision, 2u);
  auto exists = f.fs->setxattr(f.ctx(), file, "user.a", "x", 1);
  expect_error(exists, code::IO_ALREADY_EXISTS, "DFS xattr already exists", EEXIST);
  EXPECT_EQ(*f.fs->getxattr(f.ctx(), file, "user.bb"), "2");
  auto list = f.fs->listxattr(f.ctx(), file);
  // Each name ends with a NUL, the last one too: 6 + 1 + 7 + 1 = 15 bytes. The length is given
  // because a string built from the literal alone would stop at the first NUL.
  EXPECT_EQ(*list, std::string("user.a\0user.bb\0", 15));
  ASSERT_TRUE(f.fs->removexattr(f.ctx(), file, "user.a"));
  EXPECT_EQ(*f.fs->listxattr(f.ctx(), file), std::string("user.bb\0", 8));
}

TEST(DfsNamespace, RecordsOfAnotherNamespaceAreRefusedEverywhere) {
  Fs f;
  const BackendInode file = f.file("f");
  const BackendInode dir = f.fs->mkdir(f.ctx(), 1, "d", 0755)->inode;
  // The switch comes after the setup, because file and mkdir need records that pass the check.
  // From here on the fake labels its records with the foreign namespace.
  f.meta->record_namespace = "other";
  auto st = [](auto r) -> qel_error::Status {
    if (r) return {};
    return std::unexpected(r.error());
  };
  types::SetAttrChanges chmod;
  chmod.mode = 0600;
  // The order matters. A refusal comes after the fake has carried out the change, so unlink finds
  // "f3" in the directory only because the rename before it took effect. Moved ahead of the
  // rename, it would fail with not found instead.
  const std::vector<std::pair<const char*, std::function<qel_error::Status()>>> ops = {
      {"lookup", [&] { return st(f.fs->lookup(f.ctx(), 1, "f")); }},
      {"getattr", [&] { return st(f.fs->getattr(f.ctx(), file, std::nullopt)); }},
      {"setattr", [&] { return st(f.fs->setattr(f.ctx(), file, std::nullopt, chmod)); }},
      {"mkdir", [&] { return st(f.fs->mkdir(f.ctx(), 1, "d2", 0755)); }},
      {"mknod", [&] { return st(f.fs->mknod(f.ctx(), 1, "p", types::FileKind::Fifo, 0, 0644)); }},
      {"symlink", [&] { return st(f.fs->symlink(f.ctx(), 1, "s", "t")); }},
      {"link", [&] { return st(f.fs->link(f.ctx(), file, dir, "f2")); }},
      {"rename", [&] { return f.fs->rename(f.ctx(), 1, "f", dir, "f3", 0); }},
      {"unlink", [&] { return f.fs->unlink(f.ctx(), dir, "f3"); }},
      {"rmdir", [&] { return f.fs->rmdir(f.ctx(), 1, "d"); }},
      {"opendir", [&] { return st(f.fs->opendir(f.ctx(), 1)); }},
      {"open", [&] { return st(f.fs->open(f.ctx(), file, O_RDONLY)); }},
      {"create", [&] { return st(f.fs->create(f.ctx(), 1, "c", 0644, O_WRONLY)); }},
      {"setxattr", [&] { return f.fs->setxattr(f.ctx(), file, "user.a", "v", 0); }},
      {"removexattr", [&] { return f.fs->removexattr(f.ctx(), file, "user.a"); }},
      {"statfs", [&] { return st(f.fs->statfs(f.ctx(), file)); }},
  };
  for (const auto& [name, run] : ops) {
    SCOPED_TRACE(name);
    expect_error(run(), code::NODE_VFS_INVALID, "Meta returned an inode from another DFS namespace",
                 EINVAL);
  }
}

TEST(DfsFiles, OpenCreateAndHandleNumbers) {
  Fs f;
  // create: mode with umask and the kill-privileges rule.
  struct Mode {
    std::uint32_t mode;
    bool kill;
    std::uint32_t sent;
  };
  int n = 0;
  // Under the kill rule the setuid bit goes in both rows, but setgid goes only when the group may
  // execute. 06755 becomes 0755, while 06745 has no group execute bit and keeps 02000. The umask
  // 022 removes nothing from these modes.
  for (const Mode& m :
       {Mode{06755, true, 0755}, Mode{06745, true, 02745}, Mode{06755, false, 06755}}) {
    auto c = f.fs->create_with_options(f.ctx(022), 1, "c" + std::to_string(n++), m.mode,
                                       O_WRONLY | O_CREAT, m.kill);
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(f.meta->last_attributes->mode, m.sent);
    EXPECT_EQ(c->entry.attr.size, 0u);
    EXPECT_TRUE(f.fs->flush(f.ctx(), c->handle));
    EXPECT_TRUE(f.fs->release(f.ctx(), c->handle));
  }
  // A failed create still consumes its operation id.
  const auto ids = f.meta->operation_ids.size();
  // "c0" was made by the first round of the loop above, so the name is taken.
  expect_error(f.fs->create(f.ctx(), 1, "c0", 0644, O_WRONLY), code::IO_ALREADY_EXISTS, "", EEXIST);
  EXPECT_EQ(f.meta->operation_ids.size(), ids + 1);
  // Write-session ids draw from the same counter: 3 creates took 6 values.
  EXPECT_TRUE(f.meta->operation_ids.back().ends_with("-s1-create-7"))
      << f.meta->operation_ids.back();

  Fs g;
  const BackendInode file = g.file("f");
  auto h = g.fs->open(g.ctx(), file, O_RDONLY);
  auto dh = g.fs->opendir(g.ctx(), 1);
  // Files and directories draw their handle numbers from one counter, so the directory gets 2 and
  // not another 1.
  EXPECT_EQ(*h, 1u);
  EXPECT_EQ(*dh, 2u);
  // A read-only handle of a regular file answers getattr without a call.
  const auto before = g.meta->calls.size();
  auto attr = g.fs->getattr(g.ctx(), file, *h);
  ASSERT_TRUE(attr);
  EXPECT_EQ(g.meta->calls.size(), before);
  // The handle table is searched by metadata id: "2" is the id of "f", the first inode after the
  // root.
  EXPECT_EQ(g.fs->handles().for_inode(qel::dfs::InodeId(std::string("2"))).size(), 1u);
  ASSERT_TRUE(g.fs->release(g.ctx(), *h));
  EXPECT_TRUE(g.fs->handles().for_inode(qel::dfs::InodeId(std::string("2"))).empty());
  // The inode is still valid, but the request names a closed handle. It must fail and not fall
  // back to a lookup by inode.
  expect_error(g.fs->getattr(g.ctx(), file, *h), code::NODE_DFS_STALE_HANDLE,
               "DFS file handle is no longer open", 0);

  // A write open takes a session when this node holds the lease, and is
  // refused (for now) when another node does.
  auto w = g.fs->open(g.ctx(), file, O_RDWR);
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_TRUE(g.fs->handles().get(*w)->dynamic.load());
  g.meta->lease_node = "node-b";
  expect_error(g.fs->open(g.ctx(), file, O_WRONLY), code::NODE_VFS_UNIMPLEMENTED, "", ENOSYS);
}

TEST(DfsFiles, LazyFilesAndSetattr) {
  Fs f;
  const BackendInode file = f.file("lazy");
  types::SetAttrChanges chmod;
  chmod.mode = 0600;
  ASSERT_TRUE(f.fs->setattr(f.ctx(), file, std::nullopt, chmod));
  // req refers to the fake's record of the last request, so the checks on it have to come before
  // the next setattr.
  const auto& req = *f.meta->last_setattr;
  EXPECT_EQ(req.update.mode, std::optional<std::uint32_t>(0600));
  // ctime is set from the clock although the caller changed just the mode; atime was not asked for
  // and stays unset.
  EXPECT_EQ(req.update.ctime_unix_ms, std::optional<std::uint64_t>(1700000000123));
  EXPECT_FALSE(req.update.atime_unix_ms.has_value());
  EXPECT_EQ(req.expected_inode_revision, 1u);
  EXPECT_TRUE(req.operation_id.str().ends_with("-s1-setattr-1"));

  // This attribute alone turns the file into an immutable-origin one; the chmod above went through
  // before it was set.
  ASSERT_TRUE(f.fs->setxattr(f.ctx(), file, "user.qel.lazy.v1", "{}", 0));
  // O_RDONLY with O_TRUNC is in the list because truncating changes the content even though the
  // handle could only read.
  for (int flags : {O_WRONLY, O_RDWR, O_RDONLY | O_TRUNC}) {
    expect_error(f.fs->open(f.ctx(), file, flags), code::NODE_VFS_INVALID,
                 "immutable-origin files only allow read opens", EINVAL);
  }
  EXPECT_TRUE(f.fs->open(f.ctx(), file, O_RDONLY));
  types::SetAttrChanges truncate;
  truncate.size = 0;
  expect_error(f.fs->setattr(f.ctx(), file, std::nullopt, truncate), code::NODE_VFS_INVALID,
               "immutable-origin file length cannot change", EINVAL);
  // The mode may still change; the refusal concerns the length and not setattr as a whole.
  EXPECT_TRUE(f.fs->setattr(f.ctx(), file, std::nullopt, chmod));
}

}  // namespace
}  // namespace qel::node::vfs::dfs

namespace qel::node::vfs::dfs {
namespace {

// Opens, handle-based getattr, releases and directory reads from many
// threads at once (run under ThreadSanitizer too).
TEST(DfsConcurrency, HandlesAndListingsFromManyThreads) {
  Fs f;
  std::vector<BackendInode> files;
  for (int i = 0; i < 8; ++i) files.push_back(f.file("f" + std::to_string(i)));
  // One directory handle is shared by all threads, so its cached listing is read and filled
  // concurrently. It is opened first and takes handle number 1.
  auto dh = f.fs->opendir(f.ctx(), 1);
  ASSERT_TRUE(dh);
  // The threads count failures instead of asserting, as an ASSERT would leave only the lambda. The
  // total is checked once all have been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // In the same round the eight threads use different files, and over the rounds each thread
        // visits all of them, so handles of one inode can overlap between threads.
        const BackendInode ino = files[(t + i) % files.size()];
        auto h = f.fs->open(f.ctx(), ino, O_RDONLY);
        if (!h || !f.fs->getattr(f.ctx(), ino, *h) || !f.fs->release(f.ctx(), *h)) ++failures;
        // The directory has eight entries and the offsets run from 0 to 7, so at least one entry
        // is left and an empty page counts as a failure.
        auto page = f.fs->readdir(f.ctx(), *dh, static_cast<std::uint64_t>(i % 8), 4);
        if (!page || page->empty()) ++failures;
      }
    });
  }
  // This thread walks the handle table while the others add and remove entries. Its results change
  // from run to run and are ignored; the access itself is what is tested.
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      (void)f.fs->handles().snapshot();
      (void)f.fs->handles().for_inode(qel::dfs::InodeId(std::string("2")));
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The directory handle is still open here, so the count covers file handles alone, and each of
  // those was released.
  EXPECT_EQ(f.fs->handles().file_count(), 0u);
  // Handle numbers never repeat: 1 went to the directory, 1600 opens after.
  EXPECT_EQ(f.fs->handles().next_handle(), 1602u);
}

}  // namespace
}  // namespace qel::node::vfs::dfs
