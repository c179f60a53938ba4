// The backend's write path over an in-process metadata port that keeps file
// versions: the dirty budget, commits whose reply is lost, failed uploads,
// lease renewal and loss, and the shutdown drain.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/metrics/metrics.h"
#include "lib/testing/log_capture.h"
#include "lib/tracing/test_support.h"
#include "lib/tracing/tracer.h"
#include "src/node/assembly/dfs_background.h"
#include "src/node/call_deadline/call_deadline.h"
#include "src/node/gc/references.h"
#include "src/node/read/engine/engine.h"
#include "src/node/runtime/runtime.h"
#include "src/node/vfs/dfs/backend.h"
#include "src/node/vfs/dfs/write/write_pipeline.h"
#include "src/node/vfs/dfs/write/write_state_async.h"
#include "src/runtime/executor/executor_asio.h"
#include "tests/dfs_backend/fake_meta.h"

namespace qel::node::vfs::dfs {
namespace {

namespace code = qel_error::code;
namespace mp = meta_port;
using qel::dfs::InodeId;
using qel::dfs::InodeRecord;
using testing::FakeMeta;
using types::CallerContext;
using Bytes = std::vector<std::uint8_t>;
template <class T>
using Result = qel_error::Result<T>;

// Keeps the versions that commits publish; a commit repeated under the same
// operation id answers as the first one did.
class VersionedMeta : public FakeMeta {
 public:
  Result<InodeRecord> get_inode(const InodeId& id) override {
    auto r = FakeMeta::get_inode(id);
    if (!r) return r;
    return patch(std::move(*r));
  }
  Result<mp::VersionWithLayout> get_file_version(const qel::dfs::FileVersionId& v) override {
    if (on_version_load) on_version_load();
    std::lock_guard g(mu);
    auto it = versions.find(v.str());
    if (it == versions.end()) return qel_error::fail(code::IO_NOT_FOUND, "no such version");
    return it->second;
  }
  Result<mp::InodeWithLease> resolve_write_authority(const InodeId& id) override {
    auto r = FakeMeta::resolve_write_authority(id);
    if (!r) return r;
    r->inode = patch(std::move(r->inode));
    r->lease.expires_at_unix_ms = lease_expiry;
    if (lease_epoch) r->lease.lease_epoch = *lease_epoch;
    return r;
  }
  Result<mp::InodeWithLease> create(const qel::dfs::OperationId& op, const InodeId& parent,
                                    const qel::dfs::Bytes& name,
                                    const qel::dfs::InodeAttributes& a) override {
    auto r = FakeMeta::create(op, parent, name, a);
    if (r) r->lease.expires_at_unix_ms = lease_expiry;
    return r;
  }
  Result<qel::dfs::WriteLease> renew_write_lease(const qel::dfs::WriteLease& current) override {
    std::lock_guard g(mu);
    ++renewals;
    if (renew_error) return std::unexpected(*renew_error);
    auto l = current;
    l.lease_epoch += renew_epoch_shift;
    l.expires_at_unix_ms = lease_expiry + 60'000;
    return l;
  }
  Result<InodeRecord> commit_file_version(const qel::dfs::CommitFileVersion& req) override {
    std::unique_lock g(mu);
    requests.push_back(req);
    commit_deadlines.push_back(qel::node::call_deadline::current());
    if (refuse) return std::unexpected(*refuse);
    auto done = by_operation.find(req.operation_id.str());
    if (done == by_operation.end()) {
      versions[req.file_version.id.str()] = {req.file_version, req.layout_root};
      auto& h = heads[req.inode_id.str()];
      h.first = req.file_version.id;
      h.second += 1;
      done = by_operation.emplace(req.operation_id.str(), req.inode_id).first;
    }
    if (lose_replies > 0) {
      --lose_replies;
      return qel_error::fail(code::IO_UNAVAILABLE, "reply lost");
    }
    g.unlock();
    return get_inode(req.inode_id);
  }

  Result<InodeRecord> sync_inode_metadata(const mp::SyncInodeMetadata& req) override {
    {
      std::lock_guard g(mu);
      syncs.push_back(req);
    }
    return get_inode(req.inode_id);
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
  std::size_t version_count() {
    std::lock_guard g(mu);
    return versions.size();
  }
  std::optional<mp::VersionWithLayout> head(const InodeId& id) {
    std::lock_guard g(mu);
    auto it = heads.find(id.str());
    if (it == heads.end()) return std::nullopt;
    return versions.at(it->second.first.str());
  }

  std::mutex mu;
  std::map<std::string, mp::VersionWithLayout> versions;
  std::map<std::string, std::pair<qel::dfs::FileVersionId, std::uint64_t>> heads;
  std::map<std::string, InodeId> by_operation;
  std::vector<qel::dfs::CommitFileVersion> requests;
  // The calling thread's call deadline as each commit was sent.
  std::vector<std::optional<std::chrono::steady_clock::time_point>> commit_deadlines;
  std::vector<mp::SyncInodeMetadata> syncs;
  int lose_replies = 0;
  std::optional<qel_error::Error> refuse;
  std::optional<qel_error::Error> renew_error;
  std::uint64_t renew_epoch_shift = 0;
  std::uint64_t lease_expiry = 0;
  std::optional<std::uint64_t> lease_epoch;  // the epoch opens are granted
  std::function<void()> on_version_load;     // runs before each version load
  int renewals = 0;
};

// Keeps copies of the chunk bodies (the staged bodies are released, so the
// dirty budget gets its bytes back); can be told to fail.
class MemorySink : public chunk::staged::ChunkSink {
 public:
  Result<std::vector<chunk::staged::StoredChunk>> put_chunks(
      std::vector<chunk::staged::StagedChunk> chunks) override {
    if (before_put) before_put();
    std::lock_guard g(mu);
    ++calls;
    if (fail) return qel_error::fail(code::IO_UNAVAILABLE, "chunk upload failed");
    std::vector<chunk::staged::StoredChunk> out;
    for (auto& c : chunks) {
      auto b = c.body.bytes();
      bodies[c.object.id.str()] = Bytes(b.begin(), b.end());
      chunk::staged::StoredChunk s;
      s.receipt.chunk = c.object;
      s.receipt.operation_id = qel::dfs::OperationId(c.write_generation);
      s.in_local_store = local;
      for (int i = 0; i < receipts_per_chunk; ++i) out.push_back(s);
    }
    return out;
  }
  Result<std::uint64_t> descriptor_reservation_bytes(std::string_view) override { return 0; }
  Result<std::size_t> read_uploaded_at(const qel::dfs::ChunkReceipt& receipt, std::uint64_t at,
                                       std::span<std::uint8_t> out) override {
    std::lock_guard g(mu);
    ++reads;
    const Bytes& body = bodies.at(receipt.chunk.id.str());
    const std::size_t n =
        std::min<std::size_t>(out.size(), body.size() - std::min(at, body.size()));
    std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    return n;
  }

  Bytes read(const mp::VersionWithLayout& v) {
    std::lock_guard g(mu);
    Bytes out(v.version.length, 0);
    for (const auto& e : v.layout.inline_extents) {
      const Bytes& body = bodies.at(e.chunk_id.str());
      std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(e.chunk_offset), e.length,
                  out.begin() + static_cast<std::ptrdiff_t>(e.file_offset));
    }
    return out;
  }

  std::mutex mu;
  std::map<std::string, Bytes> bodies;
  std::atomic<bool> fail{false};
  std::function<void()> before_put;  // set before the first write
  bool local = false;                // receipts show a copy here: bodies are released
  int receipts_per_chunk = 1;
  int calls = 0;
  int reads = 0;
};

// Upload tasks, kept until the test runs them (or run each on its own thread).
struct Tasks {
  explicit Tasks(bool threads = false) : threads(threads) {}
  ~Tasks() {
    for (auto& t : running) t.join();
  }
  write_upload::UploadScheduler::Spawn spawn() {
    return [this](std::function<void()> task) {
      std::lock_guard g(mu);
      if (threads) {
        running.emplace_back(std::move(task));
      } else {
        queue.push_back(std::move(task));
      }
      ++spawned;
      return true;
    };
  }
  // Runs the queued tasks (and those they start) until none is left.
  int run_all() {
    int n = 0;
    while (true) {
      std::function<void()> task;
      {
        std::lock_guard g(mu);
        if (queue.empty()) return n;
        task = std::move(queue.front());
        queue.erase(queue.begin());
      }
      task();
      ++n;
    }
  }
  std::size_t queued() {
    std::lock_guard g(mu);
    return queue.size();
  }
  const bool threads;
  std::mutex mu;
  std::vector<std::function<void()>> queue;
  std::vector<std::thread> running;
  int spawned = 0;
};

// The metadata server's side of GC references: records each fenced
// retain with the number of chunk puts made before it; can refuse them.
class FenceControl : public gc::GcControl {
 public:
  struct Retain {
    std::string reference_id;
    std::string inode_id;
    std::optional<std::string> version_id;
    int puts_before = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;  // the caller's
  };
  qel_error::Status retain(const std::string&, const std::string&,
                           const std::optional<std::string>&) override {
    return {};
  }
  qel_error::Status retain_fenced(const std::string& reference_id, const std::string& inode_id,
                                  const std::optional<std::string>& version_id) override {
    int puts = 0;
    {
      std::lock_guard g(sink->mu);
      puts = sink->calls;
    }
    std::lock_guard g(mu);
    retains.push_back(
        {reference_id, inode_id, version_id, puts, qel::node::call_deadline::current()});
    if (refuse) return std::unexpected(*refuse);
    return {};
  }
  qel_error::Status release(const std::vector<std::string>& ids) override {
    std::lock_guard g(mu);
    released.insert(released.end(), ids.begin(), ids.end());
    return {};
  }
  Result<gc::CollectReply> collect(std::uint64_t, std::vector<qel::dfs::ChunkObject>) override {
    return gc::CollectReply{};
  }
  Result<gc::CollectReply> collect_batch(std::uint64_t,
                                         std::vector<qel::dfs::ChunkObject>) override {
    return gc::CollectReply{};
  }
  std::mutex mu;
  std::vector<Retain> retains;
  std::vector<std::string> released;
  std::optional<qel_error::Error> refuse;
  std::shared_ptr<MemorySink> sink;  // set before the first write
};

struct UploadSetup {
  Tasks* tasks = nullptr;
  std::size_t limit = 8;
  std::chrono::milliseconds wait_limit{20'000};
  std::size_t descriptors = 1024;
};

struct Fs {
  explicit Fs(std::uint64_t budget = 64u << 20, std::uint64_t builder = 1u << 20,
              UploadSetup uploads = {}, std::shared_ptr<gc::GcReferences> gc = nullptr,
              std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock()) {
    meta = std::make_shared<VersionedMeta>();
    sink = std::make_shared<MemorySink>();
    meta->lease_expiry = qel::clock::now_unix_ms(*clock) + 10'000;
    DistributedFsOptions o;
    o.node_id = "node-a";
    o.session_id = "s1";
    o.meta = meta;
    o.clock = clock;
    write_pipeline::WritePipelineOptions w;
    w.sink = sink;
    w.budget = chunk::payload_live::DirtyBudget::create(budget, clock);
    w.builder_bytes = builder;
    w.wait_limit = uploads.wait_limit;
    w.upload_inflight_chunks = uploads.limit;
    w.unpublished_descriptors = uploads.descriptors;
    if (uploads.tasks != nullptr) w.spawn_upload = uploads.tasks->spawn();
    w.gc_references = std::move(gc);
    o.write_pipeline = std::move(w);
    fs = std::make_shared<DistributedFs>(std::move(o));
  }
  CallerContext ctx() const {
    CallerContext c;
    c.uid = 1000;
    c.gid = 100;
    c.umask = 022;
    return c;
  }
  struct Open {
    FileHandle fh;
    BackendInode ino;
    InodeId id;
  };
  Open create(std::string_view name, std::int32_t flags = O_WRONLY) {
    auto c = fs->create(ctx(), 1, name, 0644, flags);
    EXPECT_TRUE(c) << c.error().display();
    return {c->handle, c->entry.inode, *fs->inode_map().inode_id(c->entry.inode)};
  }
  Result<std::size_t> write(FileHandle fh, std::uint64_t off, const Bytes& b) {
    return fs->write(ctx(), fh, off, b);
  }
  Bytes head_bytes(const InodeId& id) {
    auto h = meta->head(id);
    if (!h) return {};
    return sink->read(*h);
  }
  write_pipeline::WritePipeline& pipe() { return *fs->write_pipeline(); }
  std::shared_ptr<VersionedMeta> meta;
  std::shared_ptr<MemorySink> sink;
  std::shared_ptr<DistributedFs> fs;
};

Bytes pattern(std::size_t n, std::uint8_t salt) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return b;
}

// Runs `write` on another thread, shows that it still waits 200 ms later,
// runs `release` and returns the write's result once it has ended.
template <class Write, class Release>
auto waits_until(Write write, Release release) {
  std::atomic<bool> done{false};
  auto blocked = std::async(std::launch::async, [&] {
    auto r = write();
    done = true;
    return r;
  });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(done.load());
  release();
  EXPECT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return blocked.get();
}

TEST(DfsWrite, WritesAreCommittedOnFsyncAndVisibleInAttributes) {
  Fs f(64u << 20, 4096);
  auto a = f.create("a");
  const Bytes one = pattern(10'000, 1);
  ASSERT_EQ(*f.write(a.fh, 0, one), one.size());
  // An overwrite across builders and an extension past a hole.
  ASSERT_EQ(*f.write(a.fh, 3000, pattern(5000, 2)), 5000u);
  ASSERT_EQ(*f.write(a.fh, 12'000, pattern(100, 3)), 100u);
  Bytes expect = one;
  auto mid = pattern(5000, 2);
  std::copy(mid.begin(), mid.end(), expect.begin() + 3000);
  expect.resize(12'000, 0);
  auto tail = pattern(100, 3);
  expect.insert(expect.end(), tail.begin(), tail.end());
  EXPECT_EQ(f.fs->getattr(f.ctx(), a.ino, std::nullopt)->size, expect.size());
  EXPECT_EQ(f.meta->version_count(), 0u);
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, true));
  EXPECT_EQ(f.meta->version_count(), 1u);
  EXPECT_EQ(f.head_bytes(a.id), expect);
  // Nothing new: no further version.
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, true));
  ASSERT_TRUE(f.fs->flush(f.ctx(), a.fh));
  EXPECT_EQ(f.meta->version_count(), 1u);
  // A truncate through the handle builds on the committed version.
  SetAttrChanges cut;
  cut.size = 2000;
  ASSERT_TRUE(f.fs->setattr(f.ctx(), a.ino, a.fh, cut));
  ASSERT_TRUE(f.fs->flush(f.ctx(), a.fh));
  EXPECT_EQ(f.head_bytes(a.id), Bytes(expect.begin(), expect.begin() + 2000));
  ASSERT_TRUE(f.fs->release(f.ctx(), a.fh));
}

TEST(DfsWrite, WritesPastTheDirtyBudgetWaitThenProceed) {
  // Room for two builders of 64 KiB.
  Fs f(128u << 10, 64u << 10);
  auto a = f.create("a");
  auto b = f.create("b");
  ASSERT_EQ(*f.write(a.fh, 0, pattern(128u << 10, 1)), 128u << 10);
  // b owns no dirty bytes, so it waits for someone else's release.
  auto r = waits_until([&] { return f.write(b.fh, 0, pattern(1000, 2)); },
                       [&] { ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false)); });
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(*r, 1000u);
  // One writer larger than the budget frees its own bytes by committing.
  auto c = f.create("c");
  const Bytes big = pattern(1u << 20, 3);
  ASSERT_TRUE(f.fs->fsync(f.ctx(), b.fh, false));
  ASSERT_EQ(*f.write(c.fh, 0, big), big.size());
  ASSERT_TRUE(f.fs->fsync(f.ctx(), c.fh, false));
  EXPECT_EQ(f.head_bytes(c.id), big);
  EXPECT_LE(f.pipe().budget().snapshot().peak_bytes, 128u << 10);
}

