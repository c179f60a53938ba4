// The asynchronous read entry of the DFS backend, on a runtime of its own:
// a read whose handle is released before it runs, a read whose version
// cannot be loaded and a read whose runtime goes down before it runs all
// complete their target exactly once, with the error; reads without a
// runtime are left to the synchronous path; a newer view waiting for its
// retry is retried before the read.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "lib/clock/clock.h"
#include "src/node/gc/references.h"
#include "src/node/read/engine/engine.h"
#include "src/node/runtime/runtime.h"
#include "src/node/vfs/dfs/backend.h"
#include "src/node/vfs/dfs/meta_port/meta_port.h"
#include "src/runtime/executor/executor_asio.h"
#include "tests/dfs_backend/fake_meta.h"
#include "tests/dfs_read_path/no_peers.h"

namespace qel::node::vfs::dfs {
namespace {

namespace rd = qel::node::read::engine;
using namespace std::chrono_literals;

using NoPeers = qel::node::vfs::dfs::testing::NoPeers;

// Files named "versioned" name a head version the server cannot load.
class Meta : public testing::FakeMeta {
 public:
  Result<qel::dfs::InodeRecord> get_inode(const qel::dfs::InodeId& id) override {
    auto r = FakeMeta::get_inode(id);
    if (r && id == versioned) r->head_version_id = qel::dfs::FileVersionId("fv-missing");
    return r;
  }
  qel::dfs::InodeId versioned;
};

// Pins succeed unless refused.
class Pins final : public gc::GcControl {
 public:
  Status retain(const std::string&, const std::string&,
                const std::optional<std::string>&) override {
    if (refuse.load()) return qel_error::fail(qel_error::code::IO_UNAVAILABLE, "pin refused");
    return {};
  }
  Status retain_fenced(const std::string& r, const std::string& i,
                       const std::optional<std::string>& v) override {
    return retain(r, i, v);
  }
  Status release(const std::vector<std::string>&) override { return {}; }
  Result<gc::CollectReply> collect(std::uint64_t, std::vector<qel::dfs::ChunkObject>) override {
    return gc::CollectReply{};
  }
  Result<gc::CollectReply> collect_batch(std::uint64_t,
                                         std::vector<qel::dfs::ChunkObject>) override {
    return gc::CollectReply{};
  }
  std::atomic<bool> refuse{false};
};

// Records every completion.
struct Target final : ReadCompletionTarget {
  void complete(Result<SharedBytes> data) override {
    std::lock_guard g(mu);
    outcomes.push_back(std::move(data));
    cv.notify_all();
  }
  Result<SharedBytes> wait() {
    std::unique_lock g(mu);
    EXPECT_TRUE(cv.wait_for(g, 10s, [&] { return !outcomes.empty(); }));
    if (outcomes.empty()) return std::unexpected(qel_error::Error::coded({}, "no completion"));
    return outcomes.front();
  }
  std::size_t count() {
    std::lock_guard g(mu);
    return outcomes.size();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Result<SharedBytes>> outcomes;
};

struct Fixture {
  // `pins`: opened versions are pinned through `pins`.
  explicit Fixture(bool with_pins = false) {
    DistributedFsOptions o;
    o.node_id = "node-a";
    o.session_id = "s1";
    o.meta = meta;
    if (with_pins) o.gc_references = gc::GcReferences::build(pins);
    o.read_engine = std::make_shared<const rd::DfsReadEngine>(rd::DfsReadEngine::create(
        "default", "node-a", nullptr, nullptr, std::make_shared<NoPeers>(), {}));
    fs = std::make_shared<DistributedFs>(std::move(o));
    const qel::dfs::InodeId root(std::string("1"));
    empty = *fs->backend_inode(meta->add(root, "empty", qel::dfs::InodeKind::File{}));
    meta->versioned = meta->add(root, "versioned", qel::dfs::InodeKind::File{});
    versioned = *fs->backend_inode(meta->versioned);
  }
  FileHandle open(BackendInode ino) {
    auto fh = fs->open(CallerContext{}, ino, O_RDONLY);
    EXPECT_TRUE(fh) << fh.error().display();
    return fh.value_or(0);
  }
  // Runs `step` on a worker of `rt`, where a runtime is current.
  template <typename F>
  auto on_runtime(F step) {
    std::promise<std::invoke_result_t<F&>> done;
    auto fut = done.get_future();
    asio::post(qel::runtime::unwrap(rt.handle().executor()), [&] { done.set_value(step()); });
    return fut.get();
  }
  qel::node::runtime::Runtime rt = *qel::node::runtime::Runtime::create({.workers = 1});
  std::shared_ptr<Meta> meta = std::make_shared<Meta>();
  std::shared_ptr<Pins> pins = std::make_shared<Pins>();
  std::shared_ptr<DistributedFs> fs;
  BackendInode empty = 0;
  BackendInode versioned = 0;
};

Result<bool> start(Fixture& f, FileHandle fh, std::shared_ptr<Target> target) {
  return f.fs->read_reply_async(f.fs, CallerContext{}, fh, 0, 4096,
                                std::chrono::steady_clock::now() + 5s, std::move(target));
}

TEST(DfsAsyncReadEntry, ReadsCompleteThroughTheTargetOnce) {
  Fixture f;
  ASSERT_TRUE(f.fs->supports_async_reads());
  struct Case {
    const char* name;
    bool versioned;
    bool release_first;  // released after the read started, before it ran
    const char* error;   // empty: success
  };
  const Case cases[] = {
      {"an empty file reads nothing", false, false, ""},
      {"a released handle refuses delivery", false, true, "DFS file handle is no longer open"},
      {"a version that cannot be loaded", true, false, "no versions in the fake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileHandle fh = f.open(c.versioned ? f.versioned : f.empty);
    auto target = std::make_shared<Target>();
    auto started = f.on_runtime([&] {
      auto s = start(f, fh, target);
      // The read's task runs only after this step returns.
      if (c.release_first) {
        EXPECT_TRUE(f.fs->release(CallerContext{}, fh));
      }
      return s;
    });
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_TRUE(*started);
    auto out = target->wait();
    if (*c.error == '\0') {
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_TRUE(out->empty());
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.error);
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(target->count(), 1u);
    if (!c.release_first) {
      EXPECT_TRUE(f.fs->release(CallerContext{}, fh));
    }
  }
}

// A newer committed view that could not be pinned waits on the handle; once
// its retry is due, the read publishes it first and reads that version
// (here one the server cannot load), not the view the handle opened.
TEST(DfsAsyncReadEntry, APendingViewIsRetriedBeforeTheRead) {
  Fixture f(true);
  const FileHandle fh = f.open(f.empty);
  const auto id = *f.fs->inode_map().inode_id(f.empty);
  auto newer = f.meta->inode(id);
  newer.revision += 1;
  newer.head_version_id = qel::dfs::FileVersionId("fv-missing");
  f.pins->refuse = true;
  ASSERT_TRUE(f.fs->advance_handles(newer));
  f.pins->refuse = false;
  auto revision = [&] {
    auto h = f.fs->handles().get(fh);
    std::lock_guard g(h->lock);
    return h->state.view->record.revision;
  };
  ASSERT_LT(revision(), newer.revision);
  std::this_thread::sleep_for(1100ms);  // the retry comes due after a second
  auto target = std::make_shared<Target>();
  auto started = f.on_runtime([&] { return start(f, fh, target); });
  ASSERT_TRUE(started && *started);
  auto out = target->wait();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "no versions in the fake");
  EXPECT_EQ(revision(), newer.revision);
  EXPECT_TRUE(f.fs->release(CallerContext{}, fh));
}

TEST(DfsAsyncReadEntry, WithoutARuntimeTheReadIsSynchronous) {
  Fixture f;
  const FileHandle fh = f.open(f.empty);
  auto target = std::make_shared<Target>();
  auto started = start(f, fh, target);
  ASSERT_TRUE(started);
  EXPECT_FALSE(*started);
  EXPECT_EQ(target->count(), 0u);
  // A handle no longer open is refused at once.
  ASSERT_TRUE(f.fs->release(CallerContext{}, fh));
  auto gone = f.on_runtime([&] { return start(f, fh, target); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "DFS file handle is no longer open");
}

TEST(DfsAsyncReadEntry, AReadDroppedByItsRuntimeStillCompletes) {
  Fixture f;
  const FileHandle fh = f.open(f.empty);
  auto target = std::make_shared<Target>();
  std::optional<qel::node::runtime::Runtime> rt(
      *qel::node::runtime::Runtime::create({.workers = 1}));
  std::mutex gate;
  gate.lock();
  // The only worker is held while the read is started; the runtime then
  // shuts down and goes away with the read's task not yet run.
  const auto ex = qel::runtime::unwrap(rt->handle().executor());
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  std::promise<void> read_started;
  asio::post(ex, [&] {
    EXPECT_TRUE(start(f, fh, target).value_or(false));
    read_started.set_value();
    std::lock_guard hold(gate);
  });
  const bool began = read_started.get_future().wait_for(60s) == std::future_status::ready;
  if (!began) gate.unlock();
  ASSERT_TRUE(began);
  std::thread stopper([&] { rt->shutdown(); });
  // The worker is let go only once the shutdown has stopped the context.
  const auto& clock = *qel::clock::system_clock();
  const auto until = clock.steady_now() + 60s;
  while (!io.stopped() && clock.steady_now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(io.stopped());
  gate.unlock();
  stopper.join();
  rt.reset();
  auto out = target->wait();
  EXPECT_EQ(target->count(), 1u);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "DFS read was abandoned");
}

// A read-only handle of a clean file may be read in parallel and keep the
// kernel's pages while its native view holds; a writable handle may not.
// The read a synchronous caller may serve at once: only a read-only handle
// whose version is at hand; anything that would wait or fail is left to the
// asynchronous read, which reports it.
TEST(DfsAsyncReadEntry, ReadsHereOnlyWhatNeedsNoWait) {
  Fixture f;
  struct Case {
    const char* name;
    BackendInode ino;
    std::int32_t flags;
    bool release_first;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"an empty file reads nothing", f.empty, O_RDONLY, false, 0},
      {"a version not in memory is loaded elsewhere", f.versioned, O_RDONLY, false, std::nullopt},
      {"a handle that may write", f.empty, O_RDWR, false, std::nullopt},
      {"a released handle", f.empty, O_RDONLY, true, std::nullopt},
  };
  std::vector<std::uint8_t> buf(4096, 0xee);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fh = f.fs->open(CallerContext{}, c.ino, c.flags);
    ASSERT_TRUE(fh) << fh.error().display();
    if (c.release_first) {
      ASSERT_TRUE(f.fs->release(CallerContext{}, *fh));
    }
    EXPECT_EQ(f.fs->read_here(CallerContext{}, *fh, 0, buf), c.want);
    if (!c.release_first) {
      EXPECT_TRUE(f.fs->release(CallerContext{}, *fh));
    }
  }
}

TEST(DfsAsyncReadEntry, ReadOnlyHandlesOfCleanFilesKeepTheirView) {
  Fixture f;
  const FileHandle ro = f.open(f.empty);
  EXPECT_TRUE(f.fs->supports_parallel_reads(ro));
  EXPECT_TRUE(f.fs->fixed_read_view(ro));
  auto id = f.fs->page_cache_identity(ro);
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->text);  // no committed version yet
  EXPECT_EQ(id->number, 0u);
  ASSERT_TRUE(f.fs->release(CallerContext{}, ro));
  EXPECT_FALSE(f.fs->supports_parallel_reads(ro));
  EXPECT_FALSE(f.fs->fixed_read_view(ro));
  EXPECT_FALSE(f.fs->page_cache_identity(ro));
}

}  // namespace
}  // namespace qel::node::vfs::dfs
