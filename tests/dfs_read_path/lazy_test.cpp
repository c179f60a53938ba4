// Lazy files in one backend over an in-process metadata port that keeps
// file versions, a real chunk store and the read engine: a test handler
// serves the origin from a local file. Missing ranges are filled in 1 MiB
// steps, each committed; a fill cut short by a crash continues from the
// origin in a new backend; concurrent readers of one range fill it once;
// a lost or unlisted copy of a filled chunk is restored and registered;
// reads through a FUSE mount of the backend fill the same steps on demand,
// and a committed file reads back through that mount on the asynchronous
// route.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "src/node/chunk/payload_live.h"
#include "src/node/chunk/store.h"
#include "src/node/chunk/test_support.h"
#include "src/node/fuse/mount.h"
#include "src/node/read/engine/engine.h"
#include "src/node/read/engine/local_store.h"
#include "src/node/runtime/runtime.h"
#include "src/node/vfs/dfs/backend.h"
#include "src/node/vfs/dfs/meta_port/meta_port.h"
#include "src/runtime/executor/executor_asio.h"
#include "tests/dfs_backend/fake_meta.h"
#include "tests/dfs_read_path/no_peers.h"

namespace qel::node::vfs::dfs {
namespace {

namespace code = qel_error::code;
namespace mp = meta_port;
namespace rd = qel::node::read::engine;
namespace lf = qel::node::vfs::lazy_fill;
using qel::dfs::InodeId;
using qel::dfs::InodeRecord;
using Bytes = std::vector<std::uint8_t>;
template <class T>
using Result = qel_error::Result<T>;
constexpr std::uint64_t kMiB = 1u << 20;

// Keeps the versions that commits publish.
class VersionedMeta : public testing::FakeMeta {
 public:
  Result<InodeRecord> get_inode(const InodeId& id) override {
    auto r = FakeMeta::get_inode(id);
    if (!r) return r;
    return patch(std::move(*r));
  }
  Result<mp::VersionWithLayout> get_file_version(const qel::dfs::FileVersionId& v) override {
    std::lock_guard g(mu);
    auto it = versions.find(v.str());
    if (it == versions.end()) return qel_error::fail(code::IO_NOT_FOUND, "no such version");
    return it->second;
  }
  Result<mp::InodeWithLease> resolve_write_authority(const InodeId& id) override {
    auto r = FakeMeta::resolve_write_authority(id);
    if (!r) return r;
    r->inode = patch(std::move(r->inode));
    r->lease.expires_at_unix_ms = qel::clock::now_unix_ms() + 600'000;
    return r;
  }
  Result<mp::InodeWithLease> create(const qel::dfs::OperationId& op, const InodeId& parent,
                                    const qel::dfs::Bytes& name,
                                    const qel::dfs::InodeAttributes& a) override {
    auto r = FakeMeta::create(op, parent, name, a);
    if (r) r->lease.expires_at_unix_ms = qel::clock::now_unix_ms() + 600'000;
    return r;
  }
  Result<InodeRecord> commit_file_version(const qel::dfs::CommitFileVersion& req) override {
    {
      std::lock_guard g(mu);
      versions[req.file_version.id.str()] = {req.file_version, req.layout_root};
      for (const auto& r : req.chunk_receipts) {
        objects[r.chunk.id.str()] = r.chunk;
        listed.insert(r.chunk.id.str());
      }
      auto& h = heads[req.inode_id.str()];
      h.first = req.file_version.id;
      h.second += 1;
      ++commits;
    }
    return get_inode(req.inode_id);
  }
  // Attribute-only changes (an empty file's size) change no version.
  Result<InodeRecord> sync_inode_metadata(const mp::SyncInodeMetadata& req) override {
    return get_inode(req.inode_id);
  }
  // Stores the descriptor as the lazy attribute, as the metadata server does.
  Result<InodeRecord> bind_lazy_source(
      const qel::dfs::lazy_source::BindLazySourceRequest& request) override {
    const std::string json = request.source.serialize();
    mp::SetXattrRequest x;
    x.inode_id = request.inode_id;
    x.name = qel::dfs::Bytes(lf::kLazyXattr.begin(), lf::kLazyXattr.end());
    x.value = qel::dfs::Bytes(json.begin(), json.end());
    auto r = set_xattr(x);
    if (!r) return r;
    return patch(std::move(*r));
  }
  InodeRecord patch(InodeRecord r) {
    std::lock_guard g(mu);
    auto it = heads.find(r.inode_id.str());
    if (it != heads.end()) {
      r.head_version_id = it->second.first;
      r.revision += it->second.second;
    }
    return r;
  }
  int commit_count() {
    std::lock_guard g(mu);
    return commits;
  }
  // A restored copy is listed on this node from then on.
  mp::Status restore_file_chunk(const qel::dfs::RestoreFileChunk& request,
                                std::chrono::nanoseconds) override {
    std::lock_guard g(mu);
    restores.push_back(request);
    listed.insert(request.receipt.chunk.id.str());
    return {};
  }