TEST(DfsWrite, AWriteCutShortAfterAcceptingBytesReturnsTheirCount) {
  // Room for two builders of 64 KiB, and uploads that fail: nothing frees
  // the budget once it is full.
  UploadSetup u;
  u.wait_limit = std::chrono::milliseconds(300);
  Fs f(128u << 10, 64u << 10, u);
  auto a = f.create("a");
  auto b = f.create("b");
  ASSERT_EQ(*f.write(a.fh, 0, pattern(64u << 10, 1)), 64u << 10);
  f.sink->fail = true;
  auto cut = f.write(b.fh, 0, pattern(192u << 10, 2));
  ASSERT_TRUE(cut) << cut.error().display();
  EXPECT_EQ(*cut, 64u << 10);
  // With nothing accepted the write fails, at once with the upload's error:
  // the room it needs is held by data whose upload failed.
  auto c = f.create("c");
  auto none = f.write(c.fh, 0, pattern(10, 3));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "chunk upload failed");
}

// Uploads that failed keep their bytes in the dirty budget. A write that
// needs that room tries them once more and, while they still fail, answers
// their error at once rather than waiting out its (here long)
// deadline; once they are stored, the room is there at once.
TEST(DfsWrite, WritesBlockedByFailedUploadsAnswerAtOnceAndResumeWithTheSink) {
  Tasks tasks;
  UploadSetup u{&tasks};
  u.wait_limit = std::chrono::seconds(40);
  Fs f(128u << 10, 64u << 10, u);
  f.sink->local = true;
  auto a = f.create("a");
  auto c = f.create("c");
  f.sink->fail = true;
  const Bytes data = pattern(128u << 10, 1);
  ASSERT_EQ(*f.write(a.fh, 0, data), data.size());
  EXPECT_EQ(tasks.run_all(), 2);  // both sealed chunks failed
  auto bounded = [&](auto write) {
    auto w = std::async(std::launch::async, write);
    EXPECT_EQ(w.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the write waited for admission";
    return w.get();
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = bounded([&] { return f.write(c.fh, 0, pattern(4096, 2)); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "chunk upload failed");
  }
  f.sink->fail = false;
  auto resumed = bounded([&] { return f.write(c.fh, 0, pattern(4096, 2)); });
  ASSERT_TRUE(resumed) << resumed.error().display();
  // a's writer still hears of the failure once; its data is all there.
  auto kept = f.fs->fsync(f.ctx(), a.fh, true);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "chunk upload failed");
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, true));
  EXPECT_EQ(f.head_bytes(a.id), data);
  ASSERT_TRUE(f.fs->fsync(f.ctx(), c.fh, true));
  EXPECT_EQ(f.head_bytes(c.id), pattern(4096, 2));
}

// A commit prepared after its deadline is not sent: it stays prepared, and
// the next sync sends that same request under the same operation id. A
// send that fails is logged as a warning.
TEST(DfsWrite, ACommitPastItsDeadlineIsNotSentUntilTheNextSync) {
  auto clock = std::make_shared<qel::clock::ManualClock>(std::chrono::system_clock::now(),
                                                         std::chrono::steady_clock::now());
  UploadSetup u;
  u.wait_limit = std::chrono::seconds(5);
  Fs f(64u << 20, 1u << 20, u, nullptr, clock);
  auto a = f.create("a");
  const Bytes data = pattern(5000, 4);
  ASSERT_TRUE(f.write(a.fh, 0, data));
  f.sink->before_put = [&] { clock->advance(std::chrono::seconds(6)); };
  auto late = f.fs->fsync(f.ctx(), a.fh, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), code::IO_TIMEOUT);
  EXPECT_EQ(late.error().message(), "DFS publication deadline elapsed before send");
  EXPECT_TRUE(f.meta->requests.empty());
  f.sink->before_put = nullptr;
  qel_testing::clear_log_events();
  f.meta->lose_replies = 1;
  ASSERT_FALSE(f.fs->fsync(f.ctx(), a.fh, true));
  auto failed = qel_testing::log_events_named("dfs.commit_rpc_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "WARN");
  EXPECT_EQ(failed[0].field("method"), "commit_file_version");
  EXPECT_EQ(failed[0].field("branch"), "pending_reuse");
  EXPECT_EQ(failed[0].field("inode_id"), a.id.str());
  ASSERT_EQ(f.meta->requests.size(), 1u);
  EXPECT_EQ(failed[0].field("operation_id"), f.meta->requests[0].operation_id.str());
  EXPECT_TRUE(failed[0].field("elapsed_ms"));
  EXPECT_TRUE(failed[0].field("error"));
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, true));
  ASSERT_GE(f.meta->requests.size(), 2u);
  EXPECT_EQ(f.meta->requests[0], f.meta->requests[1]);
  EXPECT_EQ(f.meta->version_count(), 1u);
  EXPECT_EQ(f.head_bytes(a.id), data);
  ASSERT_TRUE(f.fs->release(f.ctx(), a.fh));
}

// Every data commit, fdatasync and close included, publishes the times that
// its writes moved: a file written and closed shows its new mtime to every
// other reader at once, as POSIX asks.
TEST(DfsWrite, EveryDataCommitPublishesTheTimesItsWritesMoved) {
  enum class How { Fdatasync, Close, Fsync };
  const struct {
    const char* name;
    How how;
  } cases[] = {{"fdatasync", How::Fdatasync}, {"close", How::Close}, {"fsync", How::Fsync}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fs f;
    auto a = f.create("a");
    const auto created = f.meta->get_inode(a.id);
    ASSERT_TRUE(created);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(f.write(a.fh, 0, pattern(100, 1)));
    std::uint64_t local_ms = 0;
    {
      write_state::InodeWriteStateGuard g(f.pipe().table().get(a.id));
      local_ms = g->inode.attributes.mtime_unix_ms;
    }
    ASSERT_GT(local_ms, created->attributes.mtime_unix_ms);
    switch (c.how) {
      case How::Fdatasync:
        ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
        break;
      case How::Close:
        ASSERT_TRUE(f.fs->flush(f.ctx(), a.fh));
        break;
      case How::Fsync:
        ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, true));
        break;
    }
    ASSERT_EQ(f.meta->requests.size(), 1u);
    const auto& delta = f.meta->requests[0].metadata_delta;
    EXPECT_EQ(delta.mode, qel::dfs::CommitMetadataMode::Full);
    EXPECT_EQ(delta.mtime_unix_ms, local_ms);
    EXPECT_EQ(delta.ctime_unix_ms, local_ms);
    ASSERT_TRUE(f.fs->release(f.ctx(), a.fh));
  }
}

// A lease of another epoch is adopted when the write state holds nothing
// unpublished, taken over keeping the local times when only they are
// unpublished, nobody writes and the file's head is unchanged, and refused
// otherwise; a refused state keeps its lease and data.
TEST(DfsWriteLease, FreshLeasesAreAdoptedReboundOrRefused) {
  enum class State {
    CleanOpen,            // published, its writer still open
    DataDirtyOpen,        // unpublished bytes, its writer still open
    TimesOnly,            // closed, only a time change unpublished
    TimesHeadChanged,     // as TimesOnly, and the file changed on the server
    TimesAndMode,         // closed, a time and a mode change unpublished
    DirtiedWhileLoading,  // closed and clean, changed on the server, dirtied
                          // while the new base loads
  };
  struct Case {
    const char* name;
    std::uint64_t epoch;  // of the second open (the first one has 7)
    bool other_session;   // the lease names another session of this node
    State state;
    const char* refusal;  // empty: taken
  };
  const Case cases[] = {
      {"another session", 7, true, State::CleanOpen,
       "DFS write lease is owned by another node session"},
      {"lower epoch", 6, false, State::CleanOpen,
       "DFS write state already holds a newer lease epoch"},
      {"same epoch, data dirty", 7, false, State::DataDirtyOpen, ""},
      {"higher epoch, clean", 8, false, State::CleanOpen, ""},
      {"higher epoch, data dirty", 8, false, State::DataDirtyOpen,
       "DFS write state has pending local changes under an older lease"},
      {"higher epoch, times only", 8, false, State::TimesOnly, ""},
      {"higher epoch, times only, head changed", 8, false, State::TimesHeadChanged,
       "DFS metadata-dirty write state cannot adopt a changed file head"},
      {"higher epoch, times and mode", 8, false, State::TimesAndMode,
       "DFS write state has pending local changes under an older lease"},
      {"higher epoch, dirtied while its base loads", 8, false, State::DirtiedWhileLoading,
       "DFS write state became dirty before adopting a fresh lease"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fs f;
    auto a = f.create("a");
    const Bytes first = pattern(3000, 1);
    ASSERT_TRUE(f.write(a.fh, 0, first));
    bool first_open = true;
    if (c.state != State::DataDirtyOpen) {
      ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, true));
    }
    auto cell = f.pipe().table().get(a.id);
    ASSERT_TRUE(cell);
    std::uint64_t local_mtime = 0;
    if (c.state >= State::TimesOnly) {
      ASSERT_TRUE(f.fs->release(f.ctx(), a.fh));
      first_open = false;
      write_state::InodeWriteStateGuard g(cell);
      ASSERT_FALSE(g->has_unpublished());
      if (c.state != State::DirtiedWhileLoading) {
        // A time change that no commit has published yet.
        local_mtime = g->inode.attributes.mtime_unix_ms + 60'000;
        g->inode.attributes.mtime_unix_ms = local_mtime;
        g->metadata_dirty = true;
        g->mode_dirty = c.state == State::TimesAndMode;
      }
    }
    if (c.state == State::TimesHeadChanged || c.state == State::DirtiedWhileLoading) {
      std::lock_guard g(f.meta->mu);
      f.meta->heads[a.id.str()].second += 1;  // another change on the server
    }
    if (c.state == State::DirtiedWhileLoading) {
      f.meta->on_version_load = [cell] {
        write_state::InodeWriteStateGuard g(cell);
        g->data_dirty = true;
      };
    }
    f.meta->lease_epoch = c.epoch;
    Result<FileHandle> second = std::unexpected(qel_error::Error::coded({}, "not opened"));
    if (c.other_session) {
      // A file created with a lease for another session of this node.
      f.meta->lease_session = "s0";
      auto made = f.fs->create(f.ctx(), 1, "b", 0644, O_WRONLY);
      f.meta->lease_session = "s1";
      if (made) {
        second = made->handle;
      } else {
        second = std::unexpected(made.error());
      }
    } else {
      second = f.fs->open(f.ctx(), a.ino, O_WRONLY);
    }
    f.meta->on_version_load = nullptr;
    if (*c.refusal != '\0') {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().code(), code::NODE_DFS_STALE_HANDLE);
      EXPECT_EQ(second.error().message(), c.refusal);
      write_state::InodeWriteStateGuard g(cell);
      EXPECT_EQ(g->lease.lease_epoch, 7u);
      if (local_mtime != 0) {
        EXPECT_EQ(g->inode.attributes.mtime_unix_ms, local_mtime);
      }
      if (c.state == State::DirtiedWhileLoading) g->data_dirty = false;  // the fixture's mark
    } else {
      ASSERT_TRUE(second) << second.error().display();
      {
        write_state::InodeWriteStateGuard g(cell);
        EXPECT_EQ(g->lease.lease_epoch, c.epoch);
        // A rebound state keeps its unpublished time.
        if (local_mtime != 0) {
          EXPECT_TRUE(g->metadata_dirty);
          EXPECT_EQ(g->inode.attributes.mtime_unix_ms, local_mtime);
        }
      }
      ASSERT_TRUE(f.write(*second, 3000, pattern(10, 2)));
      ASSERT_TRUE(f.fs->fsync(f.ctx(), *second, true));
      EXPECT_EQ(f.meta->requests.back().write_lease.lease_epoch, c.epoch);
      ASSERT_TRUE(f.fs->release(f.ctx(), *second));
    }
    if (first_open) {
      // The first writer goes on under the lease it holds.
      if (*c.refusal != '\0') {
        ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, true));
        EXPECT_EQ(f.meta->requests.back().write_lease.lease_epoch, 7u);
        const Bytes head = f.head_bytes(a.id);
        ASSERT_GE(head.size(), first.size());
        EXPECT_EQ(Bytes(head.begin(), head.begin() + 3000), first);
      }
      ASSERT_TRUE(f.fs->release(f.ctx(), a.fh));
    }
  }
}

