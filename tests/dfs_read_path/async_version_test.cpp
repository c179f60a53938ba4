// The asynchronous version load: one metadata call per version however many
// readers wait, waiters bounded by their deadlines, and a load that admits
// its version after its waiter gave up.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "src/node/bridge/bridge.h"
#include "src/node/runtime/runtime.h"
#include "src/node/vfs/dfs/backend.h"
#include "src/node/vfs/dfs/meta_port/meta_port.h"
#include "src/node/vfs/dfs/read/async_read.h"
#include "tests/dfs_backend/fake_meta.h"

namespace qel::node::vfs::dfs {
namespace {

namespace mp = meta_port;
using namespace std::chrono_literals;
template <class T>
using Result = qel_error::Result<T>;

// Answers version loads after a delay and counts them.
class SlowMeta : public testing::FakeMeta {
 public:
  asio::awaitable<Result<mp::VersionWithLayout>> get_file_version_async(
      qel::dfs::FileVersionId) override {
    {
      std::lock_guard lock(mu);
      calls.fetch_add(1);
    }
    called.notify_all();
    if (hold.valid()) {
      // Held until the test lets it go, however loaded the machine is.
      // A named local: a capturing temporary inside co_await is destroyed twice.
      auto wait_hold = [h = hold] {
        h.wait();
        return true;
      };
      auto waited = co_await qel::node::bridge::offload(std::move(wait_hold));
      (void)waited;
    } else {
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    mp::VersionWithLayout v;
    v.version.id = qel::dfs::FileVersionId("fv-1");
    v.version.inode_id = qel::dfs::InodeId("inode:1");
    v.version.layout_root = qel::dfs::LayoutRootId("root-1");
    v.version.length = 10;
    v.layout = {qel::dfs::LayoutRootId("root-1"), 10, {{0, 10, qel::dfs::ChunkId("c"), 0}}};
    co_return v;
  }
  // Waits until `n` loads have reached this fake; false after `within`.
  bool wait_calls(int n, std::chrono::milliseconds within) {
    std::unique_lock lock(mu);
    return called.wait_for(lock, within, [&] { return calls.load() >= n; });
  }
  std::atomic<int> calls{0};
  std::chrono::milliseconds delay{200};
  std::shared_future<void> hold;  // when set, loads answer once it is ready
  std::mutex mu;
  std::condition_variable called;
};

struct Fixture {
  Fixture() {
    DistributedFsOptions o;
    o.node_id = "node-a";
    o.session_id = "s1";
    o.meta = meta;
    fs = std::make_shared<DistributedFs>(std::move(o));
    record.inode_id = qel::dfs::InodeId("inode:1");
    record.head_version_id = qel::dfs::FileVersionId("fv-1");
  }
  std::future<Result<version_cache::SharedVersion>> load(std::chrono::milliseconds within) {
    auto deadline = qel::clock::system_clock()->steady_now() + within;
    return std::async(std::launch::async, [this, deadline] {
      return qel::node::bridge::block_on<version_cache::SharedVersion>(
          rt.handle(), read_path::AsyncVersions::readonly_version(fs->context(), record, deadline));
    });
  }
  qel::node::runtime::Runtime rt = *qel::node::runtime::Runtime::create({.workers = 3});
  std::shared_ptr<SlowMeta> meta = std::make_shared<SlowMeta>();
  std::shared_ptr<DistributedFs> fs;
  qel::dfs::InodeRecord record;
};

TEST(AsyncVersionLoad, ReadersOfOneVersionShareOneLoad) {
  Fixture f;
  auto a = f.load(5s);
  auto b = f.load(5s);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().display();
  ASSERT_TRUE(rb) << rb.error().display();
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ(f.meta->calls.load(), 1);
  EXPECT_EQ((*ra)->file_length(), 10u);
}

TEST(AsyncVersionLoad, AReaderBehindAnotherLoadGivesUpAtItsDeadline) {
  Fixture f;
  std::promise<void> release;
  f.meta->hold = release.get_future().share();
  auto first = f.load(60s);
  // Lets the held load go on every way out, before the futures are waited.
  std::once_flag released;
  auto let_go = [&] { std::call_once(released, [&] { release.set_value(); }); };
  struct OnExit {
    decltype(let_go)& f;
    ~OnExit() { f(); }
  } on_exit{let_go};
  ASSERT_TRUE(f.meta->wait_calls(1, 60s));  // the first load is in flight
  auto behind = f.load(100ms);
  auto r2 = behind.get();
  let_go();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "immutable layout coordination expired");
  auto r1 = first.get();
  ASSERT_TRUE(r1) << r1.error().display();
  // The version stays admitted: no further load.
  auto later = f.load(50ms).get();
  ASSERT_TRUE(later) << later.error().display();
  EXPECT_EQ(*later, *r1);
  EXPECT_EQ(f.meta->calls.load(), 1);
}

}  // namespace
}  // namespace qel::node::vfs::dfs
