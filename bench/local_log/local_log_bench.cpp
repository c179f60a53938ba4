// Committed transactions per second through the store on a local log, at
// 1, 4, 16 and 64 concurrent callers, next to a plain loop of one 4 KiB
// write plus fdatasync on the same disk. Also the cost per commit group of
// syncing the frames before the tail: the same append pattern with one
// data sync and with two, measured on a raw file.
//
// Usage: local_log_bench [directory on the disk, default /var/tmp] [seconds per row, default 3]

#include <fcntl.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "src/meta/store/engine/test_support.h"
#include "src/meta/store/local_log/local_log.h"

using namespace qel::meta::store;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Appends `write_bytes` at a growing offset, then the given syncs; returns
// operations per second.
double raw_loop(const std::string& path, std::size_t write_bytes, bool tail, int syncs,
                double seconds) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::vector<char> buf(write_bytes, 'x');
  char slot[64] = {};
  std::uint64_t off = 4096, n = 0;
  if (::pwrite(fd, buf.data(), 1, 4095) != 1 || ::fsync(fd) != 0) std::abort();
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    if (::pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(off)) !=
        static_cast<ssize_t>(buf.size())) {
      std::abort();
    }
    off += buf.size();
    if (syncs == 2 && ::fdatasync(fd) != 0) std::abort();
    if (tail && ::pwrite(fd, slot, sizeof slot, 256 + 64 * (n % 2)) != sizeof slot) std::abort();
    if (::fdatasync(fd) != 0) std::abort();
    ++n;
  }
  const double rate = static_cast<double>(n) / seconds_since(start);
  ::close(fd);
  ::unlink(path.c_str());
  return rate;
}

struct Row {
  double rate;
  double records_per_group;
};

Row store_rate(const std::string& dir, int callers, double seconds) {
  std::filesystem::remove_all(dir);
  asio::thread_pool blocking(4);
  const local_log::LocalLogOptions options{65536, 4 << 20, 1ull << 32, 64 << 20, 64};
  auto log = local_log::LocalLog::open_with_checkpoint_limits(
                 dir, options, local_log::LocalCheckpointLimits{}, blocking.get_executor())
                 .value();
  auto store =
      engine::Store::open_log_with_options(log, std::nullopt, engine::testing::big_limits())
          .value();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t n = 0; !stop; ++n) {
        const std::string id = std::to_string(t) + "-" + std::to_string(n);
        auto r =
            store->mutate(engine::Mutation(engine::testing::put_if("bench", id, "s", id, "v", 0)),
                          engine::Lane::Foreground);
        if (!engine::testing::committed_of(r)) std::abort();
        ++done;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double rate = static_cast<double>(done.load()) / seconds_since(start);
  const auto& m = store->published()->metrics;
  const double per_group = static_cast<double>(m.wal_records.get()) /
                           static_cast<double>(std::max<std::uint64_t>(1, m.wal_batches.get()));
  store.reset();
  log.reset();
  std::filesystem::remove_all(dir);
  return Row{rate, per_group};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = argc > 1 ? argv[1] : "/var/tmp";
  const double seconds = argc > 2 ? std::stod(argv[2]) : 3.0;
  const std::string dir = root + "/qel-local-log-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::printf("directory %s, %.1f s per measurement\n", dir.c_str(), seconds);

  // The disk is shared and its sync latency drifts: each row is measured
  // between two halves of its anchor.
  for (int callers : {1, 4, 16, 64}) {
    const double before = raw_loop(dir + "/plain", 4096, false, 1, seconds / 2);
    const Row r = store_rate(dir + "/log", callers, seconds);
    const double after = raw_loop(dir + "/plain", 4096, false, 1, seconds / 2);
    const double plain = (before + after) / 2;
    std::printf(
        "%2d callers: store on local log %7.0f commits/s (%5.1f records per group); "
        "plain 4 KiB write + fdatasync %6.0f /s; ratio %5.2f\n",
        callers, r.rate, r.records_per_group, plain, r.rate / plain);
  }
  // One commit group of one 200-byte frame: frames and tail under one data
  // sync, against frames synced before the tail is written and synced.
  // Interleaved in short rounds so both see the same disk.
  double one_ops = 0, two_ops = 0;
  const int rounds = 8;
  for (int i = 0; i < rounds; ++i) {
    one_ops += raw_loop(dir + "/one", 200, true, 1, seconds / rounds);
    two_ops += raw_loop(dir + "/two", 200, true, 2, seconds / rounds);
  }
  const double one = one_ops / rounds, two = two_ops / rounds;
  std::printf("group append, frame + tail, one fdatasync:            %6.0f /s %8.1f us per group\n",
              one, 1e6 / one);
  std::printf("group append, frame, fdatasync, tail, fdatasync:      %6.0f /s %8.1f us per group\n",
              two, 1e6 / two);
  std::printf("cost of syncing the frames before the tail: %.1f us per commit group (%.0f%%)\n",
              1e6 / two - 1e6 / one, 100.0 * (one / two - 1));
  std::filesystem::remove_all(dir);
  return 0;
}