TEST(DfsWrite, ACommitWhoseReplyIsLostIsResentUnderTheSameIdentity) {
  Fs f;
  auto a = f.create("a");
  const Bytes data = pattern(5000, 4);
  ASSERT_TRUE(f.write(a.fh, 0, data));
  f.meta->lose_replies = 1;
  auto first = f.fs->fsync(f.ctx(), a.fh, true);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code(), code::IO_UNAVAILABLE);
  // A write accepted meanwhile waits for a later commit.
  ASSERT_TRUE(f.write(a.fh, 5000, pattern(10, 5)));
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, true));
  ASSERT_GE(f.meta->requests.size(), 3u);
  EXPECT_EQ(f.meta->requests[0], f.meta->requests[1]);
  EXPECT_NE(f.meta->requests[1].operation_id, f.meta->requests[2].operation_id);
  EXPECT_EQ(f.meta->version_count(), 2u);
  Bytes expect = data;
  auto tail = pattern(10, 5);
  expect.insert(expect.end(), tail.begin(), tail.end());
  EXPECT_EQ(f.head_bytes(a.id), expect);
}

TEST(DfsWrite, AFailedUploadIsRetainedAndReportedAtFsyncAndClose) {
  Fs f;
  auto a = f.create("a");
  auto other = f.create("b");
  auto again = f.fs->open(f.ctx(), a.ino, O_WRONLY);
  ASSERT_TRUE(again);
  ASSERT_TRUE(f.write(a.fh, 0, pattern(3000, 6)));
  f.sink->fail = true;
  auto sync = f.fs->fsync(f.ctx(), a.fh, true);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().message(), "chunk upload failed");
  auto close = f.fs->flush(f.ctx(), a.fh);
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().message(), "chunk upload failed");
  EXPECT_EQ(f.meta->version_count(), 0u);
  // A second writer of the same inode gets the retained error once; one
  // opened after it was delivered does not.
  auto late = f.fs->open(f.ctx(), a.ino, O_WRONLY);
  ASSERT_TRUE(late);
  f.sink->fail = false;
  auto w = f.write(*again, 0, pattern(1, 7));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "chunk upload failed");
  ASSERT_TRUE(f.write(*again, 0, pattern(1, 7)));
  ASSERT_TRUE(f.write(*late, 0, pattern(1, 7)));
  ASSERT_TRUE(f.fs->release(f.ctx(), *late));
  // Once the sink recovers the same frozen data is published.
  ASSERT_TRUE(f.fs->flush(f.ctx(), a.fh));
  ASSERT_TRUE(f.fs->release(f.ctx(), a.fh));
  ASSERT_TRUE(f.fs->release(f.ctx(), *again));
  EXPECT_GE(f.meta->version_count(), 1u);
  auto expect = pattern(3000, 6);
  expect[0] = pattern(1, 7)[0];
  EXPECT_EQ(f.head_bytes(a.id), expect);
  // Another inode never saw the error.
  ASSERT_TRUE(f.write(other.fh, 0, pattern(10, 8)));
}

// The read pins (not the commits' fences) asked for, as (inode, version).
class ReadPins final : public gc::GcControl {
 public:
  qel_error::Status retain(const std::string&, const std::string& inode,
                           const std::optional<std::string>& version) override {
    std::lock_guard g(mu);
    pins.emplace_back(inode, version.value_or(""));
    return {};
  }
  qel_error::Status retain_fenced(const std::string&, const std::string&,
                                  const std::optional<std::string>&) override {
    return {};
  }
  qel_error::Status release(const std::vector<std::string>&) override { return {}; }
  Result<gc::CollectReply> collect(std::uint64_t, std::vector<qel::dfs::ChunkObject>) override {
    return gc::CollectReply{};
  }
  Result<gc::CollectReply> collect_batch(std::uint64_t,
                                         std::vector<qel::dfs::ChunkObject>) override {
    return gc::CollectReply{};
  }
  std::size_t count(const std::string& inode, const std::string& version) {
    std::lock_guard g(mu);
    return static_cast<std::size_t>(
        std::count(pins.begin(), pins.end(), std::pair{inode, version}));
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> pins;
};

// No peers: every chunk is this node's.
class NoTransfer final : public qel::node::read::engine::ChunkTransfer {
 public:
  qel_error::Status read_ranges(const qel::node::read::engine::PeerReadBatch&,
                                std::span<std::uint8_t>) override {
    return qel_error::fail(code::NODE_TRANSFER_UNAVAILABLE, "no peers");
  }
  qel_error::Status read_crc32c_range(const qel::node::read::engine::PeerReadBatch&,
                                      const qel::dfs::ChunkObject&,
                                      std::span<std::uint8_t>) override {
    return qel_error::fail(code::NODE_TRANSFER_UNAVAILABLE, "no peers");
  }
  bool supports_async_native_read() const override { return true; }
};

struct Completion final : ReadCompletionTarget {
  void complete(Result<SharedBytes> data) override { done.set_value(std::move(data)); }
  std::promise<Result<SharedBytes>> done;
};

// A read of this node's unpublished writes over a committed base reads the
// base under a GC pin, taken the first time and then kept with the write
// state, on the asynchronous path as on the synchronous one.
TEST(DfsWrite, OverlayReadsPinTheirBaseOnBothReadPaths) {
  auto meta = std::make_shared<VersionedMeta>();
  auto sink = std::make_shared<MemorySink>();
  auto pins = std::make_shared<ReadPins>();
  auto clock = qel::clock::system_clock();
  meta->lease_expiry = qel::clock::now_unix_ms(*clock) + 60'000;
  DistributedFsOptions o;
  o.node_id = "node-a";
  o.session_id = "s1";
  o.meta = meta;
  o.clock = clock;
  o.gc_references = gc::GcReferences::build(pins);
  o.read_engine = std::make_shared<const qel::node::read::engine::DfsReadEngine>(
      qel::node::read::engine::DfsReadEngine::create("default", "node-a", nullptr, nullptr,
                                                     std::make_shared<NoTransfer>(), {}));
  write_pipeline::WritePipelineOptions w;
  w.sink = sink;
  w.budget = chunk::payload_live::DirtyBudget::create(64u << 20, clock);
  w.builder_bytes = 1u << 20;
  o.write_pipeline = std::move(w);
  auto fs = std::make_shared<DistributedFs>(std::move(o));
  CallerContext ctx;
  ctx.uid = 1000;
  ctx.gid = 100;
  auto created = fs->create(ctx, 1, "f", 0644, O_RDWR);
  ASSERT_TRUE(created) << created.error().display();
  const FileHandle fh = created->handle;
  const InodeId id = *fs->inode_map().inode_id(created->entry.inode);
  ASSERT_TRUE(fs->write(ctx, fh, 0, pattern(100, 1)));
  ASSERT_TRUE(fs->fsync(ctx, fh, true));
  const auto base = meta->head(id);
  ASSERT_TRUE(base);
  const std::string version = base->version.id.str();
  // Unpublished bytes past the committed ones: the base has no extent there.
  const Bytes tail = pattern(100, 2);
  ASSERT_TRUE(fs->write(ctx, fh, 1000, tail));
  EXPECT_EQ(pins->count(id.str(), version), 0u);

  auto rt = *qel::node::runtime::Runtime::create({.workers = 1});
  ASSERT_TRUE(fs->supports_async_reads());
  auto target = std::make_shared<Completion>();
  auto read = target->done.get_future();
  std::promise<Result<bool>> started;
  asio::post(qel::runtime::unwrap(rt.handle().executor()), [&] {
    started.set_value(fs->read_reply_async(fs, ctx, fh, 1000, 100,
                                           clock->steady_now() + std::chrono::seconds(10), target));
  });
  auto s = started.get_future().get();
  ASSERT_TRUE(s && *s) << (s ? "not started" : s.error().display());
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto bytes = read.get();
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(Bytes(bytes->bytes().begin(), bytes->bytes().end()), tail);
  EXPECT_EQ(pins->count(id.str(), version), 1u);
  // Kept with the write state: the synchronous read reuses it.
  Bytes out(100);
  auto n = fs->read(ctx, fh, 1000, out);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(out, tail);
  EXPECT_EQ(pins->count(id.str(), version), 1u);
  ASSERT_TRUE(fs->release(ctx, fh));
  rt.shutdown();
}

TEST(DfsWrite, RenewalKeepsActiveLeasesAliveAndALostLeaseStopsWrites) {
  Fs f;
  auto a = f.create("a");
  auto idle = f.create("idle");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(100, 1)));
  ASSERT_TRUE(f.fs->release(f.ctx(), idle.fh));
  // The active writer's lease expires in 10 s: due; the idle state is not.
  auto renewed = f.pipe().renew_active_write_leases();
  ASSERT_TRUE(renewed) << renewed.error().display();
  EXPECT_EQ(*renewed, 1u);
  EXPECT_EQ(f.meta->renewals, 1);
  // Now it runs 70 s ahead: not due again.
  EXPECT_EQ(*f.pipe().renew_active_write_leases(), 0u);
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, true));
  EXPECT_EQ(f.meta->requests.back().write_lease.expires_at_unix_ms, f.meta->lease_expiry + 60'000);

  // A renewal under another epoch is not installed.
  auto b = f.create("b");
  ASSERT_TRUE(f.write(b.fh, 0, pattern(10, 2)));
  f.meta->renew_epoch_shift = 1;
  auto changed = f.pipe().renew_active_write_leases();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code(), code::NODE_DFS_STALE_HANDLE);
  EXPECT_EQ(changed.error().message(), "DFS writer renewal changed lease identity");

  // The lease is lost: renewal fails, the server refuses the commit, and
  // the inode's writes fail with that refusal from then on.
  f.meta->renew_epoch_shift = 0;
  f.meta->renew_error = qel_error::Error::coded(code::META_DFS_CONFLICT, "write lease expired");
  EXPECT_FALSE(f.pipe().renew_active_write_leases());
  f.meta->refuse = qel_error::Error::coded(code::META_DFS_CONFLICT, "write lease is not held");
  auto sync = f.fs->fsync(f.ctx(), b.fh, true);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().code(), code::META_DFS_CONFLICT);
  auto w = f.write(b.fh, 10, pattern(10, 3));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "write lease is not held");
  // A rejected state is never renewed.
  const int before = f.meta->renewals;
  (void)f.pipe().renew_active_write_leases();
  EXPECT_EQ(f.meta->renewals, before);  // the other active lease is not due
}