  std::mutex mu;
  // Chunks committed or restored: their identity, and those listed with a
  // copy on this node.
  std::map<std::string, qel::dfs::ChunkObject> objects;
  std::set<std::string> listed;
  std::vector<qel::dfs::RestoreFileChunk> restores;
  std::map<std::string, mp::VersionWithLayout> versions;
  std::map<std::string, std::pair<qel::dfs::FileVersionId, std::uint64_t>> heads;
  int commits = 0;
};

// Serves byte ranges of a local origin file.
class OriginFile final : public lf::LazyFillHandler {
 public:
  explicit OriginFile(std::string path) : path_(std::move(path)) {}
  Result<Bytes> fill(const lf::LazyFillRequest& r) override {
    requests.fetch_add(1);
    {
      std::lock_guard g(mu);
      seen.emplace_back(r.offset, r.length);
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (during) during();
    if (fail_after >= 0 && requests.load() > fail_after) {
      return qel_error::fail(code::IO_UNAVAILABLE, "origin went away");
    }
    int fd = ::open(path_.c_str(), O_RDONLY);
    if (fd < 0) return qel_error::fail(code::IO_UNAVAILABLE, "origin cannot be opened");
    Bytes out(r.length);
    const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(r.offset));
    ::close(fd);
    if (n < 0) return qel_error::fail(code::IO_UNAVAILABLE, "origin read failed");
    out.resize(static_cast<std::size_t>(n) - (short_by_one ? 1 : 0));
    return out;
  }
  std::atomic<int> requests{0};
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  int fail_after = -1;  // requests after this many fail
  bool short_by_one = false;
  std::chrono::milliseconds delay{0};
  std::function<void()> during;  // runs inside each fetch

