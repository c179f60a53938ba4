// Reads of a direct-I/O handle through its read-ahead controller, over a
// window reader that serves a known pattern: sequential 1 MiB reads are
// served from windows fetched ahead of them, jumps and large reads drop the
// windows, boundary-crossing reads join windows and gaps, and a window
// whose fetch failed is read again on demand.
#include "src/node/vfs/dfs/read_ahead/read_ahead.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include "src/node/read/engine/engine.h"
#include "src/node/runtime/runtime.h"
#include "src/runtime/executor/executor_asio.h"
#include "tests/dfs_read_path/no_peers.h"

namespace qel::node::vfs::dfs::read_ahead {
namespace {

namespace rd = qel::node::read::engine;
using namespace std::chrono_literals;
using direct_prefetch::Event;
using direct_prefetch::kEntrySize;

constexpr std::uint64_t kFile = 64 * kEntrySize;

std::uint8_t pattern(std::uint64_t at) { return static_cast<std::uint8_t>((at * 131) >> 9); }

class Pattern final : public direct_prefetch::WindowReader {
 public:
  explicit Pattern(qel::runtime::Executor e) : executor_(std::move(e)) {}
  qel::runtime::Executor executor() const override { return executor_; }
  asio::awaitable<qel_error::Result<std::vector<std::uint8_t>>> read(
      std::uint64_t start, std::uint64_t len, Instant, std::shared_ptr<void>) override {
    reads.fetch_add(1);
    {
      std::lock_guard g(mu);
      if (fail_once.erase(start) > 0) {
        co_return qel_error::fail(qel_error::code::IO_UNAVAILABLE, "window fetch failed");
      }
    }
    std::vector<std::uint8_t> out(len);
    for (std::uint64_t i = 0; i < len; ++i) out[i] = pattern(start + i);
    co_return out;
  }
  std::atomic<int> reads{0};
  std::mutex mu;
  std::set<std::uint64_t> fail_once;  // under mu

 private:
  qel::runtime::Executor executor_;
};

using NoPeers = qel::node::vfs::dfs::testing::NoPeers;

struct Fixture;
asio::awaitable<void> run_read(Fixture& f, std::uint64_t offset, std::uint64_t n,
                               std::promise<qel_error::Result<SharedBytes>>& done);

struct Fixture {
  qel::node::runtime::Runtime rt = *qel::node::runtime::Runtime::create({.workers = 2});
  rd::DfsReadEngine engine = rd::DfsReadEngine::create("default", "node-a", nullptr, nullptr,
                                                       std::make_shared<NoPeers>(), {});
  std::shared_ptr<direct_prefetch::Budget> budget =
      direct_prefetch::Budget::create(64 * kEntrySize, true);
  std::shared_ptr<direct_prefetch::Controller> controller =
      direct_prefetch::Controller::create(budget, 16 * kEntrySize);
  std::shared_ptr<Pattern> reader = std::make_shared<Pattern>(rt.handle().executor());
  std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock();

  qel_error::Result<SharedBytes> read(std::uint64_t offset, std::uint64_t n) {
    std::promise<qel_error::Result<SharedBytes>> done;
    auto fut = done.get_future();
    asio::co_spawn(qel::runtime::unwrap(rt.handle().executor()), run_read(*this, offset, n, done),
                   asio::detached);
    return fut.get();
  }
  // Reads and checks the bytes against the pattern.
  void expect_read(std::uint64_t offset, std::uint64_t n) {
    auto r = read(offset, n);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->size(), n);
    for (std::uint64_t i = 0; i < n; ++i) {
      ASSERT_EQ(r->data()[i], pattern(offset + i)) << "offset " << offset + i;
    }
  }
  std::uint64_t events(Event e) const {
    return budget->metrics()->events[static_cast<std::size_t>(e)].load();
  }
  std::size_t entries() {
    auto lock = controller->lock_state();
    return controller->state().entries.size();
  }
  // Waits until the background windows have settled.
  void settle() {
    for (int i = 0; i < 500; ++i) {
      bool busy = false;
      {
        auto lock = controller->lock_state();
        for (const auto& [s, e] : controller->state().entries) {
          busy = busy || std::holds_alternative<direct_prefetch::InFlight>(e->state());
        }
      }
      if (!busy) return;
      std::this_thread::sleep_for(2ms);
    }
  }
};

asio::awaitable<void> run_read(Fixture& f, std::uint64_t offset, std::uint64_t n,
                               std::promise<qel_error::Result<SharedBytes>>& done) {
  auto r = read_ahead::read(f.controller, f.reader, f.budget, f.engine, kFile, offset, n,
                            f.clock->steady_now() + 5s, std::make_shared<int>(0), f.clock);
  done.set_value(co_await std::move(r));
}

TEST(DfsReadAhead, SequentialReadsAreServedAheadAndJumpsDropTheWindows) {
  Fixture f;
  for (std::uint64_t i = 0; i < 48; ++i) f.expect_read(i * kEntrySize, kEntrySize);
  EXPECT_EQ(f.events(Event::jump), 0u);
  EXPECT_GT(f.events(Event::scheduled), 0u);
  // Windows are fetched once the run is long enough; the reads after that
  // take their bytes from them instead of reading on demand.
  const auto served = f.events(Event::hit_ready) + f.events(Event::joined_inflight);
  EXPECT_GE(served, 8u);
  f.settle();
  ASSERT_GT(f.entries(), 0u);
  EXPECT_EQ(f.reader->reads.load(), static_cast<int>(48 + f.events(Event::scheduled) - served));

  // A small read elsewhere is a jump: the windows it does not touch go.
  f.expect_read(5 * kEntrySize + 4096, 4096);
  EXPECT_EQ(f.events(Event::jump), 1u);
  EXPECT_GT(f.events(Event::cancel_requested), 0u);
  EXPECT_EQ(f.entries(), 0u);
  // Reads above 1 MiB start over: no jump is counted, one demand read.
  const int before = f.reader->reads.load();
  f.expect_read(40 * kEntrySize, 2 * kEntrySize + 7);
  EXPECT_EQ(f.events(Event::jump), 1u);
  EXPECT_EQ(f.reader->reads.load(), before + 1);
}

TEST(DfsReadAhead, CrossingReadsJoinWindowsAndAFailedWindowIsReadAgain) {
  Fixture f;
  for (std::uint64_t i = 0; i < 36; ++i) f.expect_read(i * kEntrySize, kEntrySize);
  f.settle();
  std::uint64_t first = 0;
  {
    auto lock = f.controller->lock_state();
    const auto& entries = f.controller->state().entries;
    ASSERT_GE(entries.size(), 2u);
    first = entries.begin()->first;
    ASSERT_TRUE(entries.contains(first + kEntrySize));
  }
  // 8 KiB across the boundary of two windows: one reply of two pieces, both
  // from the windows.
  const int before = f.reader->reads.load();
  f.expect_read(first + kEntrySize - 4096, 8192);
  EXPECT_EQ(f.reader->reads.load(), before);
  EXPECT_EQ(f.events(Event::demand_retry), 0u);

  // A window whose fetch fails is read on demand by the read that needs it.
  Fixture g;
  g.reader->fail_once = {36 * kEntrySize};
  for (std::uint64_t i = 0; i < 38; ++i) g.expect_read(i * kEntrySize, kEntrySize);
  EXPECT_EQ(g.events(Event::demand_retry), 1u);
}

}  // namespace
}  // namespace qel::node::vfs::dfs::read_ahead