TEST(DfsWrite, DrainCommitsEveryDirtyInodeAndClosesAdmission) {
  Fs f(64u << 20, 8192);
  std::vector<Fs::Open> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(f.create("f" + std::to_string(i)));
    ASSERT_TRUE(f.write(files.back().fh, 0, pattern(20'000 + i, static_cast<std::uint8_t>(i))));
  }
  auto released = f.create("released");
  ASSERT_TRUE(f.write(released.fh, 0, pattern(5, 9)));
  ASSERT_TRUE(f.fs->release(f.ctx(), released.fh));
  f.pipe().close_admission();
  auto late = f.write(files[0].fh, 0, pattern(1, 1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "native write admission is closed");
  auto drained = f.pipe().drain();
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(*drained, 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.head_bytes(files[static_cast<std::size_t>(i)].id),
              pattern(20'000 + i, static_cast<std::uint8_t>(i)));
  }
  EXPECT_EQ(f.head_bytes(released.id), pattern(5, 9));
  EXPECT_EQ(*f.pipe().drain(), 0u);
}

TEST(DfsWrite, BackgroundErrorsReachEachSessionOnce) {
  Fs f;
  auto a = f.create("a");
  auto second = f.fs->open(f.ctx(), a.ino, O_WRONLY);
  ASSERT_TRUE(second);
  ASSERT_TRUE(
      f.pipe().record_background_error(a.id, qel_error::Error::coded(code::IO_UNAVAILABLE, "x")));
  for (FileHandle fh : {a.fh, *second}) {
    EXPECT_FALSE(f.write(fh, 0, pattern(1, 1)));
    EXPECT_TRUE(f.write(fh, 0, pattern(1, 1)));
  }
  // Opened after every session had it: never delivered.
  auto third = f.fs->open(f.ctx(), a.ino, O_WRONLY);
  ASSERT_TRUE(third);
  EXPECT_TRUE(f.write(*third, 0, pattern(1, 1)));
  // Writeback publishes what the handles wrote, once the retry delay after
  // the failure (100 ms) has passed.
  EXPECT_EQ(*f.pipe().writeback_pending(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto wb = f.pipe().writeback_pending();
  ASSERT_TRUE(wb);
  EXPECT_EQ(*wb, 1u);
  EXPECT_EQ(f.meta->version_count(), 1u);
}

}  // namespace
}  // namespace qel::node::vfs::dfs

namespace qel::node::vfs::dfs {
namespace {

// Full builders upload while the writer goes on: with room for four
// builders, 64 of them pass through the budget without a commit, and the one
// commit at fsync names every sealed chunk under its own operation.
TEST(DfsWriteUpload, SealedChunksUploadWhileWritingAndFreeTheBudget) {
  Tasks tasks(true);
  Fs f(256u << 10, 64u << 10, {&tasks});
  f.sink->local = true;
  auto a = f.create("a");
  const Bytes data = pattern(4u << 20, 9);
  for (std::size_t at = 0; at < data.size(); at += 64u << 10) {
    const Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                      data.begin() + static_cast<std::ptrdiff_t>(at + (64u << 10)));
    ASSERT_TRUE(f.write(a.fh, at, piece));
  }
  EXPECT_EQ(f.meta->version_count(), 0u);
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  EXPECT_EQ(f.meta->version_count(), 1u);
  EXPECT_EQ(f.head_bytes(a.id), data);
  EXPECT_LE(f.pipe().budget().snapshot().peak_bytes, 256u << 10);
  const auto& request = f.meta->requests.back();
  ASSERT_EQ(request.chunk_receipts.size(), 64u);
  for (const auto& r : request.chunk_receipts) EXPECT_EQ(r.operation_id, request.operation_id);
  EXPECT_EQ(f.pipe().upload_counters().completed, 64u);
  EXPECT_LE(f.pipe().upload_counters().peak, 8u);
}

// Every commit holds its write generation's fenced GC reference: taken
// before any chunk of the generation is stored (in the background for
// sealed uploads, at the commit otherwise), naming the inode and the head
// the commit builds on, and presented as the commit's fence. A refused
// admission publishes nothing.
TEST(DfsWriteUpload, CommitsAreFencedByTheirWriteGenerationsReference) {
  Tasks tasks;
  auto control = std::make_shared<FenceControl>();
  auto references = gc::GcReferences::build(control);
  Fs f(256u << 10, 64u << 10, {&tasks}, references);
  auto sink = f.sink;
  control->sink = sink;
  auto a = f.create("a");
  // Sealed uploads: the admission task was spawned before the uploads.
  const Bytes data = pattern(256u << 10, 3);
  for (std::size_t at = 0; at < data.size(); at += 64u << 10) {
    const Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                      data.begin() + static_cast<std::ptrdiff_t>(at + (64u << 10)));
    ASSERT_TRUE(f.write(a.fh, at, piece));
  }
  EXPECT_GT(tasks.run_all(), 1);
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  // A small write with nothing sealed: pinned by the commit itself.
  ASSERT_TRUE(f.write(a.fh, 100, pattern(10, 4)));
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  ASSERT_EQ(f.meta->requests.size(), 2u);
  std::vector<FenceControl::Retain> retains;
  {
    std::lock_guard g(control->mu);
    retains = control->retains;
  }
  ASSERT_EQ(retains.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& req = f.meta->requests[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(req.gc_fence, qel::dfs::gc::GcFence::WriteGeneration);
    EXPECT_EQ(retains[i].reference_id, "write:" + req.operation_id.str());
    EXPECT_EQ(retains[i].inode_id, a.id.str());
    for (const auto& r : req.chunk_receipts) EXPECT_EQ(r.operation_id, req.operation_id);
  }
  EXPECT_EQ(retains[0].puts_before, 0);
  EXPECT_FALSE(retains[0].version_id);
  EXPECT_EQ(retains[1].version_id, f.meta->requests[0].file_version.id.str());
  EXPECT_EQ(retains[1].puts_before, sink->calls - 1);

  // An admission the server refuses for good fails the commit unpublished.
  {
    std::lock_guard g(control->mu);
    control->refuse =
        qel_error::Error::coded(code::META_DFS_REFERENCE_ADMISSION_EXPIRED, "expired");
  }
  ASSERT_TRUE(f.write(a.fh, 0, pattern(10, 5)));
  const int puts = sink->calls;
  EXPECT_FALSE(f.fs->fsync(f.ctx(), a.fh, false));
  EXPECT_EQ(f.meta->requests.size(), 2u);
  EXPECT_EQ(sink->calls, puts);
  // No retry can mend it: every later write of the inode is refused with it.
  for (int i = 0; i < 2; ++i) {
    auto w = f.write(a.fh, 0, pattern(10, 6));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code(), code::META_DFS_REFERENCE_ADMISSION_EXPIRED);
  }
}

// A fenced admission that fails in a way a retry may mend keeps its name:
// the commit is retried under the same write generation, and the name is
// not released in between (a released name is refused for good, and an
// admission whose answer was lost may have taken effect). The admission
// runs under the fsync's deadline; the commit itself is sent without it,
// bounded by the metadata client's own timeout.
TEST(DfsWriteUpload, AFailedAdmissionKeepsItsNameForTheRetry) {
  auto control = std::make_shared<FenceControl>();
  auto references = gc::GcReferences::build(control);
  Fs f(64u << 20, 1u << 20, {}, references);
  control->sink = f.sink;
  control->refuse = qel_error::Error::coded(code::IO_UNAVAILABLE, "Meta unreachable");
  auto a = f.create("a");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(100, 1)));
  const auto from = std::chrono::steady_clock::now();
  auto failed = f.fs->fsync(f.ctx(), a.fh, false);
  const auto to = std::chrono::steady_clock::now();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), code::IO_UNAVAILABLE);
  EXPECT_TRUE(f.meta->requests.empty());
  // Whatever was dropped meanwhile reaches the server.
  ASSERT_TRUE(references->flush());
  {
    std::lock_guard g(control->mu);
    control->refuse.reset();
  }
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  EXPECT_EQ(f.head_bytes(a.id), pattern(100, 1));
  ASSERT_EQ(f.meta->requests.size(), 1u);
  const std::string name = "write:" + f.meta->requests[0].operation_id.str();
  std::lock_guard g(control->mu);
  ASSERT_EQ(control->retains.size(), 2u);
  for (const auto& r : control->retains) EXPECT_EQ(r.reference_id, name);
  EXPECT_EQ(std::count(control->released.begin(), control->released.end(), name), 0)
      << "the generation's name was released before its retry";
  const auto& first = control->retains[0].deadline;
  ASSERT_TRUE(first) << "the admission ran without the fsync's deadline";
  EXPECT_GE(*first, from + std::chrono::seconds(30));
  EXPECT_LE(*first, to + std::chrono::seconds(30));
  ASSERT_EQ(f.meta->commit_deadlines.size(), 1u);
  EXPECT_FALSE(f.meta->commit_deadlines[0]) << "the commit was sent under the fsync's deadline";
}

// Writes refused for good (by the server at publication, or by an expired
// reference admission while the commit was prepared) fail the inode's later
// writes until every writer has left; the next open discards them and
// writes again from the committed file.
TEST(DfsWriteUpload, RefusedWritesAreDiscardedByTheNextOpen) {
  const struct {
    const char* name;
    bool at_admission;
    qel_error::ErrorCode code;
  } cases[] = {{"refused publication", false, code::META_DFS_CONFLICT},
               {"expired admission", true, code::META_DFS_REFERENCE_ADMISSION_EXPIRED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tasks tasks;
    auto control = std::make_shared<FenceControl>();
    Fs f(64u << 20, 1u << 20, {&tasks}, gc::GcReferences::build(control));
    control->sink = f.sink;
    auto a = f.create("a");
    const Bytes kept = pattern(100, 1);
    ASSERT_TRUE(f.write(a.fh, 0, kept));
    ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
    const auto refusal = qel_error::Error::coded(c.code, "refused for the test");
    auto refuse = [&](bool on) {
      std::lock_guard g(control->mu);
      std::lock_guard m(f.meta->mu);
      (c.at_admission ? control->refuse : f.meta->refuse) =
          on ? std::optional(refusal) : std::nullopt;
    };
    refuse(true);
    ASSERT_TRUE(f.write(a.fh, 0, pattern(50, 2)));
    auto sync = f.fs->fsync(f.ctx(), a.fh, false);
    ASSERT_FALSE(sync);
    EXPECT_EQ(sync.error().code(), c.code);
    refuse(false);
    auto w = f.write(a.fh, 0, pattern(50, 2));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code(), c.code);
    (void)f.fs->release(f.ctx(), a.fh);
    auto again = f.fs->open(f.ctx(), a.ino, O_WRONLY);
    ASSERT_TRUE(again) << again.error().display();
    const Bytes tail = pattern(10, 3);
    ASSERT_TRUE(f.write(*again, 100, tail));
    ASSERT_TRUE(f.fs->fsync(f.ctx(), *again, false));
    Bytes expect = kept;
    expect.insert(expect.end(), tail.begin(), tail.end());
    EXPECT_EQ(f.head_bytes(a.id), expect);
  }
}

// At most `limit` uploads run; the next starts when one ends, in file order.
TEST(DfsWriteUpload, UploadsBeyondTheLimitWaitTheirTurn) {
  Tasks tasks;
  Fs f(64u << 20, 4096, {&tasks, 1});
  f.sink->local = true;
  auto a = f.create("a");
  const Bytes data = pattern(3 * 4096 + 100, 10);
  ASSERT_TRUE(f.write(a.fh, 0, data));
  EXPECT_EQ(tasks.spawned, 1);
  EXPECT_EQ(f.pipe().upload_counters().queued, 2u);
  EXPECT_EQ(tasks.run_all(), 3);
  EXPECT_EQ(f.sink->calls, 3);
  EXPECT_EQ(f.pipe().upload_counters().peak, 1u);
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  EXPECT_EQ(f.sink->calls, 4);  // only the open tail is stored at commit
  EXPECT_EQ(f.head_bytes(a.id), data);
}

// A transient failure is kept, reported to the writer once, not restarted in
// the background, and retried when a commit waits for the chunk; a sink that
// answers with the wrong number of receipts rejects the inode's writes.
TEST(DfsWriteUpload, FailedUploadsAreRetriedByTheCommitOrRejectTheInode) {
  {
    Tasks tasks;
    Fs f(64u << 20, 4096, {&tasks});
    auto a = f.create("a");
    f.sink->fail = true;
    ASSERT_TRUE(f.write(a.fh, 0, pattern(4096, 11)));
    EXPECT_EQ(tasks.run_all(), 1);
    auto w = f.write(a.fh, 4096, pattern(10, 12));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "chunk upload failed");
    ASSERT_TRUE(f.write(a.fh, 4096, pattern(10, 12)));
    EXPECT_EQ(tasks.run_all(), 0);
    auto sync = f.fs->fsync(f.ctx(), a.fh, false);
    ASSERT_FALSE(sync);
    EXPECT_EQ(f.meta->version_count(), 0u);
    f.sink->fail = false;
    ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
    Bytes expect = pattern(4096, 11);
    const Bytes tail = pattern(10, 12);
    expect.insert(expect.end(), tail.begin(), tail.end());
    EXPECT_EQ(f.head_bytes(a.id), expect);
  }
  {
    Tasks tasks;
    Fs f(64u << 20, 4096, {&tasks});
    f.sink->receipts_per_chunk = 2;
    auto a = f.create("a");
    ASSERT_TRUE(f.write(a.fh, 0, pattern(4096, 13)));
    EXPECT_EQ(tasks.run_all(), 1);
    for (int i = 0; i < 2; ++i) {
      auto w = f.write(a.fh, 4096, pattern(10, 14));
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message(), "native upload returned the wrong receipt count");
    }
    EXPECT_FALSE(f.fs->fsync(f.ctx(), a.fh, false));
    EXPECT_EQ(f.meta->version_count(), 0u);
  }
}

// A stored chunk whose receipt finds no metadata room (a commit being
// published holds more than every spare byte) waits for the room instead of
// refusing the inode's writes.
TEST(DfsWriteUpload, AReceiptWaitsForMetadataRoomInsteadOfRefusingTheInode) {
  Tasks tasks;
  Fs f(64u << 20, 4096, {&tasks});
  auto a = f.create("a");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(4096, 21)));
  auto held = f.pipe().metadata_budget()->reserve_publication_scratch(0, 1u << 20, 0);
  ASSERT_TRUE(held) << held.error().display();
  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held->reset();  // the commit's call ended
  });
  EXPECT_EQ(tasks.run_all(), 1);
  publisher.join();
  auto w = f.write(a.fh, 4096, pattern(10, 22));
  ASSERT_TRUE(w) << w.error().display();
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  Bytes expect = pattern(4096, 21);
  const Bytes tail = pattern(10, 22);
  expect.insert(expect.end(), tail.begin(), tail.end());
  EXPECT_EQ(f.head_bytes(a.id), expect);
}