 private:
  std::string path_;
};

Bytes origin_bytes(std::size_t n) {
  Bytes b(n);
  std::uint64_t x = 0x2545f4914f6cdd1dull;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

// The chunk sources the server would give: each known chunk's identity,
// readable whole, with this node's copy while it is listed.
class MetaSources final : public rd::ReadSourceProvider {
 public:
  explicit MetaSources(std::shared_ptr<VersionedMeta> meta) : meta_(std::move(meta)) {}
  Result<std::vector<rd::ChunkSources>> sources_for(
      const rd::DfsChunkSourcesRequest& request) override {
    std::lock_guard g(meta_->mu);
    std::vector<rd::ChunkSources> out;
    for (const auto& id : request.chunk_ids) {
      auto it = meta_->objects.find(id);
      if (it == meta_->objects.end()) continue;
      rd::ChunkSources s;
      s.chunk_id = id;
      s.object = it->second;
      s.allowed_ranges.push_back({0, it->second.length});
      if (meta_->listed.contains(id)) {
        rd::SourceCandidate c;
        c.location = qel::dfs::CopyLocation::Node{"node-a", 7, "dev", 1, 1};
        c.copy_id = "copy-" + id;
        c.chunk_id = id;
        c.read_grant.namespace_id = qel::dfs::NamespaceId(request.namespace_id);
        c.read_grant.file_version_id = qel::dfs::FileVersionId(request.file_version_id);
        c.read_grant.layout_root_id = qel::dfs::LayoutRootId(request.layout_root_id);
        c.read_grant.caller_node_id = "node-a";
        c.read_grant.caller_node_epoch = 7;
        c.read_grant.expires_at_unix_ms = qel::clock::now_unix_ms() + 600'000;
        c.read_grant.token = "dfs-read-v1:" + std::string(64, '0');
        c.data_endpoint = "127.0.0.1:1";
        s.candidates.push_back(std::move(c));
      }
      out.push_back(std::move(s));
    }
    return out;
  }
  qel_error::Status publish_read_cache(const rd::PublishReadCacheRequest&,
                                       std::chrono::steady_clock::time_point) override {
    return {};
  }
  qel_error::Status retire_read_cache(const rd::RetireReadCacheRequest&,
                                      std::chrono::steady_clock::time_point) override {
    return {};
  }

 private:
  std::shared_ptr<VersionedMeta> meta_;
};

struct Node {
  Node(std::shared_ptr<VersionedMeta> m, std::shared_ptr<chunk::LocalChunkStore> s,
       std::shared_ptr<OriginFile> origin)
      : meta(std::move(m)), store(std::move(s)) {
    auto clock = qel::clock::system_clock();
    DistributedFsOptions o;
    o.node_id = "node-a";
    o.session_id = "s1";
    o.meta = meta;
    o.clock = clock;
    write_pipeline::WritePipelineOptions w;
    auto target = chunk::testing::target_of(*store);
    target.node_epoch = 7;
    std::vector<qel::dfs::ReplicaGroup> groups{{"group:1", 1, {target}}};
    w.sink = std::make_shared<write_pipeline::LocalStoreSink>(
        store, "node-a", [] { return std::uint64_t{7}; },
        [groups]() -> write_pipeline::Result<write_pipeline::LocalPlacement> {
          return write_pipeline::LocalPlacement{1, groups, {}};
        });
    w.budget = chunk::payload_live::DirtyBudget::create(64 * kMiB, clock);
    w.builder_bytes = kMiB;
    o.write_pipeline = std::move(w);
    o.read_engine = std::make_shared<const rd::DfsReadEngine>(rd::DfsReadEngine::create(
        "default", "node-a",
        std::make_shared<rd::StoreChunkSource>(store, store->outboard_budget()),
        std::make_shared<MetaSources>(meta), std::make_shared<testing::NoPeers>(), {}));
    auto registry = std::make_shared<lf::LazyFillRegistry>();
    EXPECT_TRUE(registry->register_handler("test.origin-file.v1", origin));
    o.lazy_registry = registry;
    fs = std::make_shared<DistributedFs>(std::move(o));
  }
  std::shared_ptr<VersionedMeta> meta;
  std::shared_ptr<chunk::LocalChunkStore> store;
  std::shared_ptr<DistributedFs> fs;
};

struct LazyFixture : ::testing::Test {
  void SetUp() override {
    origin_path = dir.sub("origin");
    {
      std::ofstream out(origin_path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(origin.data()),
                static_cast<std::streamsize>(origin.size()));
    }
    handler = std::make_shared<OriginFile>(origin_path);
    store = *chunk::LocalChunkStore::open(dir.sub("dfs"), "node-a");
    node = std::make_unique<Node>(meta, store, handler);
  }
  types::CallerContext ctx() const {
    types::CallerContext c;
    c.uid = 0;
    c.gid = 0;
    return c;
  }
  lf::LazyFileSpec spec(std::uint64_t length) const {
    lf::LazyFileSpec s;
    s.length = length;
    s.binding.kind = "test.origin-file.v1";
    return s;
  }
  // A file of the origin's length, bound to the origin: no byte stored.
  types::BackendInode prepare(const std::string& name) {
    auto made = node->fs->prepare_lazy_file(ctx(), 1, name, spec(origin.size()));
    EXPECT_TRUE(made) << made.error().display();
    return made ? made->inode : 0;
  }
  Result<Bytes> read(types::BackendInode ino, std::uint64_t off, std::size_t len) {
    auto fh = node->fs->open(ctx(), ino, O_RDONLY);
    if (!fh) return std::unexpected(fh.error());
    Bytes buf(len);
    auto n = node->fs->read(ctx(), *fh, off, buf);
    (void)node->fs->release(ctx(), *fh);
    if (!n) return std::unexpected(n.error());
    buf.resize(*n);
    return buf;
  }
  Bytes slice(std::uint64_t off, std::size_t len) const {
    const std::size_t end = std::min<std::size_t>(origin.size(), off + len);
    return Bytes(origin.begin() + static_cast<std::ptrdiff_t>(off),
                 origin.begin() + static_cast<std::ptrdiff_t>(end));
  }

  chunk::testing::TempDir dir;
  Bytes origin = origin_bytes(5 * kMiB + 12345);
  std::string origin_path;
  std::shared_ptr<VersionedMeta> meta = std::make_shared<VersionedMeta>();
  std::shared_ptr<chunk::LocalChunkStore> store;
  std::shared_ptr<OriginFile> handler;
  std::unique_ptr<Node> node;
};

TEST_F(LazyFixture, MissingRangesAreFilledInOneMiBStepsEachCommitted) {
  const auto ino = prepare("blob");
  const int before = meta->commit_count();
  // [1 MiB - 10, 4 MiB - 10): three pieces of 1 MiB.
  auto got = read(ino, kMiB - 10, 3 * kMiB);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == slice(kMiB - 10, 3 * kMiB));
  EXPECT_EQ(handler->requests.load(), 3);
  EXPECT_EQ(meta->commit_count() - before, 3);
  EXPECT_EQ(handler->seen.front(), (std::pair<std::uint64_t, std::uint64_t>{kMiB - 10, kMiB}));
  // A committed range reads without the origin; the whole file fills only
  // the holes left around it, the last piece short at the end of the file.
  ASSERT_TRUE(read(ino, 2 * kMiB, 4096));
  EXPECT_EQ(handler->requests.load(), 3);
  got = read(ino, 0, origin.size() + 100);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == origin);
  EXPECT_EQ(handler->seen.at(3), (std::pair<std::uint64_t, std::uint64_t>{0, kMiB - 10}));
  EXPECT_EQ(handler->seen.back().first + handler->seen.back().second, origin.size());
  const int all = handler->requests.load();
  ASSERT_TRUE(read(ino, 0, origin.size()));
  EXPECT_EQ(handler->requests.load(), all);
}

TEST_F(LazyFixture, AFillCutShortByACrashContinuesFromTheOrigin) {
  const auto ino = prepare("blob");
  const auto id = *node->fs->inode_map().inode_id(ino);
  handler->fail_after = 2;
  auto got = read(ino, 0, 4 * kMiB);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "origin went away");
  // The node goes down; the two committed pieces survive it.
  node.reset();
  handler->fail_after = -1;
  handler->requests = 0;
  node = std::make_unique<Node>(meta, store, handler);
  auto again = node->fs->backend_inode(id);
  ASSERT_TRUE(again);
  got = read(*again, 0, 4 * kMiB);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == slice(0, 4 * kMiB));
  EXPECT_EQ(handler->requests.load(), 2);
  EXPECT_EQ(handler->seen.back(), (std::pair<std::uint64_t, std::uint64_t>{3 * kMiB, kMiB}));
}

TEST_F(LazyFixture, AnIncompleteOriginRangeCommitsNothing) {
  const auto ino = prepare("blob");
  const int before = meta->commit_count();
  handler->short_by_one = true;
  auto got = read(ino, 0, 4096);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "lazy handler returned an incomplete range");
  EXPECT_EQ(meta->commit_count(), before);
}

TEST_F(LazyFixture, ConcurrentReadersOfOneRangeFillItOnce) {
  const auto ino = prepare("blob");
  handler->delay = std::chrono::milliseconds(150);
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      auto got = read(ino, 5000, 100000);
      if (got && *got == slice(5000, 100000)) ++good;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(good.load(), 4);
  EXPECT_EQ(handler->requests.load(), 1);
}

// A committed chunk of a lazy file whose copy on this node is lost is
// rebuilt from the origin by the next read of its range, stored here and
// registered with the server; chunks still readable are left alone.
TEST_F(LazyFixture, ALostCopyIsRebuiltFromTheOriginAndRegistered) {
  auto ino = prepare("blob");
  const auto id = *node->fs->inode_map().inode_id(ino);
  auto first = read(ino, 0, 3 * kMiB);
  ASSERT_TRUE(first) << first.error().display();
  const int fetched = handler->requests.load();
  ASSERT_TRUE(meta->restores.empty());
  // With the node down, the stored bytes of every chunk the fill wrote are
  // lost; the node starts again over the same store.
  node.reset();
  std::vector<std::string> lost;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.sub("dfs"))) {
    const std::string p = e.path().string();
    if (e.is_regular_file() && p.find("/chunks/") != std::string::npos) lost.push_back(p);
  }
  ASSERT_FALSE(lost.empty());
  for (const auto& p : lost) ASSERT_EQ(::unlink(p.c_str()), 0) << p;
  store = *chunk::LocalChunkStore::open(dir.sub("dfs"), "node-a");
  node = std::make_unique<Node>(meta, store, handler);
  ino = *node->fs->backend_inode(id);
  // The middle mebibyte: its chunks come back from the origin.
  auto again = read(ino, kMiB, kMiB);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(*again == slice(kMiB, kMiB));
  EXPECT_GT(handler->requests.load(), fetched);
  std::set<std::string> restored;
  {
    std::lock_guard g(meta->mu);
    ASSERT_FALSE(meta->restores.empty());
    for (const auto& r : meta->restores) {
      EXPECT_EQ(r.caller_id, "node-a");
      EXPECT_NE(r.operation_id.str().find("-restore-chunk-"), std::string::npos)
          << r.operation_id.str();
      EXPECT_EQ(r.receipt.chunk, meta->objects.at(r.receipt.chunk.id.str()));
      restored.insert(r.receipt.chunk.id.str());
    }
    EXPECT_EQ(restored.size(), meta->restores.size()) << "a chunk was restored twice";
  }
  // The restored copies are read locally now: the same range again asks
  // the origin for nothing and restores nothing.
  const int after = handler->requests.load();
  const std::size_t restores = meta->restores.size();
  auto third = read(ino, kMiB, kMiB);
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_TRUE(*third == slice(kMiB, kMiB));
  EXPECT_EQ(handler->requests.load(), after);
  EXPECT_EQ(meta->restores.size(), restores);
}