// Sealed chunks awaiting publication are bounded node-wide: a writer that
// finds every descriptor taken publishes its own before it seals more.
TEST(DfsWriteUpload, UnpublishedChunksAreBoundedByTheDescriptorLimit) {
  Tasks tasks(true);
  Fs f(64u << 20, 4096, {&tasks, 8, std::chrono::milliseconds(20'000), 2});
  f.sink->local = true;
  auto a = f.create("a");
  const Bytes data = pattern(6 * 4096, 17);
  for (std::size_t at = 0; at < data.size(); at += 4096) {
    const Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                      data.begin() + static_cast<std::ptrdiff_t>(at + 4096));
    ASSERT_TRUE(f.write(a.fh, at, piece));
  }
  EXPECT_GE(f.meta->version_count(), 2u);
  EXPECT_LE(f.pipe().upload_counters().descriptor_peak, 2u);
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  EXPECT_EQ(f.head_bytes(a.id), data);
  EXPECT_EQ(f.pipe().upload_counters().descriptors, 0u);
}

// A commit waits for a running upload no longer than the call's deadline.
TEST(DfsWriteUpload, ACommitWaitsForARunningUploadUntilTheDeadline) {
  Tasks tasks;
  Fs f(64u << 20, 4096, {&tasks, 8, std::chrono::milliseconds(50)});
  f.sink->local = true;
  auto a = f.create("a");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(4096, 15)));
  auto late = f.fs->fsync(f.ctx(), a.fh, false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), code::IO_TIMEOUT);
  EXPECT_EQ(late.error().message(), "DFS upload deadline elapsed");
  EXPECT_EQ(tasks.run_all(), 1);
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  EXPECT_EQ(f.head_bytes(a.id), pattern(4096, 15));
}

}  // namespace
}  // namespace qel::node::vfs::dfs

namespace qel::node::vfs::dfs {
namespace {

// A change of attributes alone is synchronised without a new file version;
// once synchronised, neither fsync nor fdatasync sends anything more.
TEST(DfsWrite, AnAttributeOnlyChangeIsSynchronisedWithoutANewVersion) {
  Fs f;
  auto a = f.create("a");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(100, 16)));
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, true));
  ASSERT_EQ(f.meta->version_count(), 1u);
  types::SetAttrChanges same_size;
  same_size.size = 100;  // a truncate that changes only the times
  ASSERT_TRUE(f.fs->setattr(f.ctx(), a.ino, a.fh, same_size));
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, true));
  EXPECT_EQ(f.meta->version_count(), 1u);
  ASSERT_EQ(f.meta->syncs.size(), 1u);
  const auto& sync = f.meta->syncs[0];
  EXPECT_EQ(sync.inode_id, a.id);
  EXPECT_EQ(sync.metadata_delta.mode, qel::dfs::CommitMetadataMode::Full);
  EXPECT_TRUE(sync.metadata_delta.mtime_unix_ms.has_value());
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, true));
  EXPECT_EQ(f.meta->syncs.size(), 1u);
  EXPECT_EQ(f.meta->requests.size(), 1u);
  EXPECT_EQ(f.head_bytes(a.id), pattern(100, 16));
}

}  // namespace
}  // namespace qel::node::vfs::dfs

namespace qel::node::vfs::dfs {
namespace {

// Only plain writes to a local write session may be acknowledged before
// they run; synchronous, appending and read-only handles are not.
TEST(DfsWrite, QueuedAdmissionOnlyForPlainLocalWriters) {
  Fs f;
  auto a = f.create("a", O_RDWR);
  ASSERT_TRUE(f.fs->release(f.ctx(), a.fh));
  const std::vector<std::pair<std::int32_t, bool>> cases = {
      {O_WRONLY, true},
      {O_RDWR, true},
      {O_RDONLY, false},
      {O_WRONLY | O_APPEND, false},
      {O_WRONLY | O_DSYNC, false},
      {O_WRONLY | O_SYNC, false},
  };
  for (const auto& [flags, queued] : cases) {
    SCOPED_TRACE(flags);
    auto fh = f.fs->open(f.ctx(), a.ino, flags);
    ASSERT_TRUE(fh) << fh.error().display();
    EXPECT_EQ(f.fs->accepts_queued_writes(*fh), queued);
    EXPECT_EQ(f.fs->write_admission_mode(*fh), WriteAdmissionMode::Plain);
    ASSERT_TRUE(f.fs->release(f.ctx(), *fh));
  }
  EXPECT_FALSE(f.fs->accepts_queued_writes(9999));
}

}  // namespace
}  // namespace qel::node::vfs::dfs

namespace qel::node::vfs::dfs {
namespace {

// A range copy clones the committed layout of the source (its unpublished
// writes committed first) into the destination and commits at once: no
// chunk is stored, the destination grows, its own earlier writes stay.
TEST(DfsWrite, CopyFileRangeClonesTheCommittedSourceLayout) {
  Fs f(64u << 20, 4096);
  auto src = f.create("src", O_RDWR);
  auto dst = f.create("dst", O_RDWR);
  const Bytes source = pattern(10000, 18);
  ASSERT_TRUE(f.write(src.fh, 0, source));
  ASSERT_TRUE(f.write(dst.fh, 0, pattern(100, 19)));
  types::CopyFileRangeRequest copy{src.fh, 1000, dst.fh, 5000, 3000};
  auto n = f.fs->copy_file_range(f.ctx(), copy);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 3000u);
  Bytes expect = pattern(100, 19);
  expect.resize(5000, 0);
  expect.insert(expect.end(), source.begin() + 1000, source.begin() + 4000);
  EXPECT_EQ(f.head_bytes(dst.id), expect);
  EXPECT_EQ(f.head_bytes(src.id), source);
  const auto& cow = f.meta->requests.back();
  ASSERT_TRUE(cow.clone_source.has_value());
  EXPECT_TRUE(cow.chunk_receipts.empty());
  const int stored = f.sink->calls;  // the two files' own writes
  auto attrs = f.fs->getattr(f.ctx(), dst.ino, dst.fh);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->size, 8000u);
  // Nothing left to publish: fsync sends nothing.
  const auto sent = f.meta->requests.size();
  ASSERT_TRUE(f.fs->fsync(f.ctx(), dst.fh, true));
  EXPECT_EQ(f.meta->requests.size(), sent);
  // The length is cut at the source's end; at or past it nothing is copied.
  types::CopyFileRangeRequest tail{src.fh, 9000, dst.fh, 0, 5000};
  EXPECT_EQ(*f.fs->copy_file_range(f.ctx(), tail), 1000u);
  EXPECT_EQ(f.sink->calls, stored);  // clones store no chunk
  const auto versions = f.meta->version_count();
  types::CopyFileRangeRequest past{src.fh, 10000, dst.fh, 0, 10};
  EXPECT_EQ(*f.fs->copy_file_range(f.ctx(), past), 0u);
  EXPECT_EQ(f.meta->version_count(), versions);
}

// A lease within 5 s of its expiry is renewed before a commit or a range
// copy is sent under it; a failed renewal sends nothing.
TEST(DfsWrite, ADueLeaseIsRenewedBeforeACommitOrACopyIsSent) {
  Fs f(64u << 20, 4096);
  f.meta->lease_expiry = qel::clock::now_unix_ms(*qel::clock::system_clock()) + 1000;
  const std::uint64_t renewed = f.meta->lease_expiry + 60'000;
  auto src = f.create("src", O_RDWR);
  auto dst = f.create("dst", O_RDWR);
  auto c = f.create("c", O_RDWR);
  ASSERT_TRUE(f.write(src.fh, 0, pattern(5000, 1)));
  ASSERT_TRUE(f.fs->fsync(f.ctx(), src.fh, true));
  EXPECT_EQ(f.meta->renewals, 1);
  EXPECT_EQ(f.meta->requests.back().write_lease.expires_at_unix_ms, renewed);
  // The destination has nothing of its own to publish: the copy renews.
  auto n = f.fs->copy_file_range(f.ctx(), {src.fh, 0, dst.fh, 0, 1000});
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(f.meta->renewals, 2);
  EXPECT_TRUE(f.meta->requests.back().clone_source.has_value());
  EXPECT_EQ(f.meta->requests.back().write_lease.expires_at_unix_ms, renewed);
  ASSERT_TRUE(f.write(c.fh, 0, pattern(10, 2)));
  f.meta->renew_error = qel_error::Error::coded(code::META_DFS_CONFLICT, "write lease expired");
  const auto sent = f.meta->requests.size();
  auto failed = f.fs->fsync(f.ctx(), c.fh, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write lease expired");
  EXPECT_EQ(f.meta->requests.size(), sent);
  f.meta->renew_error.reset();
  ASSERT_TRUE(f.fs->fsync(f.ctx(), c.fh, true));
  EXPECT_EQ(f.head_bytes(c.id), pattern(10, 2));
}

TEST(DfsWrite, CopyFileRangeRefusals) {
  Fs f;
  auto a = f.create("a", O_RDWR);
  auto b = f.create("b", O_RDWR);
  ASSERT_TRUE(f.write(a.fh, 0, pattern(100, 20)));
  auto a_wo = f.fs->open(f.ctx(), a.ino, O_WRONLY);
  auto b_ro = f.fs->open(f.ctx(), b.ino, O_RDONLY);
  auto b_append = f.fs->open(f.ctx(), b.ino, O_WRONLY | O_APPEND);
  ASSERT_TRUE(a_wo && b_ro && b_append);
  struct Case {
    FileHandle source, destination;
    const char* message;
  };
  const std::vector<Case> cases = {
      {a.fh, a.fh, "same-inode COW range is unsupported"},
      {*a_wo, b.fh, "COW copy requires readable source and writable destination"},
      {a.fh, *b_ro, "COW copy requires readable source and writable destination"},
      {a.fh, *b_append, "COW requires local destination authority and committed source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = f.fs->copy_file_range(f.ctx(), {c.source, 0, c.destination, 0, 10});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(f.meta->version_count(), 0u);
}

}  // namespace
}  // namespace qel::node::vfs::dfs

namespace qel::node::vfs::dfs {
namespace {

// The receipt of a sync names the version the handle's writes are now in.
TEST(DfsWrite, FsyncReceiptNamesTheCommittedVersion) {
  Fs f;
  auto a = f.create("a");
  auto empty = f.fs->fsync_receipt(f.ctx(), a.fh, true);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->text, "");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(10, 21)));
  auto receipt = f.fs->fsync_receipt(f.ctx(), a.fh, false);
  ASSERT_TRUE(receipt) << receipt.error().display();
  ASSERT_TRUE(f.meta->head(a.id).has_value());
  EXPECT_EQ(receipt->text, f.meta->head(a.id)->version.id.str());
}

}  // namespace
}  // namespace qel::node::vfs::dfs

namespace qel::node::vfs::dfs {
namespace {

double metric(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + series.size() + 2);
}

// A write that finds the inode's state locked counts one contended wait and
// its time; the resource gauge shows the pipeline's limits and uploads.
TEST(DfsWrite, MetricsCountContendedStateLocksAndShowResources) {
  Fs f(64u << 20, 4096);
  qel_metrics::Registry registry;
  ASSERT_TRUE(f.pipe().register_metrics(registry));
  auto a = f.create("a");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(10, 22)));
  auto cell = f.pipe().table().get(a.id);
  ASSERT_TRUE(cell);
  std::future<Result<std::size_t>> blocked;
  {
    write_state::InodeWriteStateGuard held(cell);
    blocked = std::async(std::launch::async, [&] { return f.write(a.fh, 10, pattern(10, 23)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(blocked.get());
  ASSERT_TRUE(f.write(a.fh, 20, pattern(5000, 24)));  // seals one chunk
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  ASSERT_TRUE(f.pipe().writeback_pending());
  auto text = qel_metrics::encode_text(registry);
  ASSERT_TRUE(text);
  EXPECT_GE(metric(*text, "qel_dfs_inode_lock_contended_total"), 1);
  EXPECT_GE(metric(*text, "qel_dfs_inode_lock_wait_nanoseconds_total"), 1e6);
  EXPECT_EQ(metric(*text, "qel_dfs_native_write_resources{resource=\"upload_limit\"}"), 8);
  EXPECT_EQ(metric(*text, "qel_dfs_native_write_resources{resource=\"completed_uploads\"}"), 1);
  EXPECT_EQ(metric(*text, "qel_dfs_native_write_resources{resource=\"descriptors\"}"), 0);
}

}  // namespace
}  // namespace qel::node::vfs::dfs

namespace qel::node::vfs::dfs {
namespace {

// Unpublished data reads back over the committed bytes from wherever it is:
// an open builder, a sealed chunk still in memory, or, once its copy is in
// the store, through the sink.
TEST(DfsWrite, UnpublishedWritesOverlayTheCommittedBytes) {
  Tasks tasks;
  Fs f(64u << 20, 4096, {&tasks});
  f.sink->local = true;
  auto a = f.create("a");
  Bytes committed = pattern(10000, 25);
  ASSERT_TRUE(f.write(a.fh, 0, committed));
  tasks.run_all();
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  const Bytes fresh = pattern(5000, 26);
  ASSERT_TRUE(f.write(a.fh, 3000, fresh));  // one builder sealed, the tail open
  Bytes expect = committed;
  std::copy(fresh.begin(), fresh.end(), expect.begin() + 3000);
  auto read_back = [&] {
    Bytes buf = committed;
    auto r = f.pipe().overlay_unpublished(a.id, 0, buf);
    EXPECT_TRUE(r) << r.error().display();
    return buf;
  };
  EXPECT_EQ(read_back(), expect);  // builder and sealed body in memory
  EXPECT_EQ(f.sink->reads, 0);
  ASSERT_EQ(tasks.run_all(), 1);  // the sealed chunk is stored, its body let go
  EXPECT_EQ(read_back(), expect);
  EXPECT_GT(f.sink->reads, 0);
  Bytes middle(100);
  std::copy_n(committed.begin() + 2950, 100, middle.begin());
  ASSERT_TRUE(f.pipe().overlay_unpublished(a.id, 2950, middle));
  EXPECT_TRUE(std::equal(middle.begin(), middle.end(), expect.begin() + 2950));
}

}  // namespace
}  // namespace qel::node::vfs::dfs

// Background writeback as the node's tick drives it: what makes an inode
// due, the step that publishes due inodes, and the tick over a real write
// path with a clock the test moves.
namespace qel::node::vfs::dfs {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(DfsBackgroundWriteback, ReadinessFollowsDueInodesAndTheStepPublishesThem) {
  Fs f;
  auto wake = f.fs->pressure_notification();
  ASSERT_TRUE(wake);
  (void)wake->take();
  auto a = f.create("a");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(1000, 1)));
  EXPECT_TRUE(wake->take());  // every write step signals
  // An open writer that asked for nothing is not due.
  EXPECT_FALSE(*f.fs->writeback_ready());
  EXPECT_EQ(*f.fs->progress_writeback(), 0u);
  EXPECT_EQ(f.meta->version_count(), 0u);
  // The last writer left without a flush: due, and signalled.
  ASSERT_TRUE(f.fs->release(f.ctx(), a.fh));
  EXPECT_TRUE(wake->take());
  EXPECT_TRUE(*f.fs->writeback_ready());
  EXPECT_EQ(*f.fs->progress_writeback(), 1u);
  EXPECT_EQ(f.head_bytes(a.id), pattern(1000, 1));
  EXPECT_FALSE(*f.fs->writeback_ready());

  // A failed background commit is kept for the writers and the inode waits
  // out its retry delay (100 ms) before it is due again.
  auto b = f.create("b");
  auto other = f.fs->open(f.ctx(), b.ino, O_WRONLY);
  ASSERT_TRUE(other);
  ASSERT_TRUE(f.write(b.fh, 0, pattern(10, 2)));
  ASSERT_TRUE(f.fs->release(f.ctx(), b.fh));
  f.meta->refuse = qel_error::Error::coded(code::IO_UNAVAILABLE, "meta is down");
  // Still open through `other`: only the timer's request makes it due.
  EXPECT_FALSE(*f.fs->writeback_ready());
  auto failed = f.fs->writeback_pending();
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, 0u);
  EXPECT_FALSE(*f.fs->writeback_ready());
  f.meta->refuse.reset();
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(*f.fs->writeback_ready());
  EXPECT_EQ(*f.fs->progress_writeback(), 1u);
  EXPECT_EQ(f.head_bytes(b.id), pattern(10, 2));
  // The writer still holding the inode hears of the failure once.
  EXPECT_FALSE(f.write(*other, 0, pattern(1, 3)));
  EXPECT_TRUE(f.write(*other, 0, pattern(1, 3)));
}