// A copy this node holds durably but the server does not list is
// registered by the owner's recovery pass from the bytes read here: the
// origin is not asked again.
TEST_F(LazyFixture, AnUnlistedLocalCopyIsRegisteredWithoutTheOrigin) {
  const auto ino = prepare("blob");
  ASSERT_TRUE(read(ino, 0, 2 * kMiB));
  const int fetched = handler->requests.load();
  std::size_t chunks = 0;
  {
    std::lock_guard g(meta->mu);
    chunks = meta->listed.size();
    meta->listed.clear();
  }
  ASSERT_GT(chunks, 0u);
  auto got = read(ino, 0, 2 * kMiB);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == slice(0, 2 * kMiB));
  EXPECT_EQ(handler->requests.load(), fetched);
  EXPECT_EQ(meta->restores.size(), chunks);
  // Listed now: nothing more to register.
  ASSERT_TRUE(read(ino, 0, 2 * kMiB));
  EXPECT_EQ(meta->restores.size(), chunks);
}

// A handle closed while its read fills the range gets no bytes, although
// the fill itself is committed and serves the next reader.
TEST_F(LazyFixture, AHandleClosedDuringItsFillIsRefusedTheBytes) {
  const auto ino = prepare("blob");
  auto fh = node->fs->open(ctx(), ino, O_RDONLY);
  ASSERT_TRUE(fh) << fh.error().display();
  bool released = false;
  handler->during = [&] {
    if (!released) released = node->fs->release(ctx(), *fh).has_value();
  };
  Bytes buf(kMiB);
  auto n = node->fs->read(ctx(), *fh, 0, buf);
  handler->during = nullptr;
  ASSERT_TRUE(released);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "lazy read handle closed");
  const int fetched = handler->requests.load();
  auto again = read(ino, 0, kMiB);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(*again == slice(0, kMiB));
  EXPECT_EQ(handler->requests.load(), fetched);
}

// At shutdown admission closes first: a new fill is refused at once, and
// the drain returns when the last running fill has ended, not before.
TEST_F(LazyFixture, TheDrainWaitsForTheRunningFillAndLaterFillsAreRefused) {
  const auto ino = prepare("blob");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The fill tells when it is inside the origin's fetch.
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> inside = entered->get_future();
  handler->during = [released, entered] {
    try {
      entered->set_value();
    } catch (const std::future_error&) {  // a later fetch: told once
    }
    (void)released.wait_for(std::chrono::seconds(30));  // bounded, should the test fail early
  };
  auto running = std::async(std::launch::async, [&] { return read(ino, 0, 4096); });
  (void)inside.wait_for(std::chrono::seconds(30));  // bounded, should the test fail early
  ASSERT_EQ(handler->requests.load(), 1);

  node->fs->close_lazy_fill_admission();
  auto drained = std::async(std::launch::async, [&] { node->fs->drain_lazy_fills(); });
  auto refused = read(ino, 2 * kMiB, 4096);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "lazy admission closed");
  EXPECT_EQ(handler->requests.load(), 1);
  EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  release.set_value();
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto first = running.get();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(*first == slice(0, 4096));
  handler->during = nullptr;
}

TEST_F(LazyFixture, PreparationIsIdempotentAndRefusesADifferentFile) {
  const auto ino = prepare("blob");
  auto again = node->fs->prepare_lazy_file(ctx(), 1, "blob", spec(origin.size()));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->inode, ino);
  EXPECT_EQ(again->attr.size, origin.size());
  auto longer = node->fs->prepare_lazy_file(ctx(), 1, "blob", spec(origin.size() + 1));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "different lazy file already exists");
  auto plain = node->fs->create(ctx(), 1, "plain", 0644, O_RDWR);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(node->fs->release(ctx(), plain->handle));
  auto over = node->fs->prepare_lazy_file(ctx(), 1, "plain", spec(10));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "different lazy file already exists");
  auto bad = spec(10);
  bad.binding.kind = "no/slash";
  auto refused = node->fs->prepare_lazy_file(ctx(), 1, "other", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid or oversized lazy file binding");
  // No temporary name is left in the directory; an empty lazy file reads
  // as empty.
  auto empty = node->fs->prepare_lazy_file(ctx(), 1, "empty", spec(0));
  ASSERT_TRUE(empty) << empty.error().display();
  auto got = read(empty->inode, 0, 100);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->empty());
  auto dh = node->fs->opendir(ctx(), 1);
  ASSERT_TRUE(dh);
  auto entries = node->fs->readdir(ctx(), *dh, 0, 100);
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_NE(e.name.rfind(".qel-prepare-", 0), 0u) << e.name;
  (void)node->fs->releasedir(ctx(), *dh);
}

// The mount's side of a node runtime, as the node adapts it.
class RuntimeTasks final : public qel::node::fuse::Executor {
 public:
  explicit RuntimeTasks(qel::node::runtime::Handle rt) : rt_(std::move(rt)) {}
  void post(std::function<void()> fn) override {
    asio::post(qel::runtime::unwrap(rt_.executor()), std::move(fn));
  }
  void post_at(std::chrono::steady_clock::time_point when, std::function<void()> fn) override {
    auto timer = std::make_shared<asio::steady_timer>(qel::runtime::unwrap(rt_.executor()), when);
    timer->async_wait([timer, fn = std::move(fn)](const std::error_code& ec) {
      if (!ec) fn();
    });
  }
  bool post_blocking(std::function<void()> fn) override {
    return rt_.spawn_blocking(std::move(fn)).has_value();
  }
  bool runs_tasks_here() const override { return qel::node::runtime::drives_current(); }

 private:
  qel::node::runtime::Handle rt_;
};