TEST(DfsBackgroundWriteback, WithoutAWritePathThereIsNeverWork) {
  DistributedFsOptions o;
  o.node_id = "node-a";
  o.session_id = "s1";
  o.meta = std::make_shared<VersionedMeta>();
  DistributedFs fs(std::move(o));
  EXPECT_EQ(fs.pressure_notification(), nullptr);
  EXPECT_FALSE(*fs.writeback_ready());
  EXPECT_EQ(*fs.progress_writeback(), 0u);
  EXPECT_EQ(*fs.writeback_pending(), 0u);
}

TEST(DfsBackgroundWriteback, TheTickPublishesOnPressureAndOnItsTimer) {
  Tasks uploads(true);
  Fs f(64u << 20, 1u << 20, {&uploads});
  auto rt = qel::node::runtime::Runtime::create({}).value();
  qel_metrics::Registry reg;
  auto metrics = background::WritebackPassMetrics::register_in(reg).value();
  auto clock = std::make_shared<qel::clock::ManualClock>(
      std::chrono::system_clock::time_point{}, std::chrono::steady_clock::time_point{} + 1h);
  auto in = assembly::dfs_mount::background_tick_inputs(f.fs, 2000ms, metrics);
  ASSERT_TRUE(in.pressure);
  in.clock = clock;
  qel::runtime::ShutdownSender flag;
  std::promise<qel_error::Status> ended;
  asio::co_spawn(qel::runtime::unwrap(rt.handle().executor()),
                 background::run_dfs_background_tick(std::move(in), flag.subscribe()),
                 [&](std::exception_ptr, qel_error::Status s) { ended.set_value(s); });
  auto passes = [&](const char* trigger, const char* outcome) {
    return metrics.passes.with_labels({trigger, outcome}).get();
  };

  // A closed file is published on the write path's signal alone.
  auto a = f.create("a");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(5000, 4)));
  ASSERT_TRUE(f.fs->release(f.ctx(), a.fh));
  ASSERT_TRUE(eventually([&] { return f.meta->version_count() == 1; }));
  ASSERT_TRUE(eventually([&] { return passes("notify", "committed") == 1; }));
  EXPECT_EQ(f.head_bytes(a.id), pattern(5000, 4));

  // An open writer's bytes wait for the timer, which asks every inode.
  auto b = f.create("b");
  ASSERT_TRUE(f.write(b.fh, 0, pattern(300, 5)));
  ASSERT_TRUE(
      eventually([&] { return passes("notify", "skipped") + passes("notify", "idle") >= 1; }));
  EXPECT_EQ(f.meta->version_count(), 1u);
  EXPECT_EQ(passes("timer", "committed"), 0u);
  clock->advance(2s);
  ASSERT_TRUE(eventually([&] { return passes("timer", "committed") == 1; }));
  EXPECT_EQ(f.head_bytes(b.id), pattern(300, 5));
  // Nothing left: the next timer pass is idle.
  clock->advance(2s);
  ASSERT_TRUE(eventually([&] { return passes("timer", "idle") == 1; }));
  EXPECT_EQ(passes("notify", "error") + passes("timer", "error"), 0u);

  flag.set(true);
  auto done = ended.get_future();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  ASSERT_TRUE(f.fs->release(f.ctx(), b.fh));
}

}  // namespace
}  // namespace qel::node::vfs::dfs

// Metadata budget and mutation order as the write path sees them.
namespace qel::node::vfs::dfs {
namespace {

TEST(DfsWriteBudget, AWriterShortOfDescriptorsWaitsUntilACommitReleasesOne) {
  // One descriptor node-wide: a's open builder holds it.
  Fs f(64u << 20, 1u << 20, {nullptr, 8, std::chrono::milliseconds(20'000), 1});
  auto a = f.create("a");
  auto b = f.create("b");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(100, 1)));
  auto held = f.pipe().metadata_budget()->snapshot();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->descriptors, 1u);
  // The sink reserves nothing, so bytes are left: the count alone refuses.
  EXPECT_LT(held->descriptor_reserved_bytes, write_budget::kDescriptorLimitBytes);
  auto r = waits_until([&] { return f.write(b.fh, 0, pattern(200, 2)); },
                       [&] { ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false)); });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, 200u);
  auto after = f.pipe().metadata_budget()->snapshot();
  ASSERT_TRUE(after);
  EXPECT_GT(after->pressure_descriptor, 0u);
  EXPECT_EQ(after->descriptor_peak_count, 1u);
  ASSERT_TRUE(f.fs->fsync(f.ctx(), b.fh, false));
  EXPECT_EQ(f.head_bytes(b.id), pattern(200, 2));
  // Everything published: the leases and the commit scratch are back; only
  // the upload table's control bytes stay.
  auto idle = f.pipe().metadata_budget()->snapshot();
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->descriptors, 0u);
  EXPECT_EQ(idle->descriptor_bytes, 0u);
  EXPECT_EQ(idle->descriptor_reserved_bytes, 0u);
  EXPECT_EQ(idle->publication_scratch_reserved_bytes, 0u);
  EXPECT_EQ(idle->control_bytes, 8u * 8u);
}