// The backend mounted with the node's DFS mount (read pipeline, page
// cache) over a runtime; the mount is detached lazily if a test fails
// half-way.
struct LazyMount {
  explicit LazyMount(std::shared_ptr<DistributedFs> fs) {
    char tmpl[] = "/tmp/qel-lazy-mount-XXXXXX";
    dir = ::mkdtemp(tmpl);
    qel::node::fuse::policy::FuseMountOptions options;
    options.workers = 4;
    qel::node::fuse::mount::DfsMountOptions dfs;
    // Every read that goes through the asynchronous pipeline passes its
    // completion wait.
    dfs.read_activity.completion_wait = [this]() -> std::shared_ptr<void> {
      pipeline_reads.fetch_add(1);
      return nullptr;
    };
    auto m = qel::node::fuse::mount::mount_dfs(std::move(fs), dir, options, dfs,
                                               std::make_shared<RuntimeTasks>(rt.handle()));
    if (m) {
      mounted = std::move(*m);
    } else {
      error = m.error().display();
    }
  }
  ~LazyMount() {
    if (mounted) {
      auto joined = mounted->join();
      EXPECT_TRUE(joined.has_value()) << joined.error().display();
      if (!joined) (void)std::system(("fusermount3 -u -z -- '" + dir + "' 2>/dev/null").c_str());
      mounted.reset();
    }
    ::rmdir(dir.c_str());
  }
  qel::node::runtime::Runtime rt = *qel::node::runtime::Runtime::create({.workers = 2});
  std::string dir;
  std::string error;
  std::atomic<int> pipeline_reads{0};
  std::unique_ptr<qel::node::fuse::mount::MountedFuse> mounted;
};