// Writers of different inodes that need a new builder queue node-wide: a
// released descriptor goes to the writer that asked first.
TEST(DfsWriteBudget, WritersWaitingForABuilderAreAdmittedInArrivalOrder) {
  Fs f(64u << 20, 1u << 20, {nullptr, 8, std::chrono::milliseconds(20'000), 1});
  auto a = f.create("a");
  auto b = f.create("b");
  auto c = f.create("c");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(100, 1)));
  auto pressure = [&] {
    auto r = f.pipe().metadata_budget()->snapshot();
    return r ? r->pressure_descriptor : 0;
  };
  auto first = std::async(std::launch::async, [&] { return f.write(b.fh, 0, pattern(10, 2)); });
  // b is at the front of the queue once it asks for descriptor room.
  for (int i = 0; pressure() == 0 && i < 5000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(pressure(), 0u);
  auto second = std::async(std::launch::async, [&] { return f.write(c.fh, 0, pattern(10, 3)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = first.get();
  ASSERT_TRUE(r) << r.error().display();
  // b's builder now holds the only descriptor.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_TRUE(f.fs->fsync(f.ctx(), b.fh, false));
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto s = second.get();
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_TRUE(f.fs->fsync(f.ctx(), c.fh, false));
  EXPECT_EQ(f.head_bytes(c.id), pattern(10, 3));
}

TEST(DfsWriteBudget, SealedUploadsAndCommitsAccountTheirMetadata) {
  Tasks tasks(true);
  Fs f(64u << 20, 4096, {&tasks, 8, std::chrono::milliseconds(20'000), 1024});
  f.sink->local = true;
  auto a = f.create("a");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(3 * 4096 + 10, 3)));
  auto r = f.pipe().metadata_budget()->snapshot();
  ASSERT_TRUE(r);
  // Three sealed chunks and one open builder; each descriptor keeps four
  // times its actual size reserved.
  EXPECT_EQ(r->descriptors, 4u);
  EXPECT_GE(r->descriptor_reserved_bytes, 4 * r->descriptor_bytes);
  EXPECT_GT(r->descriptor_bytes, 3 * write_upload::kUploadFixedBytes);
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  EXPECT_EQ(f.head_bytes(a.id), pattern(3 * 4096 + 10, 3));
  r = f.pipe().metadata_budget()->snapshot();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->descriptors, 0u);
  EXPECT_EQ(r->descriptor_reserved_bytes, 0u);
  EXPECT_EQ(r->publication_scratch_reserved_bytes, 0u);
  EXPECT_GT(r->descriptor_peak_bytes, 3 * write_upload::kUploadFixedBytes);
}

TEST(DfsWriteTurns, TurnsAreGrantedInTheOrderTheyWereAsked) {
  Fs f;
  auto a = f.create("a");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(10, 1)));
  auto cell = f.pipe().table().get(a.id);
  ASSERT_TRUE(cell);
  auto queued = [&] {
    std::lock_guard g(cell->mu);
    return cell->state.tickets.size();
  };
  auto first = f.pipe().mutation_ticket_with_cleanup(cell, false);
  ASSERT_TRUE(first && *first);
  // The holder's thread gets no second ticket; writes on it say so.
  auto again = f.pipe().mutation_ticket_with_cleanup(cell, true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  auto nested = f.write(a.fh, 0, pattern(1, 1));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "native mutation ticket is missing");
  std::mutex mu;
  std::vector<int> granted;
  std::vector<std::thread> waiters;
  constexpr int kWaiters = 6;  // more than the first ring's 4 slots
  for (int i = 0; i < kWaiters; ++i) {
    const std::size_t before = queued();
    waiters.emplace_back([&, i] {
      auto t = f.pipe().mutation_ticket_with_cleanup(cell, i % 2 == 1);
      ASSERT_TRUE(t && *t);
      std::lock_guard g(mu);
      granted.push_back(i);
    });
    // Each waiter is queued before the next one asks.
    for (int spin = 0; queued() == before && spin < 5000; ++spin) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(queued(), before + 1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  {
    std::lock_guard g(mu);
    EXPECT_TRUE(granted.empty());
  }
  first->reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(granted, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // An idle inode holds no queue storage and no control bytes for it.
  EXPECT_EQ(queued(), 0u);
  {
    std::lock_guard g(cell->mu);
    EXPECT_EQ(cell->state.tickets.control_bytes(), 0u);
    EXPECT_EQ(cell->state.turn_holder, 0u);
  }
}

TEST(DfsWriteTurns, ConcurrentWritersOfOneInodeTakeWholeTurns) {
  Fs f(64u << 20, 4096);
  auto a = f.create("a");
  constexpr int kWriters = 4;
  constexpr std::size_t kLen = 3 * 4096 + 100;  // spans builders
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        auto w = f.write(a.fh, 0, pattern(kLen, static_cast<std::uint8_t>(i)));
        EXPECT_TRUE(w && *w == kLen);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  // One writer's bytes, whole: no write interleaved with another.
  const Bytes head = f.head_bytes(a.id);
  bool whole = false;
  for (int i = 0; i < kWriters; ++i) {
    whole = whole || head == pattern(kLen, static_cast<std::uint8_t>(i));
  }
  EXPECT_TRUE(whole);
}

TEST(DfsWriteTurns, TheCleanupFormIsGrantedAfterAdmissionClosed) {
  Fs f;
  auto a = f.create("a");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(500, 4)));
  auto cell = f.pipe().table().get(a.id);
  ASSERT_TRUE(cell);
  // A writer waiting behind a held turn sees the closure.
  std::optional<write_pipeline::WritePipeline::MutationTicket> holder;
  {
    auto t = f.pipe().mutation_ticket_with_cleanup(cell, true);
    ASSERT_TRUE(t && *t);
    holder.emplace(std::move(**t));
  }
  auto waiting = std::async(std::launch::async, [&] {
    auto t = f.pipe().mutation_ticket_with_cleanup(cell, false);
    return t ? std::string("granted") : t.error().message();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  f.pipe().close_admission();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "native write admission is closed");
  holder.reset();
  auto ordinary = f.pipe().mutation_ticket_with_cleanup(cell, false);
  ASSERT_FALSE(ordinary);
  EXPECT_EQ(ordinary.error().message(), "native write admission is closed");
  // Syncs and a writer's exit still run at shutdown.
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  EXPECT_EQ(f.head_bytes(a.id), pattern(500, 4));
  ASSERT_TRUE(f.fs->release(f.ctx(), a.fh));
}

TEST(DfsWriteBuilders, CapacityFollowsWhereAndHowMuchIsWritten) {
  constexpr std::uint64_t M4 = 4u << 20;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  using Last = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    const char* what;
    std::uint64_t position, remaining, length;
    Last last;
    std::uint64_t max, capacity;
  };
  const Case cases[] = {
      {"append at the end", 1u << 20, 100, 1u << 20, std::nullopt, M4, M4},
      {"write past the end", 5u << 20, 100, 1u << 20, std::nullopt, M4, M4},
      {"small rewrite", 0, 100, 1u << 20, std::nullopt, M4, 4096},
      {"rewrite of a page", 0, 4096, 1u << 20, std::nullopt, M4, 4096},
      {"next power of two", 0, 5000, 1u << 20, std::nullopt, M4, 8192},
      {"large rewrite", 0, 10u << 20, 64u << 20, std::nullopt, M4, M4},
      {"sequential rewrite doubles", 4096, 4096, 1u << 20, Last{{4096, 4096}}, M4, 8192},
      {"a larger write needs more", 4096, 1u << 20, 8u << 20, Last{{4096, 8192}}, M4, 1u << 20},
      {"doubling stops at the largest", 8192, 10, 8u << 20, Last{{8192, M4}}, M4, M4},
      {"doubling does not overflow", 8192, 10, 8u << 20, Last{{8192, kMax}}, M4, M4},
      {"a gap after the last write", 8193, 10, 1u << 20, Last{{8192, 8192}}, M4, 4096},
      {"largest below a page", 0, 10, 1u << 20, std::nullopt, 1024, 1024},
      {"largest not a power of two", 0, 5u << 19, 8u << 20, std::nullopt, 3u << 20, 3u << 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        write_pipeline::native_builder_capacity(c.position, c.remaining, c.length, c.last, c.max),
        c.capacity)
        << c.what;
  }
}

TEST(DfsWriteBuilders, SmallRewritesChargeSmallBuildersAndAppendsShareOne) {
  Fs f(64u << 20, 4u << 20);
  auto live = [&] { return f.pipe().budget().snapshot().live_bytes; };
  // Two small appends to an empty file share one builder of the largest size.
  auto a = f.create("a");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(100, 1)));
  ASSERT_TRUE(f.write(a.fh, 100, pattern(100, 2)));
  EXPECT_EQ(live(), 4u << 20);
  // A page rewritten inside a committed 1 MiB file gets a page; the write
  // that continues it gets twice that.
  auto b = f.create("b");
  ASSERT_TRUE(f.write(b.fh, 0, pattern(1u << 20, 3)));
  ASSERT_TRUE(f.fs->fsync(f.ctx(), b.fh, false));
  const std::uint64_t before = live();
  ASSERT_TRUE(f.write(b.fh, 0, pattern(4096, 4)));
  EXPECT_EQ(live() - before, 4096u);
  ASSERT_TRUE(f.write(b.fh, 4096, pattern(4096, 5)));
  EXPECT_EQ(live() - before, 4096u + 8192u);
  ASSERT_TRUE(f.fs->fsync(f.ctx(), b.fh, false));
  Bytes expect = pattern(1u << 20, 3);
  const Bytes p4 = pattern(4096, 4), p5 = pattern(4096, 5);
  std::copy(p4.begin(), p4.end(), expect.begin());
  std::copy(p5.begin(), p5.end(), expect.begin() + 4096);
  EXPECT_EQ(f.head_bytes(b.id), expect);
}

TEST(DfsWriteBuilders, OneInodeKeepsToItsShareOfTheDirtyBudget) {
  // Two inodes with writers share 64 MiB: 32 MiB each.
  Fs f(64u << 20, 4u << 20);
  auto a = f.create("a");
  auto b = f.create("b");
  ASSERT_TRUE(f.write(b.fh, 0, pattern(10, 1)));
  const Bytes big = pattern(40u << 20, 2);
  ASSERT_EQ(*f.write(a.fh, 0, big), big.size());
  // Past its share the writer published its own bytes to go on.
  EXPECT_GE(f.meta->version_count(), 1u);
  EXPECT_LE(f.pipe().budget().snapshot().peak_bytes, (32u << 20) + (4u << 20));
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  EXPECT_EQ(f.head_bytes(a.id), big);
}

TEST(DfsWriteTurns, AnEmptyWriteTakesItsTurnAndSyncsWhenAsked) {
  Fs f;
  auto a = f.create("a");
  auto dsync = f.fs->open(f.ctx(), a.ino, O_WRONLY | O_DSYNC);
  ASSERT_TRUE(dsync) << dsync.error().display();
  ASSERT_TRUE(f.write(a.fh, 0, pattern(300, 1)));
  auto cell = f.pipe().table().get(a.id);
  ASSERT_TRUE(cell);
  auto sequences = [&] {
    std::lock_guard g(cell->mu);
    return std::pair{cell->state.last_write_sequence, cell->state.accepted_write_sequence};
  };
  const auto seq = sequences();
  // On a plain handle: nothing changes and nothing is committed.
  ASSERT_EQ(*f.write(a.fh, 10, Bytes{}), 0u);
  EXPECT_EQ(sequences(), seq);
  EXPECT_EQ(f.meta->version_count(), 0u);
  // It waits behind a held turn like any write.
  std::optional<write_pipeline::WritePipeline::MutationTicket> holder;
  {
    auto t = f.pipe().mutation_ticket_with_cleanup(cell, false);
    ASSERT_TRUE(t && *t);
    holder.emplace(std::move(**t));
  }
  auto r = waits_until([&] { return f.write(*dsync, 0, Bytes{}); }, [&] { holder.reset(); });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, 0u);
  // The O_DSYNC handle's empty write committed the earlier write.
  EXPECT_EQ(sequences(), seq);
  EXPECT_EQ(f.head_bytes(a.id), pattern(300, 1));
}

TEST(DfsWriteTurns, ASizeChangePublishesAPreparedCommitFirst) {
  Fs f;
  auto a = f.create("a");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(5000, 1)));
  f.meta->lose_replies = 1;
  ASSERT_FALSE(f.fs->fsync(f.ctx(), a.fh, false));
  ASSERT_EQ(f.meta->requests.size(), 1u);
  // The commit left in doubt is re-sent, unchanged, before the truncation.
  SetAttrChanges cut;
  cut.size = 1000;
  ASSERT_TRUE(f.fs->setattr(f.ctx(), a.ino, a.fh, cut));
  ASSERT_EQ(f.meta->requests.size(), 2u);
  EXPECT_EQ(f.meta->requests[1], f.meta->requests[0]);
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  const Bytes written = pattern(5000, 1);
  EXPECT_EQ(f.head_bytes(a.id), Bytes(written.begin(), written.begin() + 1000));
  // A refused commit refuses the size changes after it.
  ASSERT_TRUE(f.write(a.fh, 0, pattern(10, 2)));
  f.meta->refuse = qel_error::Error::coded(code::META_DFS_CONFLICT, "conflict");
  ASSERT_FALSE(f.fs->fsync(f.ctx(), a.fh, false));
  auto refused = f.fs->setattr(f.ctx(), a.ino, a.fh, cut);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), code::META_DFS_CONFLICT);
}

TEST(DfsWrite, ClearingPrivilegesAtOpenKeepsSizeAndMtime) {
  Fs f;
  auto c = f.fs->create(f.ctx(), 1, "s", 06755, O_WRONLY);
  ASSERT_TRUE(c) << c.error().display();
  const InodeId id = *f.fs->inode_map().inode_id(c->entry.inode);
  ASSERT_TRUE(f.write(c->handle, 0, pattern(700, 1)));
  ASSERT_TRUE(f.fs->fsync(f.ctx(), c->handle, true));
  const auto committed = f.meta->get_inode(id);
  ASSERT_TRUE(committed);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto fh = f.fs->open_with_options(f.ctx(), c->entry.inode, O_WRONLY, true);
  ASSERT_TRUE(fh) << fh.error().display();
  EXPECT_EQ(f.fs->getattr(f.ctx(), c->entry.inode, std::nullopt)->size, 700u);
  // Only the mode change (and its ctime) is published, without a version.
  ASSERT_TRUE(f.fs->fsync(f.ctx(), *fh, true));
  EXPECT_EQ(f.meta->version_count(), 1u);
  ASSERT_EQ(f.meta->syncs.size(), 1u);
  const auto& delta = f.meta->syncs.back().metadata_delta;
  EXPECT_TRUE(delta.kill_suidgid);
  EXPECT_EQ(delta.mtime_unix_ms, committed->attributes.mtime_unix_ms);
  EXPECT_NE(delta.ctime_unix_ms, committed->attributes.ctime_unix_ms);
}

using CollectedSpans = qel_tracing::testing::CollectedSpans;

TEST(DfsWriteTrace, CommitsTraceTheirPreparationAndPublication) {
  // The process has one dispatcher, installed once and kept (a repeated
  // run finds it in place).
  static CollectedSpans* const collected = [] {
    auto owned = std::make_unique<CollectedSpans>();
    CollectedSpans* raw = owned.get();
    auto provider = std::make_shared<qel_tracing::TracerProvider>(
        qel_tracing::Sampler(1.0), qel_tracing::Resource{}, std::move(owned));
    return qel_tracing::install_dispatcher(provider) ? raw : nullptr;
  }();
  ASSERT_NE(collected, nullptr);
  (void)collected->take();
  std::vector<qel_tracing::SpanData> spans;
  {
    Fs f;
    auto a = f.create("a", O_RDWR);
    ASSERT_TRUE(f.write(a.fh, 0, pattern(5000, 1)));
    // A read of bytes still in an open builder copies them out.
    std::vector<std::uint8_t> buf(100);
    ASSERT_TRUE(f.pipe().overlay_unpublished(a.id, 10, buf));
    f.meta->lose_replies = 1;
    ASSERT_FALSE(f.fs->fsync(f.ctx(), a.fh, true));
    ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, true));
    spans = collected->take();
  }
  auto text = [](const qel_tracing::SpanData& s, const char* key) -> std::string {
    for (const auto& [k, v] : s.attributes) {
      if (k == key) {
        if (auto* t = std::get_if<std::string>(&v)) return *t;
        if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
        if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
      }
    }
    return "<none>";
  };
  auto named = [&](const char* name) {
    std::vector<const qel_tracing::SpanData*> out;
    for (const auto& s : spans) {
      if (s.name == name) out.push_back(&s);
    }
    return out;
  };
  auto child_of = [](const qel_tracing::SpanData* c, const qel_tracing::SpanData* p) {
    return c->context.trace_id == p->context.trace_id && c->parent_span_id == p->context.span_id;
  };
  auto copies = named("node.dfs.write_buffer.read_snapshot_copy");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(text(*copies[0], "bytes"), "100");
  // The first attempt prepared and lost its reply; the second re-sent it.
  auto commits = named("node.dfs.commit");
  ASSERT_EQ(commits.size(), 2u);
  for (const auto* c : commits) {
    EXPECT_EQ(text(*c, "reason"), "fsync");
    // A sync holds the inode's turn, under which every operation runs.
    EXPECT_EQ(text(*c, "wait_for_operation"), "false");
  }
  EXPECT_EQ(text(*commits[0], "branch"), "new_prepare");
  EXPECT_EQ(text(*commits[1], "branch"), "pending_reuse");
  auto prepares = named("node.dfs.commit.prepare");
  ASSERT_EQ(prepares.size(), 1u);
  EXPECT_TRUE(child_of(prepares[0], commits[0]));
  for (const auto& [key, value] :
       std::vector<std::pair<const char*, const char*>>{{"reason", "fsync"},
                                                        {"logical_length", "5000"},
                                                        {"dirty_bytes", "5000"},
                                                        {"staged_chunks", "1"},
                                                        {"staged_bytes", "5000"},
                                                        {"unique_chunks", "1"},
                                                        {"unique_bytes", "5000"},
                                                        {"receipts", "1"}}) {
    EXPECT_EQ(text(*prepares[0], key), value) << key;
  }
  auto puts = named("node.dfs.commit.put_batch");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_TRUE(child_of(puts[0], prepares[0]));
  EXPECT_EQ(text(*puts[0], "chunks"), "1");
  EXPECT_EQ(text(*puts[0], "bytes"), "5000");
  auto publishes = named("node.dfs.commit.publish");
  ASSERT_EQ(publishes.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(child_of(publishes[i], commits[i]));
    EXPECT_EQ(text(*publishes[i], "branch"), text(*commits[i], "branch"));
    EXPECT_EQ(text(*publishes[i], "file_length"), "5000");
    EXPECT_EQ(text(*publishes[i], "chunks"), "1");
    EXPECT_EQ(text(*publishes[i], "metadata_mode"), "Full");
    EXPECT_EQ(text(*publishes[i], "operation_id"), text(*publishes[0], "operation_id"));
  }
}

TEST(DfsWriteAsyncTurn, WaitersAreServedInTheOrderTheyAsked) {
  Fs f;
  auto a = f.create("a");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(10, 1)));
  auto cell = f.pipe().table().get(a.id);
  ASSERT_TRUE(cell && cell->async_turn);
  auto& turn = *cell->async_turn;
  auto first = turn.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(turn.try_acquire());
  std::vector<int> order;
  std::deque<write_state::AsyncTurn::Permit> held;
  for (int i = 0; i < 3; ++i) {
    turn.acquire([&, i](write_state::AsyncTurn::Permit p) {
      order.push_back(i);
      held.push_back(std::move(p));
    });
  }
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(turn.waiting(), 3u);
  first.reset();
  EXPECT_EQ(order, (std::vector<int>{0}));
  // Nobody jumps the queue while the turn passes on.
  EXPECT_FALSE(turn.try_acquire());
  // Releasing twice passes the turn on once.
  held[0].release();
  held[0].release();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  held[1].release();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(turn.waiting(), 0u);
  EXPECT_FALSE(turn.try_acquire());
  held[2].release();
  EXPECT_TRUE(turn.try_acquire());
}

TEST(DfsWriteAsyncTurn, TasksHoldTheTurnAcrossWaitsWithoutBlockingTheirThread) {
  // One thread runs every task: a waiter that blocked it would stop the
  // holder's timer, and with it every task.
  asio::io_context io;
  auto turn = write_state::AsyncTurn::create();
  int inside = 0;
  int most = 0;
  std::vector<int> order;
  auto task = [&](int i) -> asio::awaitable<void> {
    auto permit = co_await write_state::acquire_async(turn);
    ++inside;
    most = std::max(most, inside);
    order.push_back(i);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
    --inside;
  };
  for (int i = 0; i < 4; ++i) asio::co_spawn(io, task(i), asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(turn->try_acquire());
}

}  // namespace
}  // namespace qel::node::vfs::dfs

namespace qel::node::vfs::dfs {
namespace {

using write_pipeline::CommitReason;

// Holds every chunk put at its start until opened: a commit stops in its
// preparation.
struct PutGate {
  static std::shared_ptr<PutGate> install(MemorySink& sink) {
    auto gate = std::make_shared<PutGate>();
    sink.before_put = [gate] {
      std::unique_lock g(gate->mu);
      gate->entered = true;
      gate->cv.notify_all();
      gate->cv.wait(g, [&] { return gate->opened; });
    };
    return gate;
  }
  bool await_entered() {
    std::unique_lock g(mu);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return entered; });
  }
  void open() {
    std::lock_guard g(mu);
    opened = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool opened = false;
};

std::size_t request_count(VersionedMeta& meta) {
  std::lock_guard g(meta.mu);
  return meta.requests.size();
}

TEST(DfsWriteOperations, AnOperationHoldsOffBackgroundCommitsAndWakesWaitersWhenItEnds) {
  Fs f;
  auto a = f.create("a");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(5000, 1)));
  auto cell = f.pipe().table().get(a.id);
  ASSERT_TRUE(cell);
  std::optional<write_state::InodeOperationGuard> held;
  {
    auto op = f.pipe().begin_inode_operation(cell);
    ASSERT_TRUE(op) << op.error().display();
    held.emplace(std::move(*op));
  }
  // Background work skips the inode and does not count it as due.
  auto skipped = f.pipe().commit_inode(a.id, CommitReason::Background);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
  auto pass = f.pipe().writeback_pending();
  ASSERT_TRUE(pass);
  EXPECT_EQ(*pass, 0u);
  EXPECT_FALSE(*f.pipe().writeback_ready());
  EXPECT_EQ(request_count(*f.meta), 0u);
  // Its end makes the inode due again and wakes writeback.
  const auto seen = f.pipe().notifier().generation();
  held.reset();
  EXPECT_GT(f.pipe().notifier().generation(), seen);
  EXPECT_TRUE(*f.pipe().writeback_ready());
  // A second operation and a commit that does not hold the operation each
  // wait until the one before them ends.
  {
    auto op = f.pipe().begin_inode_operation(cell);
    ASSERT_TRUE(op);
    held.emplace(std::move(*op));
  }
  auto second =
      waits_until([&] { return f.pipe().begin_inode_operation(cell); }, [&] { held.reset(); });
  ASSERT_TRUE(second) << second.error().display();
  held.emplace(std::move(*second));
  auto committed = waits_until([&] { return f.pipe().commit_inode(a.id, CommitReason::NodeDrain); },
                               [&] { held.reset(); });
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_TRUE(*committed);
  EXPECT_EQ(f.head_bytes(a.id), pattern(5000, 1));
}

TEST(DfsWriteOperations, ACommitWaitsForARunningOperationUntilItsDeadline) {
  UploadSetup quick;
  quick.wait_limit = std::chrono::milliseconds(300);
  Fs f(64u << 20, 1u << 20, quick);
  auto a = f.create("a");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(5000, 1)));
  auto cell = f.pipe().table().get(a.id);
  ASSERT_TRUE(cell);
  auto in_flight = [&] {
    std::lock_guard g(cell->mu);
    return std::pair{cell->state.in_flight && cell->state.in_flight->request.has_value(),
                     cell->state.commit_running};
  };
  {
    // Before its turn: only a caller that holds the operation goes on.
    auto op = f.pipe().begin_inode_operation(cell);
    ASSERT_TRUE(op);
    auto waited = f.pipe().commit_inode(a.id, CommitReason::Fsync);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().code(), code::IO_TIMEOUT);
    EXPECT_EQ(waited.error().message(), "DFS commit turn deadline elapsed");
    EXPECT_EQ(request_count(*f.meta), 0u);
    auto holder = f.pipe().commit_inode(a.id, CommitReason::Fsync, true);
    ASSERT_TRUE(holder && *holder) << (holder ? "nothing" : holder.error().display());
  }
  EXPECT_EQ(f.head_bytes(a.id), pattern(5000, 1));
  // After its preparation: an operation may begin while the commit is
  // being prepared; the prepared commit then waits for it, and when the
  // deadline passes it stays prepared for the next attempt, unsent.
  ASSERT_TRUE(f.write(a.fh, 5000, pattern(10, 2)));
  auto gate = PutGate::install(*f.sink);
  auto commit = std::async(std::launch::async,
                           [&] { return f.pipe().commit_inode(a.id, CommitReason::Fsync); });
  ASSERT_TRUE(gate->await_entered());
  std::optional<write_state::InodeOperationGuard> held;
  {
    auto op = f.pipe().begin_inode_operation(cell);
    ASSERT_TRUE(op) << op.error().display();
    held.emplace(std::move(*op));
  }
  gate->open();
  auto late = commit.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), code::IO_TIMEOUT);
  EXPECT_EQ(late.error().message(), "DFS prepared commit deadline elapsed before send");
  EXPECT_EQ(in_flight(), std::pair(true, false));
  EXPECT_EQ(request_count(*f.meta), 1u);
  held.reset();
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  EXPECT_EQ(request_count(*f.meta), 2u);
  Bytes all = pattern(5000, 1);
  const Bytes tail = pattern(10, 2);
  all.insert(all.end(), tail.begin(), tail.end());
  EXPECT_EQ(f.head_bytes(a.id), all);
}

// A commit prepared but kept unsent (its deadline passed while an operation
// ran) is sent before its writer leaves, or before a handle collects its
// errors. A writer whose send fails still leaves and hears of the failure;
// the commit stays in flight and is re-sent unchanged.
TEST(DfsWriteOperations, APreparedCommitIsSentBeforeAWriterLeavesOrCollectsErrors) {
  const struct {
    const char* name;
    bool close;
    bool lose_reply;
  } cases[] = {{"close", true, false},
               {"close whose send fails", true, true},
               {"error collection", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadSetup quick;
    quick.wait_limit = std::chrono::milliseconds(300);
    Fs f(64u << 20, 1u << 20, quick);
    auto a = f.create("a");
    const Bytes data = pattern(5000, 1);
    ASSERT_TRUE(f.write(a.fh, 0, data));
    auto cell = f.pipe().table().get(a.id);
    ASSERT_TRUE(cell);
    auto gate = PutGate::install(*f.sink);
    auto commit = std::async(std::launch::async,
                             [&] { return f.pipe().commit_inode(a.id, CommitReason::Fsync); });
    ASSERT_TRUE(gate->await_entered());
    {
      auto op = f.pipe().begin_inode_operation(cell);
      ASSERT_TRUE(op) << op.error().display();
      gate->open();
      auto late = commit.get();
      ASSERT_FALSE(late);
      ASSERT_EQ(late.error().code(), code::IO_TIMEOUT);
    }
    ASSERT_EQ(request_count(*f.meta), 0u);
    if (c.lose_reply) {
      std::lock_guard g(f.meta->mu);
      f.meta->lose_replies = 1;
    }
    if (c.close) {
      auto closed = f.fs->release(f.ctx(), a.fh);
      EXPECT_EQ(closed.has_value(), !c.lose_reply);
      if (!closed) {
        EXPECT_EQ(closed.error().message(), "reply lost");
      }
      std::lock_guard g(cell->mu);
      EXPECT_EQ(cell->state.writers, 0u);
    } else {
      auto handle = f.fs->handles().get(a.fh);
      ASSERT_TRUE(handle);
      auto session = handle->state.write->session;
      ASSERT_TRUE(f.pipe().observe_handle_error(*handle, session));
    }
    ASSERT_EQ(request_count(*f.meta), 1u);
    if (c.lose_reply) {
      auto resent = f.pipe().commit_inode(a.id, CommitReason::NodeDrain);
      ASSERT_TRUE(resent && *resent);
      ASSERT_EQ(request_count(*f.meta), 2u);
      EXPECT_EQ(f.meta->requests[1], f.meta->requests[0]);
    }
    EXPECT_EQ(f.head_bytes(a.id), data);
  }
}

// A state is idle only when nothing waits for or holds the inode's turn:
// until then it stays listed for background work and counts as local write
// activity.
TEST(DfsWriteTurns, AStateWhoseTurnIsHeldIsNotIdle) {
  Fs f;
  auto a = f.create("a");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(100, 1)));
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, true));
  ASSERT_TRUE(f.fs->release(f.ctx(), a.fh));
  auto cell = f.pipe().table().get(a.id);
  ASSERT_TRUE(cell);
  auto listed = [&] {
    for (const auto& p : f.pipe().table().pending_write_states())
      if (p == cell) return true;
    return false;
  };
  EXPECT_FALSE(listed());
  EXPECT_FALSE(*f.fs->local_write_activity(a.id));
  {
    auto turn = f.pipe().mutation_ticket_with_cleanup(cell, true);
    ASSERT_TRUE(turn && *turn);
    EXPECT_TRUE(listed());
    EXPECT_TRUE(*f.fs->local_write_activity(a.id));
  }
  EXPECT_FALSE(*f.fs->local_write_activity(a.id));
  EXPECT_FALSE(listed());
}

TEST(DfsWriteOperations, AttributeChangesTakeTheirTurnAfterTheWritesBeforeThem) {
  Fs f;
  auto a = f.create("a");
  ASSERT_TRUE(f.write(a.fh, 0, pattern(5000, 1)));
  auto cell = f.pipe().table().get(a.id);
  ASSERT_TRUE(cell);
  SetAttrChanges chmod;
  chmod.mode = 0600;
  SetAttrChanges cut;
  cut.size = 3000;
  SetAttrChanges cut_by_path;
  cut_by_path.size = 2000;
  const struct {
    const char* name;
    SetAttrChanges changes;
    bool with_handle;
  } cases[] = {{"chmod", chmod, false},
               {"truncate through the handle", cut, true},
               {"truncate by path", cut_by_path, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A write in progress holds the turn.
    auto turn = f.pipe().mutation_ticket_with_cleanup(cell, false);
    ASSERT_TRUE(turn && *turn);
    auto changed = waits_until(
        [&] {
          return f.fs->setattr(f.ctx(), a.ino, c.with_handle ? std::optional(a.fh) : std::nullopt,
                               c.changes);
        },
        [&] { turn->reset(); });
    ASSERT_TRUE(changed) << changed.error().display();
  }
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  const Bytes written = pattern(5000, 1);
  EXPECT_EQ(f.head_bytes(a.id), Bytes(written.begin(), written.begin() + 2000));
}

TEST(DfsWriteOperations, WritesGoOnWhileACommitIsPreparedAndSendAPreparedOneFirst) {
  Fs f;
  auto a = f.create("a");
  const Bytes first = pattern(5000, 1);
  ASSERT_TRUE(f.write(a.fh, 0, first));
  auto gate = PutGate::install(*f.sink);
  auto background = std::async(
      std::launch::async, [&] { return f.pipe().commit_inode(a.id, CommitReason::Background); });
  ASSERT_TRUE(gate->await_entered());
  // The commit froze the first write; the next one goes into fresh extents
  // at once.
  const Bytes second = pattern(10, 2);
  ASSERT_TRUE(f.write(a.fh, 5000, second));
  {
    std::lock_guard g(f.meta->mu);
    f.meta->lose_replies = 1;
  }
  gate->open();
  auto sent = background.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), code::IO_UNAVAILABLE);
  ASSERT_EQ(request_count(*f.meta), 1u);
  EXPECT_EQ(f.meta->requests[0].file_version.length, 5000u);
  // A write that meets the commit left in doubt sends it, unchanged, before
  // its own bytes are taken.
  const Bytes third = pattern(7, 3);
  ASSERT_TRUE(f.write(a.fh, 5010, third));
  ASSERT_EQ(request_count(*f.meta), 2u);
  EXPECT_EQ(f.meta->requests[1], f.meta->requests[0]);
  EXPECT_EQ(f.head_bytes(a.id), first);
  ASSERT_TRUE(f.fs->fsync(f.ctx(), a.fh, false));
  Bytes all = first;
  all.insert(all.end(), second.begin(), second.end());
  all.insert(all.end(), third.begin(), third.end());
  EXPECT_EQ(f.head_bytes(a.id), all);
}

}  // namespace
}  // namespace qel::node::vfs::dfs