// Reads of a lazy file through a mount fill the missing 1 MiB steps, each
// committed, as the kernel asks for them, through the asynchronous reads;
// what is filled reads again without the origin.
TEST_F(LazyFixture, ReadsThroughAMountFillOneMiBStepsOnDemand) {
  prepare("blob");
  ASSERT_TRUE(node->fs->supports_async_reads());
  LazyMount m(node->fs);
  ASSERT_TRUE(m.mounted) << m.error;
  const std::string path = m.dir + "/blob";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), origin.size());
  const int before = meta->commit_count();
  // O_DIRECT: the kernel sends the read as it is (cut to its largest read
  // size), with no read-ahead. 3 MiB of holes: filled in pieces of at most
  // 1 MiB that follow each other over exactly the range, each committed.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  constexpr std::size_t kLen = 3 * kMiB;
  void* raw = nullptr;
  ASSERT_EQ(::posix_memalign(&raw, 4096, kLen), 0);
  auto* buf = static_cast<std::uint8_t*>(raw);
  const std::uint64_t at = kMiB + 4096;
  std::size_t done = 0;
  while (done < kLen) {
    const ssize_t n = ::pread(fd, buf + done, kLen - done, static_cast<off_t>(at + done));
    ASSERT_GT(n, 0) << std::strerror(errno);
    done += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(Bytes(buf, buf + kLen) == slice(at, kLen));
  {
    std::lock_guard g(handler->mu);
    ASSERT_GE(handler->seen.size(), 3u);
    std::uint64_t next = at;
    for (const auto& [off, len] : handler->seen) {
      EXPECT_EQ(off, next);
      EXPECT_LE(len, kMiB);
      next = off + len;
    }
    EXPECT_EQ(next, at + kLen);
  }
  const int filled = handler->requests.load();
  EXPECT_EQ(meta->commit_count() - before, filled);
  // Inside the filled range: no further request.
  ASSERT_EQ(::pread(fd, buf, 65536, static_cast<off_t>(at + kMiB + 8192)), 65536);
  EXPECT_TRUE(Bytes(buf, buf + 65536) == slice(at + kMiB + 8192, 65536));
  EXPECT_EQ(handler->requests.load(), filled);
  std::free(raw);
  ::close(fd);
  // The whole file through the page cache: the holes fill in steps of at
  // most 1 MiB, and a second pass asks the origin for nothing.
  auto whole = [&] {
    int f = ::open(path.c_str(), O_RDONLY);
    Bytes got(origin.size() + 4096);
    std::size_t done = 0;
    while (f >= 0 && done < got.size()) {
      const ssize_t n = ::read(f, got.data() + done, got.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (f >= 0) ::close(f);
    got.resize(done);
    return got;
  };
  EXPECT_TRUE(whole() == origin);
  {
    std::lock_guard g(handler->mu);
    for (const auto& [off, len] : handler->seen) EXPECT_LE(len, kMiB) << "at " << off;
  }
  const int all = handler->requests.load();
  EXPECT_GT(all, filled);
  EXPECT_TRUE(whole() == origin);
  EXPECT_EQ(handler->requests.load(), all);
  EXPECT_GT(m.pipeline_reads.load(), 0);
}

// The same mounted backend, for files written and committed through the
// mount: the transport offers native asynchronous reads, so the kernel's
// reads of a committed file are answered by the asynchronous pipeline.
using CommittedMount = LazyFixture;

TEST_F(CommittedMount, ReadsOfACommittedFileTakeTheAsynchronousRoute) {
  ASSERT_TRUE(node->fs->supports_async_reads());
  LazyMount m(node->fs);
  ASSERT_TRUE(m.mounted) << m.error;
  const std::string path = m.dir + "/committed";
  const Bytes data = origin_bytes(3 * kMiB + 4321);
  {
    const int before = meta->commit_count();
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
    ASSERT_EQ(::close(fd), 0);
    ASSERT_GT(meta->commit_count(), before);
  }
  const int routed = m.pipeline_reads.load();
  // Concurrent reads with O_DIRECT (no page cache, no read-ahead), across
  // chunk boundaries and up to and over the end of the file.
  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
      if (fd < 0) {
        failures.fetch_add(1);
        return;
      }
      constexpr std::size_t kMax = 256 * 1024;
      void* raw = nullptr;
      if (::posix_memalign(&raw, 4096, kMax) != 0) {
        ::close(fd);
        failures.fetch_add(1);
        return;
      }
      auto* buf = static_cast<std::uint8_t*>(raw);
      std::uint64_t x = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(t + 1);
      for (int i = 0; i < 64; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const std::uint64_t at = (x % data.size()) & ~std::uint64_t{4095};
        const std::size_t len = 4096 * (1 + (x >> 40) % (kMax / 4096));
        const ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(at));
        const std::size_t want = std::min<std::size_t>(len, data.size() - at);
        if (n < 0 || static_cast<std::size_t>(n) != want) {
          failures.fetch_add(1);
          continue;
        }
        if (!std::equal(buf, buf + want, data.begin() + static_cast<std::ptrdiff_t>(at))) {
          mismatches.fetch_add(1);
        }
      }
      std::free(raw);
      ::close(fd);
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  // Each read reaches the backend at least once, all of them asynchronously.
  EXPECT_GE(m.pipeline_reads.load() - routed, 4 * 64);
  // And through the page cache, the whole file in one pass.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  Bytes got(data.size() + 4096);
  std::size_t done = 0;
  for (;;) {
    const ssize_t n = ::read(fd, got.data() + done, got.size() - done);
    ASSERT_GE(n, 0) << std::strerror(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  got.resize(done);
  EXPECT_TRUE(got == data);
}

TEST(LazyRegistry, KindsAreCheckedAndResolved) {
  lf::LazyFillRegistry r;
  auto h = std::make_shared<OriginFile>("/nonexistent");
  EXPECT_TRUE(r.register_handler("a.b-c_9", h));
  auto dup = r.register_handler("a.b-c_9", h);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate lazy fill handler kind");
  for (std::string bad :
       {std::string(), std::string("a/b"), std::string("a b"), std::string(129, 'k')}) {
    auto e = r.register_handler(bad, h);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message(), "invalid or oversized lazy file binding");
  }
  EXPECT_TRUE(r.register_handler(std::string(128, 'k'), h));
  auto missing = r.resolve("other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no local handler for lazy file kind");
  EXPECT_EQ(r.resolve("a.b-c_9").value(), h);
}

}  // namespace
}  // namespace qel::node::vfs::dfs
